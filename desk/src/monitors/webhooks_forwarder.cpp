#include "monitors/webhooks_forwarder.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "monitors/forward_batch.h"

namespace quarnel::monitors {
namespace {

struct Destination {
  std::string id;
  std::string url;
  std::string auth_header;
  std::string event_filter;
  std::uint32_t batch_size = 0;
};

std::uint64_t now_ms(const WebhooksForwarderOptions& o) {
  const auto ms = (o.clock ? o.clock : common::system_clock())->wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

bool webhook_event_matches(std::string_view filter, std::string_view verdict) {
  if (filter != "blocks") return true;
  return common::eq_ignore_case(verdict, "block") || common::eq_ignore_case(verdict, "drop");
}

void append_webhook_body(std::string& out, std::span<const wire::WirePacketEvent* const> events) {
  out += '[';
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    wire::serialize_wire_packet_event_without_payload(*events[i], out);
  }
  out += ']';
}

void flush_webhooks_batch(std::span<const wire::SharedPacketEvent> batch, const WebhooksForwarderOptions& options,
                          const common::CancellationToken& token) {
  if (batch.empty() || !options.shell) return;
  std::vector<Destination> destinations;
  {
    auto shell = options.shell->lock();
    if (shell.poisoned()) return;
    for (const auto& [id, c] : shell->webhooks)
      if (c.enabled && !c.url.empty()) destinations.push_back({id, c.url, c.auth_header, c.event_filter, c.batch_size});
  }
  std::vector<const wire::WirePacketEvent*> passing;
  passing.reserve(batch.size());
  std::string body;
  const std::uint64_t channel_full =
      options.switches ? options.switches->webhooks_channel_full.load(std::memory_order_relaxed) : 0;
  for (const auto& dest : destinations) {
    passing.clear();
    for (const auto& event : batch)
      if (webhook_event_matches(dest.event_filter, event->verdict)) passing.push_back(event.get());
    if (passing.empty()) continue;
    const std::size_t chunk = std::clamp<std::size_t>(dest.batch_size, 1, kWebhooksBatchMax);
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    std::optional<std::string> last_error;
    for (std::size_t at = 0; at < passing.size(); at += chunk) {
      const auto part = std::span(passing).subspan(at, std::min(chunk, passing.size() - at));
      // A stopping forwarder posts no more: what it leaves is counted, not lost.
      if (token.is_cancelled()) {
        failed += part.size();
        last_error = "the forwarder stopped before this chunk was posted";
        continue;
      }
      body.clear();
      append_webhook_body(body, part);
      if (auto posted = post_webhook(dest.url, dest.auth_header, body, options.net)) {
        sent += part.size();
      } else {
        failed += part.size();
        last_error = std::move(posted.error());
      }
    }
    auto shell = options.shell->lock();
    if (shell.poisoned()) continue;
    auto& stats = shell->webhook_stats[dest.id];
    stats.channel_full = channel_full;
    if (sent > 0) {
      stats.sent = state::saturating_add(stats.sent, sent);
      stats.last_ok = now_ms(options);
    }
    if (failed > 0) stats.dropped = state::saturating_add(stats.dropped, failed);
    if (last_error) {
      stats.last_err = state::cut_error_chars(*last_error, kWebhookErrorChars);
    } else {
      stats.last_err.reset();
    }
  }
}

void run_webhooks_forwarder(common::Receiver<wire::SharedPacketEvent> rx, const WebhooksForwarderOptions& options,
                            const common::CancellationToken& token) {
  LOG_INFO(kWebhooksLogTarget, "forwarder thread starting (JSON POST, 2s flush)");
  // A stop aborts the POST in flight: a receiver that never answers must
  // not hold the shutdown for the request's whole time limit.
  auto abort = std::make_shared<std::atomic<bool>>(false);
  const auto stopping = token.on_cancel([abort] { abort->store(true); });
  WebhooksForwarderOptions own = options;
  own.net.abort = abort;
  ForwardBatchLoop loop;
  loop.idle_flush = options.idle_flush;
  loop.reserve = kWebhooksBatchMax;
  loop.full = [](std::size_t size) { return size >= kWebhooksBatchMax; };
  loop.flush = [&](ForwardBatch batch) { flush_webhooks_batch(batch, own, token); };
  run_forward_batch_loop(rx, loop, token);
}

}  // namespace quarnel::monitors
