#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/model/AgentIdentifier.hpp"
#include "base/CanonicalEquality.hpp"
#include "base/Date.hpp"
#include "base/JsonFwd.hpp"
#include "foundation/DurableEventKind.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/ProviderKind.hpp"
#include "foundation/StableRuntimeID.hpp"

namespace roridud {

// One thing that happened in an agent run and must survive a restart; appended once per owner, provider,
// binding, run and provider event identifier, and never changed.
struct DurableAgentEvent {
  StableRuntimeID<AgentEventIDScope> id;
  OwnerID ownerID;
  AgentRunID runID;
  SessionBindingID bindingID;
  ProviderKind provider = ProviderKind::codex;
  std::string providerEventID;
  // Absent on the events the runtime makes itself.
  std::optional<std::int64_t> providerSequence;
  DurableEventKind kind = DurableEventKind::progress;
  // Safe, human-readable text of the event.
  std::string detail;
  Date occurredAt;
  // True on an event that ends its run.
  bool isTerminal = false;

  [[nodiscard]] json::Value toJson() const;
  // `providerSequence` may be missing or null; every other key is required.
  [[nodiscard]] static DurableAgentEvent fromJson(const json::Value& value);

  friend bool operator==(const DurableAgentEvent& a, const DurableAgentEvent& b) {
    return a.id == b.id && a.ownerID == b.ownerID && a.runID == b.runID && a.bindingID == b.bindingID &&
           a.provider == b.provider && sameText(a.providerEventID, b.providerEventID) &&
           a.providerSequence == b.providerSequence && a.kind == b.kind && sameText(a.detail, b.detail) &&
           a.occurredAt == b.occurredAt && a.isTerminal == b.isTerminal;
  }
};

}  // namespace roridud
