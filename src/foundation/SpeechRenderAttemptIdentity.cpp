#include "foundation/SpeechRenderAttemptIdentity.hpp"

#include <utility>

#include "base/Sha256Hex.hpp"
#include "base/Json.hpp"
#include "base/RawValueEnumJson.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/VoiceProfile.hpp"

namespace roridud {

SpeechRenderAttemptIdentity SpeechRenderAttemptIdentity::fromSpec(const SpeechRenderSpec& spec,
                                                                  std::optional<std::string> fixedCacheIdentityDigest) {
  const auto& voice = spec.voice;
  return SpeechRenderAttemptIdentity{
      .speechJobID = spec.speechJobID,
      .attemptID = spec.attemptID,
      .playbackGeneration = spec.playbackGeneration,
      .profileID = voice.profileID,
      .profileRevision = voice.profileRevision,
      .catalogDigest = voice.catalogDigest,
      .certificationReceiptDigest = voice.certificationReceiptDigest,
      .rendererBindingDigest = voice.rendererBindingDigest,
      .provider = voice.provider,
      .providerModel = voice.providerModel,
      .providerReferenceDigest = voice.providerReferenceDigest,
      .sampleRate = voice.sampleRate,
      .language = spec.language,
      .selectionScope = voice.selectionScope,
      .contentPolicyRevision = spec.contentPolicyRevision,
      .normalizedTextDigest = crypto::sha256Hex(SpeechTextIdentity::normalized(spec.text, spec.language)),
      .fixedCacheIdentityDigest = std::move(fixedCacheIdentityDigest),
  };
}

json::Value SpeechRenderAttemptIdentity::toJson() const {
  json::Value object{{"speechJobID", speechJobID},
                     {"attemptID", attemptID},
                     {"playbackGeneration", playbackGeneration},
                     {"profileID", rawValueJson(profileID)},
                     {"profileRevision", profileRevision},
                     {"catalogDigest", catalogDigest},
                     {"provider", provider},
                     {"providerModel", providerModel},
                     {"providerReferenceDigest", providerReferenceDigest},
                     {"sampleRate", sampleRate},
                     {"language", language},
                     {"selectionScope", rawValueJson(selectionScope)},
                     {"contentPolicyRevision", contentPolicyRevision},
                     {"normalizedTextDigest", normalizedTextDigest}};
  if (certificationReceiptDigest) object["certificationReceiptDigest"] = *certificationReceiptDigest;
  if (rendererBindingDigest) object["rendererBindingDigest"] = *rendererBindingDigest;
  if (fixedCacheIdentityDigest) object["fixedCacheIdentityDigest"] = *fixedCacheIdentityDigest;
  return object;
}

SpeechRenderAttemptIdentity SpeechRenderAttemptIdentity::fromJson(const json::Value& value) {
  json::asObject(value);
  return SpeechRenderAttemptIdentity{
      .speechJobID = json::get<std::string>(value, "speechJobID"),
      .attemptID = json::get<std::string>(value, "attemptID"),
      .playbackGeneration = json::get<std::uint64_t>(value, "playbackGeneration"),
      .profileID = rawValueFromJson<VoiceProfileID>(json::member(value, "profileID")),
      .profileRevision = json::get<std::uint64_t>(value, "profileRevision"),
      .catalogDigest = json::get<std::string>(value, "catalogDigest"),
      .certificationReceiptDigest = json::getOptional<std::string>(value, "certificationReceiptDigest"),
      .rendererBindingDigest = json::getOptional<std::string>(value, "rendererBindingDigest"),
      .provider = json::get<std::string>(value, "provider"),
      .providerModel = json::get<std::string>(value, "providerModel"),
      .providerReferenceDigest = json::get<std::string>(value, "providerReferenceDigest"),
      .sampleRate = json::get<std::int64_t>(value, "sampleRate"),
      .language = json::get<std::string>(value, "language"),
      .selectionScope = rawValueFromJson<VoiceSelectionScope>(json::member(value, "selectionScope")),
      .contentPolicyRevision = json::get<std::uint64_t>(value, "contentPolicyRevision"),
      .normalizedTextDigest = json::get<std::string>(value, "normalizedTextDigest"),
      .fixedCacheIdentityDigest = json::getOptional<std::string>(value, "fixedCacheIdentityDigest"),
  };
}

}  // namespace roridud
