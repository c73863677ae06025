/*
 * Converts the correction-learning records to and from JSON, and supplies helpers for measuring
 * and hashing them. Encoding goes through the toJson overloads, which nest through listJson and
 * putOptional; decoding goes through the correctionFromJson specializations, which pull each
 * member with required, optional or list and recurse into nested records. The key strings are
 * written out separately on both sides, so a renamed or added field has to change in its toJson
 * and its correctionFromJson together. A mandatory member that is missing or null raises a
 * JsonException, so decoding yields a whole record or none. The snapshot functions join these
 * trees to text, and the byte helpers measure that same text.
 */
#include "corrections/CorrectionRecords.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {

// Hands out the pointer inside the view that rawValue returns, without copying. It therefore
// relies on the raw text being null-terminated and outliving the call, as string literals do.
const char* CorrectionRejectionError::what() const noexcept { return rawValue(reason).data(); }

namespace {

using json::Value;

// Required members: present and not null.
template <class T>
T required(const Value& object, std::string_view key) {
  // A null member is treated like an absent one, so both end in the same missingKey error naming
  // the key.
  const Value* member = json::optionalMember(object, key);
  if (member == nullptr) {
    throw json::JsonException(json::JsonError::missingKey, "missing or null key \"" + std::string(key) + "\"");
  }
  // Picks the conversion at compile time, and the order of the branches matters. Enums go by raw
  // value and the two ID types use their own fromJson. Any other class type is taken to be a
  // nested record and recurses through correctionFromJson, so a new value class with its own
  // parser needs a branch ahead of that one. std::string and Date are excluded there so that they
  // fall through with the numbers and bools to json::get.
  if constexpr (RawValueEnum<T>) {
    return rawValueFromJson<T>(*member);
  } else if constexpr (std::is_same_v<T, VoiceTurnID>) {
    return VoiceTurnID::fromJson(*member);
  } else if constexpr (std::is_same_v<T, OwnerID>) {
    return OwnerID::fromJson(*member);
  } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string> && !std::is_same_v<T, Date>) {
    return correctionFromJson<T>(*member);
  } else {
    return json::get<T>(object, key);
  }
}

// Absent and null both become nullopt. A member that is present goes through required, so it gets
// the same conversion, and the same errors, as a mandatory one; malformed data is not turned into
// nullopt.
template <class T>
std::optional<T> optional(const Value& object, std::string_view key) {
  if (json::optionalMember(object, key) == nullptr) return std::nullopt;
  return required<T>(object, key);
}

// Despite returning a container that could be empty, this treats the key itself as mandatory: an
// empty array gives an empty vector, while a missing or null key throws. Element order is kept,
// and an exception from one element abandons the whole list.
template <class T>
std::vector<T> list(const Value& object, std::string_view key) {
  if (json::optionalMember(object, key) == nullptr) {
    throw json::JsonException(json::JsonError::missingKey, "missing or null key \"" + std::string(key) + "\"");
  }
  std::vector<T> out;
  for (const auto& element : json::getArray(object, key)) out.push_back(correctionFromJson<T>(element));
  return out;
}

// Starting from an explicit array means an empty vector is still written as an array, which list()
// accepts on the way back; a null in its place would be rejected there.
template <class T>
Value listJson(const std::vector<T>& values) {
  Value out = Value::array();
  for (const auto& value : values) out.push_back(toJson(value));
  return out;
}

// Leaves the key out entirely when there is no value, instead of writing null. optional() reads
// either form as nullopt, but the omitted key also keeps the encoded size smaller.
template <class T>
void putOptional(Value& object, std::string_view key, const std::optional<T>& value) {
  if (!value) return;
  // Types without a branch of their own need a free toJson overload, as
  // CorrectionReplicationProvenance has.
  if constexpr (std::is_same_v<T, Date>) {
    object[std::string(key)] = json::fromDate(*value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    object[std::string(key)] = *value;
  } else if constexpr (std::is_same_v<T, VoiceTurnID>) {
    object[std::string(key)] = value->toJson();
  } else {
    object[std::string(key)] = toJson(*value);
  }
}

}  // namespace

