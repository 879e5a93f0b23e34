#include "monitors/coexistence.h"

#include <utility>

#include "common/ascii.h"
#include "common/log.h"
#include "common/utf8.h"
#include "monitors/tcp_probe.h"
#include "os/attached_process.h"

namespace quarnel::monitors {

const std::array<KnownFirewall, 6> kKnownFirewalls{{
    {"Zephran", {"zephran-core.exe", "zephran.exe"}, "127.0.0.1", 817, false},
    {"GlassWire", {"glasswire.exe", "gwctlsrv.exe"}, std::nullopt, 0, false},
    {"Comodo Firewall", {"cmdagent.exe", "cfp.exe"}, std::nullopt, 0, false},
    {"ZoneAlarm", {"vsmon.exe", "zatray.exe"}, std::nullopt, 0, false},
    {"TinyWall", {"tinywall.exe", ""}, std::nullopt, 0, true},
    {"Simplewall", {"simplewall.exe", ""}, std::nullopt, 0, false},
}};

namespace {

constexpr std::string_view kFirewallActiveText =
    "Windows Defender Firewall is active alongside Quarnel \u2014 both enforce through the Windows Filtering "
    "Platform. Quarnel's blocks apply in addition to Windows Firewall's; a Quarnel allow rule cannot override a "
    "Windows Firewall block.";
constexpr std::string_view kFirewallOffText =
    "Windows Defender Firewall is off on every profile \u2014 Quarnel is the active WFP enforcement layer.";
constexpr std::string_view kProfileSuffix = "Profile Settings:";
constexpr std::size_t kChildOutputCap = 1 << 20;

// Lines as the output splits them: at line feeds, a carriage return before
// one dropped.
template <typename Fn>
void for_each_output_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Runs the system's program `name` with `args`: standard output of a child
// that ran and ended with 0; none otherwise, and none without starting
// anything when the program is not in the system's directories.
std::optional<std::string> child_output(os::ProcessRunner& runner, const CoexistenceProbes& probes,
                                        std::string_view name, std::vector<std::string> args) {
  const auto program =
      os::find_program_in(probes.program_dirs.empty() ? os::system_program_dirs() : probes.program_dirs, name);
  if (!program) return std::nullopt;
  args.insert(args.begin(), program->string());
  os::RunOptions options;
  options.timeout = kCoexistenceChildTimeLimit;
  options.max_output = kChildOutputCap;
  options.cancel = probes.cancel;
  auto out = runner.run(args, options);
  if (!out || out->exit_code != 0) return std::nullopt;
  return common::utf8_lossy(out->out);
}

std::string join_names(const std::vector<state::DetectedFirewall>& entries, bool only_overridden) {
  std::string names;
  for (const auto& e : entries) {
    if (only_overridden && !e.quarnel_overrides) continue;
    if (!names.empty()) names += ", ";
    names += e.name;
  }
  return names;
}

std::uint64_t unix_ms(const common::Clock& clock) {
  const auto ms = clock.wall_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

state::CoexistenceStatus default_coexistence_status() {
  state::CoexistenceStatus status;
  status.advised_action = std::string(kStandaloneAdvice);
  return status;
}

std::string_view coexistence_mode_variant(state::CoexistenceMode mode) {
  switch (mode) {
    case state::CoexistenceMode::observe_alongside: return "ObserveAlongside";
    case state::CoexistenceMode::cooperative: return "Cooperative";
    case state::CoexistenceMode::standalone: break;
  }
  return "Standalone";
}

void choose_coexistence_mode(state::CoexistenceStatus& status) {
  const auto& detected = status.detected;
  for (const auto& e : detected) {
    if (!e.quarnel_overrides && e.api_endpoint) {
      // The advice names the first entry with an endpoint, whatever its mark.
      for (const auto& first : detected) {
        if (!first.api_endpoint) continue;
        status.mode = state::CoexistenceMode::cooperative;
        status.advised_action = "Cooperative mode with " + first.name + ". Quarnel surfaces " + first.name +
                                "'s decisions in the Connections panel and provides forensics + analytics on top.";
        return;
      }
    }
  }
  for (const auto& e : detected) {
    if (e.quarnel_overrides) continue;
    status.mode = state::CoexistenceMode::observe_alongside;
    status.advised_action = "Detected: " + join_names(detected, false) +
                            ". Quarnel runs in observation-only mode; enforcement is handled by your existing firewall.";
    return;
  }
  status.mode = state::CoexistenceMode::standalone;
  if (!detected.empty())
    status.advised_action =
        "Detected " + join_names(detected, true) + "; Quarnel overrides it and operates as the authoritative firewall.";
  else
    status.advised_action = std::string(kStandaloneAdvice);
}

bool tasklist_lists_image(std::string_view output, std::string_view image) {
  const std::string wanted = common::ascii_lowercase(image);
  bool found = false;
  for_each_output_line(output, [&](std::string_view line) {
    if (!found && common::ascii_lowercase(line).find(wanted) != std::string::npos) found = true;
  });
  return found;
}

std::optional<state::WindowsFirewallState> parse_firewall_profiles(std::string_view output) {
  std::vector<std::pair<std::string, bool>> reports;
  std::optional<std::string> profile;
  for_each_output_line(output, [&](std::string_view raw) {
    const std::string_view line = common::trim_unicode_space(raw);
    if (line.size() > 16 && line.ends_with(kProfileSuffix)) {
      profile = std::string(common::trim_unicode_space(line.substr(0, line.size() - kProfileSuffix.size())));
      return;
    }
    if (line.size() >= 5 && line.starts_with("State") && profile) {
      const auto words = common::split_unicode_space(line);
      const bool on = !words.empty() && common::eq_ignore_case(words.back(), "ON");
      reports.emplace_back(std::move(*profile), on);
      profile.reset();
    }
  });
  if (reports.empty()) return std::nullopt;
  state::WindowsFirewallState out;
  for (auto& [name, on] : reports)
    if (on) out.enabled_profiles.push_back(std::move(name));
  out.any_enabled = !out.enabled_profiles.empty();
  out.arbitration = std::string(out.any_enabled ? kFirewallActiveText : kFirewallOffText);
  return out;
}

state::CoexistenceStatus CoexistenceCell::snapshot() {
  auto s = status_.lock();
  return *s;  // a poisoned cell still holds a whole status: replacements are one assignment
}

bool CoexistenceCell::replace(state::CoexistenceStatus status) {
  auto s = status_.lock();
  const bool changed = s->mode != status.mode;
  *s = std::move(status);
  return changed;
}

CoexistenceCell& coexistence_cell() {
  static CoexistenceCell cell;
  return cell;
}

state::CoexistenceStatus snapshot_coexistence_status() { return coexistence_cell().snapshot(); }

CoexistencePass detect_coexistence(const CoexistenceProbes& probes, CoexistenceCell& cell) {
  static os::PosixProcessRunner system_runner;
  os::ProcessRunner& runner = probes.runner ? *probes.runner : system_runner;
  const auto clock = probes.clock ? probes.clock : common::system_clock();
  const auto connect = [&](std::string_view address) -> common::Result<void> {
    if (probes.connect) return probes.connect(address);
    const auto parsed = parse_socket_address(address);
    if (!parsed) return common::fail("not a socket address");
    return probe_tcp(*parsed, kFirewallApiProbeTimeout);
  };

  const auto stopped = [&] { return probes.cancel && probes.cancel->is_cancelled(); };
  CoexistencePass pass;
  state::CoexistenceStatus status;
  const std::uint64_t detected_at = unix_ms(*clock);
  for (const auto& product : kKnownFirewalls) {
    for (const auto image : product.images) {
      if (image.empty()) continue;
      if (stopped()) {
        pass.cancelled = true;
        return pass;
      }
      const auto out =
          child_output(runner, probes, kTasklistProgram, {"/fi", "imagename eq " + std::string(image), "/fo", "csv", "/nh"});
      if (!out || !tasklist_lists_image(*out, image)) continue;
      state::DetectedFirewall entry;
      entry.name = std::string(product.name);
      entry.process_hint = std::string(image);
      entry.detected_at_ms = detected_at;
      entry.quarnel_overrides = product.overrides;
      if (product.api_host) {
        const std::string address = std::string(*product.api_host) + ":" + std::to_string(product.api_port);
        if (connect(address)) entry.api_endpoint = "http://" + address;
      }
      status.detected.push_back(std::move(entry));
      break;
    }
  }
  choose_coexistence_mode(status);
  status.last_checked_ms = unix_ms(*clock);
  if (const auto out = child_output(runner, probes, kNetshProgram, {"advfirewall", "show", "allprofiles", "state"}))
    status.windows_firewall = parse_firewall_profiles(*out);
  // A pass cut short saw only part of the host: it is not stored.
  if (stopped()) {
    pass.cancelled = true;
    return pass;
  }

  pass.status = status;
  pass.changed = cell.replace(std::move(status));
  return pass;
}

void emit_coexistence_changed(state::UiEventSink& ui, const state::CoexistenceStatus& status) {
  (void)ui.emit("coexistence-changed", state::status_json_text(state::serialize_coexistence_status, status));
}

void run_coexistence_poller(state::UiEventSink& ui, const CoexistenceProbes& given, CoexistenceCell& cell,
                            const common::CancellationToken& stop, std::chrono::milliseconds period) {
  CoexistenceProbes probes = given;
  probes.cancel = stop;
  if (stop.is_cancelled()) return;
  const auto first = detect_coexistence(probes, cell);
  if (first.cancelled) return;
  emit_coexistence_changed(ui, first.status);
  while (!stop.wait_for(period)) {
    const auto pass = detect_coexistence(probes, cell);
    if (pass.cancelled || !pass.changed) continue;
    LOG_INFO(kCoexistenceLogTarget, "mode flipped to {}", coexistence_mode_variant(pass.status.mode));
    emit_coexistence_changed(ui, pass.status);
  }
}

}  // namespace quarnel::monitors
