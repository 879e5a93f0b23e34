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
#include "common/log.h"
#include "common/thread.h"
#include "common/utf8.h"
#include "monitors/tcp_probe.h"
#include "state/app_rule_json.h"
#include "state/status_records.h"

namespace quarnel::monitors {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::array<McpTool, 4> kTools{{
    {"firewall_status", "Current Quarnel engine status and event-pipeline statistics.", "status"},
    {"flows_summary", "Summary of recent network flows: totals, top processes, top domains, and the most recent entries.",
     "flows"},
    {"rules_list", "The full current firewall rule set.", "rules"},
    {"intel_stats", "Threat-intelligence stats: IOC entry count, last refresh, and per-feed snapshots.", "intel"},
}};

std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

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

McpHttpAnswer rpc_result(const json& id, json result) {
  json envelope = json::object();
  envelope["id"] = id;
  envelope["jsonrpc"] = "2.0";
  envelope["result"] = std::move(result);
  return {200, compact(envelope)};
}

McpHttpAnswer rpc_error(const json& id, int code, std::string_view message) {
  json envelope = json::object();
  envelope["error"] = json{{"code", code}, {"message", message}};
  envelope["id"] = id;
  envelope["jsonrpc"] = "2.0";
  return {200, compact(envelope)};
}

json tool_list() {
  json tools = json::array();
  for (const auto& tool : kTools) {
    json schema = {{"additionalProperties", false}, {"properties", json::object()}, {"type", "object"}};
    tools.push_back({{"description", tool.description}, {"inputSchema", std::move(schema)}, {"name", tool.name}});
  }
  return json{{"tools", std::move(tools)}};
}

// ---- sections ------------------------------------------------------------------

struct ProcessTally {
  std::string_view key;  // the process text
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  std::uint64_t blocked = 0;
};
struct DomainTally {
  std::string_view key;  // the domain
  std::uint64_t events = 0;
};

bool counts_as_blocked(std::string_view verdict) {
  return common::eq_ignore_case(verdict, "block") || common::eq_ignore_case(verdict, "drop");
}

// Tallies in first-seen order, found through an index by key.
template <typename Tally>
Tally& tally_of(std::vector<Tally>& tallies, std::unordered_map<std::string_view, std::size_t>& index,
                std::string_view key) {
  const auto [it, fresh] = index.try_emplace(key, tallies.size());
  if (fresh) {
    tallies.push_back({});
    tallies.back().key = key;
  }
  return tallies[it->second];
}

template <typename Tally>
void keep_top(std::vector<Tally>& tallies) {
  std::stable_sort(tallies.begin(), tallies.end(), [](const Tally& a, const Tally& b) { return a.events > b.events; });
  if (tallies.size() > kMcpTopItems) tallies.resize(kMcpTopItems);
}

std::optional<json> status_section(state::SharedShellState& shell) {
  state::EngineStatus status;
  state::EngineStats stats;
  {
    auto s = shell.lock();
    if (s.poisoned()) return std::nullopt;
    status = s->status;
    stats = s->stats;
  }
  return json{{"stats", state::engine_stats_to_value(stats)}, {"status", state::engine_status_to_value(status)}};
}

std::optional<json> rules_section(state::SharedShellState& shell) {
  std::vector<state::AppUserRule> rules;
  {
    auto s = shell.lock();
    if (s.poisoned()) return std::nullopt;
    rules = s->rules;
  }
  return state::user_rules_to_value(rules);
}

std::optional<json> intel_section(state::SharedShellState& shell) {
  state::IntelStats intel;
  std::vector<state::ThreatFeedPreset> feeds;
  {
    auto s = shell.lock();
    if (s.poisoned()) return std::nullopt;
    intel = s->intel;
    feeds = s->threat_feeds;
  }
  json items = json::array();
  for (const auto& f : feeds)
    items.push_back({{"entry_count", f.entry_count},
                     {"format", f.format},
                     {"id", f.id},
                     {"last_refresh", f.last_refresh_ms},
                     {"name", f.name},
                     {"url", f.url}});
  return json{{"feeds", std::move(items)}, {"stats", state::intel_stats_to_value(intel.last_updated, intel.entry_count)}};
}

}  // namespace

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

