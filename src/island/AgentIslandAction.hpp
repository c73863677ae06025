#pragma once

#include <optional>
#include <string>

#include "agents/model/AgentIdentifier.hpp"
#include "foundation/PendingInteractionAuthority.hpp"

namespace roridud {

// What the island asks of the runtime: an answer or an approval under the exact authority the interaction was
// shown with, or a stop of one run.
struct AgentIslandAction {
  enum class Kind { answer, approve, cancel };

  Kind kind = Kind::cancel;
  // For answer and approve.
  std::optional<PendingInteractionAuthority> authority;
  // For answer.
  std::string response;
  // For cancel.
  std::optional<AgentRunID> runID;

  [[nodiscard]] static AgentIslandAction answer(PendingInteractionAuthority authority, std::string response) {
    return {Kind::answer, std::move(authority), std::move(response), std::nullopt};
  }
  [[nodiscard]] static AgentIslandAction approve(PendingInteractionAuthority authority) {
    return {Kind::approve, std::move(authority), {}, std::nullopt};
  }
  [[nodiscard]] static AgentIslandAction cancel(AgentRunID runID) {
    return {Kind::cancel, std::nullopt, {}, std::move(runID)};
  }

  friend bool operator==(const AgentIslandAction&, const AgentIslandAction&) = default;
};

}  // namespace roridud
