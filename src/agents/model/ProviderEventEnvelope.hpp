#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agents/model/AgentEventKind.hpp"
#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/ProviderInteractionSchema.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// One event of a provider's run, as the provider hands it to `onEvent`. Run supervision admits each `eventID`
// once. A question or approval names the request to answer and, when the provider could build one, its typed
// schema; an event that resolves or supersedes an earlier interaction names that event.
struct ProviderEventEnvelope {
  std::string eventID;
  SessionBindingID bindingID;
  AgentRunID runID;
  AgentOperationID operationID;
  std::int64_t sourceSequence = 0;
  std::optional<std::string> sourceCursor;
  AgentEventKind kind = AgentEventKind::progress;
  // Display-safe text of the event.
  std::string safeDetail;
  std::optional<std::string> requestID;
  std::optional<std::string> actionClass;
  std::optional<ProviderInteractionSchema> interactionSchema;
  std::optional<std::string> resolvedInteractionEventID;
  // On a `transportUncertain` event: whether the provider confirmed its uncertain transport retired.
  std::optional<bool> transportRetirementConfirmed;
  Date occurredAt;

  // Optional fields are left out when absent and may be absent or null when read; keys that name no field are
  // ignored.
  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static ProviderEventEnvelope fromJson(const json::Value& value);

  friend bool operator==(const ProviderEventEnvelope& a, const ProviderEventEnvelope& b) {
    return sameText(a.eventID, b.eventID) && a.bindingID == b.bindingID && a.runID == b.runID &&
           a.operationID == b.operationID && a.sourceSequence == b.sourceSequence &&
           sameText(a.sourceCursor, b.sourceCursor) && a.kind == b.kind && sameText(a.safeDetail, b.safeDetail) &&
           sameText(a.requestID, b.requestID) && sameText(a.actionClass, b.actionClass) &&
           a.interactionSchema == b.interactionSchema &&
           sameText(a.resolvedInteractionEventID, b.resolvedInteractionEventID) &&
           a.transportRetirementConfirmed == b.transportRetirementConfirmed && a.occurredAt == b.occurredAt;
  }
};

}  // namespace roridud
