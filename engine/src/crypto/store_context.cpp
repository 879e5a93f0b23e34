#include "crypto/store_context.h"

namespace quarnel::crypto {

std::string_view store_context_label(StoreKind kind) {
  switch (kind) {
    case StoreKind::RulesStore: return "quarnel-rules-store-v1";
    case StoreKind::SettingsStore: return "quarnel-settings-store-v1";
    case StoreKind::RulesSidecar: return "quarnel-rules-sidecar-v1";
    case StoreKind::EnrollmentToken: return "quarnel-enrollment-token-v1";
    case StoreKind::MspTemplate: return "quarnel-msp-template-v1";
    case StoreKind::AuditEntry: return "quarnel-audit-entry-v1";
    case StoreKind::Raw: return {};
  }
  return {};
}

std::expected<common::Bytes, PolicyStoreError> store_context_message(StoreKind kind, common::ByteView data) {
  if (kind == StoreKind::Raw) return common::Bytes(data.begin(), data.end());
  const std::string_view label = store_context_label(kind);
  if (label.size() > 255) return std::unexpected(PolicyStoreError::ContextTooLong);
  common::Bytes message;
  message.reserve(1 + label.size() + data.size());
  message.push_back(static_cast<std::uint8_t>(label.size()));
  message.insert(message.end(), label.begin(), label.end());
  message.insert(message.end(), data.begin(), data.end());
  return message;
}

std::expected<common::Bytes, PolicyStoreError> sign_with_store_context(const pq::mldsa65::KeyPair& key,
                                                                      common::ByteView data, StoreKind kind) {
  auto message = store_context_message(kind, data);
  if (!message) return std::unexpected(message.error());
  auto signature = pq::mldsa65::sign(key, *message);
  if (!signature) return std::unexpected(PolicyStoreError::Signing);
  return std::move(*signature);
}

std::expected<void, PolicyStoreError> verify_with_store_context(common::ByteView verifying_key, StoreKind kind,
                                                                common::ByteView data,
                                                                common::ByteView signature) {
  auto key = pq::mldsa65::PublicKey::import_raw_or_spki(verifying_key);
  if (!key) return std::unexpected(PolicyStoreError::Verification);
  auto message = store_context_message(kind, data);
  if (!message) return std::unexpected(message.error());
  if (!pq::mldsa65::verify(*key, *message, signature)) return std::unexpected(PolicyStoreError::Verification);
  return {};
}

}  // namespace quarnel::crypto
