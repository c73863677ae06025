#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "corrections/CorrectionVocabulary.hpp"
#include "delivery/AnchoredInsertionReceipt.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/RuntimeIDScope.hpp"
#include "foundation/StableRuntimeID.hpp"

// What correction learning knows about one owner, as plain values. Every serializable record is one JSON object
// whose keys are its field names; an optional field without a value is left out (and a null one reads as
// absent); unknown keys are ignored on reading; dates are seconds since 2001-01-01T00:00:00Z; unsigned 64-bit
// fields survive the whole range exactly. Reading checks JSON shapes and enumeration strings only.
// Threading: values; any thread.
namespace roridud {

using VoiceTurnID = StableRuntimeID<VoiceTurnIDScope>;


// A rejection thrown as an error (validation, and an engine refusing a stored snapshot).
struct CorrectionRejectionError : std::exception {
  explicit CorrectionRejectionError(CorrectionRejection r) : reason(r) {}
  [[nodiscard]] const char* what() const noexcept override;
  CorrectionRejection reason;
};

struct ExplicitCorrectionReceipt {
  std::string receiptID;
  VoiceTurnID correctionOfTurnID{"-"};
  std::string commandHash;
  bool semanticGuardPassed = false;
  Date recordedAt;
  friend bool operator==(const ExplicitCorrectionReceipt&, const ExplicitCorrectionReceipt&) = default;
};


struct CorrectionProvenance {
  std::string signalID;
  VoiceTurnID sourceTurnID{"-"};
  CorrectionEvidenceSourceKind sourceKind = CorrectionEvidenceSourceKind::anchoredInsertionEdit;
  std::string receiptID;
  std::string evidenceDigest;
  Date occurredAt;
  friend bool operator==(const CorrectionProvenance&, const CorrectionProvenance&) = default;
};

struct CorrectionMemoryReceipt {
  std::string receiptID;
  std::int64_t independentEvidenceCount = 0;
  std::int64_t distinctTurnCount = 0;
  std::int64_t distinctAttributionReceiptCount = 0;
  bool hasContradiction = false;
  Date lastEvidenceAt;
  friend bool operator==(const CorrectionMemoryReceipt&, const CorrectionMemoryReceipt&) = default;
};

struct CorrectionReplicationProvenance {
  std::string syncRecordID;
  std::string sourceDeviceID;
  std::uint64_t syncLogicalClock = 0;
  std::uint64_t sourceVersion = 0;
  std::string confirmationReceiptID;
  std::int64_t independentEvidenceCount = 0;
  std::int64_t distinctTurnCount = 0;
  std::int64_t distinctAttributionReceiptCount = 0;
  Date confirmedAt;
  Date sourceUpdatedAt;
  Date receivedAt;
  friend bool operator==(const CorrectionReplicationProvenance&, const CorrectionReplicationProvenance&) = default;
};

struct CorrectionMemory {
  std::string memoryID;
  OwnerID ownerID{"-"};
  CorrectionMemoryKind kind = CorrectionMemoryKind::lexicon;
  CorrectionScope scope;
  std::string cue;
  std::string preferredValue;
  CorrectionEvidenceStage stage = CorrectionEvidenceStage::oneShot;
  double confidence = 0;
  std::string why;
  std::vector<CorrectionProvenance> provenance;
  std::optional<CorrectionReplicationProvenance> replicatedConfirmation;
  CorrectionMemoryReceipt receipt;
  Date validAt;
  std::optional<Date> expiresAt;
  std::uint64_t version = 0;
  Date createdAt;
  Date updatedAt;
  friend bool operator==(const CorrectionMemory&, const CorrectionMemory&) = default;
};

struct CorrectionEvidenceLedgerEntry {
  std::string signalID;
  std::string memoryID;
  VoiceTurnID sourceTurnID{"-"};
  std::string receiptID;
  CorrectionEvidenceSourceKind sourceKind = CorrectionEvidenceSourceKind::anchoredInsertionEdit;
  std::string evidenceDigest;
  Date occurredAt;
  std::optional<Date> retractedAt;
  friend bool operator==(const CorrectionEvidenceLedgerEntry&, const CorrectionEvidenceLedgerEntry&) = default;
};

struct CorrectionLearningTombstone {
  std::string tombstoneID;
  OwnerID ownerID{"-"};
  std::string operationID;
  CorrectionTombstoneKind kind = CorrectionTombstoneKind::memoryForget;
  std::string targetID;
  std::optional<std::string> syncTargetID;
  std::uint64_t logicalClock = 0;
  std::optional<Date> deletedThrough;
  Date createdAt;
  // The instant up to which the target's learning is removed.
  [[nodiscard]] Date barrier() const { return deletedThrough.value_or(createdAt); }
  friend bool operator==(const CorrectionLearningTombstone&, const CorrectionLearningTombstone&) = default;
};

struct CorrectionAuditEvent {
  std::string auditID;
  OwnerID ownerID{"-"};
  std::string operationID;
  std::optional<std::string> signalID;
  std::optional<VoiceTurnID> sourceTurnID;
  CorrectionAuditAction action = CorrectionAuditAction::accepted;
  std::string reasonCode;
  Date occurredAt;
  friend bool operator==(const CorrectionAuditEvent&, const CorrectionAuditEvent&) = default;
};

struct CorrectionLearningSnapshot {
  static constexpr std::int64_t currentSchemaVersion = 2;

