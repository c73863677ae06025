#include "agents/model/ProviderEventEnvelope.hpp"

#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"

namespace roridud {

json::Value ProviderEventEnvelope::toJson() const {
  json::Value object{{"eventID", eventID},
                     {"bindingID", bindingID.toJson()},
                     {"runID", runID.toJson()},
                     {"operationID", operationID.toJson()},
                     {"sourceSequence", sourceSequence},
                     {"kind", rawValueJson(kind)},
                     {"safeDetail", safeDetail},
                     {"occurredAt", json::fromDate(occurredAt)}};
  if (sourceCursor) object["sourceCursor"] = *sourceCursor;
  if (requestID) object["requestID"] = *requestID;
  if (actionClass) object["actionClass"] = *actionClass;
  if (interactionSchema) object["interactionSchema"] = interactionSchema->toJson();
  if (resolvedInteractionEventID) object["resolvedInteractionEventID"] = *resolvedInteractionEventID;
  if (transportRetirementConfirmed) object["transportRetirementConfirmed"] = *transportRetirementConfirmed;
  return object;
}

ProviderEventEnvelope ProviderEventEnvelope::fromJson(const json::Value& value) {
  json::asObject(value);
  ProviderEventEnvelope envelope;
  envelope.eventID = json::get<std::string>(value, "eventID");
  envelope.bindingID = SessionBindingID::fromJson(json::member(value, "bindingID"));
  envelope.runID = AgentRunID::fromJson(json::member(value, "runID"));
  envelope.operationID = AgentOperationID::fromJson(json::member(value, "operationID"));
  envelope.sourceSequence = json::get<std::int64_t>(value, "sourceSequence");
  envelope.sourceCursor = json::getOptional<std::string>(value, "sourceCursor");
  envelope.kind = rawValueFromJson<AgentEventKind>(json::member(value, "kind"));
  envelope.safeDetail = json::get<std::string>(value, "safeDetail");
  envelope.requestID = json::getOptional<std::string>(value, "requestID");
  envelope.actionClass = json::getOptional<std::string>(value, "actionClass");
  if (const json::Value* schema = json::optionalMember(value, "interactionSchema")) {
    envelope.interactionSchema = ProviderInteractionSchema::fromJson(*schema);
  }
  envelope.resolvedInteractionEventID = json::getOptional<std::string>(value, "resolvedInteractionEventID");
  envelope.transportRetirementConfirmed = json::getOptional<bool>(value, "transportRetirementConfirmed");
  envelope.occurredAt = json::get<Date>(value, "occurredAt");
  return envelope;
}

}  // namespace roridud
