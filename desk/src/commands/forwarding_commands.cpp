#include "commands/forwarding_commands.h"

#include <algorithm>

#include "commands/command_json.h"
#include "commands/store_lock.h"
#include "commands/store_write.h"
#include "common/http/http_client.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/typed_read.h"
#include "monitors/forward_endpoint.h"
#include "monitors/siem_forwarder.h"
#include "monitors/tcp_probe.h"
#include "monitors/webhooks_forwarder.h"
#include "state/desktop_stores.h"
#include "state/forwarding_state.h"

namespace quarnel::commands {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

std::uint64_t now_ms(CommandHost& host) {
  const auto ms = host.clock().wall_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An endpoint with its user part and query shown as "***".
std::string mask_url(std::string_view url) { return common::mask_url_secrets(url); }

// The value to store for a field the page may have sent back masked: the
// stored value when the incoming text is exactly how it was shown.
std::string unmasked(std::string incoming, const std::string& stored, std::string (*shown)(std::string_view)) {
  if (!stored.empty() && incoming != stored && incoming == shown(stored)) return stored;
  return incoming;
}

std::string config_json(const state::SiemConfig& c) {
  state::SiemConfig shown = c;
  shown.endpoint = mask_url(c.endpoint);
  shown.auth_token = mask_secret(c.auth_token);
  return common::write_json(shown);
}

std::string config_json(const state::WebhookConfig& c) {
  state::WebhookConfig shown = c;
  shown.url = mask_url(c.url);
  shown.auth_header = mask_secret(c.auth_header);
  return common::write_json(shown);
}

template <typename Map>
typename Map::mapped_type entry_or_default(const Map& map, const std::string& id) {
  const auto it = map.find(id);
  return it == map.end() ? typename Map::mapped_type{} : it->second;
}

// The answer for the entry of table `table` picks under `id` (its default
// when there is none), written by `answer`.
template <typename Table, typename Answer>
CommandAnswer entry_answer(CommandHost& host, const std::string& id, Table table, Answer answer) {
  return answer(host.with_shell([&](ShellView& s) { return entry_or_default(table(s), id); }));
}

template <typename Stats>
std::string stats_json(const Stats& stats, void (*write)(common::JsonWriter&, const Stats&)) {
  common::JsonWriter out;
  write(out, stats);
  return out.take();
}

// "connected to ..." or the failure text of the SIEM test.
std::expected<std::string, std::string> test_siem_endpoint(std::string_view endpoint_text,
                                                           const monitors::ForwardNet& net) {
  auto endpoint = monitors::parse_forward_endpoint(endpoint_text);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  const std::string target = endpoint->host + ":" + std::to_string(endpoint->port);
  if (endpoint->scheme == "udp")
    return "UDP endpoint shape OK (" + target +
           "); reachability cannot be verified without an application-layer probe";
  auto addresses = monitors::resolve_public_endpoint(endpoint->host, endpoint->port, net);
  if (!addresses) return std::unexpected(std::move(addresses.error()));
  const std::string shown = endpoint->scheme + "://" + target;
  std::string last_error;
  for (const auto& address : *addresses) {
    auto probed = monitors::probe_tcp(address, net.connect_timeout);
    if (probed) return "connected to " + shown + " (" + address.text() + ") — endpoint reachable";
    last_error = probed.error().message;
  }
  const std::size_t n = addresses->size();
  return std::unexpected("could not connect to " + shown + ": " + last_error + " (tried " + std::to_string(n) +
                         " address" + (n == 1 ? "" : "es") + ")");
}

// None when webhooks.json holds the table, else why it does not.
std::optional<std::string> save_webhook_table(CommandHost& host, const state::WebhookMap& table) {
  if (!host.app_ready()) return std::nullopt;
  // The store protects every header before anything is written; a header
  // that cannot be protected fails the save instead of landing in clear.
  auto saved = state::save_webhooks(table, now_ms(host));
  if (saved) return std::nullopt;
  common::log(common::LogLevel::Error, monitors::kWebhooksLogTarget, "save_webhooks failed: {}", saved.error().text());
  return store_not_written("webhooks.json", saved.error().text());
}

}  // namespace

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return {};
  std::size_t chars = 0;
  for (char c : secret)
    if (!is_continuation(c)) ++chars;
  if (chars < kSecretTailMinChars) return std::string(kSecretMask);
  // The last four characters, whole.
  std::size_t start = secret.size();
  for (int seen = 0; seen < 4 && start > 0;) {
    --start;
    if (!is_continuation(secret[start])) ++seen;
  }
  return std::string(kSecretMask) + std::string(secret.substr(start));
}

// ---- SIEM ----------------------------------------------------------------------

CommandAnswer handle_siem_get_config(CommandHost& host, state::SiemArgs args) {
  return entry_answer(
      host, args.id, [](ShellView& s) -> auto& { return s.siem_configs; },
      [](const state::SiemConfig& c) { return config_json(c); });
}

