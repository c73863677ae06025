#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentloop/model/AgentLoopPriorRound.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "voiceturn/HostControlParser.hpp"
#include "voiceturn/VoiceTurnOrchestratorInput.hpp"

namespace roridud {

// The working state of one run, shared by its steps and its tool rounds; it lives only for the call.
// Threading: used by the run's task only.
struct VoiceTurnRunState {
  explicit VoiceTurnRunState(const VoiceTurnOrchestratorInput& input) : input(input) {}

  // The transcript and context the agent answers: the input's, or the ones rebuilt after a spoken override.
  [[nodiscard]] const AgentLoopAuthoritativeTranscript& transcript() const {
    return effectiveTranscript ? *effectiveTranscript : input.authoritativeTranscript;
  }
  [[nodiscard]] const AgentLoopContext& context() const { return effectiveContext ? *effectiveContext : input.context; }

  const VoiceTurnOrchestratorInput& input;
  std::optional<AgentLoopAuthoritativeTranscript> effectiveTranscript;
  std::optional<AgentLoopContext> effectiveContext;
  std::optional<AgentLoopTurnOverride> turnOverride;
  bool mayFallbackToWrite = true;
  std::optional<AgentLoopIdentity> roundIdentity;
  std::uint64_t loopStartedAtNanoseconds = 0;
  std::vector<AgentLoopPriorRound> priorRounds;
  std::map<std::string, AgentLoopToolResult, std::less<>> completedToolResults;
  int proposalCount = 0;
  bool contextSearchUsed = false;
  std::optional<std::string> contextSnapshotID;
  bool completionHandedOver = false;
};

}  // namespace roridud
