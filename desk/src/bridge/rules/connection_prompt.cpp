#include "bridge/rules/connection_prompt.h"

#include <utility>

#include <fmt/format.h>

#include "bridge/sources/event_helpers.h"
#include "bridge/sources/flow_log.h"
#include "bridge/process/process_name.h"
#include "common/typed_read.h"

namespace quarnel::bridge {

namespace {

std::string process_name_of(const std::optional<std::string>& path) {
  if (!path) return "unknown";
  const std::string_view name = process_name_of_path(*path);
  return name.empty() ? std::string("unknown") : std::string(name);
}

}  // namespace

const common::RecordSpec<ConnectionPrompt>& record_spec(common::Tag<ConnectionPrompt>) {
  using P = ConnectionPrompt;
  static const auto spec = common::RecordSpec<P>("ConnectionPrompt")
                               .field("prompt_id", &P::prompt_id)
                               .field("process_name", &P::process_name)
                               .field("process_path", &P::process_path)
                               .field("src_ip", &P::src_ip)
                               .field("src_port", &P::src_port)
                               .field("dst_ip", &P::dst_ip)
                               .field("dst_port", &P::dst_port)
                               .field("protocol", &P::protocol)
                               .field("domain", &P::domain)
                               .field("tls_sni", &P::tls_sni)
                               .field("direction", &P::direction)
                               .field("created_at", &P::created_at);
  return spec;
}

ConnectionPrompt build_connection_prompt(const wire::EnrichedPacketEvent& record) {
  ConnectionPrompt p;
  const std::string_view src_ip = endpoint_address(record.src);
  p.prompt_id = fmt::format("flow-{}-{}-{}", src_ip, record.dst, record.timestamp_ms);
  p.process_name = process_name_of(record.process_path);
  p.process_path = record.process_path;
  p.src_ip = std::string(src_ip);
  p.src_port = endpoint_socket_port(record.src).value_or(0);
  p.dst_ip = std::string(endpoint_address(record.dst));
  p.dst_port = record.dst_port;
  p.protocol = record.protocol;
  p.domain = record.domain;
  p.tls_sni = record.tls_sni;
  p.direction = record.direction;
  p.created_at = record.timestamp_ms;
  return p;
}

std::string serialize_connection_prompt(const ConnectionPrompt& p) { return common::write_json(p); }

std::string connection_prompt_key(const wire::EnrichedPacketEvent& record) {
  return fmt::format("{}|{}|{}|{}", record.process_path.value_or(std::string()), endpoint_address(record.dst),
                     record.dst_port, record.protocol);
}

bool PromptKeySet::offer(const std::string& key, std::int64_t now_mono_ns) {
  if (keys_.size() >= kPromptKeysCap) keys_.clear();
  bool announce = false;
  keys_.upsert(
      key, [now_mono_ns] { return now_mono_ns; },
      [&](std::int64_t& announced_at, bool inserted) {
        if (inserted) {
          announce = true;
          return;
        }
        const std::int64_t age = now_mono_ns > announced_at ? now_mono_ns - announced_at : 0;
        if (age >= window_.count()) {
          announced_at = now_mono_ns;
          announce = true;
        }
      });
  return announce;
}

bool prompt_for_connection(const core::FlowEvent& event, const wire::EnrichedPacketEvent& record,
                           const ConnectionPromptDeps& deps) {
  if (!deps.prompt_mode || !deps.keys || !deps.prompt_mode->load(std::memory_order_relaxed)) return false;
  // Only a flow the engine holds waits for an answer; a flow let go after
  // its hold is judged by the rules and passes, so asking about it again
  // would offer a choice that no longer exists.
  if (event.kind != core::FlowEventKind::Created || event.matched_rule || event.verdict != core::Verdict::Drop)
    return false;
  if (!deps.keys->offer(connection_prompt_key(record), deps.clock->mono_ns())) return false;
  if (deps.ui) (void)deps.ui->emit("connection-prompt", serialize_connection_prompt(build_connection_prompt(record)));
  return true;
}

std::size_t held_flow_expiry_pass(std::mutex& flow_core_lock, core::PacketFilter& flow_core) {
  std::lock_guard lock(flow_core_lock);
  return core::expire_held_flows(flow_core);
}

void run_held_flow_expiry(std::shared_ptr<std::mutex> flow_core_lock, std::shared_ptr<core::PacketFilter> flow_core,
                          common::CancellationToken cancel) {
  if (!flow_core_lock || !flow_core) return;
  do {
    (void)held_flow_expiry_pass(*flow_core_lock, *flow_core);
  } while (!cancel.wait_for(kHeldFlowExpiryPeriod));
}

}  // namespace quarnel::bridge