json summarize_flows(std::span<const McpFlowSample> newest_first) {
  std::vector<ProcessTally> processes;
  std::vector<DomainTally> domains;
  std::unordered_map<std::string_view, std::size_t> process_index, domain_index;
  json recent = json::array();
  std::uint64_t blocked = 0;
  for (const auto& e : newest_first) {
    const bool is_blocked = counts_as_blocked(e.verdict);
    if (is_blocked) ++blocked;
    auto& p = tally_of(processes, process_index, e.process);
    ++p.events;
    p.bytes += e.bytes;
    if (is_blocked) ++p.blocked;
    if (e.domain) ++tally_of(domains, domain_index, *e.domain).events;
    if (recent.size() < kMcpRecentItems)
      recent.push_back({{"domain", e.domain ? json(*e.domain) : json(nullptr)},
                        {"dst", e.dst},
                        {"dst_port", e.dst_port},
                        {"process", e.process},
                        {"protocol", e.protocol},
                        {"timestamp", e.timestamp},
                        {"verdict", e.verdict}});
  }
  keep_top(processes);
  keep_top(domains);
  json top_processes = json::array();
  for (const auto& p : processes)
    top_processes.push_back({{"blocked", p.blocked}, {"bytes", p.bytes}, {"events", p.events}, {"process", p.key}});
  json top_domains = json::array();
  for (const auto& d : domains) top_domains.push_back({{"domain", d.key}, {"events", d.events}});
  const std::uint64_t n = newest_first.size();
  return json{{"recent", std::move(recent)},
              {"top_domains", std::move(top_domains)},
              {"top_processes", std::move(top_processes)},
              {"totals", {{"allowed", n - blocked}, {"blocked", blocked}, {"events", n}}},
              {"window", n}};
}

std::optional<json> build_mcp_snapshot(std::string_view section, state::SharedShellState& shell) {
  if (section == "status") return status_section(shell);
  if (section == "rules") return rules_section(shell);
  if (section == "intel") return intel_section(shell);
  if (section == "flows") {
    const auto samples = copy_flow_window(shell);  // the lock is released here
    if (!samples) return std::nullopt;
    return summarize_flows(*samples);
  }
  return std::nullopt;
}

McpHttpAnswer handle_mcp_rpc(std::string_view body, state::SharedShellState& shell, std::string_view version) {
  if (json_depth(body) > kMcpMaxJsonDepth) return rpc_error(nullptr, -32700, "parse error");
  json request = json::parse(body, nullptr, false);
  if (request.is_discarded()) return rpc_error(nullptr, -32700, "parse error");
  if (!request.is_object()) return {202, {}};
  const auto id_at = request.find("id");
  if (id_at == request.end()) return {202, {}};
  const json id = *id_at;
  std::string method;
  if (const auto m = request.find("method"); m != request.end() && m->is_string()) method = m->get<std::string>();

  if (method == "initialize")
    return rpc_result(id, {{"capabilities", {{"tools", json::object()}}},
                           {"protocolVersion", "2025-03-26"},
                           {"serverInfo", {{"name", "quarnel"}, {"version", version}}}});
  if (method == "ping") return rpc_result(id, json::object());
  if (method == "tools/list") return rpc_result(id, tool_list());
  if (method == "tools/call") {
    std::string name;
    const json::json_pointer at("/params/name");
    if (request.contains(at) && request.at(at).is_string()) name = request.at(at).get<std::string>();
    const McpTool* tool = find_mcp_tool(name);
    if (tool == nullptr) return rpc_error(id, -32602, "unknown tool");
    auto data = build_mcp_snapshot(tool->section, shell);
    if (!data) return rpc_error(id, -32603, "snapshot unavailable");
    return rpc_result(id, {{"content", json::array({{{"text", compact(*data)}, {"type", "text"}}})}, {"isError", false}});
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

enum class Wait : std::uint8_t { ready, timeout, woken };

// Waits until `fd` has `events`, the wake-up fires, or `limit` passes.
Wait wait_for(int fd, short events, int wake, Clock::time_point limit) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now());
    if (left.count() <= 0) return Wait::timeout;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::timeout;
    }
    if (fds[1].revents & POLLIN) return Wait::woken;
    if (fds[0].revents) return Wait::ready;
  }
}

