#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/AgentRunLifecycleState.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// One dispatch of one turn's prompt into one session binding.
struct AgentRunRecord {
  static constexpr std::string_view storeTable = "Run";

  AgentRunID id;
  OwnerID ownerID;
  AgentTaskID taskID;
  SessionBindingID bindingID;
  StableRuntimeID<VoiceTurnIDScope> sourceTurnID;
  // The source turn's generation.
  std::uint64_t generation = 0;
  std::optional<std::string> providerRequestID;
  // A work state (`agent_work_state`); "queued" at creation.
  std::string state;
  std::optional<Date> acknowledgedAt;
  std::optional<Date> terminalAt;
  Date createdAt;
  Date updatedAt;

  // The record after one transition reported by run supervision: the mapped work state; the provider's run
  // identifier when the report carries one (kept otherwise); the acceptance and terminal times set once, by
  // the first report in the accepted or a terminal state; the report's time as the update time.
  [[nodiscard]] AgentRunRecord applyingReport(AgentRunLifecycleState reported,
                                              const std::optional<std::string>& providerRunID, Date at) const;

  [[nodiscard]] json::Value toJson() const;
  // `providerRequestID`, `acknowledgedAt` and `terminalAt` may be missing or null.
  [[nodiscard]] static AgentRunRecord fromJson(const json::Value& value);

  friend bool operator==(const AgentRunRecord& a, const AgentRunRecord& b) {
    return a.id == b.id && a.ownerID == b.ownerID && a.taskID == b.taskID && a.bindingID == b.bindingID &&
           a.sourceTurnID == b.sourceTurnID && a.generation == b.generation &&
           sameText(a.providerRequestID, b.providerRequestID) && sameText(a.state, b.state) &&
           a.acknowledgedAt == b.acknowledgedAt && a.terminalAt == b.terminalAt && a.createdAt == b.createdAt &&
           a.updatedAt == b.updatedAt;
  }
};

}  // namespace roridud
