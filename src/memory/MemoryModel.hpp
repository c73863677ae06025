#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/Date.hpp"
#include "base/RawValueEnum.hpp"
#include "context/ContextMutation.hpp"
#include "foundation/StableRuntimeID.hpp"
#include "mcp/policy/MCPVocabulary.hpp"
#include "mcp/policy/MemoryWriteGrant.hpp"

// The vocabulary of memory writing: what a proposal is, where it may go, and what saving it yields. Plain values,
// copied freely between threads; none performs input or output. `MemoryScope` is the MCP policy's (a write
// grant of a reviewed connection lists the scopes it covers).
namespace roridud {

enum class MemorySensitivity { ordinary, personal, confidential, companyInternal };
// `none` when the destination is the local encrypted store, `remoteWrite` for every other destination.
enum class MemoryRemoteEgress { none, remoteWrite };
enum class MemoryReceiptGrounding { grounded, citationlessSink };
enum class MemoryCardState { pendingReview, committing, reconciliationRequired, committed, cancelled };
enum class MemoryCardMutation { write, forget };
enum class ExplicitMemoryIntent { remember, forget };
enum class MemoryProposalContentDisposition { retainedExact, scrubbedTerminal };
// The retention statement is a disclosure to the user, nothing more.
enum class MemoryRetentionEnforcement { informational };

template <>
struct RawValues<MemorySensitivity> {
  static constexpr std::string_view typeName = "MemorySensitivity";
  static constexpr std::pair<MemorySensitivity, std::string_view> entries[] = {
      {MemorySensitivity::ordinary, "ordinary"},
      {MemorySensitivity::personal, "personal"},
      {MemorySensitivity::confidential, "confidential"},
      {MemorySensitivity::companyInternal, "company_internal"}};
};
template <>
struct RawValues<MemoryRemoteEgress> {
  static constexpr std::string_view typeName = "MemoryRemoteEgress";
  static constexpr std::pair<MemoryRemoteEgress, std::string_view> entries[] = {
      {MemoryRemoteEgress::none, "none"}, {MemoryRemoteEgress::remoteWrite, "remote_write"}};
};
template <>
struct RawValues<MemoryReceiptGrounding> {
  static constexpr std::string_view typeName = "MemoryReceiptGrounding";
  static constexpr std::pair<MemoryReceiptGrounding, std::string_view> entries[] = {
      {MemoryReceiptGrounding::grounded, "grounded"}, {MemoryReceiptGrounding::citationlessSink, "citationless_sink"}};
};
template <>
struct RawValues<MemoryCardState> {
  static constexpr std::string_view typeName = "MemoryCardState";
  static constexpr std::pair<MemoryCardState, std::string_view> entries[] = {
      {MemoryCardState::pendingReview, "pending_review"},
      {MemoryCardState::committing, "committing"},
      {MemoryCardState::reconciliationRequired, "reconciliation_required"},
      {MemoryCardState::committed, "committed"},
      {MemoryCardState::cancelled, "cancelled"}};
};
template <>
struct RawValues<MemoryCardMutation> {
  static constexpr std::string_view typeName = "MemoryCardMutation";
  static constexpr std::pair<MemoryCardMutation, std::string_view> entries[] = {
      {MemoryCardMutation::write, "write"}, {MemoryCardMutation::forget, "forget"}};
};
template <>
struct RawValues<ExplicitMemoryIntent> {
  static constexpr std::string_view typeName = "ExplicitMemoryIntent";
  static constexpr std::pair<ExplicitMemoryIntent, std::string_view> entries[] = {
      {ExplicitMemoryIntent::remember, "remember"}, {ExplicitMemoryIntent::forget, "forget"}};
};
template <>
struct RawValues<MemoryProposalContentDisposition> {
  static constexpr std::string_view typeName = "MemoryProposalContentDisposition";
  static constexpr std::pair<MemoryProposalContentDisposition, std::string_view> entries[] = {
      {MemoryProposalContentDisposition::retainedExact, "retained_exact"},
      {MemoryProposalContentDisposition::scrubbedTerminal, "scrubbed_terminal"}};
};
template <>
struct RawValues<MemoryRetentionEnforcement> {
  static constexpr std::string_view typeName = "MemoryRetentionEnforcement";
  static constexpr std::pair<MemoryRetentionEnforcement, std::string_view> entries[] = {
      {MemoryRetentionEnforcement::informational, "informational"}};
};

// Every scope, in declaration order.
inline constexpr MemoryScope allMemoryScopes[] = {MemoryScope::personal, MemoryScope::project, MemoryScope::company};

using MemoryProposalID = StableRuntimeID<ContextRecordIDScope>;

// One place a memory can be written: a source and a namespace within it.
struct MemoryDestination {
  std::string sourceID;
  std::string displayName;
  std::string namespaceName;

  friend auto operator<=>(const MemoryDestination&, const MemoryDestination&) = default;
};

// A destination the user may choose for a write, with the exact grant that permits it.
struct MemoryDestinationCandidate {
  MemoryDestination destination;
  MemoryScope scope = MemoryScope::personal;
  MemoryRemoteEgress remoteEgress = MemoryRemoteEgress::none;
  std::string grantID;
  std::uint64_t grantGeneration = 0;

  friend auto operator<=>(const MemoryDestinationCandidate&, const MemoryDestinationCandidate&) = default;
};

// The voice turn that asked. An absent conversation differs from an empty one.
struct MemoryOriginTurn {
  std::string turnID;
  std::uint64_t generation = 0;
  std::optional<std::string> conversationID;

  friend auto operator<=>(const MemoryOriginTurn&, const MemoryOriginTurn&) = default;
};

// The retention statement shown with a proposal; two are equal when their texts are.
struct MemoryRetentionDisclosure {
  std::string humanReadable;
  MemoryRetentionEnforcement enforcement = MemoryRetentionEnforcement::informational;

