#include "speech/model/VoiceSelectionResolver.hpp"

#include <cmath>

#include "speech/model/VoiceLanguageContract.hpp"
#include "speech/model/VoiceProfileError.hpp"
#include "speech/model/VoiceProfileRules.hpp"

namespace roridud {

std::optional<std::int64_t> VoiceSelectionResolver::wallClockMilliseconds(Date date) {
  const double milliseconds = date.unixSeconds() * 1000.0;
  // 2^63 as a double; every double below it converts exactly into int64.
  constexpr double limit = 9223372036854775808.0;
  if (!std::isfinite(milliseconds) || milliseconds < 0.0 || milliseconds >= limit) return std::nullopt;
  return static_cast<std::int64_t>(milliseconds);
}

ResolvedVoiceSnapshot VoiceSelectionResolver::resolve(const VoiceSelectionRequest& request, Date at,
                                                      std::uint64_t continuousNanoseconds) const {
  VoiceProfileID chosen = ownerPreference.defaultProfileID;
  VoiceSelectionScope scope = VoiceSelectionScope::owner;
  if (request.turnOverride) {
    chosen = *request.turnOverride;
    scope = VoiceSelectionScope::turn;
  } else if (request.sessionOverride) {
    chosen = *request.sessionOverride;
    scope = VoiceSelectionScope::session;
  }
  const VoiceProfile& profile = catalog.profile(chosen);

  // Malformed inputs are reported before anything about the voice, and the lifetime is consulted (and may be
  // revoked) before the language is matched.
  const auto language = VoiceLanguageContract::normalizeConcrete(request.language);
  if (!language) throw VoiceProfileFailure(VoiceProfileError::invalidProfile);
  const auto wall = wallClockMilliseconds(at);
  if (!wall) throw VoiceProfileFailure(VoiceProfileError::invalidProfile);
  if (profile.availability() != VoiceProfileAvailability::certified) throw VoiceProfileFailure::unavailable(chosen);
  if (const auto& lifetime = profile.certificationLifetime();
      lifetime && !lifetime->authorizes(*wall, continuousNanoseconds)) {
    throw VoiceProfileFailure::unavailable(chosen);
  }
  if (!profile.supports(*language)) throw VoiceProfileFailure::unavailable(chosen);
  if (!profile.providerReferenceID() || !profile.providerReferenceDigest() || !profile.rendererBindingDigest() ||
      !profile.certificationReceiptDigest()) {
    throw VoiceProfileFailure::unavailable(chosen);
  }

  ResolvedVoiceSnapshot snapshot;
  snapshot.profileID = chosen;
  snapshot.profileRevision = profile.revision();
  snapshot.catalogDigest = catalog.digest();
  snapshot.certificationReceiptDigest = *profile.certificationReceiptDigest();
  snapshot.rendererBindingDigest = *profile.rendererBindingDigest();
  snapshot.provider = std::string(voice_rules::provider);
  snapshot.providerModel = std::string(voice_rules::providerModel);
  snapshot.providerReferenceID = *profile.providerReferenceID();
  snapshot.providerReferenceDigest = *profile.providerReferenceDigest();
  snapshot.sampleRate = voice_rules::sampleRate;
  snapshot.supportedLanguages = profile.supportedLanguages();
  snapshot.language = *language;
  snapshot.selectionScope = scope;
  return snapshot;
}

}  // namespace roridud
