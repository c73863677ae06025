#include "foundation/SpeechDeliveryRecord.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {

json::Value SpeechDeliveryRecord::toJson() const {
  json::Value encodedAttempts = json::Value::array();
  for (const auto& attempt : attempts) encodedAttempts.push_back(attempt.toJson());
  return json::Value{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"eventID", eventID.toJson()},
                     {"runID", runID.toJson()},
                     {"text", text},
                     {"state", rawValueJson(state)},
                     {"attempts", std::move(encodedAttempts)},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
}

SpeechDeliveryRecord SpeechDeliveryRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  const auto decodeAttempts = [&] {
    std::vector<SpeechAttemptReceipt> decoded;
    for (const auto& element : json::getArray(value, "attempts")) {
      decoded.push_back(SpeechAttemptReceipt::fromJson(element));
    }
    return decoded;
  };
  return SpeechDeliveryRecord{
      .id = StableRuntimeID<SpeechDeliveryIDScope>::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .eventID = StableRuntimeID<AgentEventIDScope>::fromJson(json::member(value, "eventID")),
      .runID = AgentRunID::fromJson(json::member(value, "runID")),
      .text = json::get<std::string>(value, "text"),
      .state = rawValueFromJson<SpeechDeliveryState>(json::member(value, "state")),
      .attempts = decodeAttempts(),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

}  // namespace roridud
