/*
 * Decides whether a sealed answer may have audio and, if so, builds a permit bound to its
 * envelope, mode, epoch, route and voice. The checks return null at the first failure, and
 * purposeFor then turns the mode into a purpose or a last refusal. The permit also receives a
 * provider that reads the live state on demand, so conditions that held at issue are tested again
 * later.
 */
#include "spokenanswer/TurnVoiceAudioPermitIssuer.hpp"

#include <utility>

#include "foundation/PrivacyEffectFence.hpp"
#include "speech/AppVoiceRuntime.hpp"
#include "speechout/TurnVoiceAudioPermit.hpp"

namespace roridud {

namespace {

// The intent matters only in silent mode: automatic gives standard whatever the intent, silent
// with silentOneShot gives silentOneShot, and silent without an intent gives nothing.
std::optional<TurnVoiceAudioPermitPurpose> purposeFor(ResponseMode mode, std::optional<TurnSemanticAudioIntent> intent) {
  switch (mode) {
    case ResponseMode::automatic:
      return TurnVoiceAudioPermitPurpose::standard;
    case ResponseMode::silent:
      if (intent == TurnSemanticAudioIntent::silentOneShot) return TurnVoiceAudioPermitPurpose::silentOneShot;
      return std::nullopt;
    case ResponseMode::fullySilent:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<TurnVoiceAudioPermit> TurnVoiceAudioPermitIssuer::makeTurnVoiceAudioPermit(
    const ResponseEnvelope& envelope, ResponseModeSnapshot mode, PrivacyEffectPermit privacyPermit,
    const ResponseEnvironment& environment, const AudioOutputRouteSnapshot& route, const ResolvedVoiceSnapshot& voice,
    std::optional<TurnSemanticAudioIntent> hostIntent, std::uint64_t fnBoundaryGeneration) const {
  if (!deps_->fence.acceptedEpoch(privacyPermit)) return nullptr;
  if (mode.generation == 0) return nullptr;
  // The limit itself is refused: 9007199254740991 passes and 9007199254740992 does not.
  if (privacyPermit.epoch >= kEpochLimit) return nullptr;
  if (envelope.sensitivity() == ResponseSensitivity::secret) return nullptr;
  if (environment.isLocked || environment.isSecureInputActive) return nullptr;
  // A route without identity is compared with an empty digest. Even if the environment matches it,
  // the next check refuses the route.
  std::optional<std::string> routeDigest;
  if (route.identity) routeDigest = route.identity->digest();
  if (!environment.matches(route.acceptable, route.generation, routeDigest)) return nullptr;
  if (route.generation == 0 || !route.acceptable || !route.identity) return nullptr;
  if (voice.profileRevision == 0 || voice.sampleRate < 1) return nullptr;
  if (voice.language != envelope.language()) return nullptr;
  const auto purpose = purposeFor(mode.mode, hostIntent);
  if (!purpose) return nullptr;

  // Acceptability is written as true because the checks above have already returned for a route
  // that is not acceptable.
  const AudioOutputRouteSnapshot expectedRoute{route.generation, true, route.identity};
  const std::uint64_t epoch = privacyPermit.epoch;
  // The boundary and the epoch are captured as values, so a later change shows up as a difference:
  // a permit issued at boundary 7 gets no state once the counter reads 8.
  TurnVoiceAudioPermit::RuntimeProvider provider =
      [weak = std::weak_ptr<Dependencies>(deps_), fnBoundaryGeneration, epoch,
       captured = voice]() -> std::optional<TurnVoiceAudioRuntimeState> {
    const auto deps = weak.lock();
    if (!deps) return std::nullopt;
    if (deps->acceptedPhysicalFnBoundaryGeneration() != fnBoundaryGeneration) return std::nullopt;
    if (!deps->fence.acceptedEpoch(PrivacyEffectPermit{epoch})) return std::nullopt;
    const AppVoiceRuntime* runtime = deps->voiceRuntime ? deps->voiceRuntime() : nullptr;
    if (runtime == nullptr) return std::nullopt;
    auto resolved = runtime->resolveForSpeechAttempt(captured.language, captured);
    if (!resolved) return std::nullopt;
    // The mode and the environment are read at the moment of the call, and the voice is the one
    // just resolved from the captured snapshot. Only the epoch is the captured value, confirmed as
    // accepted a few lines up.
    return TurnVoiceAudioRuntimeState{deps->responseMode(), epoch, deps->environment(), std::move(*resolved)};
  };
  return std::make_shared<TurnVoiceAudioPermit>(*purpose, envelope, mode, epoch, expectedRoute, voice,
                                                std::move(provider));
}

}  // namespace roridud
