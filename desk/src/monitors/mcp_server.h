// The local API and MCP endpoint: a small read-only HTTP/1.1 server on
// 127.0.0.1 that local tools (above all an AI assistant speaking MCP) use to
// read the firewall's state.
//
// One thread, "mcp-server", serves every connection at once from one event
// loop over non-blocking sockets: one request per connection, no keep-alive.
// Every request must carry the bearer token before anything else is looked
// at; then four GET routes under "/v1/" answer the status, flows, rules and
// intel sections, and POST "/mcp" answers JSON-RPC 2.0 (initialize, ping,
// tools/list, tools/call with four tools that return the same sections as
// text); GET "/mcp" is 405 with "Allow: POST" (no event stream is offered).
// Nothing reachable here changes the firewall.
//
// Outside bytes are bounded: a head of at most about 64 KiB, a body of at
// most 64 KiB, 2048 bytes per read, 3 s between bytes, and a deadline for
// reading one whole request (kMcpConnectionDeadline), after which the client
// gets 400; the answer then has the 3 s send time-out of its own. Idle or
// slow clients cannot lock others out: at most kMcpMaxConnections are open
// (kMcpMaxConnectionsPerPeer from one address), and when that is reached the
// oldest connection that has not finished its request gives way to the new
// one (common/connection_admission.h). JSON-RPC bodies nested deeper than
// kMcpMaxJsonDepth are refused as a parse error.
// A request whose Origin header names anything but a loopback origin is
// refused with 403 (a web page reached through DNS rebinding carries its
// own origin); clients that send no Origin are not affected.
//
// Every reply is a declared record (common/typed_read.h) written once from
// its declaration, compact, with object keys in ascending byte order; a
// JSON-RPC envelope writes back the id the request carried. The sections are
// built from the shared ShellState: each copies what it needs under the
// lock and is written after releasing it (the flows summary copies at most
// the 500 newest ring entries), so the ring's writers are never held up by
// JSON work. Bytes that are not UTF-8 (a process name off the wire) are
// answered as U+FFFD, so a reply is always valid JSON.
//
// The server's state (running, stop request, port, token cell, counters)
// lives in one McpServer object; the desktop keeps one per process. The
// token is compared in constant time and never logged.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/connection_admission.h"
#include "common/typed_read.h"
#include "common/unique_fd.h"
#include "state/shell_state.h"

