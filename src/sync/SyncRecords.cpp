/*
 * Converts sync operations to JSON values and back, and supplies the key order and the accessors
 * shared by both kinds of operation. Writing nests from the outside in: an operation wraps a
 * record or a deletion, which wraps its key and, for a record, its payload. At each level with
 * alternatives a text member ("operation", "kind" or "type") tells the reader which form follows.
 * Reading takes the same path and throws at the first breach, so no partly filled operation is
 * returned. Member names must match on both sides, and a change to what is written also changes
 * the digests that break merge ties.
 */
#include "sync/SyncRecords.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud::sync {

using json::Value;

// Comparing the enumerators themselves would give another order: setting is 0 and event is 3, yet
// "event" sorts before "setting". The merge searches its entries by this order, so entries sorted
// in any other way would be searched wrongly.
std::strong_ordering operator<=>(const SyncRecordKey& a, const SyncRecordKey& b) {
  if (auto order = rawValue(a.kind) <=> rawValue(b.kind); order != 0) return order;
  return a.recordID <=> b.recordID;
}

const SyncRecordKey& SyncOperation::key() const {
  // The spelled-out return type keeps this a reference into the held alternative; without it the
  // lambda would return a copy, and the reference handed out would dangle. The result is valid
  // only while the operation lives and keeps its value.
  return std::visit([](const auto& record) -> const SyncRecordKey& { return record.key; }, value);
}
const std::string& SyncOperation::sourceDeviceID() const {
  return std::visit([](const auto& record) -> const std::string& { return record.sourceDeviceID; }, value);
}
std::uint64_t SyncOperation::logicalClock() const {
  // Returned by value, so it stays usable after the operation is gone. The engine compares it with
  // the sequence in the envelope header when it opens an envelope.
  return std::visit([](const auto& record) { return record.logicalClock; }, value);
}

namespace {

// A required member: missing, null or mistyped fails the whole read.
template <class T>
T required(const Value& object, std::string_view key) {
  const Value& member = json::member(object, key);
  // Null is refused here, before the typed read, so that it is reported by member name for
  // enumerations and plain types alike.
  if (member.is_null()) throw json::JsonException(json::JsonError::wrongType, "null for " + std::string(key));
  if constexpr (RawValueEnum<T>) {
    return rawValueFromJson<T>(member);
  } else {
    return json::get<T>(object, key);
  }
}

template <class T>
std::optional<T> optional(const Value& object, std::string_view key) {
  return json::getOptional<T>(object, key);
}

// The member that carries the value is named after its type, so true is written as
// {"bool":true,"type":"bool"}. settingValueFromJson reads "type" first and then only the member it
// names.
Value toJson(const SyncSettingValue& setting) {
  Value out = Value::object();
  std::visit(
      [&out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<V, bool>) {
          out["type"] = "bool";
          out["bool"] = v;
        } else if constexpr (std::same_as<V, double>) {
          out["type"] = "number";
          out["number"] = v;
        } else {
          // The remaining alternative is the string. A type added to the variant would also land
          // here and be labelled "choice" unless it gets its own branch.
          out["type"] = "choice";
          out["choice"] = v;
        }
      },
      setting.value);
  return out;
}

Value scopeJson(const CorrectionScope& scope) {
  return Value{{"identifier", scope.identifier}, {"kind", rawValueJson(scope.kind)}};
}

