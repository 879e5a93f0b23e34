#include "monitors/local_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/base64.h"
#include "common/file_read.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/typed_read.h"
#include "common/unique_fd.h"
#include "os/paths.h"
#include "os/private_dir.h"
#include "os/random.h"

namespace quarnel::monitors {

const common::RecordSpec<McpConfig>& record_spec(common::Tag<McpConfig>) {
  using common::Presence;
  static const auto spec = common::RecordSpec<McpConfig>("McpConfig")
                               .field("enabled", &McpConfig::enabled, Presence::required)
                               .field("port", &McpConfig::port, Presence::required)
                               .field("token", &McpConfig::token, Presence::required);
  return spec;
}

namespace {

std::string system_text(int err) { return std::strerror(err); }

// Writes the whole file in place: created 0600, never through a link, only
// a regular file of ours, narrowed to 0600 if someone widened it.
std::expected<void, std::string> write_in_place(const std::filesystem::path& path, std::string_view text) {
  const auto fail = [&path](int err) { return std::unexpected("write " + path.string() + ": " + system_text(err)); };
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(EINVAL);
  if (st.st_uid != ::geteuid()) return fail(EPERM);
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) return fail(errno);
  if (::ftruncate(fd.get(), 0) != 0) return fail(errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  return {};
}

}  // namespace

std::string format_mcp_config(const McpConfig& config) {
  return common::write_json(config, common::JsonWriter::Style::pretty);
}

std::optional<McpConfig> parse_mcp_config(std::string_view text) {
  auto read = common::read_json_record<McpConfig>(text);
  if (!read) return std::nullopt;
  if (read->port < 1024) read->port = kMcpDefaultPort;
  return std::move(*read);
}

std::string mcp_endpoint(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

const common::RecordSpec<McpServerStatus>& record_spec(common::Tag<McpServerStatus>) {
  using S = McpServerStatus;
  static const auto spec = common::RecordSpec<S>("McpServerStatus")
                               .field("enabled", &S::enabled)
                               .field("running", &S::running)
                               .field("port", &S::port)
                               .field("endpoint", &S::endpoint)
                               .field("token", &S::token)
                               .field("requests_total", &S::requests_total)
                               .field("unauthorized_total", &S::unauthorized_total);
  return spec;
}

std::string serialize_mcp_server_status(const McpServerStatus& status) { return common::write_json(status); }

std::expected<std::string, std::string> generate_mcp_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (auto r = os::fill_random(bytes); !r) return std::unexpected("OS randomness unavailable: " + r.error().message);
  std::string token;
  token.reserve(64);
  common::hex_encode_into(token, bytes);
  bytes.fill(0);
  return token;
}

common::Result<std::filesystem::path> mcp_config_path() {
  const auto dir = os::local_app_data_dir();
  if (auto r = os::ensure_private_dir(os::local_app_data_root(), dir, ::geteuid()); !r)
    return std::unexpected(std::move(r.error()));
  return dir / "mcp.json";
}

LocalApi::LocalApi(std::shared_ptr<state::SharedShellState> shell, McpServerOptions options, PathFn config_path,
                   TokenFn make_token)
    : shell_(std::move(shell)),
      server_(std::move(options)),
      config_path_(config_path ? std::move(config_path) : PathFn(&mcp_config_path)),
      make_token_(make_token ? std::move(make_token) : TokenFn(&generate_mcp_token)) {}

std::optional<McpConfig> LocalApi::load_config() const {
  const auto path = config_path_();
  if (!path) return std::nullopt;
  const auto bytes = common::read_file_bytes<std::string>(*path, kMcpConfigMaxBytes, common::FileLinks::refuse);
  if (!bytes) return std::nullopt;
  return parse_mcp_config(*bytes);
}

std::expected<void, std::string> LocalApi::save_config(const McpConfig& config) const {
  const auto path = config_path_();
  if (!path) return std::unexpected("config dir unavailable: " + path.error().message);
  return write_in_place(*path, format_mcp_config(config));
}

McpServerStatus LocalApi::status() const {
  const McpConfig config = load_config().value_or(McpConfig{});
  McpServerStatus s;
  s.enabled = config.enabled;
  s.running = server_.running();
  s.port = s.running ? server_.port() : config.port;
  s.endpoint = mcp_endpoint(s.port);
  s.token = config.token;
  s.requests_total = server_.requests_total();
  s.unauthorized_total = server_.unauthorized_total();
  return s;
}

std::expected<McpServerStatus, std::string> LocalApi::set_enabled(bool enabled) {
  McpConfig config = load_config().value_or(McpConfig{});
  if (enabled) {
    if (config.token.empty()) {
      auto token = make_token_();
      if (!token) return std::unexpected(std::move(token.error()));
      config.token = std::move(*token);
    }
    config.enabled = true;
    if (auto saved = save_config(config); !saved) return std::unexpected(std::move(saved.error()));
    if (auto started = server_.start(shell_, config.port, config.token); !started)
      return std::unexpected(std::move(started.error()));
    return status();
  }
  config.enabled = false;
  if (auto saved = save_config(config); !saved) return std::unexpected(std::move(saved.error()));
  if (server_.running()) server_.stop();
  return status();
}

std::expected<McpServerStatus, std::string> LocalApi::regenerate_token() {
  McpConfig config = load_config().value_or(McpConfig{});
  auto token = make_token_();
  if (!token) return std::unexpected(std::move(token.error()));
  config.token = std::move(*token);
  if (auto saved = save_config(config); !saved) return std::unexpected(std::move(saved.error()));
  if (server_.running()) server_.replace_token(config.token);
  return status();
}

void LocalApi::start_at_setup() {
  const auto config = load_config();
  if (!config || !config->enabled) return;
  if (auto started = server_.start(shell_, config->port, config->token); !started)
    LOG_ERROR(kMcpTarget, "local API listener failed to start: {}", started.error());
}

void LocalApi::stop_if_running() {
  if (server_.running()) server_.stop();
}

}  // namespace quarnel::monitors
