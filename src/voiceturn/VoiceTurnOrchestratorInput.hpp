#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agentloop/model/AgentLoopRequest.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"
#include "voiceturn/VoiceTurnWriteIntentKind.hpp"

namespace roridud {

// Everything a run needs about one committed, authoritative utterance.
// Threading: a plain value.
struct VoiceTurnOrchestratorInput {
  // Agent-loop UUID strings.
  std::string conversationID;
  std::string turnID;
  std::uint64_t generation = 0;
  AgentLoopAuthoritativeTranscript authoritativeTranscript;
  // The recognizer's confidence in the final transcript; absent when unknown.
  std::optional<double> transcriptConfidence;
  AgentLoopContext context;
  // The text a fallback write puts on a surface.
  std::optional<std::string> speculativeWriteArtifact;
  std::optional<VoiceTurnWriteAuthorityToken> writeAuthority;
  VoiceTurnWriteIntentKind writeIntentKind = VoiceTurnWriteIntentKind::ambiguous;
  VoiceTurnCommitLane commitLane = VoiceTurnCommitLane::intent;
  // Read from the orchestrator's clock.
  std::uint64_t budgetStartedAtNanoseconds = 0;
  // The turn's whole agent budget; the application passes 30000.
  int deadlineMilliseconds = 30'000;
};

}  // namespace roridud
