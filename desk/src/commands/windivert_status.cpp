#include "commands/windivert_status.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "common/typed_read.h"
#include "core/enforcer_state.h"

namespace quarnel::commands {
namespace {

constexpr std::string_view kNotesNotFound =
    "Not installed \u2014 optional. Per-app enforcement (WFP) and DNS filtering work without it. Install WinDivert "
    "2.x next to the exe (or set QUARNEL_WINDIVERT_DLL) for deep packet inspection.";
constexpr std::string_view kNotesNonAdmin =
    "DLL loads but process is non-admin \u2014 kernel-driver registration will fail. Re-launch elevated for deep "
    "inspection.";
constexpr std::string_view kNotesNotRegistered =
    "DLL + admin OK; driver service not yet registered. First WinDivert open will install it (one-time).";
constexpr std::string_view kNotesReady = "Ready \u2014 WinDivert kernel driver loaded and running.";
constexpr std::string_view kNotesHvci =
    " Memory Integrity (Core Isolation) is ON \u2014 Windows may refuse the kernel driver (OS error 1275); per-app "
    "blocking and DNS filtering are unaffected.";

// Earlier words win: "STOP_PENDING" output that also says "RUNNING" is running.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kStateWords{{
    {"RUNNING", "running"},
    {"STOPPED", "stopped"},
    {"START_PENDING", "start_pending"},
    {"STOP_PENDING", "stop_pending"},
    {"CONTINUE_PENDING", "continue_pending"},
    {"PAUSE_PENDING", "pause_pending"},
    {"PAUSED", "paused"},
}};

// sc reports a service that does not exist on standard output, as the line
// "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:": the call's name and
// the system error number 1060 (ERROR_SERVICE_DOES_NOT_EXIST) stay the same in
// every language, only the word between them is translated.
constexpr std::string_view kFailedCall = "OpenService ";
constexpr std::string_view kServiceMissingCode = " 1060:";