namespace quarnel::monitors {

inline constexpr std::string_view kMcpTarget = "mcp";
inline constexpr std::uint16_t kMcpDefaultPort = 58117;
inline constexpr std::size_t kMcpMaxHead = 65'536;
inline constexpr std::size_t kMcpMaxBody = 65'536;
inline constexpr std::size_t kMcpReadChunk = 2048;
inline constexpr std::chrono::milliseconds kMcpReadTimeout{3000};
// Reading one connection's request, from its accept to its last byte.
inline constexpr std::chrono::milliseconds kMcpConnectionDeadline{5'000};
inline constexpr std::size_t kMcpMaxConnections = 64;
inline constexpr std::size_t kMcpMaxConnectionsPerPeer = 48;
inline constexpr std::size_t kMcpMaxJsonDepth = 128;
// The flows summary's window and its list lengths.
inline constexpr std::size_t kMcpFlowWindow = 500;
inline constexpr std::size_t kMcpRecentItems = 20;
inline constexpr std::size_t kMcpTopItems = 10;

struct McpTool {
  std::string_view name;
  std::string_view description;
  std::string_view section;
};

// The four tools, in their listed order.
std::span<const McpTool> mcp_tools();
// The tool of exactly this name (case-sensitive), or null.
const McpTool* find_mcp_tool(std::string_view name);

// What the flows summary reads of one ring entry, copied under the lock.
// Written as a "recent" entry: every member but `bytes`, domain null when
// none.
struct McpFlowSample {
  std::string timestamp;
  std::string verdict;
  std::string process;
  std::string dst;
  std::uint16_t dst_port = 0;
  std::string protocol;
  std::optional<std::string> domain;
  std::uint64_t bytes = 0;
};

struct McpProcessTally {
  std::string process;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  std::uint64_t blocked = 0;
};
struct McpDomainTally {
  std::string domain;
  std::uint64_t events = 0;
};
struct McpFlowTotals {
  std::uint64_t allowed = 0;
  std::uint64_t blocked = 0;
  std::uint64_t events = 0;
};
// The "flows" section: the newest 20 samples, the 10 busiest processes and
// domains (by events, first seen first among equals), totals and the
// window's length.
struct McpFlowsSummary {
  std::vector<McpFlowSample> recent;
  std::vector<McpDomainTally> top_domains;
  std::vector<McpProcessTally> top_processes;
  McpFlowTotals totals;
  std::uint64_t window = 0;
};

const common::RecordSpec<McpFlowSample>& record_spec(common::Tag<McpFlowSample>);
const common::RecordSpec<McpProcessTally>& record_spec(common::Tag<McpProcessTally>);
const common::RecordSpec<McpDomainTally>& record_spec(common::Tag<McpDomainTally>);
const common::RecordSpec<McpFlowTotals>& record_spec(common::Tag<McpFlowTotals>);
const common::RecordSpec<McpFlowsSummary>& record_spec(common::Tag<McpFlowsSummary>);

// Copies the newest `kMcpFlowWindow` entries of the ring (newest first);
// none when the lock was left poisoned.
std::optional<std::vector<McpFlowSample>> copy_flow_window(state::SharedShellState& shell);
// The flows summary of samples given newest first. Block and Drop both
// count as blocked.
McpFlowsSummary summarize_flows(std::span<const McpFlowSample> newest_first);

// The compact text of "status", "flows", "rules" or "intel"; none for any
// other name, or when the shared state's lock was left poisoned.
std::optional<std::string> build_mcp_snapshot(std::string_view section, state::SharedShellState& shell);

struct McpHttpAnswer {
  int status = 200;
  std::string body;
  bool operator==(const McpHttpAnswer&) const = default;
};

// The JSON-RPC 2.0 handler behind POST "/mcp": 200 with an envelope, or 202
// with an empty body for notifications and anything that is not one object.
// `version` is the application's version text for "initialize".
McpHttpAnswer handle_mcp_rpc(std::string_view body, state::SharedShellState& shell, std::string_view version);

// The value of the first header line of `head` (the lines after the request
// line) whose name equals `name` ignoring ASCII case, trimmed; none when no
// line names it.
std::optional<std::string_view> find_header_value(std::string_view head, std::string_view name);
// The content length a header value gives: unsigned decimal, optionally led
// by "+"; anything else counts as 0.
std::uint64_t parse_content_length(std::string_view value);
// Whether an Origin header value names a loopback origin (http or https,
// host 127.0.0.1, localhost or [::1], any port).
bool is_loopback_origin(std::string_view origin);
// The whole answer: status line, Content-Type, Content-Length, the extra
// header lines (each ending in "\r\n"), "Connection: close", blank line, body.
std::string write_http_response(int status, std::string_view body, std::string_view extra_headers = {});

struct McpServerOptions {
  std::string version;  // the application's version text
  std::chrono::milliseconds read_timeout = kMcpReadTimeout;
  std::chrono::milliseconds connection_deadline = kMcpConnectionDeadline;
  std::size_t max_connections = kMcpMaxConnections;
  std::size_t max_connections_per_peer = kMcpMaxConnectionsPerPeer;
};

class McpServer {
 public:
  explicit McpServer(McpServerOptions options);
  ~McpServer();  // stops a running server and joins its thread
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // Starts the endpoint once: success without any change while it runs.
  // Errors: "no token in mcp.json — re-enable the local API to generate
  // one", "could not bind 127.0.0.1:{port}: {error}". Port 0 takes a port
  // the system chooses; port() then tells which.
  std::expected<void, std::string> start(std::shared_ptr<state::SharedShellState> shell, std::uint16_t port,
                                         std::string token);
  // Sets the stop request, wakes the thread (a connection to its port as
  // well as its own wake-up), waits up to about a second for it to end,
  // logs "local read-only API stopped".
  void stop();
  // Replaces the token the next request is checked against.
  void replace_token(std::string token);

  bool running() const { return running_.load(); }
  std::uint16_t port() const { return port_.load(); }
  std::uint64_t requests_total() const { return requests_total_.load(); }
  std::uint64_t unauthorized_total() const { return unauthorized_total_.load(); }

 private:
  struct Run;
  struct Conn;
  void serve(std::shared_ptr<Run> run);
  // false: the connection is done with (answered, failed or given up).
  bool read_some(Run& run, Conn& c, common::ConnectionAdmission& admission);
  bool begin_answer(Conn& c, common::ConnectionAdmission& admission, std::string reply);
  bool write_some(Conn& c);
  McpHttpAnswer answer(Run& run, std::string_view head, std::string_view body, std::string& extra_headers);
  // The token check; true when the presented token matches.
  bool authorized(std::string_view head);

  McpServerOptions options_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint16_t> port_{0};
  std::atomic<std::uint64_t> requests_total_{0};
  std::atomic<std::uint64_t> unauthorized_total_{0};
  std::mutex token_mu_;
  std::optional<std::string> token_;
  // Start and stop, one at a time; the thread and its run.
  std::mutex control_mu_;
  std::thread thread_;
  std::shared_ptr<Run> run_;
};

}  // namespace quarnel::monitors
