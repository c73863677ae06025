#include "speech/model/FishRenderRequestDescriptor.hpp"

#include <algorithm>

#include "base/Sha256Hex.hpp"
#include "base/Regex.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/VoiceLanguageContract.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "speech/model/VoiceProfileError.hpp"
#include "speech/model/VoiceProfileRules.hpp"

namespace roridud {

FishRenderRequestDescriptor::FishRenderRequestDescriptor(const SpeechRenderSpec& spec) {
  const auto require = [](bool holds) {
    if (!holds) throw VoiceProfileFailure(VoiceProfileError::invalidProfile);
  };
  const ResolvedVoiceSnapshot& voice = spec.voice;
  text = SpeechTextIdentity::normalized(spec.text, spec.language);
  require(!text.empty());
  require(spec.contentPolicyRevision == requiredContentPolicyRevision);
  require(voice.profileRevision != 0);
  require(voice_rules::isDigest(voice.catalogDigest) && voice_rules::isDigest(voice.certificationReceiptDigest) &&
          voice_rules::isDigest(voice.rendererBindingDigest));
  require(voice.rendererBindingDigest == VoiceProfile::rendererBindingDigest(voice.profileID, voice.profileRevision,
                                                                             voice.providerReferenceDigest,
                                                                             voice.supportedLanguages));
  require(voice.provider == voice_rules::provider);
  require(voice.providerModel == voice_rules::providerModel && voice.sampleRate == voice_rules::sampleRate);
  const auto requested = VoiceLanguageContract::normalizeConcrete(spec.language);
  require(requested && std::ranges::any_of(voice.supportedLanguages, [&](const std::string& tag) {
            return VoiceLanguageContract::normalizeConcrete(tag) == requested;
          }));
  require(!voice.providerReferenceID.empty() && voice.providerReferenceID.size() <= 256 &&
          !voice_rules::containsControl(voice.providerReferenceID));
  require(crypto::sha256Hex(voice.providerReferenceID) == voice.providerReferenceDigest);
  // Byte equality on purpose: the language bound at resolution is the one that is rendered, spelled the same.
  require(spec.language == voice.language);
  static const Regex languageShape(R"(^[A-Za-z0-9-]{1,32}$)");
  require(languageShape.matchesEntirely(spec.language));

  language = spec.language;
  profileID = voice.profileID;
  profileRevision = voice.profileRevision;
  certificationReceiptDigest = voice.certificationReceiptDigest;
  rendererBindingDigest = voice.rendererBindingDigest;
  providerModel = voice.providerModel;
  providerReferenceID = voice.providerReferenceID;
  providerReferenceDigest = voice.providerReferenceDigest;
  sampleRate = voice_rules::sampleRate;
}

}  // namespace roridud