Value toJson(const SyncSettingPayload& p) { return Value{{"key", rawValueJson(p.key)}, {"value", toJson(p.value)}}; }
Value toJson(const SyncLexiconPayload& p) {
  return Value{{"locale", p.locale}, {"replacement", p.replacement}, {"term", p.term}};
}
Value toJson(const SyncFactPayload& p) {
  return Value{{"content", p.content}, {"factKey", p.factKey}, {"origin", rawValueJson(p.origin)},
               {"provenance", p.provenance}};
}
Value toJson(const SyncEventPayload& p) {
  return Value{{"occurredAtMillis", p.occurredAtMillis}, {"safeSummary", p.safeSummary}, {"type", rawValueJson(p.type)}};
}
// The order of these assignments does not affect the text, since the writer sorts the keys. Each
// name has its counterpart in the correction case of payloadFromJson.
Value toJson(const SyncCorrectionPayload& p) {
  Value out = Value::object();
  out["schemaVersion"] = p.schemaVersion;
  out["memoryID"] = p.memoryID;
  out["kind"] = rawValueJson(p.kind);
  out["scope"] = scopeJson(p.scope);
  out["cue"] = p.cue;
  out["preferredValue"] = p.preferredValue;
  out["stage"] = rawValueJson(p.stage);
  out["confidence"] = p.confidence;
  out["version"] = p.version;
  out["confirmationReceiptID"] = p.confirmationReceiptID;
  out["independentEvidenceCount"] = p.independentEvidenceCount;
  out["distinctTurnCount"] = p.distinctTurnCount;
  out["distinctAttributionReceiptCount"] = p.distinctAttributionReceiptCount;
  out["confirmedAtMillis"] = p.confirmedAtMillis;
  out["sourceUpdatedAtMillis"] = p.sourceUpdatedAtMillis;
  return out;
}
Value toJson(const SyncCorrectionTombstoneMetadata& t) {
  Value out = Value::object();
  out["tombstoneID"] = t.tombstoneID;
  out["operationID"] = t.operationID;
  out["kind"] = rawValueJson(t.kind);
  out["targetID"] = t.targetID;
  // Left out when empty rather than written as null: a null would change the text of the deletion
  // that contains it, and so its digest.
  if (t.syncTargetID) out["syncTargetID"] = *t.syncTargetID;
  out["correctionLogicalClock"] = t.correctionLogicalClock;
  if (t.deletedThroughMillis) out["deletedThroughMillis"] = *t.deletedThroughMillis;
  out["createdAtMillis"] = t.createdAtMillis;
  return out;
}

// The alternative is chosen by the "type" text, not by the JSON type of the value, so
// {"type":"number","bool":true} fails for want of "number".
SyncSettingValue settingValueFromJson(const Value& v) {
  json::asObject(v);
  const auto type = required<std::string>(v, "type");
  if (type == "bool") return {required<bool>(v, "bool")};
  if (type == "number") return {required<double>(v, "number")};
  if (type == "choice") return {required<std::string>(v, "choice")};
  throw json::JsonException(json::JsonError::invalidValue, "Cannot initialize ValueType from invalid String value " + type);
}

CorrectionScope scopeFromJson(const Value& v) {
  json::asObject(v);
  // The fields are filled by position, kind before identifier, although the writer lists them the
  // other way round.
  return {required<CorrectionScopeKind>(v, "kind"), required<std::string>(v, "identifier")};
}

SyncCorrectionTombstoneMetadata tombstoneFromJson(const Value& v) {
  json::asObject(v);
  SyncCorrectionTombstoneMetadata t;
  t.tombstoneID = required<std::string>(v, "tombstoneID");
  t.operationID = required<std::string>(v, "operationID");
  t.kind = required<CorrectionTombstoneKind>(v, "kind");
  t.targetID = required<std::string>(v, "targetID");
  // Only this member and deletedThroughMillis may be absent, matching the two that the writer
  // leaves out when empty.
  t.syncTargetID = optional<std::string>(v, "syncTargetID");
  t.correctionLogicalClock = required<std::uint64_t>(v, "correctionLogicalClock");
  t.deletedThroughMillis = optional<std::int64_t>(v, "deletedThroughMillis");
  t.createdAtMillis = required<std::int64_t>(v, "createdAtMillis");
  return t;
}