CommandAnswer handle_siem_set_config(CommandHost& host, state::SiemSetArgs args) {
  if (args.config.batch_size == 0) return std::string("false");
  // What the test and the forwarder would refuse is not stored either.
  if (auto refused = monitors::endpoint_length_refusal(args.config.endpoint)) return std::unexpected(std::move(*refused));
  // A larger batch would only hold events in memory while nothing is sent:
  // it is stored as the largest one, so siem_get_config shows what is used.
  args.config.batch_size =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(args.config.batch_size, monitors::kSiemMaxBatch));
  auto& switches = host.forwarding_switches();
  host.with_shell([&](ShellView& s) {
    state::SiemConfig config = std::move(args.config);
    if (const auto it = s.siem_configs.find(args.id); it != s.siem_configs.end()) {
      config.auth_token = unmasked(std::move(config.auth_token), it->second.auth_token, &mask_secret);
      config.endpoint = unmasked(std::move(config.endpoint), it->second.endpoint, &mask_url);
    }
    s.siem_configs[args.id] = std::move(config);
    state::recompute_siem_switches(s.siem_configs, switches);
  });
  (void)host.ui().emit("siem-config-changed", json_string(args.id));
  return std::string("true");
}

CommandAnswer handle_siem_get_stats(CommandHost& host, state::SiemArgs args) {
  return entry_answer(
      host, args.id, [](ShellView& s) -> auto& { return s.siem_stats; },
      [](const state::SiemStats& stats) { return stats_json(stats, &state::write_siem_stats); });
}

CommandAnswer handle_siem_test_connection(CommandHost& host, state::SiemArgs args) {
  const std::string endpoint = host.with_shell([&](ShellView& s) { return entry_or_default(s.siem_configs, args.id).endpoint; });
  // The lock is not held while names resolve and connections are tried.
  auto outcome = test_siem_endpoint(endpoint, host.forward_net());
  const std::uint64_t at = now_ms(host);
  host.with_shell([&](ShellView& s) {
    auto& stats = s.siem_stats[args.id];
    if (outcome) {
      stats.last_ok = at;
      stats.last_err.reset();
    } else {
      stats.last_err = state::cut_error_bytes(outcome.error(), monitors::kSiemErrorBytes);
    }
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return json_string(*outcome);
}

// ---- webhooks ----------------------------------------------------------------------

CommandAnswer handle_webhooks_get_config(CommandHost& host, state::WebhookArgs args) {
  return entry_answer(
      host, args.id, [](ShellView& s) -> auto& { return s.webhooks; },
      [](const state::WebhookConfig& c) { return config_json(c); });
}

CommandAnswer handle_webhooks_set_config(CommandHost& host, state::WebhookSetArgs args) {
  if (args.config.batch_size == 0) return std::string("false");
  if (auto refused = monitors::endpoint_length_refusal(args.config.url)) return std::unexpected(std::move(*refused));
  auto& switches = host.forwarding_switches();
  // The table is written as it stands after this change, before any later
  // change is made: an older copy never lands over a newer one.
  std::lock_guard held(store_lock(StoreFile::webhooks));
  auto table = host.with_shell([&](ShellView& s) {
    state::WebhookConfig config = std::move(args.config);
    if (const auto it = s.webhooks.find(args.id); it != s.webhooks.end()) {
      config.auth_header = unmasked(std::move(config.auth_header), it->second.auth_header, &mask_secret);
      config.url = unmasked(std::move(config.url), it->second.url, &mask_url);
    }
    s.webhooks[args.id] = std::move(config);
    state::recompute_webhook_switch(s.webhooks, switches);
    return s.webhooks;
  });
  // The forwarder reads the shared table, so the change runs from here on
  // whether or not the file took it.
  const auto unsaved = save_webhook_table(host, table);
  (void)host.ui().emit("webhooks-config-changed", json_string(args.id));
  return unless_unsaved(unsaved, std::string("true"));
}

CommandAnswer handle_webhooks_get_stats(CommandHost& host, state::WebhookArgs args) {
  return entry_answer(
      host, args.id, [](ShellView& s) -> auto& { return s.webhook_stats; },
      [](const state::WebhookStats& stats) { return stats_json(stats, &state::write_webhook_stats); });
}

CommandAnswer handle_webhooks_test_connection(CommandHost& host, state::WebhookArgs args) {
  const auto dest = host.with_shell([&](ShellView& s) { return entry_or_default(s.webhooks, args.id); });
  if (dest.url.empty()) return std::unexpected(std::string("webhook URL is empty"));
  const std::string body =
      "[{\"test\":true,\"source\":\"quarnel\",\"timestamp_ms\":" + std::to_string(now_ms(host)) + "}]";
  auto posted = monitors::post_webhook(dest.url, dest.auth_header, body, host.forward_net());
  const std::uint64_t at = now_ms(host);
  host.with_shell([&](ShellView& s) {
    auto& stats = s.webhook_stats[args.id];
    if (posted) {
      stats.last_ok = at;
      stats.last_err.reset();
    } else {
      stats.last_err = state::cut_error_chars(posted.error(), monitors::kWebhookErrorChars);
    }
  });
  if (!posted) return std::unexpected(std::move(posted.error()));
  return json_string("delivered a test event to " + mask_url(dest.url) + " (HTTP 2xx)");
}

}  // namespace quarnel::commands
