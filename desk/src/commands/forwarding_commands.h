// The SIEM and webhook commands: read and replace a destination, read its
// delivery figures, test it.
//
// SIEM destinations live in memory only; webhook destinations are saved to
// webhooks.json (headers protected) on every change. Each set-config
// recomputes the process-wide forwarding switches under the shared state's
// lock and announces the change ("siem-config-changed",
// "webhooks-config-changed", the id as payload). A batch size of 0 is
// refused with the answer false.
//
// Secrets never leave in the clear: a get-config answer shows a token or an
// Authorization value as a fixed mask plus its last four characters (only
// the mask when it is short), and an endpoint's user part and query as
// "***". The pages send the whole record back, so a set-config that carries
// the masked form of the stored value keeps the stored value. Test texts
// and recorded errors show endpoints masked the same way.
#pragma once

#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace quarnel::state {
struct SiemArgs;
struct SiemSetArgs;
struct WebhookArgs;
struct WebhookSetArgs;
}  // namespace quarnel::state

namespace quarnel::commands {

inline constexpr std::string_view kSecretMask = "********";
// Secrets shorter than this are shown as the mask alone.
inline constexpr std::size_t kSecretTailMinChars = 12;

// The shown form of a secret: empty stays empty.
std::string mask_secret(std::string_view secret);

CommandAnswer handle_siem_get_config(CommandHost& host, state::SiemArgs args);
CommandAnswer handle_siem_set_config(CommandHost& host, state::SiemSetArgs args);
CommandAnswer handle_siem_get_stats(CommandHost& host, state::SiemArgs args);
CommandAnswer handle_siem_test_connection(CommandHost& host, state::SiemArgs args);
CommandAnswer handle_webhooks_get_config(CommandHost& host, state::WebhookArgs args);
CommandAnswer handle_webhooks_set_config(CommandHost& host, state::WebhookSetArgs args);
CommandAnswer handle_webhooks_get_stats(CommandHost& host, state::WebhookArgs args);
CommandAnswer handle_webhooks_test_connection(CommandHost& host, state::WebhookArgs args);

}  // namespace quarnel::commands
