#pragma once

#include <cstddef>
#include <functional>
#include <unordered_set>

#include "agents/model/AgentIdentifier.hpp"

namespace roridud {

// How a provider gives up the transport generation whose outcome became uncertain, so that nothing the old
// generation may still do can reach a run again.
struct ProviderTransportRetirement {
  // Every run whose outcome depends on the generation being retired.
  std::unordered_set<AgentRunID> affectedRunIDs;
  // Retires the generation now; true once the retirement is complete and proven. Never called under the run
  // supervisor's lock, may block, and must be harmless for a generation that is already retired.
  std::function<bool()> retire;
  // Whether the retirement has been proven since; empty when the provider can never prove it later. It may be
  // asked with the supervisor's lock held: it answers at once and never calls into the supervisor.
  std::function<bool()> confirmation;
};

// Adopted by a provider that can retire the transport of a dispatch it never acknowledged.
class ProviderDispatchTimeoutRecovering {
 public:
  virtual ~ProviderDispatchTimeoutRecovering() = default;
  [[nodiscard]] virtual ProviderTransportRetirement prepareTransportGenerationRetirement(
      const AgentRunID& forUnacknowledgedRun, const AgentOperationID& operationID) = 0;
};

// The key of the child process of one dispatch, for providers that start a process per dispatch.
struct ProviderDispatchProcessIdentity {
  AgentRunID runID;
  AgentOperationID operationID;

  friend bool operator==(const ProviderDispatchProcessIdentity&, const ProviderDispatchProcessIdentity&) = default;
};

}  // namespace roridud

template <>
struct std::hash<roridud::ProviderDispatchProcessIdentity> {
  std::size_t operator()(const roridud::ProviderDispatchProcessIdentity& identity) const {
    const std::size_t run = std::hash<roridud::AgentRunID>{}(identity.runID);
    return run ^ (std::hash<roridud::AgentOperationID>{}(identity.operationID) + 0x9e3779b97f4a7c15ULL + (run << 6) +
                  (run >> 2));
  }
};
