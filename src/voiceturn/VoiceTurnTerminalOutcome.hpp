#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agentloop/model/AgentLoopEnumerations.hpp"
#include "agentloop/model/AgentLoopIdentity.hpp"
#include "agentloop/model/AgentLoopPlan.hpp"
#include "agentloop/model/AgentLoopTerminalReceiptProof.hpp"
#include "base/RawValueEnum.hpp"
#include "gateway/VoiceTurnCommitLane.hpp"
#include "gateway/VoiceTurnWriteAuthorityToken.hpp"
#include "gateway/VoiceTurnWriteMutationSource.hpp"
#include "speech/model/TurnSemanticAudioIntent.hpp"
#include "speech/model/VoiceProfileID.hpp"
#include "voiceturn/VoiceTurnSharedPayload.hpp"

namespace roridud {

// Defined by the parts that make them; a turn's outcome only carries them.
class AgentToolReviewProposal;            // the tool authorization gate's call that needs a visible review
class MemoryVoiceTurnReview;              // the memory review of one spoken remember or forget request
class HostControlReceipt;                 // proof of an applied host control
class HostControlUncertainReceipt;        // record of a host control that began but was not committed
class SemanticResponseCompletionHandle;   // finishes or suppresses the early speech of one answer

// Where a write goes: into the focused target the token names, or onto the result slip.
struct VoiceTurnWriteSurface {
  struct ResultSlip {
    friend bool operator==(const ResultSlip&, const ResultSlip&) = default;
  };
  std::variant<VoiceTurnWriteAuthorityToken, ResultSlip> value;

  [[nodiscard]] static VoiceTurnWriteSurface validatedTarget(VoiceTurnWriteAuthorityToken token) {
    return {std::move(token)};
  }
  [[nodiscard]] static VoiceTurnWriteSurface resultSlip() { return {ResultSlip{}}; }
  [[nodiscard]] const VoiceTurnWriteAuthorityToken* token() const {
    return std::get_if<VoiceTurnWriteAuthorityToken>(&value);
  }

  friend bool operator==(const VoiceTurnWriteSurface&, const VoiceTurnWriteSurface&) = default;
};


struct VoiceTurnWriteArtifact {
  // Written exactly as received.
  std::string text;
  VoiceTurnWriteSurface surface;
  VoiceTurnWriteMutationSource mutationSource = VoiceTurnWriteMutationSource::fidelityArtifact;
  // Present only for agent-generated text.
  std::optional<AgentLoopTerminalReceiptProof> terminalReceiptProof;
  // Why the agent gave no answer, when the words are kept only because it failed before its plan: the user asked,
  // and is told that, not asked to pick a place to paste them.
  std::optional<std::string> unansweredBecause = std::nullopt;

  friend bool operator==(const VoiceTurnWriteArtifact&, const VoiceTurnWriteArtifact&) = default;
};

// An answer to seal and deliver.
struct VoiceTurnResponse {
  std::string canonicalText;
  std::optional<std::string> spokenSummary;
  std::string language;
  AgentLoopRequestedSurface requestedSurface = AgentLoopRequestedSurface::automatic;
  std::optional<AgentLoopResponseMode> responseModeOverride;
  std::optional<TurnSemanticAudioIntent> semanticAudioIntent;
  std::optional<VoiceProfileID> voiceProfileOverride;
  AgentLoopOutcome outcome = AgentLoopOutcome::answer;
  std::optional<AgentLoopSessionTransition> sessionTransition;
  std::vector<std::string> evidenceRefs;
  std::optional<std::string> contextSnapshotID;
  std::vector<AgentLoopSourceAvailability> sourceAvailability;
  // Absent for an answer taken from the speculative round.
  std::optional<AgentLoopTerminalReceiptProof> terminalReceiptProof;
  // Equal only as the same object.
  std::shared_ptr<SemanticResponseCompletionHandle> semanticResponseCompletion;
  // When the turn's time budget ends, on the uptime clock of the turn's run (nanoseconds); absent when unknown.
  // What follows the answer, such as the wait for its early clause's playback, ends by then.
  std::optional<std::uint64_t> budgetEndsAtNanoseconds;

  friend bool operator==(const VoiceTurnResponse&, const VoiceTurnResponse&) = default;
};

// The agent's task proposals, shown for review before anything is dispatched.
struct VoiceTurnTaskReview {
  // In the order of the round's tool calls.
  std::vector<VoiceTurnSharedPayload<AgentToolReviewProposal>> proposals;
  std::string authoritativeTranscript;

  friend bool operator==(const VoiceTurnTaskReview&, const VoiceTurnTaskReview&) = default;
};

struct VoiceTurnSessionTransition {
  AgentLoopOutcome outcome = AgentLoopOutcome::converse;
  std::optional<AgentLoopSessionTransition> transition;

  friend bool operator==(const VoiceTurnSessionTransition&, const VoiceTurnSessionTransition&) = default;
};

// The one end of a voice turn. The cases are in the order the application side knows them.
struct VoiceTurnTerminalOutcome {
  struct Failed {
    std::string code;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  using ControlApplied = VoiceTurnSharedPayload<HostControlReceipt>;
  using ControlUncertain = VoiceTurnSharedPayload<HostControlUncertainReceipt>;
  using MemoryReview = VoiceTurnSharedPayload<MemoryVoiceTurnReview>;

  std::variant<VoiceTurnWriteArtifact, VoiceTurnResponse, VoiceTurnTaskReview, MemoryReview,
               VoiceTurnSessionTransition, ControlApplied, ControlUncertain, Failed, Cancelled>
      value;

  [[nodiscard]] static VoiceTurnTerminalOutcome writeArtifact(VoiceTurnWriteArtifact artifact) {
    return {std::move(artifact)};
  }
  [[nodiscard]] static VoiceTurnTerminalOutcome failed(std::string code) { return {Failed{std::move(code)}}; }
  [[nodiscard]] static VoiceTurnTerminalOutcome cancelled() { return {Cancelled{}}; }

  friend bool operator==(const VoiceTurnTerminalOutcome&, const VoiceTurnTerminalOutcome&) = default;
};

// The one-line ASCII label of an outcome that the application writes to its log after every run.
namespace VoiceTurnTerminalOutcomeLabel {
[[nodiscard]] std::string of(const VoiceTurnTerminalOutcome& outcome);
}

}  // namespace roridud