Value toJson(const AnchoredInsertionAnchor& v) {
  return Value{{"appFingerprint", v.appFingerprint},
               {"windowFingerprint", v.windowFingerprint},
               {"documentFingerprint", v.documentFingerprint},
               {"selectionFingerprint", v.selectionFingerprint}};
}

// The anchor is nested as an object of its own, so its four keys do not mix with those of the
// receipt.
Value toJson(const AnchoredInsertionReceipt& v) {
  return Value{{"receiptID", v.receiptID},
               {"sourceTurnID", v.sourceTurnID.toJson()},
               {"anchor", toJson(v.anchor)},
               {"injectedTextHash", v.injectedTextHash},
               {"injectedAt", json::fromDate(v.injectedAt)}};
}

Value toJson(const ExplicitCorrectionReceipt& v) {
  return Value{{"receiptID", v.receiptID},
               {"correctionOfTurnID", v.correctionOfTurnID.toJson()},
               {"commandHash", v.commandHash},
               {"semanticGuardPassed", v.semanticGuardPassed},
               {"recordedAt", json::fromDate(v.recordedAt)}};
}

// The kind is stored as its raw value, so changing an enumerator's raw value changes the stored
// format and also the result of the scope hash at the end.
Value toJson(const CorrectionScope& v) { return Value{{"kind", rawValueJson(v.kind)}, {"identifier", v.identifier}}; }

Value toJson(const CorrectionProvenance& v) {
  return Value{{"signalID", v.signalID},
               {"sourceTurnID", v.sourceTurnID.toJson()},
               {"sourceKind", rawValueJson(v.sourceKind)},
               {"receiptID", v.receiptID},
               {"evidenceDigest", v.evidenceDigest},
               {"occurredAt", json::fromDate(v.occurredAt)}};
}

Value toJson(const CorrectionMemoryReceipt& v) {
  return Value{{"receiptID", v.receiptID},
               {"independentEvidenceCount", v.independentEvidenceCount},
               {"distinctTurnCount", v.distinctTurnCount},
               {"distinctAttributionReceiptCount", v.distinctAttributionReceiptCount},
               {"hasContradiction", v.hasContradiction},
               {"lastEvidenceAt", json::fromDate(v.lastEvidenceAt)}};
}

Value toJson(const CorrectionReplicationProvenance& v) {
  return Value{{"syncRecordID", v.syncRecordID},
               {"sourceDeviceID", v.sourceDeviceID},
               {"syncLogicalClock", v.syncLogicalClock},
               {"sourceVersion", v.sourceVersion},
               {"confirmationReceiptID", v.confirmationReceiptID},
               {"independentEvidenceCount", v.independentEvidenceCount},
               {"distinctTurnCount", v.distinctTurnCount},
               {"distinctAttributionReceiptCount", v.distinctAttributionReceiptCount},
               {"confirmedAt", json::fromDate(v.confirmedAt)},
               {"sourceUpdatedAt", json::fromDate(v.sourceUpdatedAt)},
               {"receivedAt", json::fromDate(v.receivedAt)}};
}

// The fifteen members in the braces are always written. The two optional ones are added
// afterwards, because a brace list cannot skip an entry.
Value toJson(const CorrectionMemory& v) {
  Value out{{"memoryID", v.memoryID},
            {"ownerID", v.ownerID.toJson()},
            {"kind", rawValueJson(v.kind)},
            {"scope", toJson(v.scope)},
            {"cue", v.cue},
            {"preferredValue", v.preferredValue},
            {"stage", rawValueJson(v.stage)},
            {"confidence", v.confidence},
            {"why", v.why},
            {"provenance", listJson(v.provenance)},
            {"receipt", toJson(v.receipt)},
            {"validAt", json::fromDate(v.validAt)},
            {"version", v.version},
            {"createdAt", json::fromDate(v.createdAt)},
            {"updatedAt", json::fromDate(v.updatedAt)}};
  putOptional(out, "replicatedConfirmation", v.replicatedConfirmation);
  putOptional(out, "expiresAt", v.expiresAt);
  return out;
}