enum class ReadOutcome : std::uint8_t { complete, malformed, aborted };

struct ReadRequest {
  ReadOutcome outcome = ReadOutcome::malformed;
  std::string buffer;
  std::size_t head_end = 0;  // offset of the blank line
};

}  // namespace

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
  run->listener = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
  for (;;) {
    pollfd fds[2] = {{run->listener.get(), POLLIN, 0}, {run->wake.get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (stop_requested_.load()) break;
    if (r < 0 || !(fds[0].revents & POLLIN)) continue;
    common::UniqueFd conn(::accept4(run->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (stop_requested_.load()) break;
    if (!conn.valid()) {
      // Gone before it was taken, or out of descriptors: without spinning.
      if (errno != EAGAIN && errno != ECONNABORTED && errno != EINTR) std::this_thread::sleep_for(50ms);
      continue;
    }
    serve_connection(*run, std::move(conn));
  }
  // The port is free before the flag says the server has stopped.
  run->listener.reset();
  running_.store(false);
}

namespace {

ReadRequest read_request(int fd, int wake, std::chrono::milliseconds read_timeout, Clock::time_point deadline) {
  ReadRequest req;
  std::size_t need = 0;  // total bytes wanted once the head is known
  bool head_known = false;
  for (;;) {
    if (!head_known && req.buffer.size() >= 4) {
      const auto at = req.buffer.find("\r\n\r\n");
      if (at != std::string::npos) {
        head_known = true;
        req.head_end = at;
        const std::string_view head(req.buffer.data(), at);
        std::uint64_t length = 0;
        if (common::valid_utf8(head))
          if (const auto value = find_header_value(head, "content-length")) length = parse_content_length(*value);
        if (length > kMcpMaxBody) return req;
        need = at + 4 + length;
      } else if (req.buffer.size() > kMcpMaxHead) {
        return req;
      }
    }
    if (head_known && req.buffer.size() >= need) {
      req.outcome = ReadOutcome::complete;
      return req;
    }
    const auto limit = std::min(Clock::now() + read_timeout, deadline);
    const Wait w = wait_for(fd, POLLIN, wake, limit);
    if (w == Wait::woken) {
      req.outcome = ReadOutcome::aborted;
      return req;
    }
    if (w == Wait::timeout) return req;
    const std::size_t used = req.buffer.size();
    req.buffer.resize(used + kMcpReadChunk);
    const ssize_t n = ::recv(fd, req.buffer.data() + used, kMcpReadChunk, 0);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        req.buffer.resize(used);
        continue;
      }
      req.buffer.resize(used);
      return req;  // end of stream or error before the request was whole
    }
    req.buffer.resize(used + static_cast<std::size_t>(n));
  }
}

void write_all(int fd, int wake, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (wait_for(fd, POLLOUT, wake, deadline) != Wait::ready) return;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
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
      return {200, compact(*data)};
    }
    return {404, std::string(kUnknownPath)};
  }
  if (method == "POST") {
    if (path == "/mcp") return handle_mcp_rpc(body, *run.shell, options_.version);
    return {404, std::string(kUnknownPath)};
  }
  return {405, std::string(kWrongMethod)};
}

void McpServer::serve_connection(Run& run, common::UniqueFd conn) {
  const auto deadline = Clock::now() + options_.connection_deadline;
  auto req = read_request(conn.get(), run.wake.get(), options_.read_timeout, deadline);
  if (req.outcome == ReadOutcome::aborted) return;
  std::string reply;
  if (req.outcome == ReadOutcome::malformed) {
    reply = write_http_response(400, kBadRequest);
  } else {
    requests_total_.fetch_add(1);
    const std::string_view all(req.buffer);
    std::string extra;
    const auto a = answer(run, all.substr(0, req.head_end), all.substr(req.head_end + 4), extra);
    reply = write_http_response(a.status, a.body, extra);
  }
  // The answer has the send time-out of its own, also after a request the
  // deadline cut: the client learns why.
  write_all(conn.get(), run.wake.get(), reply, Clock::now() + options_.read_timeout);
  finish_connection(conn.get());
}

}  // namespace quarnel::monitors
