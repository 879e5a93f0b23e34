#include "commands/pqc_status.h"

#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/file_read.h"
#include "common/written_record.h"
#include "crypto/policy_key.h"
#include "state/settings_store.h"
#include "state/status_records.h"

namespace quarnel::commands {
namespace {

namespace fs = std::filesystem;

struct StoreStates {
  std::string_view rules = "unavailable";
  std::uint64_t rules_signed_at = 0;
  std::string_view settings = "unavailable";
};

// The signing time of the sidecar that verified: the sidecar itself, or
// the one staged by a save interrupted between its two renames.
std::uint64_t signed_at(const fs::path& store) {
  for (const fs::path& sidecar : {crypto::sidecar_path(store), crypto::staged_sidecar_path(store)}) {
    auto text = common::read_file_bytes<std::string>(sidecar, crypto::kSidecarMaxBytes, common::FileLinks::refuse);
    if (!text) continue;
    if (auto parsed = crypto::parse_store_signature(*text)) return parsed->signed_at;
  }
  return 0;
}

StoreStates store_states(const fs::path& dir) {
  StoreStates out;
  const fs::path rules = dir / "rules.toml";
  const crypto::VerifyOutcome rules_outcome = crypto::verify_signed_file(rules);
  out.rules = store_signature_state(rules_outcome);
  if (rules_outcome == crypto::VerifyOutcome::Valid) out.rules_signed_at = signed_at(rules);
  const fs::path settings = dir / "settings.json";
  auto bytes = common::read_file_bytes(settings, state::kSettingsMaxBytes, common::FileLinks::refuse);
  out.settings = bytes ? store_signature_state(crypto::verify_store_signature(settings, crypto::StoreKind::SettingsStore,
                                                                              *bytes))
                       : std::string_view("unsigned");
  return out;
}

struct KeyFigures {
  std::string signing_key_b64;
  std::string cert_signing = std::string(kPqcCertSigning);
};

KeyFigures key_figures(CommandHost& host, const fs::path& dir) {
  KeyFigures out;
  auto key = crypto::load_policy_signing_key(dir);
  if (!key || !*key) return out;
  const auto& pair = **key;
  out.signing_key_b64 = common::base64_encode(pair.public_key().bytes());
  const std::int64_t now = host.clock().wall_ns() / 1'000'000'000;
  const auto identity = host.device_identity(dir, host.device_id(), pair.public_key().bytes(),
                                             now > 0 ? static_cast<std::uint64_t>(now) : 0);
  if (identity.ok() && identity.serial) {
    out.cert_signing = "SLH-DSA-SHA2-128s (device cert verified, serial " + std::to_string(*identity.serial) + ")";
  } else {
    out.cert_signing = "SLH-DSA-SHA2-128s (self-test only \u2014 device cert issuance failed: " +
                       identity.error.value_or("no certificate") + ")";
  }
  return out;
}

struct SelfTestOutcomeRow {
  std::string_view name;
  bool passed = false;
  std::uint64_t elapsed_us = 0;
  std::string_view detail;
};

inline constexpr auto self_test_outcome_row_fields = common::field_list(
    common::record_field("name", &SelfTestOutcomeRow::name), common::record_field("passed", &SelfTestOutcomeRow::passed),
    common::record_field("elapsed_us", &SelfTestOutcomeRow::elapsed_us),
    common::record_field("detail", &SelfTestOutcomeRow::detail));

const common::RecordSpec<SelfTestOutcomeRow>& record_spec(common::Tag<SelfTestOutcomeRow>) {
  static const auto spec =
      common::written_record_spec<SelfTestOutcomeRow>("SelfTestOutcome", self_test_outcome_row_fields);
  return spec;
}

// The answer; its texts are views of the report, the suite names and the
// store states, which outlive it.
struct PqcStatus {
  bool available = true;
  std::string_view provider;
  bool self_test_passed = false;
  std::uint32_t self_test_passed_count = 0;
  std::uint32_t self_test_failed_count = 0;
  std::uint64_t self_test_elapsed_us = 0;
  std::vector<SelfTestOutcomeRow> self_test_outcomes;
  std::string_view kem_suite = kPqcKemSuite;
  std::string_view policy_signing = kPqcPolicySigning;
  std::string cert_signing;
  std::string_view rule_store_signature;
  std::uint64_t rule_store_signed_at = 0;
  std::string_view settings_store_signature;
  std::string signing_key_b64;
};

inline constexpr auto pqc_status_fields = common::field_list(
    common::record_field("available", &PqcStatus::available), common::record_field("provider", &PqcStatus::provider),
    common::record_field("self_test_passed", &PqcStatus::self_test_passed),
    common::record_field("self_test_passed_count", &PqcStatus::self_test_passed_count),
    common::record_field("self_test_failed_count", &PqcStatus::self_test_failed_count),
    common::record_field("self_test_elapsed_us", &PqcStatus::self_test_elapsed_us),
    common::record_field("self_test_outcomes", &PqcStatus::self_test_outcomes),
    common::record_field("kem_suite", &PqcStatus::kem_suite),
    common::record_field("policy_signing", &PqcStatus::policy_signing),
    common::record_field("cert_signing", &PqcStatus::cert_signing),
    common::record_field("rule_store_signature", &PqcStatus::rule_store_signature),
    common::record_field("rule_store_signed_at", &PqcStatus::rule_store_signed_at),
    common::record_field("settings_store_signature", &PqcStatus::settings_store_signature),
    common::record_field("signing_key_b64", &PqcStatus::signing_key_b64));

const common::RecordSpec<PqcStatus>& record_spec(common::Tag<PqcStatus>) {
  static const auto spec = common::written_record_spec<PqcStatus>("PqcStatus", pqc_status_fields);
  return spec;
}

}  // namespace

std::string_view store_signature_state(crypto::VerifyOutcome outcome) {
  return crypto::verify_outcome_status(outcome);
}

CommandAnswer handle_get_pqc_status(CommandHost& host, const Invocation&) {
  const crypto::PqcSelfTestReport& report = host.pqc_self_test();
  StoreStates stores;
  KeyFigures keys;
  if (const auto dir = host.data_dir()) {
    stores = store_states(*dir);
    keys = key_figures(host, *dir);
  }
  PqcStatus status;
  status.provider = report.provider;
  status.self_test_passed = report.all_passed;
  status.self_test_passed_count = state::saturate_u32(report.passed_count);
  status.self_test_failed_count = state::saturate_u32(report.failed_count);
  status.self_test_elapsed_us = report.elapsed_us;
  status.self_test_outcomes.reserve(report.outcomes.size());
  for (const auto& o : report.outcomes) status.self_test_outcomes.push_back({o.name, o.passed, o.elapsed_us, o.detail});
  status.cert_signing = std::move(keys.cert_signing);
  status.rule_store_signature = stores.rules;
  status.rule_store_signed_at = stores.rules_signed_at;
  status.settings_store_signature = stores.settings;
  status.signing_key_b64 = std::move(keys.signing_key_b64);
  return common::write_json(status);
}

}  // namespace quarnel::commands
