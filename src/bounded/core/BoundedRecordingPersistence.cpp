/*
 * Ties each contract enumeration to one fixed text and judges a declared contract by comparing it
 * whole with the canonical one. The parsers compare against the same `rawValue` overloads that
 * produce the texts, so writing and reading can't drift apart.
 */
#include "bounded/core/BoundedRecordingPersistence.hpp"

#include "base/Text.hpp"

namespace roridud {

using Contract = BoundedRecordingPersistenceContract;

Contract Contract::canonical() {
  Contract contract;
  contract.version = std::string(canonicalVersion);
  contract.ciphertextOnlyAtRest = true;
  contract.exactSegmentIdempotency = true;
  return contract;
}

std::string_view rawValue(Contract::Cipher) { return "aes-256-gcm"; }
std::string_view rawValue(Contract::DurableCommit) { return "file-and-parent-directory-fsync"; }
std::string_view rawValue(Contract::Readback) { return "authenticated-ciphertext"; }
std::string_view rawValue(Contract::RestartPolicy) { return "never-resume-capture"; }

namespace {
template <class E>
std::optional<E> parseSingle(std::string_view raw) {
  // `E{}` is the enumeration's single enumerator, so one exact, case-sensitive comparison decides:
  // "AES-256-GCM" gives nothing. A second enumerator would need a search here and a `rawValue`
  // that looks at its argument.
  if (raw == rawValue(E{})) return E{};
  return std::nullopt;
}
}  // namespace

std::optional<Contract::Cipher> parseCipher(std::string_view raw) { return parseSingle<Contract::Cipher>(raw); }
std::optional<Contract::DurableCommit> parseDurableCommit(std::string_view raw) {
  return parseSingle<Contract::DurableCommit>(raw);
}
std::optional<Contract::Readback> parseReadback(std::string_view raw) { return parseSingle<Contract::Readback>(raw); }
std::optional<Contract::RestartPolicy> parseRestartPolicy(std::string_view raw) {
  return parseSingle<Contract::RestartPolicy>(raw);
}

bool BoundedRecordingRuntimeAvailability::isCanonical() const {
  const auto* available = std::get_if<Available>(&value);
  return available != nullptr && available->contract == Contract::canonical();
}

std::string BoundedRecordingRuntimeAvailability::unavailableReasonCode() const {
  // The contract isn't checked again here, so this code means something only after `isCanonical()`
  // returned false.
  if (std::holds_alternative<Available>(value)) return "recording_persistence_contract_mismatch";
  // A reason of nothing but whitespace trims to empty and gets the general code.
  std::string code(text::trimmed(std::get<Unavailable>(value).reasonCode));
  return code.empty() ? "encrypted_recording_store_unavailable" : code;
}

}  // namespace roridud