// An entry that has not been retracted simply has no retractedAt key.
Value toJson(const CorrectionEvidenceLedgerEntry& v) {
  Value out{{"signalID", v.signalID},
            {"memoryID", v.memoryID},
            {"sourceTurnID", v.sourceTurnID.toJson()},
            {"receiptID", v.receiptID},
            {"sourceKind", rawValueJson(v.sourceKind)},
            {"evidenceDigest", v.evidenceDigest},
            {"occurredAt", json::fromDate(v.occurredAt)}};
  putOptional(out, "retractedAt", v.retractedAt);
  return out;
}

// syncTargetID and deletedThrough are independent of each other: either, both or neither may
// appear in the output.
Value toJson(const CorrectionLearningTombstone& v) {
  Value out{{"tombstoneID", v.tombstoneID},
            {"ownerID", v.ownerID.toJson()},
            {"operationID", v.operationID},
            {"kind", rawValueJson(v.kind)},
            {"targetID", v.targetID},
            {"logicalClock", v.logicalClock},
            {"createdAt", json::fromDate(v.createdAt)}};
  putOptional(out, "syncTargetID", v.syncTargetID);
  putOptional(out, "deletedThrough", v.deletedThrough);
  return out;
}

// signalID and sourceTurnID are written only when set, so an event tied to no signal or turn can
// still be recorded.
Value toJson(const CorrectionAuditEvent& v) {
  Value out{{"auditID", v.auditID},
            {"ownerID", v.ownerID.toJson()},
            {"operationID", v.operationID},
            {"action", rawValueJson(v.action)},
            {"reasonCode", v.reasonCode},
            {"occurredAt", json::fromDate(v.occurredAt)}};
  putOptional(out, "signalID", v.signalID);
  putOptional(out, "sourceTurnID", v.sourceTurnID);
  return out;
}

// All four lists are written even when empty, which the decoder depends on since it refuses a
// snapshot lacking any of them. schemaVersion is copied from the struct, not stamped here, so
// whoever builds the snapshot sets it.
Value toJson(const CorrectionLearningSnapshot& v) {
  return Value{{"ownerID", v.ownerID.toJson()},
               {"schemaVersion", v.schemaVersion},
               {"logicalClock", v.logicalClock},
               {"memories", listJson(v.memories)},
               {"evidence", listJson(v.evidence)},
               {"tombstones", listJson(v.tombstones)},
               {"audit", listJson(v.audit)}};
}

// Carries a subset of a memory's fields plus a citation and three permission flags. Owner, stage
// and expiry are not included, so a reader of this form cannot recover them. The flags are copied
// as they stand in the struct.
Value toJson(const CorrectionContextItem& v) {
  return Value{{"memoryID", v.memoryID},
               {"kind", rawValueJson(v.kind)},
               {"scope", toJson(v.scope)},
               {"cue", v.cue},
               {"preferredValue", v.preferredValue},
               {"confidence", v.confidence},
               {"why", v.why},
               {"provenance", listJson(v.provenance)},
               {"receipt", toJson(v.receipt)},
               {"validAt", json::fromDate(v.validAt)},
               {"version", v.version},
               {"citation", v.citation},
               {"mayAuthorizeSideEffects", v.mayAuthorizeSideEffects},
               {"maySatisfyApproval", v.maySatisfyApproval},
               {"mayCreatePermanentFact", v.mayCreatePermanentFact}};
}

