#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/JsonFwd.hpp"
#include "base/RawValueEnum.hpp"
#include "corrections/CorrectionVocabulary.hpp"

// The records one device publishes to the others through the sync folder. A device never sends state, only
// operations: an upsert of a versioned record or a deletion. Their JSON form is written with sorted keys, no
// whitespace, "/" as "\/" and absent optionals omitted, so that every device writes the same bytes for the same
// record (the merge compares digests of them). Reading checks types and enumeration strings only; shapes and
// ranges belong to the content policy.
namespace roridud::sync {

enum class SyncRecordKind { setting, lexicon, fact, event, correction };
enum class SyncSettingKey { speechRate, preferredProvider, preferredLanguage };
enum class SyncFactOrigin { explicitUser, confirmedCorrection, personalMCP };
enum class SyncEventType { question, approval, completed, failed };

// The correction vocabulary as it travels between devices: correction learning's own.
using ::roridud::CorrectionEvidenceStage;
using ::roridud::CorrectionMemoryKind;
using ::roridud::CorrectionScope;
using ::roridud::CorrectionScopeKind;
using ::roridud::CorrectionTombstoneKind;

inline constexpr SyncRecordKind allSyncRecordKinds[] = {SyncRecordKind::setting, SyncRecordKind::lexicon,
                                                        SyncRecordKind::fact, SyncRecordKind::event,
                                                        SyncRecordKind::correction};

struct SyncRecordKey {
  SyncRecordKind kind = SyncRecordKind::correction;
  std::string recordID;

  friend bool operator==(const SyncRecordKey&, const SyncRecordKey&) = default;
  // By the kind's raw value text, then the identifier: "correction" < "event" < "fact" < "lexicon" < "setting".
  friend std::strong_ordering operator<=>(const SyncRecordKey& a, const SyncRecordKey& b);
};

struct SyncSettingValue {
  std::variant<bool, double, std::string> value;  // bool, number, choice
  friend bool operator==(const SyncSettingValue&, const SyncSettingValue&) = default;
};

struct SyncSettingPayload {
  SyncSettingKey key = SyncSettingKey::speechRate;
  SyncSettingValue value;
  friend bool operator==(const SyncSettingPayload&, const SyncSettingPayload&) = default;
};

struct SyncLexiconPayload {
  std::string term;
  std::string replacement;
  std::string locale;
  friend bool operator==(const SyncLexiconPayload&, const SyncLexiconPayload&) = default;
};

struct SyncFactPayload {
  std::string factKey;
  std::string content;
  std::string provenance;
  SyncFactOrigin origin = SyncFactOrigin::explicitUser;
  friend bool operator==(const SyncFactPayload&, const SyncFactPayload&) = default;
};

struct SyncEventPayload {
  SyncEventType type = SyncEventType::completed;
  std::string safeSummary;
  std::int64_t occurredAtMillis = 0;
  friend bool operator==(const SyncEventPayload&, const SyncEventPayload&) = default;
};

struct SyncCorrectionPayload {
  std::int64_t schemaVersion = 2;
  std::string memoryID;
  CorrectionMemoryKind kind = CorrectionMemoryKind::lexicon;
  CorrectionScope scope;
  std::string cue;
  std::string preferredValue;
  CorrectionEvidenceStage stage = CorrectionEvidenceStage::promoted;
  double confidence = 0;
  std::uint64_t version = 0;
  std::string confirmationReceiptID;
  std::int64_t independentEvidenceCount = 0;
  std::int64_t distinctTurnCount = 0;
  std::int64_t distinctAttributionReceiptCount = 0;
  std::int64_t confirmedAtMillis = 0;
  std::int64_t sourceUpdatedAtMillis = 0;
  friend bool operator==(const SyncCorrectionPayload&, const SyncCorrectionPayload&) = default;
};

// The alternatives are in the order of SyncRecordKind, so `kind()` is the index.
struct SyncPayload {
  std::variant<SyncSettingPayload, SyncLexiconPayload, SyncFactPayload, SyncEventPayload, SyncCorrectionPayload> value;
  [[nodiscard]] SyncRecordKind kind() const { return static_cast<SyncRecordKind>(value.index()); }
  friend bool operator==(const SyncPayload&, const SyncPayload&) = default;
};

struct SyncVersionedRecord {
  SyncRecordKey key;
  std::string sourceDeviceID;
  std::uint64_t logicalClock = 0;
  SyncPayload payload;
  std::int64_t createdAtMillis = 0;
  friend bool operator==(const SyncVersionedRecord&, const SyncVersionedRecord&) = default;
};

struct SyncCorrectionTombstoneMetadata {
  std::string tombstoneID;
  std::string operationID;
  CorrectionTombstoneKind kind = CorrectionTombstoneKind::memoryForget;
  std::string targetID;
  std::optional<std::string> syncTargetID;
  std::uint64_t correctionLogicalClock = 0;
  std::optional<std::int64_t> deletedThroughMillis;
  std::int64_t createdAtMillis = 0;
  friend bool operator==(const SyncCorrectionTombstoneMetadata&, const SyncCorrectionTombstoneMetadata&) = default;
};

struct SyncDeletion {
  SyncRecordKey key;
  std::string sourceDeviceID;
  std::uint64_t logicalClock = 0;
  std::int64_t createdAtMillis = 0;
  std::optional<SyncCorrectionTombstoneMetadata> correctionTombstone;
  friend bool operator==(const SyncDeletion&, const SyncDeletion&) = default;
};

struct SyncOperation {
  std::variant<SyncVersionedRecord, SyncDeletion> value;  // upsert, delete
  [[nodiscard]] bool isUpsert() const { return value.index() == 0; }
  [[nodiscard]] const SyncRecordKey& key() const;
  [[nodiscard]] const std::string& sourceDeviceID() const;
  [[nodiscard]] std::uint64_t logicalClock() const;
  friend bool operator==(const SyncOperation&, const SyncOperation&) = default;
};

// JSON values. `toJson` throws json::JsonException (nonFiniteNumber) only for a NaN or infinite double when the
// value is written; `fromJson` throws json::JsonException on any breach of the reading rules.
json::Value toJson(const SyncRecordKey& key);
json::Value toJson(const SyncPayload& payload);
json::Value toJson(const SyncVersionedRecord& record);
json::Value toJson(const SyncDeletion& deletion);
json::Value toJson(const SyncOperation& operation);
template <class T>
T fromJson(const json::Value& value);
template <>
SyncRecordKey fromJson<SyncRecordKey>(const json::Value& value);
template <>
SyncPayload fromJson<SyncPayload>(const json::Value& value);
template <>
SyncVersionedRecord fromJson<SyncVersionedRecord>(const json::Value& value);
template <>
SyncDeletion fromJson<SyncDeletion>(const json::Value& value);
template <>
SyncOperation fromJson<SyncOperation>(const json::Value& value);

// The sync engine's JSON text: sorted keys, no whitespace, "/" escaped.
[[nodiscard]] std::string writeSyncJson(const json::Value& value);
// Strict JSON text in (duplicate keys refused), then the reading rules.
[[nodiscard]] json::Value readSyncJson(std::string_view text);

[[nodiscard]] std::string encodeOperation(const SyncOperation& operation);
[[nodiscard]] SyncOperation decodeOperation(std::string_view text);

}  // namespace roridud::sync

