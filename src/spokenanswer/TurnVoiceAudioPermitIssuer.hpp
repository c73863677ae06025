#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "audio/AudioOutputRouteSnapshot.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "response/envelope/model/ReplyPolicyEngine.hpp"
#include "response/envelope/model/ResponseEnvelope.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "speech/model/ResolvedVoiceSnapshot.hpp"
#include "speech/model/TurnSemanticAudioIntent.hpp"

namespace roridud {

class AppVoiceRuntime;
class PrivacyEffectFence;
class TurnVoiceAudioPermit;

// The one place the application issues the audio permit of a sealed answer, and the runtime picture the permit
// asks for whenever its audio is about to play. A permit is refused, never half-issued, on any doubt: a moved
// privacy epoch, no mode generation, a secret answer, a locked or secure-input session, a route that is not the
// environment's or has no identity, a voice without revision, rate or the answer's language, or a mode that
// forbids audio (only `auto`, or `silent` for a one-shot host intent, speak).
//
// The runtime provider holds the issuer weakly: once the issuer is gone (the application ended) every permit it
// issued is inert. A later accepted physical fn boundary, a moved epoch or a voice that no longer resolves
// withdraws the audio too.
// Threading: main executor; the fence is read under its own lock.
class TurnVoiceAudioPermitIssuer {
 public:
  // Epochs at or above 2^53 get no permit: past it the epoch no longer survives a JSON number exactly.
  static constexpr std::uint64_t kEpochLimit = 9007199254740992ULL;

  struct Dependencies {
    const PrivacyEffectFence& fence;
    // Moves forward at every accepted physical fn boundary.
    std::function<std::uint64_t()> acceptedPhysicalFnBoundaryGeneration;
    // Absent until launch composed it; then no voice resolves.
    std::function<const AppVoiceRuntime*()> voiceRuntime;
    // The response mode store's snapshot, read under its lock.
    std::function<ResponseModeSnapshot()> responseMode;
    // The lock state and the route monitor's current route.
    std::function<ResponseEnvironment()> environment;
  };

  explicit TurnVoiceAudioPermitIssuer(Dependencies dependencies)
      : deps_(std::make_shared<Dependencies>(std::move(dependencies))) {}
  TurnVoiceAudioPermitIssuer(const TurnVoiceAudioPermitIssuer&) = delete;
  TurnVoiceAudioPermitIssuer& operator=(const TurnVoiceAudioPermitIssuer&) = delete;

  // `mode` is the stored response mode (its snapshot, as the store holds it): the permit is checked against the
  // store at the moment of audio, so a per-response override must never reach it.
  [[nodiscard]] std::shared_ptr<TurnVoiceAudioPermit> makeTurnVoiceAudioPermit(
      const ResponseEnvelope& envelope, ResponseModeSnapshot mode, PrivacyEffectPermit privacyPermit,
      const ResponseEnvironment& environment, const AudioOutputRouteSnapshot& route,
      const ResolvedVoiceSnapshot& voice, std::optional<TurnSemanticAudioIntent> hostIntent,
      std::uint64_t fnBoundaryGeneration) const;

 private:
  std::shared_ptr<Dependencies> deps_;
};

}  // namespace roridud