// The result of asObject is discarded; the call is there for its check on the value before members
// are looked up, and the other specializations open the same way. Designated initializers must
// follow the declaration order of the struct, and they are evaluated in that order, so with
// several bad members the first one listed decides which error is thrown.
template <>
AnchoredInsertionAnchor correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.appFingerprint = required<std::string>(o, "appFingerprint"),
          .windowFingerprint = required<std::string>(o, "windowFingerprint"),
          .documentFingerprint = required<std::string>(o, "documentFingerprint"),
          .selectionFingerprint = required<std::string>(o, "selectionFingerprint")};
}

// Reading the anchor through required leads back into correctionFromJson for that type. Nested
// types are specialized above the types that hold them, as a specialization must be declared
// before a use that would instantiate it.
template <>
AnchoredInsertionReceipt correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.receiptID = required<std::string>(o, "receiptID"),
          .sourceTurnID = required<VoiceTurnID>(o, "sourceTurnID"),
          .anchor = required<AnchoredInsertionAnchor>(o, "anchor"),
          .injectedTextHash = required<std::string>(o, "injectedTextHash"),
          .injectedAt = required<Date>(o, "injectedAt")};
}

template <>
ExplicitCorrectionReceipt correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.receiptID = required<std::string>(o, "receiptID"),
          .correctionOfTurnID = required<VoiceTurnID>(o, "correctionOfTurnID"),
          .commandHash = required<std::string>(o, "commandHash"),
          .semanticGuardPassed = required<bool>(o, "semanticGuardPassed"),
          .recordedAt = required<Date>(o, "recordedAt")};
}

template <>
CorrectionScope correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.kind = required<CorrectionScopeKind>(o, "kind"), .identifier = required<std::string>(o, "identifier")};
}

template <>
CorrectionProvenance correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.signalID = required<std::string>(o, "signalID"),
          .sourceTurnID = required<VoiceTurnID>(o, "sourceTurnID"),
          .sourceKind = required<CorrectionEvidenceSourceKind>(o, "sourceKind"),
          .receiptID = required<std::string>(o, "receiptID"),
          .evidenceDigest = required<std::string>(o, "evidenceDigest"),
          .occurredAt = required<Date>(o, "occurredAt")};
}

// The counts are taken as stored and are not compared with any evidence list, so agreement between
// the two is not established by decoding.
template <>
CorrectionMemoryReceipt correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.receiptID = required<std::string>(o, "receiptID"),
          .independentEvidenceCount = required<std::int64_t>(o, "independentEvidenceCount"),
          .distinctTurnCount = required<std::int64_t>(o, "distinctTurnCount"),
          .distinctAttributionReceiptCount = required<std::int64_t>(o, "distinctAttributionReceiptCount"),
          .hasContradiction = required<bool>(o, "hasContradiction"),
          .lastEvidenceAt = required<Date>(o, "lastEvidenceAt")};
}

// The logical clock and source version are read as unsigned 64-bit values, while the evidence
// counts are signed; keep the types here in step with the struct fields.
template <>
CorrectionReplicationProvenance correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.syncRecordID = required<std::string>(o, "syncRecordID"),
          .sourceDeviceID = required<std::string>(o, "sourceDeviceID"),
          .syncLogicalClock = required<std::uint64_t>(o, "syncLogicalClock"),
          .sourceVersion = required<std::uint64_t>(o, "sourceVersion"),
          .confirmationReceiptID = required<std::string>(o, "confirmationReceiptID"),
          .independentEvidenceCount = required<std::int64_t>(o, "independentEvidenceCount"),
          .distinctTurnCount = required<std::int64_t>(o, "distinctTurnCount"),
          .distinctAttributionReceiptCount = required<std::int64_t>(o, "distinctAttributionReceiptCount"),
          .confirmedAt = required<Date>(o, "confirmedAt"),
          .sourceUpdatedAt = required<Date>(o, "sourceUpdatedAt"),
          .receivedAt = required<Date>(o, "receivedAt")};
}

