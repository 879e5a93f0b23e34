#include "bridge/observation/observed_flow.h"

#include "common/json_writer.h"
#include "common/utf8.h"
#include "common/written_text.h"
#include "common/written_value.h"

namespace quarnel::bridge {
namespace {

// A prompt as sent: the prompt's members, with the TLS server name (never
// known to an observing source) as null. Written, never read.
struct PromptPayload {
  std::string_view prompt_id;
  std::string_view process_name;
  std::string_view process_path;
  std::string_view src_ip;
  std::string_view dst_ip;
  std::uint16_t dst_port = 0;
  std::string_view protocol;
  std::optional<std::string_view> domain;
  std::optional<std::string_view> tls_sni;
  std::string_view direction;
  std::uint64_t created_at = 0;
};

const common::RecordSpec<ObservedFlowEvent>& observed_flow_spec() {
  using E = ObservedFlowEvent;
  static const auto spec = common::RecordSpec<E>("ObservedFlowEvent")
                               .field("kind", &E::kind)
                               .field("src", &E::src)
                               .field("dst", &E::dst)
                               .field("protocol", &E::protocol)
                               .field("verdict", &E::verdict)
                               .field("dst_port", &E::dst_port)
                               .field("timestamp_ms", &E::timestamp_ms)
                               .field("process_path", &E::process_path)
                               .omit_when_unset()
                               .field("user_name", &E::user_name)
                               .omit_when_unset()
                               .field("pid", &E::pid)
                               .omit_when_unset()
                               .field("domain", &E::domain)
                               .omit_when_unset()
                               .field("bytes_total", &E::bytes_total)
                               .omit_when_unset()
                               .field("dst_unknown", &E::dst_unknown)
                               .omit_when_unset()
                               .field("src_is_bogon", &E::src_is_bogon)
                               .field("dst_is_bogon", &E::dst_is_bogon)
                               .field("direction", &E::direction)
                               .field("l7_protocol", &E::l7_protocol)
                               .omit_when_unset()
                               .field("duration_ms", &E::duration_ms)
                               .omit_when_unset()
                               .field("tcp_state", &E::tcp_state)
                               .omit_when_unset();
  return spec;
}

const common::RecordSpec<PromptPayload>& prompt_payload_spec() {
  using P = PromptPayload;
  using Text = common::WrittenText;
  using MaybeText = common::Written<std::optional<std::string_view>>;
  static const auto spec = common::RecordSpec<P>("ObservedConnectionPrompt")
                               .field<Text>("prompt_id", &P::prompt_id)
                               .field<Text>("process_name", &P::process_name)
                               .field<Text>("process_path", &P::process_path)
                               .field<Text>("src_ip", &P::src_ip)
                               .field<Text>("dst_ip", &P::dst_ip)
                               .field("dst_port", &P::dst_port)
                               .field<Text>("protocol", &P::protocol)
                               .field<MaybeText>("domain", &P::domain)
                               .field<MaybeText>("tls_sni", &P::tls_sni)
                               .field<Text>("direction", &P::direction)
                               .field("created_at", &P::created_at);
  return spec;
}

// The record's text. Keys are ASCII and the writer copies every byte of a
// value that is not ASCII unchanged, so the text is UTF-8 exactly when
// every value is.
template <typename Record>
common::Result<std::string> utf8_record_text(const common::RecordSpec<Record>& spec, const Record& record) {
  common::JsonWriter w;
  spec.write(w, record);
  if (!common::valid_utf8(w.text())) return common::fail("record text is not UTF-8");
  return w.take();
}

}  // namespace

common::Result<std::string> observed_flow_event_json(const ObservedFlowEvent& r) {
  return utf8_record_text(observed_flow_spec(), r);
}

common::Result<std::string> observed_connection_prompt_json(const ObservedConnectionPrompt& p) {
  const PromptPayload payload{p.prompt_id, p.process_name, p.process_path, p.src_ip, p.dst_ip,  p.dst_port,
                              p.protocol,  p.domain,       std::nullopt,   p.direction, p.created_at};
  return utf8_record_text(prompt_payload_spec(), payload);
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
