#include "commands/held_flow_commands.h"

#include <mutex>

#include "commands/command_json.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/written_record.h"
#include "config/ip_address.h"
#include "state/data_dir.h"
#include "state/desktop_stores.h"
#include "state/rule_bridge.h"

namespace quarnel::commands {
namespace {

// Runs `fn` on the in-process engine's flow core when one runs and its lock
// is free at once; false when the step was skipped.
template <typename Fn>
bool with_free_flow_core(CommandHost& host, Fn&& fn) {
  auto core = host.engine_flow_core();
  if (!core || !core->filter) return false;
  std::unique_lock<std::mutex> hold;
  if (core->lock) {
    hold = std::unique_lock(*core->lock, std::try_to_lock);
    if (!hold.owns_lock()) return false;
  }
  fn(*core->filter);
  return true;
}

bool propagate_prompt_marker(bool interactive) {
  if (!state::ensure_data_dir()) return false;  // already logged under data-dir
  auto written = state::set_marker(state::Marker::PromptInteractiveEnabled, interactive,
                                   state::kPromptInteractiveContent);
  if (written) return true;
  LOG_ERROR(kPromptModeLogTarget, "failed to {} the daemon marker: {}", interactive ? "write" : "remove",
            written.error().full_text());
  return false;
}

// set_prompt_mode: the switch as set, and where it reached.
struct PromptModeAnswer {
  bool interactive = false;
  bool applied_in_process = false;
  bool daemon_attached = false;
  bool propagated_to_daemon = false;
};

inline constexpr auto prompt_mode_answer_fields = common::field_list(
    common::record_field("interactive", &PromptModeAnswer::interactive),
    common::record_field("applied_in_process", &PromptModeAnswer::applied_in_process),
    common::record_field("daemon_attached", &PromptModeAnswer::daemon_attached),
    common::record_field("propagated_to_daemon", &PromptModeAnswer::propagated_to_daemon));

const common::RecordSpec<PromptModeAnswer>& record_spec(common::Tag<PromptModeAnswer>) {
  static const auto spec = common::written_record_spec<PromptModeAnswer>("PromptModeAnswer", prompt_mode_answer_fields);
  return spec;
}

}  // namespace

std::optional<core::FlowKey> held_flow_key(const state::ResolveHeldFlowArgs& args) {
  auto src = config::parse_ip_address(args.src_ip);
  auto dst = config::parse_ip_address(args.dst_ip);
  auto protocol = state::parse_protocol_name(args.protocol);
  if (!src || !dst || !protocol) return std::nullopt;
  core::FlowKey key;
  key.src.ip = *src;
  key.src.port = args.src_port;
  key.dst.ip = *dst;
  key.dst.port = args.dst_port;
  key.protocol = *protocol;
  return key;
}

std::optional<core::HeldFlowAnswer> held_flow_answer(std::string_view action) {
  if (action == "allow") return core::HeldFlowAnswer::Allow;
  if (action == "block") return core::HeldFlowAnswer::Block;
  return std::nullopt;
}

CommandAnswer handle_set_prompt_mode(CommandHost& host, const Invocation& call) {
  auto interactive = read_key_value<bool>(call, ArgKey::interactive);
  if (!interactive) return std::unexpected(std::move(interactive.error()));
  const bool on = *interactive;

  host.prompt_mode_switch().store(on);
  const bool applied = with_free_flow_core(host, [&](core::PacketFilter& filter) {
    filter.prompt_mode.store(on);
    // Nothing will answer the flows held so far: each meets the rules afresh.
    if (!on) core::release_held_flows(filter);
  });
  const bool propagated = propagate_prompt_marker(on);

  return common::write_json(PromptModeAnswer{on, applied, host.engine_service_attached(), propagated});
}

CommandAnswer handle_resolve_held_flow(CommandHost& host, state::ResolveHeldFlowArgs args) {
  const auto answer = held_flow_answer(args.action);
  if (!answer) {
    return std::unexpected("held-flow action must be \"allow\" or \"block\" (got '" +
                           common::quoted_excerpt(args.action) + "')");
  }

  bool resolved = false;
  if (const auto key = held_flow_key(args)) {
    with_free_flow_core(host,
                        [&](core::PacketFilter& filter) { resolved = core::resolve_held_flow(filter, *key, *answer); });
  }
  if (resolved) return json_null();

  if (*answer == core::HeldFlowAnswer::Block) {
    return std::unexpected(std::string(
        "the flow is not held by an engine in this process, so it cannot be blocked from here (the engine "
        "service's queue can only release held flows)"));
  }

  if (!host.engine_service_attached()) return json_null();
  auto dir = state::ensure_data_dir();
  if (!dir) return json_null();  // already logged under data-dir
  state::QueuedFlowResolution entry;
  entry.src_ip = args.src_ip;
  entry.src_port = args.src_port;
  entry.dst_ip = args.dst_ip;
  entry.dst_port = args.dst_port;
  entry.protocol = args.protocol;
  const std::int64_t now = host.clock().wall_ms();
  // A failed write is logged by the queue itself; the answer stays null.
  (void)state::queue_flow_resolution(*dir / "flow-resolutions.json", std::move(entry),
                                     now > 0 ? static_cast<std::uint64_t>(now) : 0);
  return json_null();
}

}  // namespace quarnel::commands
