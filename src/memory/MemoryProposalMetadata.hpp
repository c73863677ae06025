#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Date.hpp"
#include "foundation/ContextRecord.hpp"
#include "memory/MemoryModel.hpp"

namespace roridud {

// Everything a stored proposal records beyond its context record, kept as JSON text in the record's provenance.
// Fields up to `expiresAt` are fixed when the proposal is made; the last four change only with its state.
struct MemoryProposalMetadata {
  static constexpr std::int64_t currentSchemaVersion = 3;

  std::int64_t schemaVersion = currentSchemaVersion;
  std::string proposalID;
  MemoryCardMutation mutation = MemoryCardMutation::write;
  std::string targetSourceID;
  std::string destinationDisplayName;
  std::string namespaceName;
  MemoryScope scope = MemoryScope::personal;
  MemorySensitivity sensitivity = MemorySensitivity::ordinary;
  MemoryRetentionDisclosure retention;
  MemoryRemoteEgress remoteEgress = MemoryRemoteEgress::none;
  MemoryOriginTurn originTurn;
  std::optional<std::string> targetRecordID;
  std::string exactDigest;
  std::string grantID;
  std::uint64_t grantGeneration = 0;
  Date expiresAt;
  // Absent counts as `retainedExact`.
  std::optional<MemoryProposalContentDisposition> contentDisposition;
  std::optional<std::string> terminalBindingDigest;
  MemoryCardState state = MemoryCardState::pendingReview;
  std::optional<MemoryCommitReceipt> receipt;

  // Compact JSON with the keys of every object in ascending order, absent optionals left out, enumerations as
  // their raw strings, dates as the double seconds since 2001 written so that they read back bit for bit.
  // Throws json::JsonException only when the writer refuses a value (text that is not UTF-8, a date that is not
  // finite).
  [[nodiscard]] std::string encode() const;
  // Any JSON object with every required key of the right type (an optional key may be missing or null; other
  // keys are ignored); nothing at all for any other text, an unknown raw string or an empty receipt proposal id.
  // Never repairs or defaults a field.
  [[nodiscard]] static std::optional<MemoryProposalMetadata> decode(std::string_view text);

  friend bool operator==(const MemoryProposalMetadata&, const MemoryProposalMetadata&) = default;
};

// One proposal as loaded from the store: its record, decoded metadata and the row's revision.
struct MemoryProposalSnapshot {
  ContextRecord record;
  MemoryProposalMetadata metadata;
  std::int64_t revision = 0;
};

}  // namespace roridud