// Reads the kind first, since it decides which members the body must have. The alternative built
// in each case must belong to that kind, because SyncPayload::kind() is derived from the
// alternative alone.
SyncPayload payloadFromJson(const Value& v) {
  json::asObject(v);
  const auto kind = required<SyncRecordKind>(v, "kind");
  const Value& body = json::member(v, "value");
  json::asObject(body);
  switch (kind) {
    case SyncRecordKind::setting:
      return {SyncSettingPayload{required<SyncSettingKey>(body, "key"), settingValueFromJson(json::member(body, "value"))}};
    case SyncRecordKind::lexicon:
      // Positional, in the order the struct declares: term, replacement, locale. All three are
      // strings, so a swap would still compile and would silently exchange their contents.
      return {SyncLexiconPayload{required<std::string>(body, "term"), required<std::string>(body, "replacement"),
                                 required<std::string>(body, "locale")}};
    case SyncRecordKind::fact:
      return {SyncFactPayload{required<std::string>(body, "factKey"), required<std::string>(body, "content"),
                              required<std::string>(body, "provenance"), required<SyncFactOrigin>(body, "origin")}};
    case SyncRecordKind::event:
      return {SyncEventPayload{required<SyncEventType>(body, "type"), required<std::string>(body, "safeSummary"),
                               required<std::int64_t>(body, "occurredAtMillis")}};
    case SyncRecordKind::correction: {
      // Filled by name rather than by position, as the many neighbouring strings and integers
      // would be easy to misplace.
      SyncCorrectionPayload p;
      p.schemaVersion = required<std::int64_t>(body, "schemaVersion");
      p.memoryID = required<std::string>(body, "memoryID");
      p.kind = required<CorrectionMemoryKind>(body, "kind");
      p.scope = scopeFromJson(json::member(body, "scope"));
      p.cue = required<std::string>(body, "cue");
      p.preferredValue = required<std::string>(body, "preferredValue");
      p.stage = required<CorrectionEvidenceStage>(body, "stage");
      p.confidence = required<double>(body, "confidence");
      p.version = required<std::uint64_t>(body, "version");
      p.confirmationReceiptID = required<std::string>(body, "confirmationReceiptID");
      p.independentEvidenceCount = required<std::int64_t>(body, "independentEvidenceCount");
      p.distinctTurnCount = required<std::int64_t>(body, "distinctTurnCount");
      p.distinctAttributionReceiptCount = required<std::int64_t>(body, "distinctAttributionReceiptCount");
      p.confirmedAtMillis = required<std::int64_t>(body, "confirmedAtMillis");
      p.sourceUpdatedAtMillis = required<std::int64_t>(body, "sourceUpdatedAtMillis");
      return {p};
    }
  }
  // Reached only if the kind matches no case above; an enumerator added without a case ends here
  // instead of falling off the end of the function.
  throw json::JsonException(json::JsonError::invalidValue, "unknown payload kind");
}

}  // namespace

Value toJson(const SyncRecordKey& key) { return Value{{"kind", rawValueJson(key.kind)}, {"recordID", key.recordID}}; }

Value toJson(const SyncPayload& payload) {
  // The generic lambda picks the overload for the alternative held. Those overloads must be
  // declared above this point: they sit in the unnamed namespace, where lookup through the
  // argument's type would not find them.
  return Value{{"kind", rawValueJson(payload.kind())},
               {"value", std::visit([](const auto& p) { return toJson(p); }, payload.value)}};
}

// Every field of the record is written, so two records that differ only in createdAtMillis still
// get different texts for the digest comparison. A field left out here would be lost on the way to
// other devices and ignored by the tie-break.
Value toJson(const SyncVersionedRecord& r) {
  return Value{{"createdAtMillis", r.createdAtMillis},
               {"key", toJson(r.key)},
               {"logicalClock", r.logicalClock},
               {"payload", toJson(r.payload)},
               {"sourceDeviceID", r.sourceDeviceID}};
}

