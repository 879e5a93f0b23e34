#include "commands/pqc_status.h"

#include <optional>
#include <string>

#include "common/base64.h"
#include "common/file_read.h"
#include "common/json_writer.h"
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
  common::JsonWriter out;
  out.begin_object();
  out.key("available");
  out.boolean(true);
  out.key("provider");
  out.string(report.provider);
  out.key("self_test_passed");
  out.boolean(report.all_passed);
  out.key("self_test_passed_count");
  out.unsigned_integer(state::saturate_u32(report.passed_count));
  out.key("self_test_failed_count");
  out.unsigned_integer(state::saturate_u32(report.failed_count));
  out.key("self_test_elapsed_us");
  out.unsigned_integer(report.elapsed_us);
  out.key("self_test_outcomes");
  out.begin_array();
  for (const auto& o : report.outcomes) {
    out.begin_object();
    out.key("name");
    out.string(o.name);
    out.key("passed");
    out.boolean(o.passed);
    out.key("elapsed_us");
    out.unsigned_integer(o.elapsed_us);
    out.key("detail");
    out.string(o.detail);
    out.end_object();
  }
  out.end_array();
  out.key("kem_suite");
  out.string(kPqcKemSuite);
  out.key("policy_signing");
  out.string(kPqcPolicySigning);
  out.key("cert_signing");
  out.string(keys.cert_signing);
  out.key("rule_store_signature");
  out.string(stores.rules);
  out.key("rule_store_signed_at");
  out.unsigned_integer(stores.rules_signed_at);
  out.key("settings_store_signature");
  out.string(stores.settings);
  out.key("signing_key_b64");
  out.string(keys.signing_key_b64);
  out.end_object();
  return out.take();
}

}  // namespace quarnel::commands
