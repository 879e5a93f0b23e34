// The local API and MCP endpoint: a small read-only HTTP/1.1 server on
// 127.0.0.1 that local tools (above all an AI assistant speaking MCP) use to
// read the firewall's state. Its parts, one file each under monitors/mcp/:
// the HTTP text (framing, request line, headers, answers), the bearer-token
// check, the JSON-RPC surface, and the tools with the sections they answer.
// Every reply is a declared record written one way (monitors/mcp/reply_text.h).
//
// One thread, "mcp-server", serves every connection at once from one event
// loop over non-blocking sockets: one request per connection, no keep-alive.
// Every request must carry the bearer token before anything else is looked
// at; then four GET routes under "/v1/" answer the status, flows, rules and
// intel sections, and POST "/mcp" answers JSON-RPC 2.0; GET "/mcp" is 405
// with "Allow: POST" (no event stream is offered). Nothing reachable here
// changes the firewall.
//
// Outside bytes are bounded: 2048 bytes per read, 3 s between bytes, and a
// deadline for reading one whole request (kMcpConnectionDeadline), after
// which the client gets 400; the answer then has the 3 s send time-out of
// its own. Idle or slow clients cannot lock others out: at most
// kMcpMaxConnections are open (kMcpMaxConnectionsPerPeer from one address),
// and when that is reached the oldest connection that has not finished its
// request gives way to the new one (common/connection_admission.h).
// A request whose Origin header names anything but a loopback origin is
// refused with 403 (a web page reached through DNS rebinding carries its
// own origin); clients that send no Origin are not affected.
//
// The server's state (running, stop request, port, token cell, counters)
// lives in one McpServer object; the desktop keeps one per process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/connection_admission.h"
#include "common/unique_fd.h"
#include "monitors/mcp/http_head.h"
#include "monitors/mcp/json_rpc.h"
#include "monitors/mcp/tools.h"
#include "state/shell_state.h"

namespace quarnel::monitors {

inline constexpr std::string_view kMcpTarget = "mcp";
inline constexpr std::uint16_t kMcpDefaultPort = 58117;
inline constexpr std::size_t kMcpReadChunk = 2048;
inline constexpr std::chrono::milliseconds kMcpReadTimeout{3000};
// Reading one connection's request, from its accept to its last byte.
inline constexpr std::chrono::milliseconds kMcpConnectionDeadline{5'000};
inline constexpr std::size_t kMcpMaxConnections = 64;
inline constexpr std::size_t kMcpMaxConnectionsPerPeer = 48;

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
