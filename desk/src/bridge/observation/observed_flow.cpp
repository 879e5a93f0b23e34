#include "bridge/observation/observed_flow.h"

#include "common/json_writer.h"
#include "common/utf8.h"

namespace quarnel::bridge {
namespace {

// Writes the members and tells whether every text was UTF-8.
class Writer {
 public:
  void text(std::string_view key, std::string_view value) {
    ok_ = ok_ && common::valid_utf8(value);
    w_.key(key);
    w_.string(value);
  }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  void text_or_null(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      text(key, *value);
      return;
    }
    w_.key(key);
    w_.null();
  }
  void number(std::string_view key, std::uint64_t value) {
    w_.key(key);
    w_.unsigned_integer(value);
  }
  template <typename T>
  void optional_number(std::string_view key, const std::optional<T>& value) {
    if (value) number(key, *value);
  }
  void boolean(std::string_view key, bool value) {
    w_.key(key);
    w_.boolean(value);
  }
  void null(std::string_view key) {
    w_.key(key);
    w_.null();
  }
  void begin() { w_.begin_object(); }
  common::Result<std::string> finish() {
    w_.end_object();
    if (!ok_) return common::fail("record text is not UTF-8");
    return w_.take();
  }

 private:
  common::JsonWriter w_;
  bool ok_ = true;
};

}  // namespace

common::Result<std::string> observed_flow_event_json(const ObservedFlowEvent& r) {
  Writer w;
  w.begin();
  w.text("kind", r.kind);
  w.text("src", r.src);
  w.text("dst", r.dst);
  w.text("protocol", r.protocol);
  w.text("verdict", r.verdict);
  w.number("dst_port", r.dst_port);
  w.number("timestamp_ms", r.timestamp_ms);
  w.optional_text("process_path", r.process_path);
  w.optional_text("user_name", r.user_name);
  w.optional_number("pid", r.pid);
  w.optional_text("domain", r.domain);
  w.optional_number("bytes_total", r.bytes_total);
  if (r.dst_unknown) w.boolean("dst_unknown", *r.dst_unknown);
  w.boolean("src_is_bogon", r.src_is_bogon);
  w.boolean("dst_is_bogon", r.dst_is_bogon);
  w.text("direction", r.direction);
  w.optional_text("l7_protocol", r.l7_protocol);
  w.optional_number("duration_ms", r.duration_ms);
  w.optional_text("tcp_state", r.tcp_state);
  return w.finish();
}

common::Result<std::string> observed_connection_prompt_json(const ObservedConnectionPrompt& p) {
  Writer w;
  w.begin();
  w.text("prompt_id", p.prompt_id);
  w.text("process_name", p.process_name);
  w.text("process_path", p.process_path);
  w.text("src_ip", p.src_ip);
  w.text("dst_ip", p.dst_ip);
  w.number("dst_port", p.dst_port);
  w.text("protocol", p.protocol);
  w.text_or_null("domain", p.domain);
  w.null("tls_sni");
  w.text("direction", p.direction);
  w.number("created_at", p.created_at);
  return w.finish();
}

common::Result<void> emit_conntrack_packet_event(state::UiEventSink& ui, const ObservedFlowEvent& record) {
  auto json = observed_flow_event_json(record);
  if (!json) return std::unexpected(json.error());
  return ui.emit(kPacketEvent, *json);
}

common::Result<void> emit_observed_connection_prompt(state::UiEventSink& ui, const ObservedConnectionPrompt& prompt) {
  auto json = observed_connection_prompt_json(prompt);
  if (!json) return std::unexpected(json.error());
  return ui.emit(kConnectionPromptEvent, *json);
}

}  // namespace quarnel::bridge
