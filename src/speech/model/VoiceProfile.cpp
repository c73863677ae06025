#include "speech/model/VoiceProfile.hpp"

#include <algorithm>
#include <utility>

#include "base/Bytes.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Text.hpp"
#include "speech/model/VoiceLanguageContract.hpp"
#include "speech/model/VoiceProfileError.hpp"
#include "speech/model/VoiceProfileRules.hpp"

namespace roridud {

VoiceProfile::VoiceProfile(VoiceProfileID id, std::string_view displayName,
                           std::optional<std::string_view> providerReferenceID, std::uint64_t revision,
                           const std::vector<std::string>& supportedLanguages, VoiceProfileAvailability availability,
                           const std::optional<VoiceProfileCertificationReceipt>& certificationReceipt,
                           std::shared_ptr<VoiceProfileCertificationLifetime> certificationLifetime)
    : id_(id), revision_(revision), availability_(availability) {
  const auto invalid = [] { return VoiceProfileFailure(VoiceProfileError::invalidProfile); };
  const std::string_view name = text::trimmed(displayName);
  if (name.empty() || name.size() > 64 || revision < 1) throw invalid();
  auto languages = voice_rules::languageList(supportedLanguages, /*rejectDuplicates=*/false);
  if (!languages) throw invalid();

  if (providerReferenceID) {
    const std::string_view reference = text::trimmed(*providerReferenceID);
    if (availability == VoiceProfileAvailability::unavailable) throw invalid();
    if (reference.empty() || reference.size() > 256 || voice_rules::containsControl(reference)) throw invalid();
    const std::string referenceDigest = crypto::sha256Hex(reference);
    if (availability == VoiceProfileAvailability::candidate) {
      if (certificationReceipt || certificationLifetime) throw invalid();
    } else {
      if (!certificationReceipt) throw invalid();
      const auto& receipt = *certificationReceipt;
      if (receipt.profileID != id || receipt.provider != voice_rules::provider ||
          receipt.providerModel != voice_rules::providerModel || receipt.providerReferenceDigest != referenceDigest ||
          receipt.sampleRate != voice_rules::sampleRate || receipt.profileRevision != revision ||
          receipt.supportedLanguages != *languages) {
        throw invalid();
      }
      certificationReceiptDigest_ = receipt.digest;
      if (certificationLifetime) certificationValidUntil_ = certificationLifetime->validUntilWallClockUnixMilliseconds();
      certificationLifetime_ = std::move(certificationLifetime);
    }
    providerReferenceID_ = std::string(reference);
    rendererBindingDigest_ = rendererBindingDigest(id, revision, referenceDigest, *languages);
    providerReferenceDigest_ = referenceDigest;
  } else if (availability != VoiceProfileAvailability::unavailable || certificationReceipt || certificationLifetime) {
    throw invalid();
  }
  displayName_ = std::string(name);
  supportedLanguages_ = std::move(*languages);
}

bool VoiceProfile::supports(std::string_view language) const {
  const auto requested = VoiceLanguageContract::normalizeConcrete(language);
  if (!requested) return false;
  return std::ranges::any_of(supportedLanguages_, [&](const std::string& own) {
    return VoiceLanguageContract::normalizeConcrete(own) == requested;
  });
}

std::string VoiceProfile::rendererBindingDigest(VoiceProfileID profileID, std::uint64_t profileRevision,
                                                std::string_view providerReferenceDigest,
                                                std::vector<std::string> supportedLanguages) {
  std::ranges::sort(supportedLanguages);
  return voice_rules::lengthPrefixedDigest({
      "renderer-v1",
      std::string(rawValue(profileID)),
      std::string(voice_rules::provider),
      std::string(voice_rules::providerModel),
      std::string(providerReferenceDigest),
      std::to_string(voice_rules::sampleRate),
      std::to_string(profileRevision),
      voice_rules::joined(supportedLanguages, ","),
  });
}

bool operator==(const VoiceProfile& a, const VoiceProfile& b) {
  const bool sameLifetime = a.certificationLifetime_ == b.certificationLifetime_ ||
                            (a.certificationLifetime_ && b.certificationLifetime_ &&
                             *a.certificationLifetime_ == *b.certificationLifetime_);
  return a.id_ == b.id_ && a.displayName_ == b.displayName_ && a.providerReferenceID_ == b.providerReferenceID_ &&
         a.providerReferenceDigest_ == b.providerReferenceDigest_ &&
         a.rendererBindingDigest_ == b.rendererBindingDigest_ && a.revision_ == b.revision_ &&
         a.supportedLanguages_ == b.supportedLanguages_ && a.availability_ == b.availability_ &&
         a.certificationReceiptDigest_ == b.certificationReceiptDigest_ &&
         a.certificationValidUntil_ == b.certificationValidUntil_ && sameLifetime;
}

}  // namespace roridud
