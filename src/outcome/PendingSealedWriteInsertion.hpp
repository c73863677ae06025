#pragma once

#include <cstdint>
#include <optional>

#include "delivery/TargetFingerprint.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/VoiceTurnWriteMutationSource.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "gateway/VoiceTurnWriteAuthorityToken.hpp"

namespace roridud {

// What a sealed write keeps of the committed utterance: its turn and the text target captured when the capture
// started (absent when there was no readable focused text target).
struct SealedWritePendingDictation {
  TurnReference turn;
  std::optional<TargetFingerprint> target;

  friend bool operator==(const SealedWritePendingDictation&, const SealedWritePendingDictation&) = default;
};

// The one sealed write of the current turn, recorded right before the delivery coordinator runs an insert plan
// and taken by the insertion port when it accepts the projection.
struct PendingSealedWriteInsertion {
  ResponseEnvelope envelope;
  // The turn's final result with the envelope's canonical text as its final text.
  TurnFinalResult sourceResult;
  SealedWritePendingDictation pending;
  TurnReference expected;
  PrivacyEffectPermit privacyPermit;
  std::uint64_t privacyEpoch = 0;
  VoiceTurnWriteAuthorityToken writeAuthority;
  ValidatedTextMutationAuthority mutationAuthority;
  VoiceTurnWriteMutationSource mutationSource = VoiceTurnWriteMutationSource::fidelityArtifact;
  // The response-mode generation read after sealing.
  std::uint64_t modeGeneration = 0;
};

}  // namespace roridud
