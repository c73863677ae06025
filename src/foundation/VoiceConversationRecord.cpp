#include "foundation/VoiceConversationRecord.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value VoiceConversationRecord::toJson() const {
  return json::Value{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"title", title},
                     {"state", state},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
}

VoiceConversationRecord VoiceConversationRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  return VoiceConversationRecord{
      .id = StableRuntimeID<VoiceConversationIDScope>::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .title = json::get<std::string>(value, "title"),
      .state = json::get<std::string>(value, "state"),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

}  // namespace roridud
