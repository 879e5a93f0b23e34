#include "os/dns_cache_sim.h"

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

const common::RecordSpec<SimulatedDnsRecord>& record_spec(common::Tag<SimulatedDnsRecord>) {
  using R = SimulatedDnsRecord;
  static const auto spec = common::RecordSpec<R>("SimulatedDnsRecord")
                               .field("name", &R::name, common::Presence::required)
                               .field("record_name", &R::record_name)
                               .field("type", &R::type, common::Presence::required)
                               .field("data", &R::data, common::Presence::required)
                               .field("ttl", &R::ttl);
  return spec;
}

const common::RecordSpec<DnsClientCacheState>& record_spec(common::Tag<DnsClientCacheState>) {
  using D = DnsClientCacheState;
  static const auto spec = common::RecordSpec<D>("DnsClientCacheState").field("records", &D::records);
  return spec;
}

namespace {

constexpr std::string_view kCrLf = "\r\n";
// What the program prints when the DNS client service cannot answer.
constexpr std::string_view kCannotDisplay = "Could not display the DNS Resolver Cache.\r\n";

// The record types' numbers and the sizes the program prints for them (a
// name-valued record prints the size of the pointer it holds).
struct TypeInfo {
  std::string_view name;
  std::uint16_t number;
  std::uint16_t data_length;
  std::string_view label;
};
constexpr TypeInfo kTypes[] = {
    {"A", 1, 4, "A (Host) Record"}, {"NS", 2, 8, "NS Record"},       {"CNAME", 5, 8, "CNAME Record"},
    {"SOA", 6, 8, "SOA Record"},    {"PTR", 12, 8, "PTR Record"},    {"MX", 15, 8, "MX Record"},
    {"TXT", 16, 8, "TXT Record"},   {"AAAA", 28, 16, "AAAA Record"}, {"SRV", 33, 8, "SRV Record"},
};

// "Record Name . . . . . :": the label, a space when its length is even,
// then " ." up to 21 characters, then " :".
void append_label(std::string& out, std::string_view label) {
  out += "    ";
  out += label;
  std::size_t n = label.size();
  if (n % 2 == 0) {
    out += ' ';
    ++n;
  }
  for (; n + 2 <= 21; n += 2) out += " .";
  out += " : ";
}

void append_field(std::string& out, std::string_view label, std::string_view value) {
  append_label(out, label);
  out += value;
  out += kCrLf;
}

}  // namespace

common::Result<DnsClientCacheState> parse_dns_client_cache_state(std::string_view json) {
  return common::read_json<DnsClientCacheState>(json);
}

std::string render_dns_client_cache_state(const DnsClientCacheState& state) {
  return common::write_json(state, common::JsonWriter::Style::pretty) + '\n';
}

std::string render_displaydns(const DnsClientCacheState& state) {
  std::string out;
  out += kCrLf;
  out += "Windows IP Configuration";
  out += kCrLf;
  out += kCrLf;
  const std::string* heading = nullptr;
  for (const auto& r : state.records) {
    if (heading == nullptr || *heading != r.name) {
      if (heading != nullptr) out += kCrLf;
      heading = &r.name;
      out += "    ";
      out += r.name;
      out += kCrLf;
      out += "    ----------------------------------------";
      out += kCrLf;
    }
    TypeInfo info{r.type, 0, 8, {}};
    for (const auto& t : kTypes)
      if (t.name == r.type) info = t;
    const std::string label = info.label.empty() ? r.type + " Record" : std::string(info.label);
    append_field(out, "Record Name", r.record_name.empty() ? r.name : r.record_name);
    append_field(out, "Record Type", std::to_string(info.number));
    append_field(out, "Time To Live", std::to_string(r.ttl));
    append_field(out, "Data Length", std::to_string(info.data_length));
    append_field(out, "Section", "Answer");
    append_field(out, label, r.data);
    out += kCrLf;
  }
  if (heading != nullptr) out += kCrLf;
  return out;
}

std::filesystem::path default_dns_client_cache_file() {
  if (const char* v = std::getenv("QUARNEL_DNS_CLIENT_CACHE"); v != nullptr && *v != '\0') return v;
  return program_data_dir() / "dns-client-cache.json";
}

DnsClientCacheSimulator::DnsClientCacheSimulator(std::filesystem::path state_file, std::shared_ptr<ProcessRunner> others)
    : state_file_(std::move(state_file)), others_(std::move(others)) {}

common::Result<DnsClientCacheState> DnsClientCacheSimulator::state() const {
  auto bytes = common::read_file_bytes<std::string>(state_file_, kDnsClientCacheStateMaxBytes);
  if (!bytes) {
    if (bytes.error().os_code == ENOENT) return DnsClientCacheState{};
    return common::fail_with(fmt::format("cannot read {}", state_file_.string()), bytes.error());
  }
  auto parsed = parse_dns_client_cache_state(*bytes);
  if (!parsed) return common::fail_with(fmt::format("cannot parse {}", state_file_.string()), parsed.error());
  return parsed;
}

common::Result<void> DnsClientCacheSimulator::set_state(const DnsClientCacheState& state) {
  std::error_code ec;
  if (state_file_.has_parent_path()) std::filesystem::create_directories(state_file_.parent_path(), ec);
  return common::write_file_atomic(state_file_, render_dns_client_cache_state(state));
}

common::Result<ProcessOutput> DnsClientCacheSimulator::run(const std::vector<std::string>& argv,
                                                           const RunOptions& options) {
  if (argv.size() != 2 || argv[0] != "ipconfig" || argv[1] != "/displaydns") {
    if (others_) return others_->run(argv, options);
    if (argv.empty()) return common::fail("no program given", EINVAL);
    return common::fail(fmt::format("program not found: {}", argv[0]), ENOENT);
  }
  ProcessOutput result;
  auto cache = state();
  if (cache) {
    result.out = render_displaydns(*cache);
  } else {
    result.exit_code = 1;
    result.out = std::string(kCannotDisplay);
  }
  if (result.out.size() > options.max_output) result.out.resize(options.max_output);
  return result;
}

}  // namespace quarnel::os
