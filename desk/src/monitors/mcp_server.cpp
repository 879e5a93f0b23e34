#include "monitors/mcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/ascii.h"
#include "common/connection_admission.h"
#include "common/log.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "common/written_text.h"
#include "monitors/tcp_probe.h"
#include "state/app_rule_json.h"
#include "state/sorted_json.h"
#include "state/status_records.h"

namespace quarnel::monitors {
namespace {

using nlohmann::json;
using common::JsonWriter;
using common::RecordSpec;
using common::Tag;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::array<McpTool, 4> kTools{{
    {"firewall_status", "Current Quarnel engine status and event-pipeline statistics.", "status"},
    {"flows_summary", "Summary of recent network flows: totals, top processes, top domains, and the most recent entries.",
     "flows"},
    {"rules_list", "The full current firewall rule set.", "rules"},
    {"intel_stats", "Threat-intelligence stats: IOC entry count, last refresh, and per-feed snapshots.", "intel"},
}};

// A value of the request (its id), written back as the parsed tree holds it.
void write_tree(JsonWriter& out, const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: out.boolean(value.get<bool>()); break;
    case json::value_t::number_integer: out.signed_integer(value.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out.unsigned_integer(value.get<std::uint64_t>()); break;
    case json::value_t::number_float: out.floating(value.get<double>()); break;
    case json::value_t::string: out.string(value.get_ref<const std::string&>()); break;
    case json::value_t::array:
      out.begin_array();
      for (const auto& element : value) write_tree(out, element);
      out.end_array();
      break;
    case json::value_t::object:
      out.begin_object();
      for (const auto& [key, member] : value.items()) {
        out.key(key);
        write_tree(out, member);
      }
      out.end_object();
      break;
    default: out.null(); break;  // null; a parsed request holds nothing else
  }
}

// The request's id, echoed; null when the request could not be read.
struct EchoedValue {
  using value_type = const json*;
  static void write(JsonWriter& out, const json* value) {
    if (value == nullptr)
      out.null();
    else
      write_tree(out, *value);
  }
};

// The replies are written, never read: a field holding a record, list or
// optional goes through this writing codec, so the readers of those records
// (a table and an array visitor each, per record) are not compiled here for
// nothing. The text is DefaultCodec's, as before.
template <typename T>
struct Sent {
  using value_type = T;
  static void write(JsonWriter& out, const T& value) { common::write_value_as(out, value); }
};

// A reply or section as sent: compact, keys sorted; bytes that are not UTF-8
// become U+FFFD.
template <typename Record>
std::string reply_text(const Record& record) {
  std::string text = state::sorted_json_text(record);
  if (!common::valid_utf8(text)) text = common::utf8_lossy(text);
  return text;
}

// ---- JSON-RPC ------------------------------------------------------------------

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
// Checked before parsing, so a body of brackets never becomes a tree of
// thousands of nodes.
std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// {} for "ping", the tools capability and a schema's properties.
struct EmptyObject {};
const RecordSpec<EmptyObject>& record_spec(Tag<EmptyObject>) {
  static const auto spec = RecordSpec<EmptyObject>("EmptyObject");
  return spec;
}

struct RpcError {
  std::int32_t code = 0;
  std::string_view message;
};
const RecordSpec<RpcError>& record_spec(Tag<RpcError>) {
  static const auto spec = RecordSpec<RpcError>("RpcError")
                               .field("code", &RpcError::code)
                               .field<common::WrittenText>("message", &RpcError::message);
  return spec;
}

// The envelope: "id" and "jsonrpc" with either "result" or "error".
template <typename Result>
struct RpcEnvelope {
  const json* id = nullptr;
  std::string_view jsonrpc = "2.0";
  std::optional<Result> result;
  std::optional<RpcError> error;
};
template <typename Result>
const RecordSpec<RpcEnvelope<Result>>& record_spec(Tag<RpcEnvelope<Result>>) {
  using E = RpcEnvelope<Result>;
  static const auto spec = RecordSpec<E>("RpcEnvelope")
                               .template field<EchoedValue>("id", &E::id)
                               .template field<common::WrittenText>("jsonrpc", &E::jsonrpc)
                               .template field<Sent<std::optional<Result>>>("result", &E::result)
                               .omit_when_unset()
                               .template field<Sent<std::optional<RpcError>>>("error", &E::error)
                               .omit_when_unset();
  return spec;
}

template <typename Result>
McpHttpAnswer rpc_result(const json* id, Result result) {
  return {200, reply_text(RpcEnvelope<Result>{id, "2.0", std::move(result), std::nullopt})};
}

McpHttpAnswer rpc_error(const json* id, std::int32_t code, std::string_view message) {
  return {200, reply_text(RpcEnvelope<EmptyObject>{id, "2.0", std::nullopt, RpcError{code, message}})};
}

struct ToolsCapability {
  EmptyObject tools;
};
const RecordSpec<ToolsCapability>& record_spec(Tag<ToolsCapability>) {
  static const auto spec = RecordSpec<ToolsCapability>("ToolsCapability").field<Sent<EmptyObject>>("tools", &ToolsCapability::tools);
  return spec;
}

struct ServerInfo {
  std::string_view name = "quarnel";
  std::string_view version;
};
const RecordSpec<ServerInfo>& record_spec(Tag<ServerInfo>) {
  static const auto spec = RecordSpec<ServerInfo>("ServerInfo")
                               .field<common::WrittenText>("name", &ServerInfo::name)
                               .field<common::WrittenText>("version", &ServerInfo::version);
  return spec;
}

struct InitializeResult {
  ToolsCapability capabilities;
  std::string_view protocol_version = "2025-03-26";
  ServerInfo server_info;
};
const RecordSpec<InitializeResult>& record_spec(Tag<InitializeResult>) {
  using R = InitializeResult;
  static const auto spec = RecordSpec<R>("InitializeResult")
                               .field<Sent<ToolsCapability>>("capabilities", &R::capabilities)
                               .field<common::WrittenText>("protocolVersion", &R::protocol_version)
                               .field<Sent<ServerInfo>>("serverInfo", &R::server_info);
  return spec;
}

// A tool's input schema: an object that takes no arguments.
struct InputSchema {
  bool additional_properties = false;
  EmptyObject properties;
  std::string_view type = "object";
};
const RecordSpec<InputSchema>& record_spec(Tag<InputSchema>) {
  static const auto spec = RecordSpec<InputSchema>("InputSchema")
                               .field("additionalProperties", &InputSchema::additional_properties)
                               .field<Sent<EmptyObject>>("properties", &InputSchema::properties)
                               .field<common::WrittenText>("type", &InputSchema::type);
  return spec;
}

struct ToolListing {
  std::string_view description;
  InputSchema input_schema;
  std::string_view name;
};
const RecordSpec<ToolListing>& record_spec(Tag<ToolListing>) {
  static const auto spec = RecordSpec<ToolListing>("ToolListing")
                               .field<common::WrittenText>("description", &ToolListing::description)
                               .field<Sent<InputSchema>>("inputSchema", &ToolListing::input_schema)
                               .field<common::WrittenText>("name", &ToolListing::name);
  return spec;
}

struct ToolList {
  std::vector<ToolListing> tools;
};
const RecordSpec<ToolList>& record_spec(Tag<ToolList>) {
  static const auto spec = RecordSpec<ToolList>("ToolList").field<Sent<std::vector<ToolListing>>>("tools", &ToolList::tools);
  return spec;
}

ToolList tool_list() {
  ToolList list;
  for (const auto& tool : kTools) list.tools.push_back({tool.description, {}, tool.name});
  return list;
}

struct TextContent {
  std::string text;
  std::string_view type = "text";
};
const RecordSpec<TextContent>& record_spec(Tag<TextContent>) {
  static const auto spec = RecordSpec<TextContent>("TextContent")
                               .field("text", &TextContent::text)
                               .field<common::WrittenText>("type", &TextContent::type);
  return spec;
}

// A tool's answer: its section as one text.
struct ToolAnswer {
  std::vector<TextContent> content;
  bool is_error = false;
};
const RecordSpec<ToolAnswer>& record_spec(Tag<ToolAnswer>) {
  static const auto spec = RecordSpec<ToolAnswer>("ToolAnswer")
                               .field<Sent<std::vector<TextContent>>>("content", &ToolAnswer::content)
                               .field("isError", &ToolAnswer::is_error);
  return spec;
}

// ---- sections ------------------------------------------------------------------

struct StatusSection {
  state::EngineStats stats;
  state::EngineStatus status;
};
const RecordSpec<StatusSection>& record_spec(Tag<StatusSection>) {
  static const auto spec = RecordSpec<StatusSection>("StatusSection")
                               .field<Sent<state::EngineStats>>("stats", &StatusSection::stats)
                               .field<Sent<state::EngineStatus>>("status", &StatusSection::status);
  return spec;
}

// A feed as the intel section shows it.
struct FeedSnapshot {
  std::uint32_t entry_count = 0;
  std::string format;
  std::string id;
  std::uint64_t last_refresh = 0;
  std::string name;
  std::string url;
};
const RecordSpec<FeedSnapshot>& record_spec(Tag<FeedSnapshot>) {
  using F = FeedSnapshot;
  static const auto spec = RecordSpec<F>("FeedSnapshot")
                               .field("entry_count", &F::entry_count)
                               .field("format", &F::format)
                               .field("id", &F::id)
                               .field("last_refresh", &F::last_refresh)
                               .field("name", &F::name)
                               .field("url", &F::url);
  return spec;
}

struct IntelSection {
  std::vector<FeedSnapshot> feeds;
  state::IntelStats stats;
};
const RecordSpec<IntelSection>& record_spec(Tag<IntelSection>) {
  static const auto spec = RecordSpec<IntelSection>("IntelSection")
                               .field<Sent<std::vector<FeedSnapshot>>>("feeds", &IntelSection::feeds)
                               .field<Sent<state::IntelStats>>("stats", &IntelSection::stats);
  return spec;
}

struct Tally {
  std::string_view key;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  std::uint64_t blocked = 0;
};

bool counts_as_blocked(std::string_view verdict) {
  return common::eq_ignore_case(verdict, "block") || common::eq_ignore_case(verdict, "drop");
}

// Tallies in first-seen order, found through an index by key.
Tally& tally_of(std::vector<Tally>& tallies, std::unordered_map<std::string_view, std::size_t>& index,
                std::string_view key) {
  const auto [it, fresh] = index.try_emplace(key, tallies.size());
  if (fresh) {
    tallies.push_back({});
    tallies.back().key = key;
  }
  return tallies[it->second];
}

void keep_top(std::vector<Tally>& tallies) {
  std::stable_sort(tallies.begin(), tallies.end(), [](const Tally& a, const Tally& b) { return a.events > b.events; });
  if (tallies.size() > kMcpTopItems) tallies.resize(kMcpTopItems);
}

std::optional<std::string> status_section(state::SharedShellState& shell) {
  StatusSection section;
  {
    auto s = shell.lock();
    if (s.poisoned()) return std::nullopt;
    section.status = s->status;
    section.stats = s->stats;
  }
  return reply_text(section);
}

std::optional<std::string> rules_section(state::SharedShellState& shell) {
  std::vector<state::AppUserRule> rules;
  {
    auto s = shell.lock();
    if (s.poisoned()) return std::nullopt;
    rules = s->rules;
  }
  return reply_text(rules);
}

std::optional<std::string> intel_section(state::SharedShellState& shell) {
  IntelSection section;
  {
    auto s = shell.lock();
    if (s.poisoned()) return std::nullopt;
    section.stats = s->intel;
    for (const auto& f : s->threat_feeds)
      section.feeds.push_back({f.entry_count, f.format, f.id, f.last_refresh_ms, f.name, f.url});
  }
  return reply_text(section);
}

}  // namespace

const RecordSpec<McpFlowSample>& record_spec(Tag<McpFlowSample>) {
  using S = McpFlowSample;
  static const auto spec = RecordSpec<S>("McpFlowSample")
                               .field("domain", &S::domain)
                               .field("dst", &S::dst)
                               .field("dst_port", &S::dst_port)
                               .field("process", &S::process)
                               .field("protocol", &S::protocol)
                               .field("timestamp", &S::timestamp)
                               .field("verdict", &S::verdict);
  return spec;
}

const RecordSpec<McpProcessTally>& record_spec(Tag<McpProcessTally>) {
  using S = McpProcessTally;
  static const auto spec = RecordSpec<S>("McpProcessTally")
                               .field("blocked", &S::blocked)
                               .field("bytes", &S::bytes)
                               .field("events", &S::events)
                               .field("process", &S::process);
  return spec;
}

const RecordSpec<McpDomainTally>& record_spec(Tag<McpDomainTally>) {
  static const auto spec = RecordSpec<McpDomainTally>("McpDomainTally")
                               .field("domain", &McpDomainTally::domain)
                               .field("events", &McpDomainTally::events);
  return spec;
}

const RecordSpec<McpFlowTotals>& record_spec(Tag<McpFlowTotals>) {
  static const auto spec = RecordSpec<McpFlowTotals>("McpFlowTotals")
                               .field("allowed", &McpFlowTotals::allowed)
                               .field("blocked", &McpFlowTotals::blocked)
                               .field("events", &McpFlowTotals::events);
  return spec;
}

const RecordSpec<McpFlowsSummary>& record_spec(Tag<McpFlowsSummary>) {
  using S = McpFlowsSummary;
  static const auto spec = RecordSpec<S>("McpFlowsSummary")
                               .field<Sent<decltype(S::recent)>>("recent", &S::recent)
                               .field<Sent<decltype(S::top_domains)>>("top_domains", &S::top_domains)
                               .field<Sent<decltype(S::top_processes)>>("top_processes", &S::top_processes)
                               .field<Sent<decltype(S::totals)>>("totals", &S::totals)
                               .field("window", &S::window);
  return spec;
}

std::span<const McpTool> mcp_tools() { return kTools; }

const McpTool* find_mcp_tool(std::string_view name) {
  for (const auto& tool : kTools)
    if (tool.name == name) return &tool;
  return nullptr;
}

std::optional<std::vector<McpFlowSample>> copy_flow_window(state::SharedShellState& shell) {
  std::vector<McpFlowSample> out;
  out.reserve(kMcpFlowWindow);
  auto s = shell.lock();
  if (s.poisoned()) return std::nullopt;
  const auto& ring = s->recent_events;
  const std::size_t n = std::min(ring.size(), kMcpFlowWindow);
  for (std::size_t i = 0; i < n; ++i) {
    const state::FlowLogEntry& e = ring[ring.size() - 1 - i];
    out.push_back({e.timestamp, e.verdict, e.process_name, e.dst_ip, e.dst_port, e.protocol, e.domain,
                   e.bytes_total.value_or(0)});
  }
  return out;
}

McpFlowsSummary summarize_flows(std::span<const McpFlowSample> newest_first) {
  std::vector<Tally> processes;
  std::vector<Tally> domains;
  std::unordered_map<std::string_view, std::size_t> process_index, domain_index;
  McpFlowsSummary summary;
  for (const auto& e : newest_first) {
    const bool is_blocked = counts_as_blocked(e.verdict);
    if (is_blocked) ++summary.totals.blocked;
    auto& p = tally_of(processes, process_index, e.process);
    ++p.events;
    p.bytes += e.bytes;
    if (is_blocked) ++p.blocked;
    if (e.domain) ++tally_of(domains, domain_index, *e.domain).events;
    if (summary.recent.size() < kMcpRecentItems) summary.recent.push_back(e);
  }
  keep_top(processes);
  keep_top(domains);
  for (const auto& p : processes) summary.top_processes.push_back({std::string(p.key), p.events, p.bytes, p.blocked});
  for (const auto& d : domains) summary.top_domains.push_back({std::string(d.key), d.events});
  summary.window = newest_first.size();
  summary.totals.events = summary.window;
  summary.totals.allowed = summary.window - summary.totals.blocked;
  return summary;
}

std::optional<std::string> build_mcp_snapshot(std::string_view section, state::SharedShellState& shell) {
  if (section == "status") return status_section(shell);
  if (section == "rules") return rules_section(shell);
  if (section == "intel") return intel_section(shell);
  if (section == "flows") {
    const auto samples = copy_flow_window(shell);  // the lock is released here
    if (!samples) return std::nullopt;
    return reply_text(summarize_flows(*samples));
  }
  return std::nullopt;
}

McpHttpAnswer handle_mcp_rpc(std::string_view body, state::SharedShellState& shell, std::string_view version) {
  if (json_depth(body) > kMcpMaxJsonDepth) return rpc_error(nullptr, -32700, "parse error");
  const json request = json::parse(body, nullptr, false);
  if (request.is_discarded()) return rpc_error(nullptr, -32700, "parse error");
  if (!request.is_object()) return {202, {}};
  const auto id_at = request.find("id");
  if (id_at == request.end()) return {202, {}};
  const json* id = &*id_at;
  std::string_view method;
  if (const auto m = request.find("method"); m != request.end() && m->is_string())
    method = m->get_ref<const std::string&>();

  if (method == "initialize") {
    InitializeResult result;
    result.server_info.version = version;
    return rpc_result(id, result);
  }
  if (method == "ping") return rpc_result(id, EmptyObject{});
  if (method == "tools/list") return rpc_result(id, tool_list());
  if (method == "tools/call") {
    std::string_view name;
    const json::json_pointer at("/params/name");
    if (request.contains(at) && request.at(at).is_string()) name = request.at(at).get_ref<const std::string&>();
    const McpTool* tool = find_mcp_tool(name);
    if (tool == nullptr) return rpc_error(id, -32602, "unknown tool");
    auto data = build_mcp_snapshot(tool->section, shell);
    if (!data) return rpc_error(id, -32603, "snapshot unavailable");
    ToolAnswer answer;
    answer.content.push_back({std::move(*data)});
    return rpc_result(id, std::move(answer));
  }
  return rpc_error(id, -32601, "method not found");
}

// ---- HTTP ----------------------------------------------------------------------------

std::optional<std::string_view> find_header_value(std::string_view head, std::string_view name) {
  const auto first_end = head.find("\r\n");
  if (first_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = head.substr(first_end + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (common::eq_ignore_case(common::trim_unicode_space(line.substr(0, colon)), name))
      return common::trim_unicode_space(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::uint64_t parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || end != value.data() + value.size()) return 0;
  return n;
}

bool is_loopback_origin(std::string_view origin) {
  std::string lower = common::ascii_lowercase(origin);
  std::string_view rest = lower;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    std::string_view port = rest.substr(host.size());
    if (port.empty()) return true;
    if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
    port.remove_prefix(1);
    return std::all_of(port.begin(), port.end(), [](char c) { return common::is_ascii_digit(c); });
  }
  return false;
}

namespace {

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
  }
}

constexpr std::string_view kBadRequest = R"({"error":"malformed request"})";
constexpr std::string_view kUnauthorized = R"({"error":"missing or invalid bearer token"})";
constexpr std::string_view kForbiddenOrigin = R"({"error":"origin not allowed"})";
constexpr std::string_view kUnknownPath = R"({"error":"unknown path"})";
constexpr std::string_view kWrongMethod = R"({"error":"GET or POST only"})";
constexpr std::string_view kNoSnapshot = R"({"error":"snapshot unavailable"})";

}  // namespace

