#include "os/interface_dns_sim.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/file_read.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "os/paths.h"

namespace quarnel::os {

const common::RecordSpec<SimulatedInterface>& record_spec(common::Tag<SimulatedInterface>) {
  using S = SimulatedInterface;
  static const auto spec = common::RecordSpec<S>("SimulatedInterface")
                               .field("index", &S::index, common::Presence::required)
                               .field("alias", &S::alias)
                               .field("ipv4", &S::ipv4)
                               .field("ipv6", &S::ipv6)
                               .field("automatic_ipv4", &S::automatic_ipv4)
                               .field("automatic_ipv6", &S::automatic_ipv6)
                               .field("static", &S::static_servers);
  return spec;
}

const common::RecordSpec<SimulatedRoute>& record_spec(common::Tag<SimulatedRoute>) {
  using R = SimulatedRoute;
  static const auto spec = common::RecordSpec<R>("SimulatedRoute")
                               .field("prefix", &R::prefix, common::Presence::required)
                               .field("interface", &R::interface_index, common::Presence::required)
                               .field("metric", &R::metric);
  return spec;
}

const common::RecordSpec<InterfaceDnsState>& record_spec(common::Tag<InterfaceDnsState>) {
  using D = InterfaceDnsState;
  static const auto spec = common::RecordSpec<D>("InterfaceDnsState")
                               .field("interfaces", &D::interfaces)
                               .field("routes", &D::routes);
  return spec;
}

namespace {

constexpr std::string_view kRoutePrefix = "(Get-NetRoute -DestinationPrefix '";
constexpr std::string_view kRouteSuffix =
    "' -ErrorAction SilentlyContinue | Sort-Object -Property RouteMetric | Select-Object -First 1 -ExpandProperty "
    "InterfaceIndex)";
constexpr std::string_view kGetPrefix = "(Get-DnsClientServerAddress -InterfaceIndex ";
constexpr std::string_view kGetFamily = " -AddressFamily ";
constexpr std::string_view kGetSuffix = " -ErrorAction SilentlyContinue).ServerAddresses";
constexpr std::string_view kSetPrefix = "Set-DnsClientServerAddress -InterfaceIndex ";
constexpr std::string_view kSetServers = " -ServerAddresses @(";
constexpr std::string_view kSetSuffix = ") -ErrorAction Stop";
constexpr std::string_view kResetSuffix = " -ResetServerAddresses -ErrorAction Stop";

ProcessOutput output(std::string out) { return ProcessOutput{0, std::move(out), {}}; }
ProcessOutput failure(std::string err) { return ProcessOutput{1, {}, std::move(err)}; }

// Digits only, as the commands print an index; nothing for anything else.
std::optional<std::uint32_t> parse_index(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

enum class Family { V4, V6 };

// The family of a server address as the cmdlet accepts it (IPv6 with an
// optional zone), or none.
std::optional<Family> address_family(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return Family::V4;
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return Family::V6;
  return std::nullopt;
}

// The elements of "@(...)": single-quoted texts joined by commas. A quote
// inside an element is doubled, as PowerShell writes it.
std::optional<std::vector<std::string>> parse_elements(std::string_view list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < list.size()) {
    if (list[i] != '\'') return std::nullopt;
    std::string element;
    ++i;
    for (;;) {
      if (i >= list.size()) return std::nullopt;
      if (list[i] == '\'') {
        if (i + 1 < list.size() && list[i + 1] == '\'') {
          element += '\'';
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      element += list[i++];
    }
    out.push_back(std::move(element));
    if (i == list.size()) break;
    if (list[i] != ',') return std::nullopt;
    ++i;
    if (i == list.size()) return std::nullopt;
  }
  return out;
}

std::string no_interface(std::string_view cmdlet, std::uint32_t index) {
  return fmt::format(
      "{} : No MSFT_DNSClientServerAddress objects found with property 'InterfaceIndex' equal to '{}'. Verify the "
      "value of the property and retry.",
      cmdlet, index);
}

std::string lines_of(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    out += s;
    out += "\r\n";
  }
  return out;
}

}  // namespace

common::Result<InterfaceDnsState> parse_interface_dns_state(std::string_view json) {
  return common::read_json<InterfaceDnsState>(json);
}

std::string render_interface_dns_state(const InterfaceDnsState& state) {
  return common::write_json(state, common::JsonWriter::Style::pretty) + '\n';
}

std::filesystem::path default_interface_dns_state_file() {
  if (const char* v = std::getenv("QUARNEL_INTERFACE_DNS_STATE"); v != nullptr && *v != '\0') return v;
  return program_data_dir() / "interface-dns.json";
}

InterfaceDnsSimulator::InterfaceDnsSimulator(std::filesystem::path state_file) : state_file_(std::move(state_file)) {}

common::Result<InterfaceDnsState> InterfaceDnsSimulator::state() const {
  auto bytes = common::read_file_bytes<std::string>(state_file_, kInterfaceDnsStateMaxBytes);
  if (!bytes) {
    if (bytes.error().os_code == ENOENT) return InterfaceDnsState{};
    return common::fail_with(fmt::format("cannot read {}", state_file_.string()), bytes.error());
  }
  auto parsed = parse_interface_dns_state(*bytes);
  if (!parsed) return common::fail_with(fmt::format("cannot parse {}", state_file_.string()), parsed.error());
  return parsed;
}

common::Result<void> InterfaceDnsSimulator::set_state(const InterfaceDnsState& state) {
  std::error_code ec;
  if (state_file_.has_parent_path()) std::filesystem::create_directories(state_file_.parent_path(), ec);
  return common::write_file_atomic(state_file_, render_interface_dns_state(state));
}

std::optional<SimulatedInterface> InterfaceDnsSimulator::interface_at(std::uint32_t index) const {
  auto s = state();
  if (!s) return std::nullopt;
  for (const auto& i : s->interfaces)
    if (i.index == index) return i;
  return std::nullopt;
}

void InterfaceDnsSimulator::fail_call(std::size_t n, std::string error_text) {
  std::lock_guard lock(mu_);
  failing_calls_[calls_ + std::max<std::size_t>(n, 1)] = std::move(error_text);
}

void InterfaceDnsSimulator::refuse_server(std::string server) {
  std::lock_guard lock(mu_);
  refused_servers_.push_back(std::move(server));
}

void InterfaceDnsSimulator::clear_faults() {
  std::lock_guard lock(mu_);
  failing_calls_.clear();
  refused_servers_.clear();
  junk_.reset();
}

void InterfaceDnsSimulator::print_junk(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  junk_ = std::move(text);
}

void InterfaceDnsSimulator::hang(bool on) {
  {
    std::lock_guard lock(mu_);
    hang_ = on;
    if (!on) ++release_generation_;
  }
  cv_.notify_all();
}

void InterfaceDnsSimulator::release_hung() {
  {
    std::lock_guard lock(mu_);
    ++release_generation_;
  }
  cv_.notify_all();
}

bool InterfaceDnsSimulator::wait_for_hung(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return hung_ >= n; });
}

