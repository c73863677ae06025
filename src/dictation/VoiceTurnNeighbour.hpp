#pragma once

#include <optional>

#include "delivery/TargetFingerprint.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnReference.hpp"
#include "gateway/TurnSpeculativeTranscript.hpp"
#include "gateway/VoiceTurnWriteAuthorityToken.hpp"

namespace roridud {

// What dictation uses of the voice-agent side (unified voice turn, outcome projection, host control, response
// delivery, correction read-back). Every method is the implementer's to answer: a side not built yet is answered
// "none active" by a named absent object of the composition, never by a default here.
// Threading: main executor.
class VoiceTurnNeighbour {
 public:
  virtual ~VoiceTurnNeighbour() = default;

  // Nothing: whichever is in progress.
  virtual void cancelPendingUnifiedVoiceTurn(const std::optional<TurnReference>& expected) = 0;
  // A new press during the agent's planning: the pending voice turn's words are kept on the result slip and its
  // session turn is settled. False when no voice turn was pending.
  virtual bool keepPendingUnifiedVoiceTurnOnResultSlip() = 0;
  virtual void cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>& expected) = 0;
  // A speculative transcript of the stream: the first agent round may be prepared from it.
  virtual void beginUnifiedVoiceTurnPreparation(const TurnSpeculativeTranscript& transcript) = 0;
  [[nodiscard]] virtual std::optional<TurnReference> pendingUnifiedVoiceTurn() const = 0;
  [[nodiscard]] virtual bool hasVisiblePromptTurn() const = 0;
  virtual void clearVoiceTurnProfileOverride(const TurnReference& turn) = 0;
  virtual void forgetPendingSealedWriteInsertion() = 0;
  [[nodiscard]] virtual std::optional<VoiceTurnWriteAuthorityToken> makeVoiceTurnWriteAuthority(
      const TurnReference& turn, const std::optional<TargetFingerprint>& target,
      PrivacyEffectPermit permit) = 0;
  // The fresh fn boundary's revocations, in the order the boundary performs them.
  virtual void deactivateHostControlMutationAuthority() = 0;
  virtual void cancelHostControlSpeechObservation() = 0;
  virtual void revokeResponseProjections() = 0;
  virtual void deactivateResponseSpeechPermits() = 0;
  // When playback is idle, the session leaves speech behind.
  virtual void maybeIdleAfterSpeech() = 0;
  // Reads back the latest fidelity-anchored delivered turn not read back yet (trigger "fn").
  virtual void readBackLatestDeliveredSpan() = 0;
};

}  // namespace roridud
