#include "commands/dns_consent_commands.h"

#include "commands/command_json.h"
#include "commands/store_write.h"
#include "common/log.h"
#include "state/data_dir.h"

namespace quarnel::commands {

CommandAnswer handle_get_dns_pin_consent(CommandHost&, const Invocation&) {
  return json_string(state::read_dns_pin_consent());
}

CommandAnswer handle_set_dns_pin_consent(CommandHost& host, state::SetDnsPinConsentArgs args) {
  if (!state::dns_pin_declined_path() || !state::dns_pin_consent_path())
    return std::unexpected(std::string("data dir unavailable"));
  const std::int64_t wall_secs = host.clock().wall_ms() / 1000;
  const std::int64_t now = wall_secs < 0 ? 0 : wall_secs;
  const bool allow = args.allow;

  // The decline marker is the decisive one; the consent marker is written
  // only with it, and an answer neither can record changes nothing.
  using Step = state::DnsConsentFailure::Step;
  auto recorded = state::record_dns_pin_consent(allow, now);
  if (!recorded && recorded.error().step == Step::decisive) {
    return std::unexpected(std::string(allow ? "could not record consent (removing the decline marker needs "
                                               "administrator rights): "
                                             : "could not record the decline (writing the marker needs "
                                               "administrator rights): ") +
                           os_error_text(recorded.error().error));
  }
  if (!recorded) {
    const std::string why = os_error_text(recorded.error().error);
    LOG_ERROR(kDnsConsentLogTarget, "consent recorded-marker write failed: {}", why);
    const std::string not_written = store_not_written(state::marker_file_name(state::Marker::DnsPinConsentRecorded), why);
    if (recorded.error().step == Step::record) return unsaved_nothing_changed(not_written);
    return std::unexpected("the answer is in effect as \"" + std::string(state::read_dns_pin_consent()) + "\", but " +
                           not_written);
  }
  if (allow) {
    LOG_INFO(kDnsConsentLogTarget,
             "system-DNS pin ALLOWED by the user (first-run consent) \u2014 applies at the next engine start");
  } else {
    LOG_INFO(kDnsConsentLogTarget,
             "system-DNS pin DECLINED by the user (first-run consent) \u2014 the engine unpins within ~30 s");
  }
  return json_string(state::read_dns_pin_consent());
}

}  // namespace quarnel::commands