std::vector<std::string> InterfaceDnsSimulator::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

void InterfaceDnsSimulator::clear_commands() {
  std::lock_guard lock(mu_);
  commands_.clear();
}

common::Result<ProcessOutput> InterfaceDnsSimulator::run(const std::vector<std::string>& argv,
                                                         const RunOptions& options) {
  static const std::vector<std::string> kFixed = {"powershell", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                  "Bypass", "-Command"};
  if (argv.size() != kFixed.size() + 1 || !std::equal(kFixed.begin(), kFixed.end(), argv.begin()))
    return common::fail(fmt::format("program not found: {}", argv.empty() ? std::string() : argv[0]), ENOENT);
  const std::string& command = argv.back();
  std::unique_lock lock(mu_);
  commands_.push_back(command);
  const std::size_t call = ++calls_;
  if (hang_) {
    const std::uint64_t generation = release_generation_;
    ++hung_;
    cv_.notify_all();
    const bool released = cv_.wait_for(lock, options.timeout, [&] { return release_generation_ != generation; });
    --hung_;
    if (!released)
      return common::fail(fmt::format("powershell did not finish within {} ms", options.timeout.count()), ETIMEDOUT);
  }
  if (auto it = failing_calls_.find(call); it != failing_calls_.end()) {
    std::string text = std::move(it->second);
    failing_calls_.erase(it);
    return failure(std::move(text));
  }
  return execute(command);
}

