// The local API's switch, port and token, and the operator's view of it.
//
// `mcp.json` remembers whether the endpoint starts with the desktop, its
// port and its bearer token. It lies per user in the "Quarnel" folder of the
// local application-data folder (os/paths), which is made owner-only (0700)
// whenever the path is computed; when that folder cannot be had safely there
// is no file at all (enabling then fails with "config dir unavailable: …"),
// never a shared temporary folder. The file holds the token in clear, so it
// is written in place but opened without following a link, created 0600
// and narrowed to 0600 if it was wider, and read with a small size cap.
// A missing, unreadable or invalid file yields the defaults (off, 58117, no
// token) and the next save replaces it.
//
// `LocalApi` is the one place that reads and writes the file and starts and
// stops the process's McpServer: the set-up start, the three commands'
// operations and the stop at exit. It serves the shared state it was made
// over. Its operations run on the event-loop thread, one after another.
// The token appears in the status answer (the operator copies it into an MCP
// client) and nowhere else: no log line and no error text carries it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "monitors/mcp_server.h"
#include "state/shell_state.h"

namespace quarnel::monitors {

inline constexpr std::size_t kMcpConfigMaxBytes = 4096;

struct McpConfig {
  bool enabled = false;
  std::uint16_t port = kMcpDefaultPort;
  std::string token;  // 64 lower-case hex digits once made; empty before
  bool operator==(const McpConfig&) const = default;
};

struct McpServerStatus {
  bool enabled = false;
  bool running = false;
  std::uint16_t port = kMcpDefaultPort;
  std::string endpoint;
  std::string token;
  std::uint64_t requests_total = 0;
  std::uint64_t unauthorized_total = 0;
  bool operator==(const McpServerStatus&) const = default;
};

// The file's text: pretty JSON, keys enabled, port, token, no final newline.
std::string format_mcp_config(const McpConfig& config);
// The file's content, or none when it is not valid (a missing, repeated or
// mistyped key, a port outside 0..65535, trailing characters). A port below
// 1024 reads as 58117.
std::optional<McpConfig> parse_mcp_config(std::string_view text);
// The status as JSON, keys in declared order.
std::string serialize_mcp_server_status(const McpServerStatus& status);
// "http://127.0.0.1:<port>/mcp".
std::string mcp_endpoint(std::uint16_t port);

// 32 bytes of the system's randomness as 64 lower-case hex digits, or
// "OS randomness unavailable: {error}".
std::expected<std::string, std::string> generate_mcp_token();

// The place of mcp.json: "<local app data>/Quarnel/mcp.json", the folder
// created owner-only; the system's error when it cannot be.
common::Result<std::filesystem::path> mcp_config_path();

class LocalApi {
 public:
  using PathFn = std::function<common::Result<std::filesystem::path>()>;
  using TokenFn = std::function<std::expected<std::string, std::string>()>;

  // `config_path` defaults to mcp_config_path, `make_token` to
  // generate_mcp_token.
  LocalApi(std::shared_ptr<state::SharedShellState> shell, McpServerOptions options, PathFn config_path = {},
           TokenFn make_token = {});

  // None for an absent, unreadable or invalid file, or no folder.
  std::optional<McpConfig> load_config() const;
  // "config dir unavailable: {error}" or "write {path}: {error}".
  std::expected<void, std::string> save_config(const McpConfig& config) const;

  McpServerStatus status() const;
  std::expected<McpServerStatus, std::string> set_enabled(bool enabled);
  std::expected<McpServerStatus, std::string> regenerate_token();
  // The desktop set-up: starts the endpoint when the file says enabled;
  // a failure is logged at error level and the file is left as it is.
  void start_at_setup();
  // Stops the endpoint when it runs (the exit path).
  void stop_if_running();

  McpServer& server() { return server_; }

 private:
  std::shared_ptr<state::SharedShellState> shell_;
  McpServer server_;
  PathFn config_path_;
  TokenFn make_token_;
};

}  // namespace quarnel::monitors
