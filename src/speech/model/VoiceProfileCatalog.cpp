#include "speech/model/VoiceProfileCatalog.hpp"

#include "base/Sha256Hex.hpp"
#include "speech/model/VoiceProfileError.hpp"
#include "speech/model/VoiceProfileRules.hpp"

namespace roridud {

namespace {

const std::vector<std::string>& builtInCatalogLanguages() {
  static const std::vector<std::string> languages{"en", "zh-Hans"};
  return languages;
}

}  // namespace

VoiceProfileCatalog::VoiceProfileCatalog(std::uint64_t revision, const std::vector<VoiceProfile>& profiles)
    : revision_(revision) {
  const auto invalid = [] { return VoiceProfileFailure(VoiceProfileError::invalidCatalog); };
  if (revision < 1 || profiles.size() != 2) throw invalid();
  for (const auto& profile : profiles) {
    if (!profiles_.emplace(profile.id(), profile).second) throw invalid();
  }
  if (!profiles_.contains(VoiceProfileID::femaleOriginal) || !profiles_.contains(VoiceProfileID::malePrimary)) {
    throw invalid();
  }
  if (profiles_.at(VoiceProfileID::femaleOriginal).availability() != VoiceProfileAvailability::certified) {
    throw invalid();
  }
  // The map iterates female.original first, the ascending order of the raw values.
  std::vector<std::string> fields{std::to_string(revision)};
  for (const auto& [id, profile] : profiles_) {
    fields.emplace_back(rawValue(id));
    fields.push_back(std::to_string(profile.revision()));
    fields.push_back(profile.providerReferenceDigest().value_or("none"));
    fields.push_back(profile.rendererBindingDigest().value_or("none"));
    fields.emplace_back(rawValue(profile.availability()));
    fields.push_back(profile.certificationReceiptDigest().value_or("none"));
    fields.push_back(voice_rules::joined(profile.supportedLanguages(), ","));
  }
  digest_ = crypto::sha256Hex(voice_rules::joined(fields, "|"));
}

const VoiceProfileCertificationReceipt& VoiceProfileCatalog::builtInFemaleMigrationBinding() {
  static const VoiceProfileCertificationReceipt binding = VoiceProfileCertificationReceipt::make(
      "builtin-female-original-migration-v1", VoiceProfileID::femaleOriginal, voice_rules::provider,
      voice_rules::providerModel, crypto::sha256Hex(builtInFemaleReferenceID), 1, builtInCatalogLanguages(),
      crypto::sha256Hex("signed-bundle-render-authority:com.internal.roridud:female.original:v1"));
  return binding;
}

VoiceProfileCatalog VoiceProfileCatalog::builtIn(std::optional<std::string_view> maleReferenceID,
                                                 std::uint64_t maleProfileRevision, std::uint64_t revision) {
  VoiceProfile female(VoiceProfileID::femaleOriginal, "原声女声", builtInFemaleReferenceID, 1,
                      builtInCatalogLanguages(), VoiceProfileAvailability::certified,
                      builtInFemaleMigrationBinding(), nullptr);
  VoiceProfile male(VoiceProfileID::malePrimary, "男声", maleReferenceID, maleProfileRevision,
                    builtInCatalogLanguages(),
                    maleReferenceID ? VoiceProfileAvailability::candidate : VoiceProfileAvailability::unavailable,
                    std::nullopt, nullptr);
  return VoiceProfileCatalog(revision, {female, male});
}

}  // namespace roridud
