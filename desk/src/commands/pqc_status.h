// The post-quantum status of this device: the self-test's report (run once
// per process), the fixed suite names, the signature state of the rule and
// settings stores, the policy signing key and the device certificate.
//
// It never fails: a data directory that cannot be resolved, a store that
// cannot be read or a missing key shows inside the answer ("unavailable",
// "unsigned", an empty key). With a signing key, the device identity is
// loaded and issued when needed, which signs with SLH-DSA and takes a good
// fraction of a second.
#pragma once

#include <string_view>

#include "commands/dispatcher.h"
#include "crypto/policy_store.h"

namespace quarnel::commands {

inline constexpr std::string_view kPqcKemSuite = "X25519-ML-KEM-768-AES-256-GCM-SHA384";
inline constexpr std::string_view kPqcPolicySigning = "ML-DSA-65 (FIPS 204)";
inline constexpr std::string_view kPqcCertSigning = "SLH-DSA-SHA2-128s (FIPS 205)";

// The state of a store's signature as the status names it.
std::string_view store_signature_state(crypto::VerifyOutcome outcome);

CommandAnswer handle_get_pqc_status(CommandHost& host, const Invocation& call);

}  // namespace quarnel::commands
