/*
 * Freezes the identity, speakable texts, mode, privacy generation, route and voice of one reply at
 * construction, then answers yes-or-no questions against them. Planning is judged from the
 * envelope, mode and environment the caller passes in, while audio policy and physical speech also
 * fetch a fresh state from the runtime provider. Revoking clears one flag under the mutex, and
 * nothing sets it again, so a revoked permit stays refused.
 */
#include "speechout/TurnVoiceAudioPermit.hpp"

#include <utility>

#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

TurnVoiceAudioPermit::TurnVoiceAudioPermit(TurnVoiceAudioPermitPurpose purpose, const ResponseEnvelope& envelope,
                                           ResponseModeSnapshot expectedMode, std::uint64_t expectedPrivacyGeneration,
                                           AudioOutputRouteSnapshot expectedRoute, ResolvedVoiceSnapshot expectedVoice,
                                           RuntimeProvider runtimeProvider)
    : id_(Uuid::random()),
      purpose_(purpose),
      responseID_(envelope.responseID()),
      turnID_(envelope.turnID()),
      responseGeneration_(envelope.generation()),
      speakableCanonicalText_(speakableForm(envelope.canonicalText())),
      speakableSummary_(envelope.spokenSummary() ? speakableForm(*envelope.spokenSummary()) : std::nullopt),
      expectedMode_(expectedMode),
      expectedPrivacyGeneration_(expectedPrivacyGeneration),
      expectedRoute_(std::move(expectedRoute)),
      expectedVoice_(std::move(expectedVoice)),
      runtimeProvider_(std::move(runtimeProvider)) {}

std::optional<std::string> TurnVoiceAudioPermit::speakableForm(std::string_view text) {
  // The safety check sees the text as given, before normalization could alter it. Text that
  // normalizes to nothing is also refused, so a bound text is never empty.
  if (SafeSpeechPolicy::unsafeContent(text)) return std::nullopt;
  std::string speakable = SafeSpeechPolicy::normalizedUnicode(text);
  if (speakable.empty()) return std::nullopt;
  return speakable;
}

void TurnVoiceAudioPermit::revoke() {
  const std::lock_guard guard(mutex_);
  active_ = false;
}

bool TurnVoiceAudioPermit::isActive() const {
  const std::lock_guard guard(mutex_);
  return active_;
}

bool TurnVoiceAudioPermit::matches(const ResponseEnvelope& envelope) const {
  // Matching identifiers are not enough: an envelope marked secret is refused even when it is the
  // very response bound here.
  return envelope.responseID() == responseID_ && envelope.turnID() == turnID_ &&
         envelope.generation() == responseGeneration_ && envelope.sensitivity() != ResponseSensitivity::secret;
}

bool TurnVoiceAudioPermit::onExpectedRoute(const ResponseEnvironment& environment) const {
  // A route without an identity is compared as an absent digest, not skipped.
  std::optional<std::string> identity;
  if (expectedRoute_.identity) identity = expectedRoute_.identity->digest();
  return environment.matches(expectedRoute_.acceptable, expectedRoute_.generation, identity);
}

bool TurnVoiceAudioPermit::currentRuntimeAuthorizes() const {
  // The lock is released before the provider runs, so a provider that calls back into this permit
  // does not deadlock.
  if (!isActive() || !runtimeProvider_) return false;
  const auto state = runtimeProvider_();
  if (!state) return false;
  if (!(state->mode == expectedMode_) || state->privacyGeneration != expectedPrivacyGeneration_ ||
      !onExpectedRoute(state->environment) || !(state->selectedVoice == expectedVoice_)) {
    return false;
  }
  // The purposes exclude each other: a standard permit needs automatic mode, a one-shot needs
  // silent mode.
  return purpose_ == TurnVoiceAudioPermitPurpose::standard ? state->mode.mode == ResponseMode::automatic
                                                           : state->mode.mode == ResponseMode::silent;
}

bool TurnVoiceAudioPermit::permitsAudioPolicy(const ProductAudioPolicySnapshot& snapshot) const {
  // With a mode captured at generation 4, a policy snapshot of generation 5 is refused here
  // without asking the provider.
  if (snapshot.generation != expectedMode_.generation || snapshot.audioRouteGeneration != expectedRoute_.generation) {
    return false;
  }
  if (!currentRuntimeAuthorizes()) return false;
  if (purpose_ == TurnVoiceAudioPermitPurpose::standard) return snapshot.semanticAllowed;
  // A one-shot is the exception to a policy that forbids semantic audio, so it does not apply
  // where the policy already allows it.
  return !snapshot.semanticAllowed && expectedMode_.mode == ResponseMode::silent;
}

bool TurnVoiceAudioPermit::bindsSpeakableText(std::string_view text) const {
  return (speakableCanonicalText_ && *speakableCanonicalText_ == text) ||
         (speakableSummary_ && *speakableSummary_ == text);
}

bool TurnVoiceAudioPermit::authorizesPhysicalSpeech(std::string_view exactText,
                                                    const std::optional<ResolvedVoiceSnapshot>& selectedVoice,
                                                    const ResponseProjectionLease* projectionLease) const {
  if (!isActive()) return false;
  if (!selectedVoice || !(*selectedVoice == expectedVoice_)) return false;
  if (projectionLease == nullptr || !projectionLease->isActive() || projectionLease->responseID() != responseID_ ||
      projectionLease->turnID() != turnID_ || projectionLease->responseGeneration() != responseGeneration_) {
    return false;
  }
  if (!bindsSpeakableText(exactText)) return false;
  // The live check comes last and reads the active flag again, catching a revocation made during
  // the comparisons above.
  return currentRuntimeAuthorizes();
}

bool TurnVoiceAudioPermit::permitsPlanning(const ResponseEnvelope& envelope, const ResponseModeSnapshot& mode,
                                           const ResponseEnvironment& environment) const noexcept {
  if (!isActive() || !matches(envelope) || !(mode == expectedMode_)) return false;
  return onExpectedRoute(environment);
}

}  // namespace roridud
