#include "foundation/DurableAgentEvent.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {

json::Value DurableAgentEvent::toJson() const {
  json::Value object{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"runID", runID.toJson()},
                     {"bindingID", bindingID.toJson()},
                     {"provider", rawValueJson(provider)},
                     {"providerEventID", providerEventID},
                     {"kind", rawValueJson(kind)},
                     {"detail", detail},
                     {"occurredAt", json::fromDate(occurredAt)},
                     {"isTerminal", isTerminal}};
  if (providerSequence) object["providerSequence"] = *providerSequence;
  return object;
}

DurableAgentEvent DurableAgentEvent::fromJson(const json::Value& value) {
  json::asObject(value);
  return DurableAgentEvent{
      .id = StableRuntimeID<AgentEventIDScope>::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .runID = AgentRunID::fromJson(json::member(value, "runID")),
      .bindingID = SessionBindingID::fromJson(json::member(value, "bindingID")),
      .provider = rawValueFromJson<ProviderKind>(json::member(value, "provider")),
      .providerEventID = json::get<std::string>(value, "providerEventID"),
      .providerSequence = json::getOptional<std::int64_t>(value, "providerSequence"),
      .kind = rawValueFromJson<DurableEventKind>(json::member(value, "kind")),
      .detail = json::get<std::string>(value, "detail"),
      .occurredAt = json::get<Date>(value, "occurredAt"),
      .isTerminal = json::get<bool>(value, "isTerminal"),
  };
}

}  // namespace roridud
