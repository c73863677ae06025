#include "durability/DictationCheckpointSegment.hpp"

#include "base/CanonicalEquality.hpp"
#include "durability/DictationCheckpointJson.hpp"

namespace roridud {

json::Value DictationCheckpointSegment::toJson() const {
  json::Value object{{"schemaVersion", schemaVersion},
                     {"id", checkpoint_json::fromUuid(id)},
                     {"sessionID", checkpoint_json::fromUuid(sessionID)},
                     {"sequence", sequence},
                     {"kind", rawValueJson(kind)},
                     {"pcm16", json::fromData(pcm16)},
                     {"appName", appName},
                     {"createdAt", json::fromDate(createdAt)},
                     {"state", rawValueJson(state)},
                     {"attemptCount", attemptCount},
                     {"nextAttemptAt", json::fromDate(nextAttemptAt)}};
  if (transcript) object["transcript"] = transcript->toJson();
  if (stagedExactDeliveryText) object["stagedExactDeliveryText"] = *stagedExactDeliveryText;
  return object;
}

DictationCheckpointSegment DictationCheckpointSegment::fromJson(const json::Value& value) {
  json::asObject(value);
  DictationCheckpointSegment segment;
  segment.schemaVersion = json::get<std::int64_t>(value, "schemaVersion");
  segment.id = checkpoint_json::uuidMember(value, "id");
  segment.sessionID = checkpoint_json::uuidMember(value, "sessionID");
  segment.sequence = json::get<std::int64_t>(value, "sequence");
  segment.kind = rawValueFromJson<DictationCheckpointSegmentKind>(json::member(value, "kind"));
  segment.pcm16 = json::get<Bytes>(value, "pcm16");
  segment.appName = json::get<std::string>(value, "appName");
  segment.createdAt = json::get<Date>(value, "createdAt");
  segment.state = rawValueFromJson<DictationCheckpointSegmentState>(json::member(value, "state"));
  segment.attemptCount = json::get<std::int64_t>(value, "attemptCount");
  segment.nextAttemptAt = json::get<Date>(value, "nextAttemptAt");
  if (const json::Value* transcript = json::optionalMember(value, "transcript")) {
    segment.transcript = DictationCheckpointTranscript::fromJson(*transcript);
  }
  segment.stagedExactDeliveryText = json::getOptional<std::string>(value, "stagedExactDeliveryText");
  return segment;
}

bool operator==(const DictationCheckpointSegment& a, const DictationCheckpointSegment& b) {
  return a.schemaVersion == b.schemaVersion && a.id == b.id && a.sessionID == b.sessionID &&
         a.sequence == b.sequence && a.kind == b.kind && a.pcm16 == b.pcm16 && sameText(a.appName, b.appName) &&
         a.createdAt == b.createdAt && a.state == b.state && a.attemptCount == b.attemptCount &&
         a.nextAttemptAt == b.nextAttemptAt && a.transcript == b.transcript &&
         sameText(a.stagedExactDeliveryText, b.stagedExactDeliveryText);
}

json::Value DictationCheckpointSlot::toJson() const {
  json::Value object{{"schemaVersion", schemaVersion}};
  if (segment) object["segment"] = segment->toJson();
  return object;
}

DictationCheckpointSlot DictationCheckpointSlot::fromJson(const json::Value& value) {
  json::asObject(value);
  DictationCheckpointSlot slot;
  slot.schemaVersion = json::get<std::int64_t>(value, "schemaVersion");
  if (const json::Value* segment = json::optionalMember(value, "segment")) {
    slot.segment = DictationCheckpointSegment::fromJson(*segment);
  }
  return slot;
}

}  // namespace roridud