std::string write_http_response(int status, std::string_view body, std::string_view extra_headers) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_of(status);
  out += "\r\nContent-Type: application/json\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n";
  out += extra_headers;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

// ---- the server ------------------------------------------------------------------------

struct McpServer::Run {
  common::UniqueFd listener;
  common::UniqueFd wake;  // eventfd: written by stop()
  std::shared_ptr<state::SharedShellState> shell;
};

namespace {

void signal_wake(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

std::string peer_text(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (peer.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  else if (peer.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
  return text;
}

// Ends the connection after the answer: no more writes, and what the client
// sent beyond the request is read away (without waiting), so the close does
// not turn into a reset that could discard the answer on its way.
void finish_connection(int fd) {
  (void)::shutdown(fd, SHUT_WR);
  char sink[2048];
  for (int i = 0; i < 64; ++i)
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
}

}  // namespace

// One connection of the event loop: reading its request, then writing its
// answer. Sockets are non-blocking; nothing here waits.
struct McpServer::Conn {
  common::UniqueFd fd;
  common::ConnectionAdmission::Id id = 0;
  std::string in;
  bool head_known = false;
  std::size_t head_end = 0;
  std::size_t need = 0;
  bool writing = false;
  std::string out;
  std::size_t out_at = 0;
  Clock::time_point read_limit;  // the next byte must come before this
  Clock::time_point deadline;    // the whole request, or the whole answer
};

McpServer::McpServer(McpServerOptions options) : options_(std::move(options)) {}

McpServer::~McpServer() {
  if (running_.load()) stop();
  std::lock_guard lock(control_mu_);
  if (run_) signal_wake(run_->wake.get());
  if (thread_.joinable()) thread_.join();
}

std::expected<void, std::string> McpServer::start(std::shared_ptr<state::SharedShellState> shell, std::uint16_t port,
                                                  std::string token) {
  std::lock_guard lock(control_mu_);
  if (running_.load()) return {};
  if (token.empty()) return std::unexpected(std::string("no token in mcp.json — re-enable the local API to generate one"));
  const auto bind_error = [port](int err) {
    return std::unexpected("could not bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
  };
  auto run = std::make_shared<Run>();
  run->shell = std::move(shell);
  run->listener = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!run->listener.valid()) return bind_error(errno);
  const int on = 1;
  (void)::setsockopt(run->listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(port);
  if (::bind(run->listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(run->listener.get(), 128) != 0)
    return bind_error(errno);
  socklen_t len = sizeof at;
  if (::getsockname(run->listener.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0) return bind_error(errno);
  const std::uint16_t bound = ntohs(at.sin_port);
  run->wake = common::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!run->wake.valid()) return std::unexpected("could not start the mcp-server thread: " + std::string(std::strerror(errno)));

  // The thread of an earlier run has ended (running was clear): collect it.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard token_lock(token_mu_);
    token_ = std::move(token);
  }
  port_.store(bound);
  stop_requested_.store(false);
  running_.store(true);
  run_ = run;
  try {
    thread_ = std::thread([this, run] {
      common::set_thread_name("mcp-server");
      serve(run);
    });
  } catch (const std::system_error& e) {
    running_.store(false);
    run_.reset();
    return std::unexpected("could not start the mcp-server thread: " + std::string(e.what()));
  }
  LOG_INFO(kMcpTarget, "local read-only API listening on 127.0.0.1:{} (token-authenticated)", bound);
  return {};
}

void McpServer::stop() {
  std::lock_guard lock(control_mu_);
  stop_requested_.store(true);
  if (run_) signal_wake(run_->wake.get());
  // The wake-up connection: the thread also notices the request after an accept.
  if (auto address = parse_socket_address("127.0.0.1:" + std::to_string(port_.load())))
    (void)probe_tcp(*address, 500ms);
  for (int i = 0; i < 20 && running_.load(); ++i) std::this_thread::sleep_for(50ms);
  if (!running_.load() && thread_.joinable()) thread_.join();
  LOG_INFO(kMcpTarget, "local read-only API stopped");
}

void McpServer::replace_token(std::string token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

void McpServer::serve(std::shared_ptr<Run> run) {
  common::ConnectionAdmission admission(options_.max_connections, options_.max_connections_per_peer);
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<pollfd> fds;
  const auto drop = [&](std::size_t i) {
    admission.remove(conns[i]->id);
    conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (!stop_requested_.load()) {
    // Requests that ran out of time are answered 400; answers that could
    // not be written in time are given up.
    auto now = Clock::now();
    for (std::size_t i = conns.size(); i-- > 0;) {
      Conn& c = *conns[i];
      bool keep = true;
      if (c.writing) {
        keep = now < c.deadline;
      } else if (now >= std::min(c.read_limit, c.deadline)) {
        keep = begin_answer(c, admission, write_http_response(400, kBadRequest));
      }
      if (!keep) drop(i);
    }
    fds.clear();
    fds.push_back({run->listener.get(), POLLIN, 0});
    fds.push_back({run->wake.get(), POLLIN, 0});
    auto next = now + 60s;
    for (const auto& c : conns) {
      fds.push_back({c->fd.get(), static_cast<short>(c->writing ? POLLOUT : POLLIN), 0});
      next = std::min(next, c->writing ? c->deadline : std::min(c->read_limit, c->deadline));
    }
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait_ms, 0)));
    if (stop_requested_.load()) break;
    if (r < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(50ms);
      continue;
    }
    // The connections polled are the first conns.size() of this turn; new
    // ones are accepted after them.
    for (std::size_t i = fds.size() - 2; i-- > 0;) {
      if (fds[i + 2].revents == 0) continue;
      Conn& c = *conns[i];
      const bool keep = c.writing ? write_some(c) : read_some(*run, c, admission);
      if (!keep) drop(i);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    now = Clock::now();
    for (int n = 0; n < 32; ++n) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      common::UniqueFd fd(
          ::accept4(run->listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (stop_requested_.load()) break;
      if (!fd.valid()) {
        if (errno == ECONNABORTED || errno == EINTR) continue;
        // Nothing more waiting; out of descriptors: try again after a pause.
        if (errno != EAGAIN && errno != EWOULDBLOCK) std::this_thread::sleep_for(50ms);
        break;
      }
      const auto admitted = admission.admit(peer_text(peer));
      if (!admitted) continue;  // every slot is serving a request: closed at once
      if (admitted->evict) {
        const auto it = std::find_if(conns.begin(), conns.end(), [&](const auto& c) { return c->id == *admitted->evict; });
        if (it != conns.end()) conns.erase(it);
      }
      auto c = std::make_unique<Conn>();
      c->fd = std::move(fd);
      c->id = admitted->id;
      c->read_limit = now + options_.read_timeout;
      c->deadline = now + options_.connection_deadline;
      conns.push_back(std::move(c));
    }
  }
  conns.clear();
  // The port is free before the flag says the server has stopped.
  run->listener.reset();
  running_.store(false);
}

bool McpServer::authorized(std::string_view head) {
  const auto value = find_header_value(head, "authorization");
  if (!value) return false;
  const auto space = value->find(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view scheme = value->substr(0, space);
  if (scheme.size() != 6 || !common::eq_ignore_case(scheme, "bearer")) return false;
  const std::string_view presented = common::trim_unicode_space(value->substr(space + 1));
  std::string expected;
  {
    std::lock_guard lock(token_mu_);
    if (!token_) return false;
    expected = *token_;
  }
  bool same = presented.size() == expected.size();
  if (same) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
      diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
    same = diff == 0;
  }
  // The copy of the secret does not linger in freed memory.
  std::fill(expected.begin(), expected.end(), '\0');
  return same;
}

McpHttpAnswer McpServer::answer(Run& run, std::string_view head, std::string_view body, std::string& extra_headers) {
  // A head that is not UTF-8 has no request line and no headers.
  if (!common::valid_utf8(head)) head = {};
  if (!authorized(head)) {
    unauthorized_total_.fetch_add(1);
    extra_headers = "WWW-Authenticate: Bearer\r\n";
    return {401, std::string(kUnauthorized)};
  }
  if (const auto origin = find_header_value(head, "origin"); origin && !is_loopback_origin(*origin))
    return {403, std::string(kForbiddenOrigin)};
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto words = common::split_unicode_space(line);
  const std::string_view method = words.size() > 0 ? words[0] : std::string_view{};
  std::string_view path = words.size() > 1 ? words[1] : std::string_view{};
  path = path.substr(0, path.find('?'));
  if (method == "GET") {
    for (const std::string_view section : {"status", "flows", "rules", "intel"}) {
      if (path.size() != 4 + section.size() || !path.starts_with("/v1/") || !path.ends_with(section)) continue;
      auto data = build_mcp_snapshot(section, *run.shell);
      if (!data) return {500, std::string(kNoSnapshot)};
      return {200, std::move(*data)};
    }
    // No event stream is offered on the MCP path: MCP clients expect 405
    // there (and open none), where 404 would read as a missing endpoint.
    if (path == "/mcp") {
      extra_headers = "Allow: POST\r\n";
      return {405, std::string(kWrongMethod)};
    }
    return {404, std::string(kUnknownPath)};
  }
  if (method == "POST") {
    if (path == "/mcp") return handle_mcp_rpc(body, *run.shell, options_.version);
    return {404, std::string(kUnknownPath)};
  }
  return {405, std::string(kWrongMethod)};
}

bool McpServer::read_some(Run& run, Conn& c, common::ConnectionAdmission& admission) {
  // A few reads per turn at most, so one fast client does not starve the rest.
  for (int reads = 0; reads < 8; ++reads) {
    const std::size_t used = c.in.size();
    c.in.resize(used + kMcpReadChunk);
    const ssize_t n = ::recv(c.fd.get(), c.in.data() + used, kMcpReadChunk, 0);
    if (n < 0 && errno == EINTR) {
      c.in.resize(used);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.in.resize(used);
      return true;
    }
    if (n <= 0) {
      // The end of the stream or an error before the request was whole.
      c.in.resize(used);
      return begin_answer(c, admission, write_http_response(400, kBadRequest));
    }
    c.in.resize(used + static_cast<std::size_t>(n));
    c.read_limit = Clock::now() + options_.read_timeout;
    if (!c.head_known) {
      const auto at = c.in.size() >= 4 ? c.in.find("\r\n\r\n") : std::string::npos;
      if (at == std::string::npos) {
        if (c.in.size() > kMcpMaxHead) return begin_answer(c, admission, write_http_response(400, kBadRequest));
        continue;
      }
      c.head_known = true;
      c.head_end = at;
      const std::string_view head(c.in.data(), at);
      std::uint64_t length = 0;
      if (common::valid_utf8(head))
        if (const auto value = find_header_value(head, "content-length")) length = parse_content_length(*value);
      if (length > kMcpMaxBody) return begin_answer(c, admission, write_http_response(400, kBadRequest));
      c.need = at + 4 + length;
    }
    if (c.in.size() >= c.need) {
      requests_total_.fetch_add(1);
      const std::string_view all(c.in);
      std::string extra;
      const auto a = answer(run, all.substr(0, c.head_end), all.substr(c.head_end + 4), extra);
      return begin_answer(c, admission, write_http_response(a.status, a.body, extra));
    }
  }
  return true;
}

bool McpServer::begin_answer(Conn& c, common::ConnectionAdmission& admission, std::string reply) {
  // Being answered, the connection no longer gives way to new ones; the
  // answer has the send time-out of its own, also after a request the
  // deadline cut: the client learns why.
  admission.set_busy(c.id, true);
  c.writing = true;
  c.in = std::string();
  c.out = std::move(reply);
  c.out_at = 0;
  c.deadline = Clock::now() + options_.read_timeout;
  return write_some(c);
}

bool McpServer::write_some(Conn& c) {
  while (c.out_at < c.out.size()) {
    const ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;  // a failed write is not retried
    c.out_at += static_cast<std::size_t>(n);
  }
  finish_connection(c.fd.get());
  return false;
}

}  // namespace quarnel::monitors