  friend bool operator==(const MemoryRetentionDisclosure& a, const MemoryRetentionDisclosure& b) {
    return a.humanReadable == b.humanReadable;
  }
};

// One proposal as the Memory Card shows it. `exactContent` is empty once a finished proposal was scrubbed.
struct MemoryCard {
  MemoryProposalID proposalID{""};
  MemoryCardMutation mutation = MemoryCardMutation::write;
  std::string exactContent;
  std::optional<std::string> exactRecordID;
  MemoryDestination destination;
  MemoryScope scope = MemoryScope::personal;
  MemorySensitivity sensitivity = MemorySensitivity::ordinary;
  MemoryRetentionDisclosure retention;
  MemoryRemoteEgress remoteEgress = MemoryRemoteEgress::none;
  MemoryOriginTurn originTurn;
  Date expiresAt;
  MemoryCardState state = MemoryCardState::pendingReview;

  friend bool operator==(const MemoryCard&, const MemoryCard&) = default;
};

// Proof that a proposal was committed: the destination's own receipt, and whether it cites what it stored.
struct MemoryCommitReceipt {
  MemoryProposalID proposalID{""};
  ContextMutationReceipt sourceReceipt;
  MemoryReceiptGrounding grounding = MemoryReceiptGrounding::citationlessSink;

  // `grounded` when the receipt carries a citation and a revision, both not empty.
  [[nodiscard]] static MemoryReceiptGrounding groundingOf(const ContextMutationReceipt& receipt);

  friend bool operator==(const MemoryCommitReceipt&, const MemoryCommitReceipt&) = default;
};

// Proof that a write's effect is unknown: the proposal must be reconciled before anything else happens to it.
struct MemoryReconciliationTicket {
  MemoryProposalID proposalID{""};
  std::string sourceID;
  std::string idempotencyKey;
  MemoryCardState state = MemoryCardState::reconciliationRequired;

  friend bool operator==(const MemoryReconciliationTicket&, const MemoryReconciliationTicket&) = default;
};

// The result of a save or a reconciliation.
using MemorySaveOutcome = std::variant<MemoryCommitReceipt, MemoryReconciliationTicket>;

// A proposal found by the effect-unknown recovery scan.
struct MemoryEffectUnknownRecoveryCard {
  MemoryCard card;
  MemoryReconciliationTicket ticket;

  friend bool operator==(const MemoryEffectUnknownRecoveryCard&, const MemoryEffectUnknownRecoveryCard&) = default;
};

// Where a lifecycle maintenance pass or an effect-unknown recovery pass goes on: after the last row the previous
// page looked at, by its place in store order (its storage identifier and its creation time as stored), whether
// that row is still there or not; `offset` counts the rows the pass has gone past.
struct MemoryProposalMaintenanceCursor {
  std::int64_t offset = 0;
  std::string anchorStorageID;
  std::int64_t anchorCreatedAtMs = 0;

  friend bool operator==(const MemoryProposalMaintenanceCursor&, const MemoryProposalMaintenanceCursor&) = default;
};
struct MemoryEffectUnknownRecoveryCursor {
  std::int64_t offset = 0;
  std::string anchorStorageID;
  std::int64_t anchorCreatedAtMs = 0;

  friend bool operator==(const MemoryEffectUnknownRecoveryCursor&, const MemoryEffectUnknownRecoveryCursor&) = default;
};

// One page of lifecycle maintenance. `corruptRecordCount` counts rows and proposals that could not be trusted.
struct MemoryProposalMaintenancePage {
  std::int64_t inspectedRecordCount = 0;
  std::int64_t scrubbedProposalCount = 0;
  std::int64_t deletedProposalCount = 0;
  std::int64_t corruptRecordCount = 0;
  // Confirmed saves the pass found never made (a local proposal left committing or awaiting reconciliation
  // whose effect is proven absent): each cancelled and scrubbed.
  std::vector<MemoryProposalID> unmadeConfirmedSaves;
  // Confirmed saves the pass found made and recorded as committed (their effect is in the local store).
  std::vector<MemoryProposalID> madeConfirmedSaves;
  // Absent when the pass is complete.
  std::optional<MemoryProposalMaintenanceCursor> nextCursor;

  friend bool operator==(const MemoryProposalMaintenancePage&, const MemoryProposalMaintenancePage&) = default;
};

// One page of the effect-unknown recovery scan: the proposals found, by creation time then identifier.
struct MemoryEffectUnknownRecoveryPage {
  std::vector<MemoryEffectUnknownRecoveryCard> cards;
  std::optional<MemoryEffectUnknownRecoveryCursor> nextCursor;
  std::int64_t corruptRecordCount = 0;

  friend bool operator==(const MemoryEffectUnknownRecoveryPage&, const MemoryEffectUnknownRecoveryPage&) = default;
};

// The wildcard of a write grant's namespaces: covers every namespace.
inline constexpr std::string_view anyMemoryNamespace = "*";

// Write grants (mcp/policy's `MemoryWriteGrant`) are equal when everything but their issuers is.
[[nodiscard]] bool operator==(const MemoryWriteGrant& a, const MemoryWriteGrant& b);

}  // namespace roridud

template <>
struct std::hash<roridud::MemoryDestination> {
  std::size_t operator()(const roridud::MemoryDestination& destination) const noexcept;
};
template <>
struct std::hash<roridud::MemoryDestinationCandidate> {
  std::size_t operator()(const roridud::MemoryDestinationCandidate& candidate) const noexcept;
};
template <>
struct std::hash<roridud::MemoryOriginTurn> {
  std::size_t operator()(const roridud::MemoryOriginTurn& turn) const noexcept;
};
