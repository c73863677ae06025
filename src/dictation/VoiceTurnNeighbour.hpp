#pragma once

#include <optional>

#include "delivery/TargetFingerprint.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnReference.hpp"
#include "gateway/TurnSpeculativeTranscript.hpp"
#include "gateway/VoiceTurnWriteAuthorityToken.hpp"

namespace roridud {

// What dictation uses of the voice-agent side (unified voice turn, outcome projection, host control, response
// delivery, correction read-back). The defaults answer "none active": no voice turn, no prompt, nothing to cancel.
// Threading: main executor.
class VoiceTurnNeighbour {
 public:
  virtual ~VoiceTurnNeighbour() = default;

  // Nothing: whichever is in progress.
  virtual void cancelPendingUnifiedVoiceTurn(const std::optional<TurnReference>& /*expected*/) {}
  // A new press during the agent's planning: the pending voice turn's words are kept on the result slip and its
  // session turn is settled. False when no voice turn was pending.
  virtual bool keepPendingUnifiedVoiceTurnOnResultSlip() { return false; }
  virtual void cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>& /*expected*/) {}
  // A speculative transcript of the stream: the first agent round may be prepared from it.
  virtual void beginUnifiedVoiceTurnPreparation(const TurnSpeculativeTranscript& /*transcript*/) {}
  [[nodiscard]] virtual std::optional<TurnReference> pendingUnifiedVoiceTurn() const { return std::nullopt; }
  [[nodiscard]] virtual bool hasVisiblePromptTurn() const { return false; }
  // Cancels the question-answer task bound to `turn`, when there is one.
  virtual void cancelPendingQuestionAnswer(const TurnReference& /*turn*/) {}
  virtual void clearVoiceTurnProfileOverride(const TurnReference& /*turn*/) {}
  virtual void forgetPendingSealedWriteInsertion() {}
  [[nodiscard]] virtual std::optional<VoiceTurnWriteAuthorityToken> makeVoiceTurnWriteAuthority(
      const TurnReference& /*turn*/, const std::optional<TargetFingerprint>& /*target*/,
      PrivacyEffectPermit /*permit*/) {
    return std::nullopt;
  }
  // The fresh fn boundary's revocations, in the order the boundary performs them.
  virtual void deactivateHostControlMutationAuthority() {}
  virtual void cancelHostControlSpeechObservation() {}
  virtual void revokeResponseProjections() {}
  virtual void deactivateResponseSpeechPermits() {}
  // When playback is idle, the session leaves speech behind.
  virtual void maybeIdleAfterSpeech() {}
  // Reads back the latest fidelity-anchored delivered turn not read back yet (trigger "fn").
  virtual void readBackLatestDeliveredSpan() {}
};

}  // namespace roridud