// Under mu_.
ProcessOutput InterfaceDnsSimulator::execute(const std::string& command) {
  const std::string_view c = command;
  auto st = state();
  if (!st) return failure(st.error().full_text());
  InterfaceDnsState& s = *st;
  auto find = [&](std::uint32_t index) -> SimulatedInterface* {
    for (auto& i : s.interfaces)
      if (i.index == index) return &i;
    return nullptr;
  };

  if (c.starts_with(kRoutePrefix) && c.ends_with(kRouteSuffix) && c.size() >= kRoutePrefix.size() + kRouteSuffix.size()) {
    if (junk_) return output(*junk_);
    const std::string_view prefix = c.substr(kRoutePrefix.size(), c.size() - kRoutePrefix.size() - kRouteSuffix.size());
    const SimulatedRoute* best = nullptr;
    for (const auto& r : s.routes)
      if (r.prefix == prefix && (best == nullptr || r.metric < best->metric)) best = &r;
    return output(best ? fmt::format("{}\r\n", best->interface_index) : std::string());
  }

  if (c.starts_with(kGetPrefix) && c.ends_with(kGetSuffix)) {
    const std::string_view middle = c.substr(kGetPrefix.size(), c.size() - kGetPrefix.size() - kGetSuffix.size());
    const auto family_at = middle.find(kGetFamily);
    if (family_at != std::string_view::npos) {
      const auto index = parse_index(middle.substr(0, family_at));
      const std::string_view family = middle.substr(family_at + kGetFamily.size());
      if (index && (family == "IPv4" || family == "IPv6")) {
        if (junk_) return output(*junk_);
        const SimulatedInterface* i = find(*index);
        if (i == nullptr) return output({});
        return output(lines_of(family == "IPv4" ? i->ipv4 : i->ipv6));
      }
      if (index)
        return failure(fmt::format(
            "Get-DnsClientServerAddress : Cannot bind parameter 'AddressFamily'. Cannot convert value \"{}\" to type "
            "\"AddressFamily\".",
            family));
    }
  }

  if (c.starts_with(kSetPrefix) && c.ends_with(kResetSuffix)) {
    const auto index = parse_index(c.substr(kSetPrefix.size(), c.size() - kSetPrefix.size() - kResetSuffix.size()));
    if (index) {
      SimulatedInterface* i = find(*index);
      if (i == nullptr) return failure(no_interface("Set-DnsClientServerAddress", *index));
      i->ipv4 = i->automatic_ipv4;
      i->ipv6 = i->automatic_ipv6;
      i->static_servers = false;
      if (auto saved = set_state(s); !saved) return failure(saved.error().full_text());
      return output({});
    }
  }

  if (c.starts_with(kSetPrefix) && c.ends_with(kSetSuffix)) {
    const std::string_view middle = c.substr(kSetPrefix.size(), c.size() - kSetPrefix.size() - kSetSuffix.size());
    const auto list_at = middle.find(kSetServers);
    if (list_at != std::string_view::npos) {
      const auto index = parse_index(middle.substr(0, list_at));
      const auto elements = parse_elements(middle.substr(list_at + kSetServers.size()));
      if (index && elements) {
        if (elements->empty())
          return failure(
              "Set-DnsClientServerAddress : Cannot validate argument on parameter 'ServerAddresses'. The argument is "
              "null, empty, or an element of the argument collection contains a null value.");
        SimulatedInterface* i = find(*index);
        if (i == nullptr) return failure(no_interface("Set-DnsClientServerAddress", *index));
        std::vector<std::string> v4, v6;
        for (const auto& e : *elements) {
          const auto family = address_family(e);
          if (!family) return failure(fmt::format("Set-DnsClientServerAddress : {} is not a valid IP address.", e));
          if (std::find(refused_servers_.begin(), refused_servers_.end(), e) != refused_servers_.end())
            return failure(fmt::format(
                "Set-DnsClientServerAddress : The requested DNS server {} cannot be set on this interface.", e));
          (*family == Family::V4 ? v4 : v6).push_back(e);
        }
        i->ipv4 = std::move(v4);
        i->ipv6 = std::move(v6);
        i->static_servers = true;
        if (auto saved = set_state(s); !saved) return failure(saved.error().full_text());
        return output({});
      }
    }
  }

  return failure(fmt::format(
      "The command \"{}\" is not one the simulated network cmdlets understand.\r\n"
      "    + CategoryInfo          : ParserError: (:) [], ParentContainsErrorRecordException",
      command));
}

}  // namespace quarnel::os
