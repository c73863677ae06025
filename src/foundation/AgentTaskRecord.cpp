#include "foundation/AgentTaskRecord.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value AgentTaskRecord::toJson() const {
  return json::Value{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"conversationID", conversationID.toJson()},
                     {"title", title},
                     {"state", state},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
}

AgentTaskRecord AgentTaskRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  return AgentTaskRecord{
      .id = AgentTaskID::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .conversationID = StableRuntimeID<VoiceConversationIDScope>::fromJson(json::member(value, "conversationID")),
      .title = json::get<std::string>(value, "title"),
      .state = json::get<std::string>(value, "state"),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

}  // namespace roridud
