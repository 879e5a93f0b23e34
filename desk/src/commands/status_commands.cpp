#include "commands/status_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "commands/command_json.h"
#include "commands/rule_commands.h"
#include "common/written_record.h"
#include "state/rule_store.h"

namespace quarnel::commands {
namespace {

// "<count> rule" or "<count> rules".
std::string rule_count_text(std::uint32_t count) {
  return std::to_string(count) + (count == 1 ? " rule" : " rules");
}

// get_capture_stats: the pipe's figures, stamped with the time of the call,
// not of their last update.
struct CaptureStats {
  std::string_view data_source;
  bool active = false;
  std::uint64_t packets_captured = 0;
  std::uint64_t packets_dropped = 0;
  std::optional<std::string> last_error;
  std::uint64_t last_updated_ms = 0;
};

inline constexpr auto capture_stats_fields = common::field_list(
    common::record_field("data_source", &CaptureStats::data_source),
    common::record_field("active", &CaptureStats::active),
    common::record_field("packets_captured", &CaptureStats::packets_captured),
    common::record_field("packets_dropped", &CaptureStats::packets_dropped),
    common::record_field("last_error", &CaptureStats::last_error),
    common::record_field("last_updated_ms", &CaptureStats::last_updated_ms));

const common::RecordSpec<CaptureStats>& record_spec(common::Tag<CaptureStats>) {
  static const auto spec = common::written_record_spec<CaptureStats>("CaptureStats", capture_stats_fields);
  return spec;
}

// engine_clear_cache: only the name caches hold anything to evict.
struct CachesCleared {
  std::uint32_t dns_evicted = 0;
  std::uint32_t geoip_evicted = 0;
  std::uint32_t intel_evicted = 0;
};

inline constexpr auto caches_cleared_fields = common::field_list(
    common::record_field("dns_evicted", &CachesCleared::dns_evicted),
    common::record_field("geoip_evicted", &CachesCleared::geoip_evicted),
    common::record_field("intel_evicted", &CachesCleared::intel_evicted));

const common::RecordSpec<CachesCleared>& record_spec(common::Tag<CachesCleared>) {
  static const auto spec = common::written_record_spec<CachesCleared>("CachesCleared", caches_cleared_fields);
  return spec;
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
  auto stats = host.with_shell([&](ShellView& shell) {
    return CaptureStats{shell.status.data_source, shell.status.engine_running && shell.status.pipe_frames > 0,
                        shell.stats.packets_total, shell.status.pipe_dropped, shell.last_error, 0};
  });
  const std::int64_t now_ms = host.clock().wall_ms();
  stats.last_updated_ms = now_ms > 0 ? static_cast<std::uint64_t>(now_ms) : 0;
  return common::write_json(stats);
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
  CachesCleared cleared;
  cleared.dns_evicted = state::saturate_u32(evicted);
  return common::write_json(cleared);
}

}  // namespace quarnel::commands