// provenance must be present even if empty, whereas replicatedConfirmation and expiresAt may be
// missing. If replicatedConfirmation is present, it must be complete, because its own members are
// all mandatory.
template <>
CorrectionMemory correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.memoryID = required<std::string>(o, "memoryID"),
          .ownerID = required<OwnerID>(o, "ownerID"),
          .kind = required<CorrectionMemoryKind>(o, "kind"),
          .scope = required<CorrectionScope>(o, "scope"),
          .cue = required<std::string>(o, "cue"),
          .preferredValue = required<std::string>(o, "preferredValue"),
          .stage = required<CorrectionEvidenceStage>(o, "stage"),
          .confidence = required<double>(o, "confidence"),
          .why = required<std::string>(o, "why"),
          .provenance = list<CorrectionProvenance>(o, "provenance"),
          .replicatedConfirmation = optional<CorrectionReplicationProvenance>(o, "replicatedConfirmation"),
          .receipt = required<CorrectionMemoryReceipt>(o, "receipt"),
          .validAt = required<Date>(o, "validAt"),
          .expiresAt = optional<Date>(o, "expiresAt"),
          .version = required<std::uint64_t>(o, "version"),
          .createdAt = required<Date>(o, "createdAt"),
          .updatedAt = required<Date>(o, "updatedAt")};
}

template <>
CorrectionEvidenceLedgerEntry correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.signalID = required<std::string>(o, "signalID"),
          .memoryID = required<std::string>(o, "memoryID"),
          .sourceTurnID = required<VoiceTurnID>(o, "sourceTurnID"),
          .receiptID = required<std::string>(o, "receiptID"),
          .sourceKind = required<CorrectionEvidenceSourceKind>(o, "sourceKind"),
          .evidenceDigest = required<std::string>(o, "evidenceDigest"),
          .occurredAt = required<Date>(o, "occurredAt"),
          .retractedAt = optional<Date>(o, "retractedAt")};
}

template <>
CorrectionLearningTombstone correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.tombstoneID = required<std::string>(o, "tombstoneID"),
          .ownerID = required<OwnerID>(o, "ownerID"),
          .operationID = required<std::string>(o, "operationID"),
          .kind = required<CorrectionTombstoneKind>(o, "kind"),
          .targetID = required<std::string>(o, "targetID"),
          .syncTargetID = optional<std::string>(o, "syncTargetID"),
          .logicalClock = required<std::uint64_t>(o, "logicalClock"),
          .deletedThrough = optional<Date>(o, "deletedThrough"),
          .createdAt = required<Date>(o, "createdAt")};
}

template <>
CorrectionAuditEvent correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.auditID = required<std::string>(o, "auditID"),
          .ownerID = required<OwnerID>(o, "ownerID"),
          .operationID = required<std::string>(o, "operationID"),
          .signalID = optional<std::string>(o, "signalID"),
          .sourceTurnID = optional<VoiceTurnID>(o, "sourceTurnID"),
          .action = required<CorrectionAuditAction>(o, "action"),
          .reasonCode = required<std::string>(o, "reasonCode"),
          .occurredAt = required<Date>(o, "occurredAt")};
}

// One bad element in any of the four lists makes the whole snapshot fail; entries are not skipped.
// Links between lists, such as an evidence entry's memoryID, are not resolved here.
template <>
CorrectionLearningSnapshot correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.ownerID = required<OwnerID>(o, "ownerID"),
          .schemaVersion = required<std::int64_t>(o, "schemaVersion"),
          .logicalClock = required<std::uint64_t>(o, "logicalClock"),
          .memories = list<CorrectionMemory>(o, "memories"),
          .evidence = list<CorrectionEvidenceLedgerEntry>(o, "evidence"),
          .tombstones = list<CorrectionLearningTombstone>(o, "tombstones"),
          .audit = list<CorrectionAuditEvent>(o, "audit")};
}

