#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/AgentRunLifecycleState.hpp"
#include "agents/model/ProviderEventEnvelope.hpp"
#include "agents/model/SessionProviderCapabilities.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"

namespace roridud {

// The state of one supervised run, as the run supervisor (its only writer) publishes it. Each change replaces
// the snapshot whole with `revision` one higher; the identity fields and `createdAt` never change.
struct AgentRunSnapshot {
  AgentRunID runID;
  AgentTaskID taskID;
  SessionBindingID bindingID;
  std::string providerID;
  std::string providerSessionID;
  AgentOperationID operationID;
  SessionProviderCapabilities providerCapabilities;
  AgentRunLifecycleState state = AgentRunLifecycleState::queued;
  // Known from the provider's acknowledgement on.
  std::optional<std::string> providerRunID;
  std::optional<std::string> sourceCursor;
  std::int64_t revision = 0;
  Date createdAt;
  Date updatedAt;
  // The display-safe reason of a failed run, or of a run the supervisor settled as ambiguous.
  std::optional<std::string> safeFailure;

  // The three optional keys are written only when present; every other key is required on decode, and nothing
  // beyond the JSON types (and the state's exact raw value) is checked.
  [[nodiscard]] json::Value toJson() const;
  [[nodiscard]] static AgentRunSnapshot fromJson(const json::Value& value);

  friend bool operator==(const AgentRunSnapshot&, const AgentRunSnapshot&) = default;
};

// One change of one run, handed to the run's owner in delivery order.
struct AgentRunTransition {
  // Absent only when the run was just admitted.
  std::optional<AgentRunLifecycleState> previous;
  AgentRunSnapshot current;
  // The admitted provider event behind the change; absent for changes the supervisor makes itself.
  std::optional<ProviderEventEnvelope> providerEvent;
  // 1 for a run's first delivered transition, one more for each after; 0 until delivery numbers it.
  std::int64_t deliverySequence = 0;

  // The owner may announce the run as started only for an accepted run with a provider run identifier.
  [[nodiscard]] bool mayAnnounceStarted() const {
    return current.state == AgentRunLifecycleState::providerAccepted && current.providerRunID &&
           !current.providerRunID->empty();
  }

  friend bool operator==(const AgentRunTransition&, const AgentRunTransition&) = default;
};

}  // namespace roridud
