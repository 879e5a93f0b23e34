#include "bridge/sources/pipe_client.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/sources/flow_log.h"
#include "common/log.h"
#include "control/control_pipe_server.h"
#include "os/paths.h"
#include "state/dns_proxy_status.h"
#include "state/status_records.h"
#include "wire/enriched_event.h"

namespace quarnel::bridge {
namespace {

template <typename Step>
void with_shell(state::SharedShellState& shell, Step&& step) {
  auto guard = shell.lock();
  if (guard.poisoned()) return;
  step(*guard);
}

void count_dropped(state::SharedShellState& shell) {
  with_shell(shell, [](state::ShellState& s) { state::saturating_increment(s.status.pipe_dropped); });
}

void report_to_stderr(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::optional<std::uint16_t> usable_port(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return static_cast<std::uint16_t>(value.get<std::uint64_t>() & 0xffff);
  if (value.is_number_integer() && !value.is_number_float()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint16_t>(v & 0xffff);
  }
  return std::nullopt;
}

std::optional<state::FilteringSuppressed> suppression_reason(const nlohmann::json& data) {
  const auto it = data.find("dns_filtering_suppressed");
  if (it == data.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text == "user-declined") return state::FilteringSuppressed::user_declined;
  if (text == "vpn-owns-dns") return state::FilteringSuppressed::vpn_owns_dns;
  return std::nullopt;
}

std::atomic<bool>& connected_flag(const PipeClientInputs& in) { return *in.source_connected; }

// Reads lines of at most `limit` bytes through one fixed buffer.
class LineReader {
 public:
  explicit LineReader(os::PipeStream& stream) : stream_(stream) {}

  // Appends the bytes up to and including the next line feed, or `limit`
  // bytes, or what was left at the end of the stream; 0 at the end.
  common::Result<std::size_t> read_line(std::string& line, std::size_t limit) {
    line.clear();
    while (line.size() < limit) {
      if (pos_ == len_) {
        auto got = stream_.read_some(buffer_, sizeof buffer_);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        pos_ = 0;
        len_ = *got;
      }
      const std::size_t avail = std::min(len_ - pos_, limit - line.size());
      const char* start = buffer_ + pos_;
      const auto* feed = static_cast<const char*>(std::memchr(start, '\n', avail));
      const std::size_t take = feed ? static_cast<std::size_t>(feed - start) + 1 : avail;
      line.append(start, take);
      pos_ += take;
      if (feed) break;
    }
    return line.size();
  }

 private:
  os::PipeStream& stream_;
  char buffer_[kPipeReadBufferBytes];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

bool handle_pipe_disconnect(state::SharedShellState& shell, state::UiEventSink* ui) {
  bool announce = false;
  with_shell(shell, [&](state::ShellState& s) {
    s.status.pipe_connected = false;
    if (s.status.data_source == "pipe" && s.status.engine_running) {
      s.status.engine_running = false;
      announce = true;
    }
  });
  if (state::service_dns_status_flag().exchange(false)) {
    auto cell = state::lock_lite_dns_proxy_status();
    if (!cell.poisoned()) *cell = state::reset_lite_dns_proxy_status();
  }
  if (announce && ui) (void)emit_engine_mode(*ui, "stopped");
  return announce;
}

PipeLineHandler::PipeLineHandler(PipeClientInputs& inputs, std::function<void(std::string_view)> report_line)
    : in_(inputs), report_line_(report_line ? std::move(report_line) : report_to_stderr) {
  if (!in_.clock) in_.clock = common::system_clock();
}

void PipeLineHandler::handle_line(std::string_view bytes) {
  wire::TelemetryLine line = wire::decode_telemetry_line(bytes);
  switch (line.outcome) {
    case wire::TelemetryLine::Outcome::skipped:
      return;
    case wire::TelemetryLine::Outcome::unparsed:
      count_dropped(*in_.shell);
      report_line_(wire::unparsed_line_message(line.trimmed_length));
      return;
    case wire::TelemetryLine::Outcome::envelope:
      with_shell(*in_.shell, [](state::ShellState& s) { state::saturating_increment(s.status.pipe_frames); });
      handle_envelope(std::move(*line.envelope));
      return;
    case wire::TelemetryLine::Outcome::bare_event:
      with_shell(*in_.shell, [](state::ShellState& s) { state::saturating_increment(s.status.pipe_frames); });
      handle_packet(std::move(*line.event));
      return;
  }
}

void PipeLineHandler::handle_envelope(wire::WireEnvelope envelope) {
  if (envelope.kind == wire::WireKind::packet) {
    handle_packet(std::move(std::get<wire::WirePacketEvent>(envelope.data)));
    return;
  }
  const auto& data = std::get<nlohmann::json>(envelope.data);
  const auto relay = [&](std::string_view event) {
    if (in_.ui) (void)in_.ui->emit(event, data.dump());
  };
  switch (envelope.kind) {
    case wire::WireKind::hello: {
      const std::uint32_t proto = wire::hello_proto(data);
      state::engine_pipe_proto().store(proto);
      if (auto warning = wire::proto_skew_warning(proto)) LOG_WARN(kPipeClientLogTarget, "{}", *warning);
      return;
    }
    case wire::WireKind::detection:
      return relay("detection");
    case wire::WireKind::anomaly:
      return relay("anomaly");
    case wire::WireKind::intel:
      return relay("intel-match");
    case wire::WireKind::prompt:
      return relay("connection-prompt");
    case wire::WireKind::engine_stats:
      copy_service_dns_status(data);
      return relay("engine-stats");
    case wire::WireKind::hb: {
      const std::int64_t now = in_.clock->wall_ms();
      with_shell(*in_.shell, [&](state::ShellState& s) {
        s.status.last_heartbeat_ms = now > 0 ? static_cast<std::uint64_t>(now) : 0;
      });
      return;
    }
    case wire::WireKind::packet:
      return;
  }
}

void PipeLineHandler::copy_service_dns_status(const nlohmann::json& data) {
  if (!data.is_object()) return;
  const auto redirect = data.find("dns_redirect_active");
  if (redirect == data.end() || !redirect->is_boolean()) return;
  const auto ok_it = data.find("dns_proxy_ok");
  const bool proxy_ok = ok_it != data.end() && ok_it->is_boolean() && ok_it->get<bool>();
  std::optional<std::uint16_t> port;
  if (const auto it = data.find("dns_bind_port"); it != data.end()) port = usable_port(*it);
  const auto reason = suppression_reason(data);

  state::service_dns_status_flag().store(true);
  auto cell = state::lock_lite_dns_proxy_status();
  if (cell.poisoned()) return;
  cell->active = proxy_ok;
  if (port) cell->bind_port = *port;
  cell->redirect_active = redirect->get<bool>();
  cell->filtering_suppressed = reason;
  cell->provider_transport = "service";
  cell->provider_servers.clear();
  cell->provider_profile_id.clear();
  cell->last_error.reset();
}

void PipeLineHandler::handle_packet(wire::WirePacketEvent event) {
  // The forward channels get the record as it was decoded (before the
  // desktop's own attribution and direction default), shared by all three.
  const ForwardTargets targets = forward_targets(in_.forward);
  wire::SharedPacketEvent shared;
  if (targets.any()) shared = std::make_shared<const wire::WirePacketEvent>(event);
  wire::PacketEventRecord record = wire::wire_packet_event_to_record(std::move(event));
  record.set_matched_rule(attribute_pipe_packet_event(*in_.shell, record, *in_.clock));
  payload_.clear();
  wire::serialize_packet_event_record(record, payload_);
  if (shared) forward_packet_event(in_.forward, targets, shared);
  if (in_.ui) (void)in_.ui->emit("packet-event", payload_);
}

std::chrono::milliseconds next_reconnect_wait(std::chrono::milliseconds previous, std::chrono::nanoseconds lived,
                                              const PipeClientOptions& options) {
  if (lived >= options.session_lived) return std::chrono::milliseconds::zero();
  if (previous <= std::chrono::milliseconds::zero()) return std::min(options.reconnect_wait_first, options.reconnect_wait_ceiling);
  return previous >= options.reconnect_wait_ceiling / 2 ? options.reconnect_wait_ceiling : previous * 2;
}

void run_pipe_client(PipeClientInputs in, PipeClientOptions options) {
  if (!in.source_connected) in.source_connected = std::make_shared<std::atomic<bool>>(false);
  if (!in.heartbeat_armed) in.heartbeat_armed = std::make_shared<std::atomic<bool>>(false);
  const std::filesystem::path path = options.socket_path.empty() ? os::pipe_path("engine") : options.socket_path;
  const os::PeerPolicy trusted = options.trusted_server ? options.trusted_server : control::is_engine_service_peer;
  PipeLineHandler handler(in, std::move(options.report_line));
  bool warned_untrusted = false;
  const common::Clock& clock = *in.clock;  // the handler filled it in
  std::chrono::milliseconds reconnect_wait{0};
  // "engine-mode" "pipe" is said on a change only: not again while this
  // client said it, no "stopped" came between and the state still says so.
  bool announced_pipe = false;

  // The heartbeat watchdog's flag changes before the connected flag, so that
  // whoever sees the connection open (or gone) sees the watchdog agree.
  const auto failed_open = [&] {
    in.heartbeat_armed->store(false);
    connected_flag(in).store(false);
    if (handle_pipe_disconnect(*in.shell, in.ui.get())) announced_pipe = false;
    (void)options.stop.wait_for(options.open_retry_wait);
  };

  while (!options.stop.is_cancelled()) {
    auto stream = os::connect_pipe(path);
    if (!stream) {
      failed_open();
      continue;
    }
    auto peer = stream->peer_credentials();
    if (!peer || !trusted(*peer)) {
      if (!warned_untrusted) {
        warned_untrusted = true;
        if (peer)
          LOG_WARN(kPipeClientLogTarget, "{} is served by uid {} (pid {}), not by the engine service — not reading it",
                   os::windows_pipe_name("engine"), peer->uid, peer->pid);
        else
          LOG_WARN(kPipeClientLogTarget, "cannot identify the server of {} ({}) — not reading it",
                   os::windows_pipe_name("engine"), peer.error().message);
      }
      stream->shutdown();
      failed_open();
      continue;
    }

    in.heartbeat_armed->store(true);
    connected_flag(in).store(true);
    bool was_running_pipe = false;
    with_shell(*in.shell, [&](state::ShellState& s) {
      was_running_pipe = s.status.engine_running && s.status.data_source == "pipe";
      s.status.engine_running = true;
      s.status.pipe_connected = true;
      s.status.data_source = "pipe";
    });
    if (in.ui && !(announced_pipe && was_running_pipe)) (void)emit_engine_mode(*in.ui, "pipe");
    announced_pipe = true;
    const std::int64_t opened_ns = clock.mono_ns();

    {
      LineReader reader(*stream);
      std::string line;
      line.reserve(kPipeLineInitialCapacity);
      for (;;) {
        auto got = reader.read_line(line, kPipeLineLimit);
        if (!got || *got == 0) break;
        if (line.back() != '\n') {
          if (*got >= kPipeLineLimit) {
            count_dropped(*in.shell);
            break;
          }
        } else {
          line.pop_back();
        }
        handler.handle_line(line);
      }
    }
    in.heartbeat_armed->store(false);
    connected_flag(in).store(false);
    if (handle_pipe_disconnect(*in.shell, in.ui.get())) announced_pipe = false;
    reconnect_wait = next_reconnect_wait(reconnect_wait, std::chrono::nanoseconds(clock.mono_ns() - opened_ns), options);
    if (reconnect_wait > std::chrono::milliseconds::zero()) (void)options.stop.wait_for(reconnect_wait);
  }
}

}  // namespace quarnel::bridge
