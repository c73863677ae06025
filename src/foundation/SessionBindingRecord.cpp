#include "foundation/SessionBindingRecord.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {

std::optional<SessionBindingRecord> SessionBindingRecord::fromLiveBinding(const SessionBinding& live,
                                                                          const OwnerID& owner, const AgentTaskID& task,
                                                                          Date now) {
  const auto provider = fromRawValue<ProviderKind>(live.providerID);
  if (!provider) return std::nullopt;
  return SessionBindingRecord{
      .id = live.id,
      .ownerID = owner,
      .taskID = task,
      .provider = *provider,
      .providerSessionID = live.providerSessionID,
      .projectPath = live.cwd,
      .projectTitle = live.projectTitle,
      .capabilities = providerCapabilities(live.capabilities),
      .health = live.providerStatus,
      .lastProviderActivityAt = live.lastActivity,
      .createdAt = now,
      .updatedAt = now,
  };
}

SessionBindingRecord SessionBindingRecord::refreshed(const SessionBinding& live, Date now) const {
  SessionBindingRecord record = *this;
  record.projectTitle = live.projectTitle;
  record.capabilities = providerCapabilities(live.capabilities);
  record.health = live.providerStatus;
  record.lastProviderActivityAt = live.lastActivity;
  record.updatedAt = now;
  return record;
}

json::Value SessionBindingRecord::toJson() const {
  json::Value encodedCapabilities = json::Value::array();
  for (auto capability : capabilities) encodedCapabilities.push_back(rawValueJson(capability));
  json::Value object{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"taskID", taskID.toJson()},
                     {"provider", rawValueJson(provider)},
                     {"providerSessionID", providerSessionID},
                     {"projectPath", projectPath},
                     {"projectTitle", projectTitle},
                     {"capabilities", std::move(encodedCapabilities)},
                     {"health", health},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
  if (lastProviderActivityAt) object["lastProviderActivityAt"] = json::fromDate(*lastProviderActivityAt);
  return object;
}

SessionBindingRecord SessionBindingRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  const auto decodeCapabilities = [&] {
    std::set<ProviderCapability> decoded;
    for (const auto& element : json::getArray(value, "capabilities")) {
      decoded.insert(rawValueFromJson<ProviderCapability>(element));
    }
    return decoded;
  };
  return SessionBindingRecord{
      .id = SessionBindingID::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .taskID = AgentTaskID::fromJson(json::member(value, "taskID")),
      .provider = rawValueFromJson<ProviderKind>(json::member(value, "provider")),
      .providerSessionID = json::get<std::string>(value, "providerSessionID"),
      .projectPath = json::get<std::string>(value, "projectPath"),
      .projectTitle = json::get<std::string>(value, "projectTitle"),
      .capabilities = decodeCapabilities(),
      .health = json::get<std::string>(value, "health"),
      .lastProviderActivityAt = json::getOptional<Date>(value, "lastProviderActivityAt"),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

}  // namespace roridud
