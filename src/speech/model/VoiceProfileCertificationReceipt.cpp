#include "speech/model/VoiceProfileCertificationReceipt.hpp"

#include "base/Sha256Hex.hpp"
#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "speech/model/VoiceProfileError.hpp"
#include "speech/model/VoiceProfileRules.hpp"

namespace roridud {

VoiceProfileCertificationReceipt VoiceProfileCertificationReceipt::make(
    std::string_view receiptID, VoiceProfileID profileID, std::string_view provider, std::string_view providerModel,
    std::string_view providerReferenceDigest, std::uint64_t profileRevision,
    const std::vector<std::string>& supportedLanguages, std::string_view evidenceBundleDigest) {
  const auto invalid = [] { return VoiceProfileFailure(VoiceProfileError::invalidProfile); };
  static const Regex receiptShape(R"(^[A-Za-z0-9][A-Za-z0-9._:-]{7,127}$)");
  const std::string_view trimmedID = text::trimmed(receiptID);
  if (!receiptShape.matchesEntirely(trimmedID)) throw invalid();
  if (provider != voice_rules::provider || providerModel != voice_rules::providerModel) throw invalid();
  if (!voice_rules::isDigest(providerReferenceDigest) || profileRevision < 1) throw invalid();
  auto languages = voice_rules::languageList(supportedLanguages, /*rejectDuplicates=*/true);
  if (!languages || !voice_rules::isDigest(evidenceBundleDigest)) throw invalid();

  VoiceProfileCertificationReceipt receipt;
  receipt.receiptID = std::string(trimmedID);
  receipt.profileID = profileID;
  receipt.provider = std::string(provider);
  receipt.providerModel = std::string(providerModel);
  receipt.providerReferenceDigest = std::string(providerReferenceDigest);
  receipt.sampleRate = voice_rules::sampleRate;
  receipt.profileRevision = profileRevision;
  receipt.supportedLanguages = std::move(*languages);
  receipt.evidenceBundleDigest = std::string(evidenceBundleDigest);
  receipt.digest = crypto::sha256Hex(canonicalBinding({
      "1",
      receipt.receiptID,
      std::string(rawValue(profileID)),
      receipt.provider,
      receipt.providerModel,
      receipt.providerReferenceDigest,
      std::to_string(receipt.sampleRate),
      std::to_string(receipt.profileRevision),
      voice_rules::joined(receipt.supportedLanguages, ","),
      receipt.evidenceBundleDigest,
  }));
  return receipt;
}

std::string VoiceProfileCertificationReceipt::canonicalBinding(const std::vector<std::string>& fields) {
  std::string out;
  for (const auto& field : fields) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
  }
  return out;
}

}  // namespace roridud
