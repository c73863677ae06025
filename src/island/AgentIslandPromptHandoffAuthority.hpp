#pragma once

#include <cstdint>
#include <variant>

#include "agents/model/AgentIdentifier.hpp"
#include "foundation/ProviderInteractionKind.hpp"
#include "foundation/StableRuntimeID.hpp"
#include "runtime/output/RuntimeOutput.hpp"

namespace roridud {

// Which runtime output ends the island's handoff after a reviewed prompt was sent: the first output that
// belongs to what the prompt started, never an older one of the same binding.
struct AgentIslandPromptHandoffAuthority {
  // The prompt starts a new run on a binding.
  struct NewRun {
    SessionBindingID bindingID;
    std::uint64_t semanticOriginCutoffNanoseconds = 0;
    friend bool operator==(const NewRun&, const NewRun&) = default;
  };
  // The prompt answers or approves one pending interaction of a run.
  struct Interaction {
    SessionBindingID bindingID;
    AgentRunID runID;
    StableRuntimeID<ProviderInteractionIDScope> interactionID;
    std::uint64_t semanticOriginCutoffNanoseconds = 0;
    friend bool operator==(const Interaction&, const Interaction&) = default;
  };
  std::variant<NewRun, Interaction> value;

  [[nodiscard]] bool accepts(const RuntimeOutput& output) const;

  friend bool operator==(const AgentIslandPromptHandoffAuthority&, const AgentIslandPromptHandoffAuthority&) = default;
};

}  // namespace roridud
