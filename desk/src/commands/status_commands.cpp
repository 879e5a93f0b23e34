#include "commands/status_commands.h"

#include <utility>

#include "commands/command_json.h"
#include "commands/rule_commands.h"
#include "common/json_writer.h"
#include "state/rule_store.h"

namespace quarnel::commands {
namespace {

// "<count> rule" or "<count> rules".
std::string rule_count_text(std::uint32_t count) {
  return std::to_string(count) + (count == 1 ? " rule" : " rules");
}

}  // namespace

std::uint32_t reload_rule_store(CommandHost& host) {
  state::LoadedRuleStore loaded = host.load_rule_store();
  if (loaded.alert) {
    host.with_shell([&](ShellView& shell) { shell.pending_alerts.push_back(std::move(*loaded.alert)); });
  }
  auto copy = host.with_shell([&](ShellView& shell) {
    state::replace_user_rules(shell.rules, shell.rules_count, std::move(loaded.rules));
    return shell.rules;
  });
  // A store that cannot be saved over was reported when it was loaded.
  (void)host.commit_user_rules(copy);
  (void)state::emit_unit_event(host.ui(), kRulesChangedEvent);
  return static_cast<std::uint32_t>(copy.size());
}

CommandAnswer handle_get_status(CommandHost& host, const Invocation&) {
  auto status = host.with_shell([](ShellView& shell) { return shell.status; });
  return state::status_json_text(state::serialize_engine_status, status);
}

CommandAnswer handle_get_engine_stats(CommandHost& host, const Invocation&) {
  auto stats = host.with_shell([](ShellView& shell) { return shell.stats; });
  return state::status_json_text(state::serialize_engine_stats, stats);
}

CommandAnswer handle_get_capture_stats(CommandHost& host, const Invocation&) {
  struct Figures {
    std::string_view data_source;
    bool active = false;
    std::uint64_t packets = 0;
    std::uint64_t dropped = 0;
    std::optional<std::string> last_error;
  };
  auto f = host.with_shell([&](ShellView& shell) {
    return Figures{shell.status.data_source, shell.status.engine_running && shell.status.pipe_frames > 0,
                   shell.stats.packets_total, shell.status.pipe_dropped, shell.last_error};
  });
  // The time of the call, not of the figures' last update.
  const std::int64_t now_ms = host.clock().wall_ms();
  common::JsonWriter out;
  out.begin_object();
  out.key("data_source");
  out.string(f.data_source);
  out.key("active");
  out.boolean(f.active);
  out.key("packets_captured");
  out.unsigned_integer(f.packets);
  out.key("packets_dropped");
  out.unsigned_integer(f.dropped);
  out.key("last_error");
  if (f.last_error) {
    out.string(*f.last_error);
  } else {
    out.null();
  }
  out.key("last_updated_ms");
  out.unsigned_integer(now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0);
  out.end_object();
  return out.take();
}

CommandAnswer handle_get_device_id(CommandHost& host, const Invocation&) { return json_string(host.device_id()); }

CommandAnswer handle_get_startup_warnings(CommandHost& host, const Invocation&) {
  auto warnings = host.with_shell([](ShellView& shell) { return std::exchange(shell.pending_alerts, {}); });
  return json_string_list(warnings);
}

CommandAnswer handle_engine_reload_rules(CommandHost& host, const Invocation&) {
  const std::uint32_t count = reload_rule_store(host);
  return json_string("reloaded " + rule_count_text(count) + " from disk");
}

CommandAnswer handle_engine_restart(CommandHost& host, const Invocation&) {
  const std::uint32_t count = reload_rule_store(host);
  struct Cleared {
    std::uint64_t packets = 0;
    std::size_t rule_hits = 0;
  };
  auto cleared = host.with_shell([](ShellView& shell) {
    Cleared c{shell.stats.packets_total, shell.rule_hit_counts.size()};
    shell.stats.packets_total = 0;
    shell.stats.blocked_total = 0;
    shell.stats.allowed_total = 0;
    shell.status.pipe_dropped = 0;
    shell.status.pipe_frames = 0;
    shell.rule_hit_counts.clear();
    return c;
  });
  (void)state::emit_unit_event(host.ui(), kEngineRestartedEvent);
  return json_string("engine restarted: reloaded " + rule_count_text(count) + "; cleared " +
                     std::to_string(cleared.packets) + " packet counts and " + std::to_string(cleared.rule_hits) +
                     " rule hits");
}

CommandAnswer handle_engine_clear_cache(CommandHost& host, const Invocation&) {
  const std::uint64_t evicted = host.clear_name_caches();
  common::JsonWriter out;
  out.begin_object();
  out.key("dns_evicted");
  out.unsigned_integer(state::saturate_u32(evicted));
  out.key("geoip_evicted");
  out.unsigned_integer(0);
  out.key("intel_evicted");
  out.unsigned_integer(0);
  out.end_object();
  return out.take();
}

}  // namespace quarnel::commands