namespace roridud {
#define RORIDUD_SYNC_RAW(Type, ...)                                     \
  template <>                                                           \
  struct RawValues<sync::Type> {                                        \
    static constexpr std::string_view typeName = #Type;                 \
    static constexpr std::pair<sync::Type, std::string_view> entries[] = {__VA_ARGS__}; \
  };
RORIDUD_SYNC_RAW(SyncRecordKind, {sync::SyncRecordKind::setting, "setting"}, {sync::SyncRecordKind::lexicon, "lexicon"},
                 {sync::SyncRecordKind::fact, "fact"}, {sync::SyncRecordKind::event, "event"},
                 {sync::SyncRecordKind::correction, "correction"})
RORIDUD_SYNC_RAW(SyncSettingKey, {sync::SyncSettingKey::speechRate, "speechRate"},
                 {sync::SyncSettingKey::preferredProvider, "preferredProvider"},
                 {sync::SyncSettingKey::preferredLanguage, "preferredLanguage"})
RORIDUD_SYNC_RAW(SyncFactOrigin, {sync::SyncFactOrigin::explicitUser, "explicitUser"},
                 {sync::SyncFactOrigin::confirmedCorrection, "confirmedCorrection"},
                 {sync::SyncFactOrigin::personalMCP, "personalMCP"})
RORIDUD_SYNC_RAW(SyncEventType, {sync::SyncEventType::question, "question"}, {sync::SyncEventType::approval, "approval"},
                 {sync::SyncEventType::completed, "completed"}, {sync::SyncEventType::failed, "failed"})
#undef RORIDUD_SYNC_RAW
}  // namespace roridud
