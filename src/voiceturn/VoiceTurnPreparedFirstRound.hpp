#pragma once

#include <cstdint>
#include <variant>

#include "agentloop/model/AgentLoopRequest.hpp"
#include "agentloop/model/AgentLoopShadow.hpp"
#include "agentloop/model/AgentLoopShadowEventAccumulator.hpp"
#include "voiceturn/VoiceTurnOrchestratorInput.hpp"

namespace roridud {

// The transcript test of a prepared round: the final transcript is authoritative and says exactly what the
// speculative one said (text, digest, language, source).
namespace VoiceTurnPreparedTranscriptBindingPolicy {
[[nodiscard]] bool matches(const AgentLoopSpeculativeTranscript& speculative,
                           const AgentLoopAuthoritativeTranscript& authoritative);
}

// A speculative first round prepared while the user was still speaking, and what it produced.
// Threading: a plain value.
struct VoiceTurnPreparedFirstRound {
  struct PlanUnavailable {
    friend bool operator==(const PlanUnavailable&, const PlanUnavailable&) = default;
  };
  struct ResponseUnavailable {
    friend bool operator==(const ResponseUnavailable&, const ResponseUnavailable&) = default;
  };
  using Resolution = std::variant<AgentLoopShadowResult, PlanUnavailable, ResponseUnavailable>;

  AgentLoopShadowRequest request;
  std::uint64_t budgetStartedAtNanoseconds = 0;
  Resolution resolution;

  // Whether the round belongs to this final turn: a standalone turn without history, the same round-0 identity,
  // transcript and context, a deadline no longer than the turn's and the same budget start.
  [[nodiscard]] bool matches(const VoiceTurnOrchestratorInput& input, const AgentLoopAuthoritativeTranscript& transcript,
                             const AgentLoopContext& context) const;
};

}  // namespace roridud
