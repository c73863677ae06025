#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "base/RawValueEnum.hpp"

namespace roridud {

enum class ContextMutationKind { upsert, forget };
enum class ContextProposalState { pending, committed };

template <>
struct RawValues<ContextMutationKind> {
  static constexpr std::string_view typeName = "ContextMutationKind";
  static constexpr std::pair<ContextMutationKind, std::string_view> entries[] = {
      {ContextMutationKind::upsert, "upsert"}, {ContextMutationKind::forget, "forget"}};
};
template <>
struct RawValues<ContextProposalState> {
  static constexpr std::string_view typeName = "ContextProposalState";
  static constexpr std::pair<ContextProposalState, std::string_view> entries[] = {
      {ContextProposalState::pending, "pending"}, {ContextProposalState::committed, "committed"}};
};

// One confirmed write or forget, committed to exactly one source once under its idempotency key. The scope and
// egress are the memory writer's raw values ("personal", "project", "company"; "none", "remote_write").
// Threading: a plain value.
struct ContextSourceMutation {
  std::string idempotencyKey;
  ContextMutationKind kind = ContextMutationKind::upsert;
  std::optional<std::string> recordID;
  std::optional<std::string> content;
  std::string exactDigest;
  std::optional<std::string> namespaceName;
  std::optional<std::string> memoryScope;
  std::optional<std::string> retentionDisclosure;
  std::optional<std::string> remoteEgress;
  std::optional<std::string> originatingTurnID;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ContextSourceMutation fromJson(const json::Value& value);
  friend bool operator==(const ContextSourceMutation&, const ContextSourceMutation&) = default;
};

// Threading: a plain value.
struct ContextMutationReceipt {
  std::string sourceID;
  std::string idempotencyKey;
  std::string recordID;
  std::optional<std::string> citation;
  std::optional<std::string> revision;
  Date committedAt;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ContextMutationReceipt fromJson(const json::Value& value);
  friend bool operator==(const ContextMutationReceipt&, const ContextMutationReceipt&) = default;
};

// The bookkeeping of a write proposal that a stored record may carry as its provenance text. Only read.
// Threading: a plain value.
struct ContextProposalMetadata {
  std::int64_t schemaVersion = 0;
  std::string proposalID;
  std::string targetSourceID;
  ContextMutationKind kind = ContextMutationKind::upsert;
  std::optional<std::string> targetRecordID;
  std::string exactDigest;
  std::string originalProvenance;
  Date expiresAt;
  ContextProposalState state = ContextProposalState::pending;
  std::optional<ContextMutationReceipt> receipt;

  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ContextProposalMetadata fromJson(const json::Value& value);
  friend bool operator==(const ContextProposalMetadata&, const ContextProposalMetadata&) = default;

  // The provenance label behind a proposal's bookkeeping, or `provenance` unchanged when it is not such a
  // record. Never fails.
  [[nodiscard]] static std::string originalProvenanceFrom(std::string_view provenance);
};

}  // namespace roridud
