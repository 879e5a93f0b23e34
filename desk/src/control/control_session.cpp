#include "control/control_session.h"

#include <array>
#include <atomic>
#include <type_traits>
#include <variant>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/utf8.h"
#include "state/app_rule_json.h"
#include "state/sorted_json.h"
#include "wire/control_frame.h"

namespace quarnel::control {

using wire::ServerMsg;
namespace server = wire::server;

namespace {

constexpr std::string_view kWriteRefusal =
    "write verbs require the proto:2 authenticated write API (v1.1); this server is read-only (proto:1)";

ServerMsg failed_reply(const common::Error& error) { return server::Err{"serialize: " + error.message}; }

// A declared record as the data of an "ok" reply, written once, keys sorted.
template <typename Record>
ServerMsg record_reply(const Record& record) {
  std::string text = state::sorted_json_text(record);
  // A frame carries valid UTF-8 only; say so instead of ending the session.
  if (!common::valid_utf8(text)) return server::Err{"serialize: reply holds invalid UTF-8"};
  return server::Ok{nullptr, std::move(text)};
}

template <typename Record>
ServerMsg record_reply(const common::Result<Record>& record) {
  if (!record) return failed_reply(record.error());
  return record_reply(*record);
}

}  // namespace

std::string_view control_request_name(const wire::ClientMsg& request) {
  static constexpr std::array<std::string_view, 6> kNames = {"handshake", "status", "rules", "stats", "intel", "write"};
  return request.index() < kNames.size() ? kNames[request.index()] : "request";
}

ServerMsg answer_control_request(ControlPipeState& state, const wire::ClientMsg& request) {
  return std::visit(
      [&](const auto& r) -> ServerMsg {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, wire::client::Handshake>) {
          return server::Err{"already handshaked"};
        } else if constexpr (std::is_same_v<R, wire::client::Status>) {
          auto status = state.engine_status();
          if (!status) return failed_reply(status.error());
          return record_reply(control_status_reply(*status, state.engine_snapshot()));
        } else if constexpr (std::is_same_v<R, wire::client::Rules>) {
          return record_reply(state.user_rules());
        } else if constexpr (std::is_same_v<R, wire::client::Stats>) {
          return record_reply(state.engine_stats());
        } else if constexpr (std::is_same_v<R, wire::client::Intel>) {
          return record_reply(state.intel_stats());
        } else {
          return server::Err{std::string(kWriteRefusal)};
        }
      },
      request);
}

void write_control_err(common::ByteWriter& out, std::string message) {
  (void)wire::write_server_frame(out, ServerMsg(server::Err{std::move(message)}));
}

void handle_control_pipe_session(ControlPipeState& state, common::ByteReader& in, common::ByteWriter& out,
                                 const std::function<void()>& touch) {
  touch();
  auto first = wire::read_client_frame(in);
  const wire::client::Handshake* hello = nullptr;
  if (first && *first) hello = std::get_if<wire::client::Handshake>(&**first);
  if (hello == nullptr) {
    write_control_err(out, "expected handshake as the first frame");
    return;
  }
  if (hello->proto != kControlProto) {
    write_control_err(out, "unsupported proto " + std::to_string(hello->proto) + "; server speaks " +
                               std::to_string(kControlProto));
    return;
  }
  // Each exchange counts as done before its reply goes out: a client holding
  // the reply then knows the watchdog's clock for it has restarted (marking
  // it after the write raced with a client, or a test, that acted on the
  // reply at once).
  touch();
  if (!wire::write_server_frame(out, ServerMsg(server::HandshakeAck{kControlProto, std::string(kAppVersion)})))
    return;

  for (std::uint64_t answered = 0;;) {
    auto request = wire::read_client_frame(in);
    if (!request || !*request) return;  // closed, failed, cancelled or undecodable: end silently
    touch();
    if (auto written = wire::write_server_frame(out, answer_control_request(state, **request)); !written) {
      // Nothing of an oversized reply was written, so the stream is still at
      // a frame boundary and the client can be told.
      if (written.error().kind != wire::FrameError::Kind::invalid_data) return;
      // Said once per process: a rule list past the limit stays so until the
      // operator shortens it, and every `quarnel rules --watch` cycle would
      // say it again.
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true))
        LOG_WARN(kLogTarget, "reply to \"{}\" exceeds the {}-byte frame limit; answered with an error",
                 control_request_name(**request), wire::max_reply_payload);
      if (!wire::write_server_frame(
              out, ServerMsg(server::Err{fmt::format("reply exceeds the {}-byte frame limit", wire::max_reply_payload)})))
        return;
    }
    if (++answered == kRequestBudget) {
      write_control_err(out, "request budget reached; reconnect");
      return;
    }
  }
}

}  // namespace quarnel::control