  OwnerID ownerID{"-"};
  std::int64_t schemaVersion = currentSchemaVersion;
  std::uint64_t logicalClock = 0;
  std::vector<CorrectionMemory> memories;
  std::vector<CorrectionEvidenceLedgerEntry> evidence;
  std::vector<CorrectionLearningTombstone> tombstones;
  std::vector<CorrectionAuditEvent> audit;
  friend bool operator==(const CorrectionLearningSnapshot&, const CorrectionLearningSnapshot&) = default;
};

// A promoted memory as offered to the personal-context hub: it may never authorize, approve or become a fact.
struct CorrectionContextItem {
  std::string memoryID;
  CorrectionMemoryKind kind = CorrectionMemoryKind::lexicon;
  CorrectionScope scope;
  std::string cue;
  std::string preferredValue;
  double confidence = 0;
  std::string why;
  std::vector<CorrectionProvenance> provenance;
  CorrectionMemoryReceipt receipt;
  Date validAt;
  std::uint64_t version = 0;
  std::string citation;
  bool mayAuthorizeSideEffects = false;
  bool maySatisfyApproval = false;
  bool mayCreatePermanentFact = false;
  friend bool operator==(const CorrectionContextItem&, const CorrectionContextItem&) = default;
};

// --- In-memory values -------------------------------------------------------------------------------------

struct AnchoredEditAttribution {
  AnchoredInsertionReceipt receipt;
  AnchoredInsertionAnchor currentAnchor;
  std::string originalInjectedText;
  std::string editedText;
};

struct ExplicitPriorTurnAttribution {
  ExplicitCorrectionReceipt receipt;
  std::string spokenCommand;
};

using CorrectionAttribution = std::variant<AnchoredEditAttribution, ExplicitPriorTurnAttribution>;

struct CorrectionObservation {
  std::string signalID;
  VoiceTurnID sourceTurnID{"-"};
  CorrectionMemoryKind kind = CorrectionMemoryKind::lexicon;
  CorrectionScope scope;
  std::string cue;
  std::string preferredValue;
  CorrectionAttribution attribution;
  Date occurredAt;
};

struct ReplicatedConfirmedCorrection {
  std::string syncMemoryID;
  CorrectionMemoryKind kind = CorrectionMemoryKind::lexicon;
  CorrectionScope scope;
  std::string cue;
  std::string preferredValue;
  double confidence = 0;
  CorrectionReplicationProvenance provenance;
  friend bool operator==(const ReplicatedConfirmedCorrection&, const ReplicatedConfirmedCorrection&) = default;
};

struct CorrectionRegistrationResult {
  struct Accepted {
    CorrectionMemory memory;
    friend bool operator==(const Accepted&, const Accepted&) = default;
  };
  struct DuplicateSignal {
    std::optional<std::string> memoryID;
    friend bool operator==(const DuplicateSignal&, const DuplicateSignal&) = default;
  };
  struct DuplicateEvidence {
    std::string memoryID;
    friend bool operator==(const DuplicateEvidence&, const DuplicateEvidence&) = default;
  };
  struct Rejected {
    CorrectionRejection reason = CorrectionRejection::invalidIdentifier;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  std::variant<Accepted, DuplicateSignal, DuplicateEvidence, Rejected> value;
  friend bool operator==(const CorrectionRegistrationResult&, const CorrectionRegistrationResult&) = default;
};

// --- JSON ---------------------------------------------------------------------------------------------------
// `toJson` throws json::JsonException only later, when a non-finite double is written; `fromJson` throws
// json::JsonException on a missing or null required key, a wrong JSON type, an unknown enumeration string, an
// empty turn identifier or an empty owner identifier.

json::Value toJson(const AnchoredInsertionAnchor& value);
json::Value toJson(const AnchoredInsertionReceipt& value);
json::Value toJson(const ExplicitCorrectionReceipt& value);
json::Value toJson(const CorrectionScope& value);
json::Value toJson(const CorrectionProvenance& value);
json::Value toJson(const CorrectionMemoryReceipt& value);
json::Value toJson(const CorrectionReplicationProvenance& value);
json::Value toJson(const CorrectionMemory& value);
json::Value toJson(const CorrectionEvidenceLedgerEntry& value);
json::Value toJson(const CorrectionLearningTombstone& value);
json::Value toJson(const CorrectionAuditEvent& value);
json::Value toJson(const CorrectionLearningSnapshot& value);
json::Value toJson(const CorrectionContextItem& value);

template <class T>
[[nodiscard]] T correctionFromJson(const json::Value& value);
template <>
[[nodiscard]] CorrectionMemory correctionFromJson(const json::Value& value);
template <>
[[nodiscard]] CorrectionEvidenceLedgerEntry correctionFromJson(const json::Value& value);
template <>
[[nodiscard]] CorrectionAuditEvent correctionFromJson(const json::Value& value);

// The snapshot's stored text: keys sorted, no whitespace, "/" as "\/".
[[nodiscard]] std::string encodeCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot);

// The bytes one record takes inside the snapshot's stored text (its own text there, without a separator).
[[nodiscard]] std::size_t encodedCorrectionBytes(const CorrectionMemory& value);
[[nodiscard]] std::size_t encodedCorrectionBytes(const CorrectionEvidenceLedgerEntry& value);
[[nodiscard]] std::size_t encodedCorrectionBytes(const CorrectionAuditEvent& value);
// How the stored text of one array of the snapshot grows when it goes from `countBefore` to `countAfter`
// elements whose own texts grew by `elementBytes` in all (the commas between elements included).
[[nodiscard]] std::int64_t correctionArrayBytesDelta(std::size_t countBefore, std::size_t countAfter,
                                                     std::int64_t elementBytes);
[[nodiscard]] CorrectionLearningSnapshot decodeCorrectionSnapshot(std::string_view text);


}  // namespace roridud

