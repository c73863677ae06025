#include "foundation/AgentRunRecord.hpp"

#include "base/Json.hpp"
#include "foundation/AgentWorkState.hpp"

namespace roridud {

AgentRunRecord AgentRunRecord::applyingReport(AgentRunLifecycleState reported,
                                              const std::optional<std::string>& providerRunID, Date at) const {
  AgentRunRecord record = *this;
  record.state = std::string(agentWorkState(reported));
  if (providerRunID) record.providerRequestID = providerRunID;
  if (reported == AgentRunLifecycleState::providerAccepted && !record.acknowledgedAt) record.acknowledgedAt = at;
  if (isTerminal(reported) && !record.terminalAt) record.terminalAt = at;
  record.updatedAt = at;
  return record;
}

json::Value AgentRunRecord::toJson() const {
  json::Value object{{"id", id.toJson()},
                     {"ownerID", ownerID.toJson()},
                     {"taskID", taskID.toJson()},
                     {"bindingID", bindingID.toJson()},
                     {"sourceTurnID", sourceTurnID.toJson()},
                     {"generation", generation},
                     {"state", state},
                     {"createdAt", json::fromDate(createdAt)},
                     {"updatedAt", json::fromDate(updatedAt)}};
  if (providerRequestID) object["providerRequestID"] = *providerRequestID;
  if (acknowledgedAt) object["acknowledgedAt"] = json::fromDate(*acknowledgedAt);
  if (terminalAt) object["terminalAt"] = json::fromDate(*terminalAt);
  return object;
}

AgentRunRecord AgentRunRecord::fromJson(const json::Value& value) {
  json::asObject(value);
  return AgentRunRecord{
      .id = AgentRunID::fromJson(json::member(value, "id")),
      .ownerID = OwnerID::fromJson(json::member(value, "ownerID")),
      .taskID = AgentTaskID::fromJson(json::member(value, "taskID")),
      .bindingID = SessionBindingID::fromJson(json::member(value, "bindingID")),
      .sourceTurnID = StableRuntimeID<VoiceTurnIDScope>::fromJson(json::member(value, "sourceTurnID")),
      .generation = json::get<std::uint64_t>(value, "generation"),
      .providerRequestID = json::getOptional<std::string>(value, "providerRequestID"),
      .state = json::get<std::string>(value, "state"),
      .acknowledgedAt = json::getOptional<Date>(value, "acknowledgedAt"),
      .terminalAt = json::getOptional<Date>(value, "terminalAt"),
      .createdAt = json::get<Date>(value, "createdAt"),
      .updatedAt = json::get<Date>(value, "updatedAt"),
  };
}

}  // namespace roridud
