// Signing domains of the signed stores.
//
// Every store kind signs under a context label of its own, mixed into the
// signed message as one length byte and the label's bytes ahead of the
// store's bytes, so a signature made for one kind of store never verifies
// for another even with the same key and data. The labels are part of every
// stored signature: they may never change once stores exist. The raw kind
// signs the data alone (the self-test's known-answer messages).
//
// The ML-DSA-65 signature is the pure form with an empty FIPS 204 context:
// the domain separation lives in the message, as stored signatures expect.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "common/bytes.h"
#include "crypto/policy_store_error.h"
#include "crypto/pq/ml_dsa.h"

namespace quarnel::crypto {

enum class StoreKind : std::uint8_t {
  RulesStore = 1,
  SettingsStore = 2,
  RulesSidecar = 3,
  EnrollmentToken = 4,
  MspTemplate = 5,
  AuditEntry = 6,
  Raw = 7,
};

// The kind's label; empty for the raw kind.
std::string_view store_context_label(StoreKind kind);

// Length byte, label, data; the data alone for the raw kind.
std::expected<common::Bytes, PolicyStoreError> store_context_message(StoreKind kind, common::ByteView data);

// Signs the kind's message with the key (hedged); any failure is Signing.
std::expected<common::Bytes, PolicyStoreError> sign_with_store_context(const pq::mldsa65::KeyPair& key,
                                                                      common::ByteView data, StoreKind kind);

// Checks a signature over the kind's message. The key is the raw 1952-byte
// verifying key or its DER SubjectPublicKeyInfo; a key that is neither, or a
// signature that does not verify, is Verification.
std::expected<void, PolicyStoreError> verify_with_store_context(common::ByteView verifying_key, StoreKind kind,
                                                                common::ByteView data,
                                                                common::ByteView signature);

}  // namespace quarnel::crypto