// The three flags are mandatory, so a missing one raises an error and is never read as false.
template <>
CorrectionContextItem correctionFromJson(const Value& o) {
  json::asObject(o);
  return {.memoryID = required<std::string>(o, "memoryID"),
          .kind = required<CorrectionMemoryKind>(o, "kind"),
          .scope = required<CorrectionScope>(o, "scope"),
          .cue = required<std::string>(o, "cue"),
          .preferredValue = required<std::string>(o, "preferredValue"),
          .confidence = required<double>(o, "confidence"),
          .why = required<std::string>(o, "why"),
          .provenance = list<CorrectionProvenance>(o, "provenance"),
          .receipt = required<CorrectionMemoryReceipt>(o, "receipt"),
          .validAt = required<Date>(o, "validAt"),
          .version = required<std::uint64_t>(o, "version"),
          .citation = required<std::string>(o, "citation"),
          .mayAuthorizeSideEffects = required<bool>(o, "mayAuthorizeSideEffects"),
          .maySatisfyApproval = required<bool>(o, "maySatisfyApproval"),
          .mayCreatePermanentFact = required<bool>(o, "mayCreatePermanentFact")};
}

std::string encodeCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) {
  return json::write(toJson(snapshot));
}

// Parsing errors and record errors both reach the caller as exceptions. schemaVersion is returned
// as read, without being compared to a supported version.
CorrectionLearningSnapshot decodeCorrectionSnapshot(std::string_view text) {
  return correctionFromJson<CorrectionLearningSnapshot>(json::parse(text));
}

// Builds and serializes the full text just to take its length, so the cost grows with the record.
// The figure covers the element alone; the comma that separates it from a neighbour is counted by
// correctionArrayBytesDelta.
std::size_t encodedCorrectionBytes(const CorrectionMemory& value) { return json::write(toJson(value)).size(); }
std::size_t encodedCorrectionBytes(const CorrectionEvidenceLedgerEntry& value) {
  return json::write(toJson(value)).size();
}
std::size_t encodedCorrectionBytes(const CorrectionAuditEvent& value) { return json::write(toJson(value)).size(); }

// Gives the change in an array's encoded size, where elementBytes is the signed change in the
// elements' own text. Adding a 120-byte element to an empty array gives 120, and to an array of
// one gives 120 + 1 - 0 = 121. Removing it from an array of two gives -120 + 0 - 1 = -121. A
// replacement leaves the counts equal, so just elementBytes comes back. The brackets are present
// before and after, so they cancel out.
std::int64_t correctionArrayBytesDelta(std::size_t countBefore, std::size_t countAfter, std::int64_t elementBytes) {
  // An array of n elements has n - 1 commas, but zero needs its own case: otherwise it would count
  // as -1 and the first element added would be charged for a comma that is not there. The cast
  // comes before the subtraction so the arithmetic stays signed.
  const auto commas = [](std::size_t count) { return count == 0 ? std::int64_t{0} : static_cast<std::int64_t>(count) - 1; };
  return elementBytes + commas(countAfter) - commas(countBefore);
}

}  // namespace roridud

// Lets CorrectionScope serve as a key in unordered containers. It covers kind and identifier, so
// scopes that compare equal must agree in both, or lookups would miss. std::hash results may
// differ between program runs, so the value should not be stored.
std::size_t std::hash<roridud::CorrectionScope>::operator()(const roridud::CorrectionScope& scope) const {
  const std::size_t kind = std::hash<std::string_view>{}(roridud::rawValue(scope.kind));
  // Shifting and adding before the XOR makes the two parts play different roles. With a plain XOR,
  // a scope whose identifier equals its kind's raw text would always hash to 0, because std::hash
  // gives a string and a view of the same characters the same value. Overflow in the unsigned
  // arithmetic just wraps.
  return kind ^ (std::hash<std::string>{}(scope.identifier) + 0x9e3779b97f4a7c15ULL + (kind << 6) + (kind >> 2));
}
