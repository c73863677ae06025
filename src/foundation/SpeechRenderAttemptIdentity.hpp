#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/CanonicalEquality.hpp"
#include "base/JsonFwd.hpp"
#include "speech/model/SpeechRenderSpec.hpp"
#include "speech/model/VoiceProfileID.hpp"
#include "speech/model/VoiceSelectionScope.hpp"

namespace roridud {

// The exact identity of what one speech attempt rendered: job and attempt, playback generation, the certified
// voice with its digests, provider and model, sample rate, language, content policy revision and the digest of
// the normalized spoken text. The voice's provider reference itself is not part of it, only its digest.
struct SpeechRenderAttemptIdentity {
  std::string speechJobID;
  std::string attemptID;
  std::uint64_t playbackGeneration = 0;
  VoiceProfileID profileID = VoiceProfileID::femaleOriginal;
  std::uint64_t profileRevision = 0;
  std::string catalogDigest;
  std::optional<std::string> certificationReceiptDigest;
  std::optional<std::string> rendererBindingDigest;
  std::string provider;
  std::string providerModel;
  std::string providerReferenceDigest;
  std::int64_t sampleRate = 0;
  // The render request's language, not the voice's.
  std::string language;
  VoiceSelectionScope selectionScope = VoiceSelectionScope::owner;
  std::uint64_t contentPolicyRevision = 0;
  // SHA-256 (64 lowercase hex digits) of `SpeechTextIdentity::normalized` of the render request's text and
  // language, so that texts differing only in Unicode composition, and unsafe texts replaced by the same safety sentence,
  // render under the same identity.
  std::string normalizedTextDigest;
  // The fixed-phrase cache entry whose audio the attempt plays; absent for audio rendered by the provider.
  std::optional<std::string> fixedCacheIdentityDigest;

  [[nodiscard]] static SpeechRenderAttemptIdentity fromSpec(const SpeechRenderSpec& spec,
                                                            std::optional<std::string> fixedCacheIdentityDigest);

  [[nodiscard]] json::Value toJson() const;
  // The three optional digests may be missing or null; the fourteen other keys are required.
  [[nodiscard]] static SpeechRenderAttemptIdentity fromJson(const json::Value& value);

  friend bool operator==(const SpeechRenderAttemptIdentity& a, const SpeechRenderAttemptIdentity& b) {
    return sameText(a.speechJobID, b.speechJobID) && sameText(a.attemptID, b.attemptID) &&
           a.playbackGeneration == b.playbackGeneration && a.profileID == b.profileID &&
           a.profileRevision == b.profileRevision && sameText(a.catalogDigest, b.catalogDigest) &&
           sameText(a.certificationReceiptDigest, b.certificationReceiptDigest) &&
           sameText(a.rendererBindingDigest, b.rendererBindingDigest) && sameText(a.provider, b.provider) &&
           sameText(a.providerModel, b.providerModel) &&
           sameText(a.providerReferenceDigest, b.providerReferenceDigest) && a.sampleRate == b.sampleRate &&
           sameText(a.language, b.language) && a.selectionScope == b.selectionScope &&
           a.contentPolicyRevision == b.contentPolicyRevision &&
           sameText(a.normalizedTextDigest, b.normalizedTextDigest) &&
           sameText(a.fixedCacheIdentityDigest, b.fixedCacheIdentityDigest);
  }
};

}  // namespace roridud
