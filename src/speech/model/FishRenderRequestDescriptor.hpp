#pragma once

#include <cstdint>
#include <string>

#include "speech/model/SpeechRenderSpec.hpp"
#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

// What the streaming client may send for one render: built only from a render specification that re-proves,
// from its own values, that the bound voice is well formed for the one provider and model, that its digests
// agree, that it speaks the language, and that the text is the safe identity form. A pure function of the
// specification, so it can be rebuilt at any time with the same result.
struct FishRenderRequestDescriptor {
  // The content-policy revision a specification must have been prepared under.
  static constexpr std::uint64_t requiredContentPolicyRevision = 2;

  std::string text;
  std::string language;
  VoiceProfileID profileID = VoiceProfileID::femaleOriginal;
  std::uint64_t profileRevision = 0;
  std::string certificationReceiptDigest;
  std::string rendererBindingDigest;
  std::string providerModel;
  std::string providerReferenceID;
  std::string providerReferenceDigest;
  std::int64_t sampleRate = 0;

  // Throws VoiceProfileFailure(invalidProfile) at the first check that fails.
  explicit FishRenderRequestDescriptor(const SpeechRenderSpec& spec);

  friend bool operator==(const FishRenderRequestDescriptor&, const FishRenderRequestDescriptor&) = default;
};

}  // namespace roridud
