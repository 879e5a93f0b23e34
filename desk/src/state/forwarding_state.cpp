#include "state/forwarding_state.h"

#include <algorithm>
#include <limits>

namespace quarnel::state {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

}  // namespace

void recompute_siem_switches(const SiemConfigMap& configs, ForwardingSwitches& switches) {
  bool any = false;
  std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [id, config] : configs) {
    if (!config.enabled || config.endpoint.empty()) continue;
    any = true;
    smallest = std::min<std::uint64_t>(smallest, config.batch_size);
  }
  switches.siem_flush_threshold.store(any ? smallest : kDefaultSiemFlushThreshold, std::memory_order_relaxed);
  switches.siem_forwarding_enabled.store(any, std::memory_order_relaxed);
}

void recompute_webhook_switch(const WebhookMap& webhooks, ForwardingSwitches& switches) {
  const bool any = std::any_of(webhooks.begin(), webhooks.end(),
                               [](const auto& entry) { return entry.second.enabled && !entry.second.url.empty(); });
  switches.webhooks_forwarding_enabled.store(any, std::memory_order_relaxed);
}

void take_one_from_siem_queue_depth(ForwardingSwitches& switches) {
  std::uint64_t depth = switches.siem_queue_depth.load(std::memory_order_relaxed);
  while (depth > 0 &&
         !switches.siem_queue_depth.compare_exchange_weak(depth, depth - 1, std::memory_order_relaxed)) {
  }
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

const common::RecordSpec<SiemStats>& record_spec(common::Tag<SiemStats>) {
  using S = SiemStats;
  static const auto spec = common::RecordSpec<S>("SiemStats")
                               .field("forwarded", &S::forwarded)
                               .field("dropped", &S::dropped)
                               .field("last_ok", &S::last_ok)
                               .field("last_err", &S::last_err)
                               .field("attempts", &S::attempts)
                               .field("retries", &S::retries)
                               .field("consecutive_failures", &S::consecutive_failures)
                               .field("queue_depth", &S::queue_depth)
                               .field("truncated", &S::truncated)
                               .field("channel_full", &S::channel_full);
  return spec;
}

const common::RecordSpec<WebhookStats>& record_spec(common::Tag<WebhookStats>) {
  using S = WebhookStats;
  static const auto spec = common::RecordSpec<S>("WebhookStats")
                               .field("sent", &S::sent)
                               .field("dropped", &S::dropped)
                               .field("last_ok", &S::last_ok)
                               .field("last_err", &S::last_err)
                               .field("channel_full", &S::channel_full);
  return spec;
}

void write_siem_stats(common::JsonWriter& out, const SiemStats& s) { record_spec(common::Tag<SiemStats>{}).write(out, s); }

void write_webhook_stats(common::JsonWriter& out, const WebhookStats& s) {
  record_spec(common::Tag<WebhookStats>{}).write(out, s);
}

std::string cut_error_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(text[cut])) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

std::string cut_error_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(text[i])) continue;
    if (chars == max_chars) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

}  // namespace quarnel::state