Value toJson(const SyncDeletion& d) {
  Value out{{"createdAtMillis", d.createdAtMillis},
            {"key", toJson(d.key)},
            {"logicalClock", d.logicalClock},
            {"sourceDeviceID", d.sourceDeviceID}};
  // Attached whenever present, without a look at the key's kind; SyncEngine::validate is what
  // demands it for corrections and refuses it for other kinds.
  if (d.correctionTombstone) out["correctionTombstone"] = toJson(*d.correctionTombstone);
  return out;
}

Value toJson(const SyncOperation& operation) {
  if (const auto* record = std::get_if<SyncVersionedRecord>(&operation.value)) {
    return Value{{"operation", "upsert"}, {"value", toJson(*record)}};
  }
  return Value{{"operation", "delete"}, {"value", toJson(std::get<SyncDeletion>(operation.value))}};
}

template <>
SyncRecordKey fromJson<SyncRecordKey>(const Value& v) {
  json::asObject(v);
  return {required<SyncRecordKind>(v, "kind"), required<std::string>(v, "recordID")};
}

template <>
SyncPayload fromJson<SyncPayload>(const Value& v) {
  return payloadFromJson(v);
}

template <>
SyncVersionedRecord fromJson<SyncVersionedRecord>(const Value& v) {
  json::asObject(v);
  // Positional, so the order is that of the struct: the payload stands between the clock and the
  // creation time. The key's kind and the payload's kind are read independently and may differ
  // here; validate and mergeUpsert refuse such a record.
  return {fromJson<SyncRecordKey>(json::member(v, "key")), required<std::string>(v, "sourceDeviceID"),
          required<std::uint64_t>(v, "logicalClock"), payloadFromJson(json::member(v, "payload")),
          required<std::int64_t>(v, "createdAtMillis")};
}

template <>
SyncDeletion fromJson<SyncDeletion>(const Value& v) {
  json::asObject(v);
  SyncDeletion d{fromJson<SyncRecordKey>(json::member(v, "key")), required<std::string>(v, "sourceDeviceID"),
                 required<std::uint64_t>(v, "logicalClock"), required<std::int64_t>(v, "createdAtMillis"),
                 std::nullopt};
  // A deletion without this member is complete as it stands. When the member is found it is read
  // by the full rules, so one bad field in it fails the whole deletion.
  if (const Value* t = json::optionalMember(v, "correctionTombstone")) d.correctionTombstone = tombstoneFromJson(*t);
  return d;
}

template <>
SyncOperation fromJson<SyncOperation>(const Value& v) {
  json::asObject(v);
  const auto operation = required<std::string>(v, "operation");
  // The comparison is exact, so "Upsert" or an empty text is refused below. The "value" member is
  // read only once the operation is known.
  if (operation == "upsert") return {fromJson<SyncVersionedRecord>(json::member(v, "value"))};
  if (operation == "delete") return {fromJson<SyncDeletion>(json::member(v, "value"))};
  throw json::JsonException(json::JsonError::invalidValue,
                            "Cannot initialize OperationType from invalid String value " + operation);
}

// Both encodeOperation and canonicalDigest write through here. Devices whose output differed by
// even one byte could settle the same tie differently and end up with different entries.
std::string writeSyncJson(const Value& value) { return json::write(value); }

Value readSyncJson(std::string_view text) { return json::parse(text); }

// The counterpart of decodeOperation: a deletion comes out as
// {"operation":"delete","value":{...}}, and the reader uses that first member to choose the type
// again.
std::string encodeOperation(const SyncOperation& operation) { return writeSyncJson(toJson(operation)); }

// Text that is not valid JSON fails in the parse, and valid JSON of the wrong form fails in
// fromJson; both reach the caller as exceptions. Limits on content are not checked here, so the
// result still has to pass SyncEngine::validate before it is merged.
SyncOperation decodeOperation(std::string_view text) { return fromJson<SyncOperation>(readSyncJson(text)); }

}  // namespace roridud::sync