bool reports_missing_service(std::string_view out) {
  std::size_t at = 0;
  while ((at = out.find(kFailedCall, at)) != std::string_view::npos) {
    const std::size_t line_end = std::min(out.find('\n', at), out.size());
    if (out.substr(at, line_end - at).find(kServiceMissingCode) != std::string_view::npos) return true;
    at = line_end;
  }
  return false;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// The streams are searched as bytes: the words are ASCII, and replacing
// invalid UTF-8 sequences never adds, removes or joins ASCII bytes, so the
// decoded text holds a word exactly when the bytes do.
std::string_view driver_service_state(const common::Result<os::ProcessOutput>& query) {
  if (!query) return "query_failed";
  const std::string_view out = query->out;
  if (out.empty() || contains(query->err, "does not exist") || reports_missing_service(out)) return "not_installed";
  for (const auto& [word, state] : kStateWords)
    if (contains(out, word)) return state;
  return "unknown";
}

std::optional<bool> read_memory_integrity(os::Registry& registry) {
  const auto value = registry.read_dword(os::RegistryHive::local_machine, kHvciKey, "Enabled");
  if (!value) return std::nullopt;
  return *value != 0;
}

std::string windivert_notes(const WinDivertDiagnosis& facts) {
  if (!facts.dll_found) return std::string(kNotesNotFound);
  std::string notes;
  if (!facts.dll_loadable && !facts.deep_inspection) {
    notes = "WinDivert.dll found at '";
    notes += facts.dll_found_at;
    notes += "' but not loaded: deep inspection is off. Turn it on in Settings \u2192 Engine to capture packets.";
  } else if (!facts.dll_loadable) {
    notes = "WinDivert.dll found at '";
    notes += facts.dll_found_at;
    notes += "' but failed to load \u2014 check architecture (x64 build vs DLL).";
  } else if (!facts.process_is_admin) {
    notes = kNotesNonAdmin;
  } else if (facts.driver_service == "not_installed") {
    notes = kNotesNotRegistered;
  } else if (facts.driver_service == "running") {
    notes = kNotesReady;
  } else {
    notes = "DLL + admin OK; driver service state: ";
    notes += facts.driver_service;
    notes += '.';
  }
  if (facts.hvci_enabled == true && facts.driver_service != "running") notes += kNotesHvci;
  return notes;
}

WinDivertProbe::WinDivertProbe(WinDivertProbeDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = common::system_clock();
  if (!deps_.registry) deps_.registry = os::system_registry();
}

WinDivertProbe::Slow WinDivertProbe::probe() {
  Slow slow;
  const std::filesystem::path located = deps_.locate_dll ? deps_.locate_dll() : std::filesystem::path();
  slow.dll_found_at = located.string();
  if (!located.empty()) {
    std::error_code ec;
    (void)std::filesystem::status(located, ec);
    slow.dll_found = !ec;
  }
  slow.dll_loadable = deps_.dll_loadable && deps_.dll_loadable();
  if (deps_.runner) {
    os::RunOptions options;
    options.timeout = kScQueryTimeout;
    options.max_output = kScQueryMaxOutput;
    slow.driver_service = driver_service_state(deps_.runner->run({"sc", "query", "WinDivert"}, options));
  } else {
    slow.driver_service = "query_failed";
  }
  return slow;
}

WinDivertProbeReading WinDivertProbe::read() {
  WinDivertProbeReading reading;
  {
    std::lock_guard lock(mu_);
    const std::int64_t now = deps_.clock->mono_ms();
    if (!cached_ || now - cached_at_ms_ >= kWinDivertProbeCacheMs) {
      cached_ = probe();
      cached_at_ms_ = now;
    }
    reading.dll_found_at = cached_->dll_found_at;
    reading.dll_found = cached_->dll_found;
    reading.dll_loadable = cached_->dll_loadable;
    reading.driver_service = cached_->driver_service;
  }
  reading.hvci_enabled = read_memory_integrity(*deps_.registry);
  return reading;
}

namespace {

// The `WinDivertStatus` object: what the probes found, then this process's
// capture figures (conservation and narration left out when there are none).
struct WinDivertStatusReply {
  std::string dll_found_at;
  bool dll_loadable = false;
  std::string driver_service;
  bool process_is_admin = false;
  std::string notes;
  interception::CaptureMetrics::Snapshot metrics;
  std::optional<core::ConservationSnapshot> conservation;
  std::optional<std::string> narration;
  std::optional<bool> hvci_enabled;
};

const common::RecordSpec<WinDivertStatusReply>& record_spec(common::Tag<WinDivertStatusReply>) {
  using S = WinDivertStatusReply;
  static const auto spec = common::RecordSpec<S>("WinDivertStatus")
                               .field("dll_found_at", &S::dll_found_at)
                               .field("dll_loadable", &S::dll_loadable)
                               .field("driver_service", &S::driver_service)
                               .field("process_is_admin", &S::process_is_admin)
                               .field("notes", &S::notes)
                               .field("metrics", &S::metrics)
                               .field("conservation", &S::conservation)
                               .omit_when_unset()
                               .field("narration", &S::narration)
                               .omit_when_unset()
                               .field("hvci_enabled", &S::hvci_enabled);
  return spec;
}

}  // namespace

std::string windivert_status_json(const WinDivertProbeReading& probe, const WinDivertRuntime& runtime) {
  WinDivertStatusReply reply;
  reply.dll_found_at = probe.dll_found_at;
  reply.dll_loadable = probe.dll_loadable;
  reply.driver_service = probe.driver_service;
  reply.process_is_admin = runtime.process_is_admin;
  reply.notes = windivert_notes({probe.dll_found_at, probe.dll_found, probe.dll_loadable, runtime.process_is_admin,
                                 probe.driver_service, probe.hvci_enabled, runtime.deep_inspection});
  reply.metrics = runtime.metrics;
  reply.conservation = runtime.conservation;
  if (runtime.narration) reply.narration = std::string(core::wfp_narration_text(*runtime.narration));
  reply.hvci_enabled = probe.hvci_enabled;
  return common::write_json(reply);
}

}  // namespace quarnel::commands
