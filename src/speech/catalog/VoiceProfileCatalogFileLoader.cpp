#include "speech/catalog/VoiceProfileCatalogFileLoader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "base/Sha256Hex.hpp"
#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/SecureLocalFileError.hpp"
#include "speech/catalog/EmbeddedVoiceCatalogTrustStore.hpp"
#include "speech/catalog/KeychainVoiceCatalogFreshnessStore.hpp"
#include "speech/catalog/ProductionVoiceCatalogTrustAnchorLoader.hpp"
#include "speech/catalog/VoiceCatalogVerifier.hpp"
#include "speech/model/VoiceLanguageContract.hpp"
#include "speech/model/VoiceProfileError.hpp"
#include "speech/model/VoiceProfileRules.hpp"

namespace roridud {

namespace {

[[noreturn]] void invalidVoiceCatalog() { throw VoiceProfileFailure(VoiceProfileError::invalidCatalog); }

struct LegacyReceiptMaterial {
  VoiceProfileID profileID = VoiceProfileID::femaleOriginal;
  std::string providerReferenceDigest;
  std::uint64_t profileRevision = 0;
  std::vector<std::string> supportedLanguages;
};

struct LegacyProfileMaterial {
  std::string referenceID;
  std::optional<LegacyReceiptMaterial> receipt;
};

// A positive whole JSON number, as the system reader renders it: 2 and 2.0, never 0, -1, 2.5, true or "2".
std::optional<std::uint64_t> legacyExactUInt64(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  try {
    const auto number = json::as<std::uint64_t>(*value);
    if (number == 0) return std::nullopt;
    return number;
  } catch (const json::JsonException&) {
    return std::nullopt;
  }
}

bool hasExactLegacyKeys(const json::Value& object, std::initializer_list<std::string_view> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::ranges::all_of(keys, [&](std::string_view key) { return object.contains(key); });
}

const json::Value* legacyMember(const json::Value& object, std::string_view key) {
  auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &*found;
}

const std::string& legacyString(const json::Value& object, std::string_view key) {
  const json::Value* value = legacyMember(object, key);
  if (value == nullptr || !value->is_string()) invalidVoiceCatalog();
  return value->get_ref<const std::string&>();
}

LegacyReceiptMaterial legacyReceipt(const json::Value& object, VoiceProfileID expected) {
  if (!hasExactLegacyKeys(object, {"schema_version", "receipt_id", "profile_id", "provider", "provider_model",
                                   "provider_reference_sha256", "sample_rate", "profile_revision",
                                   "supported_languages", "evidence_bundle_sha256"})) {
    invalidVoiceCatalog();
  }
  if (legacyExactUInt64(legacyMember(object, "schema_version")) != 1u) invalidVoiceCatalog();
  const std::string& receiptID = legacyString(object, "receipt_id");
  const auto profileID = fromRawValue<VoiceProfileID>(legacyString(object, "profile_id"));
  if (!profileID || *profileID != expected) invalidVoiceCatalog();
  const std::string& provider = legacyString(object, "provider");
  const std::string& model = legacyString(object, "provider_model");
  const std::string& referenceDigest = legacyString(object, "provider_reference_sha256");
  const auto sampleRate = legacyExactUInt64(legacyMember(object, "sample_rate"));
  const auto revision = legacyExactUInt64(legacyMember(object, "profile_revision"));
  const json::Value* languages = legacyMember(object, "supported_languages");
  if (!sampleRate || !revision || !languages->is_array()) invalidVoiceCatalog();
  std::vector<std::string> tags;
  for (const auto& tag : *languages) {
    if (!tag.is_string()) invalidVoiceCatalog();
    tags.push_back(tag.get<std::string>());
  }
  const std::string& evidence = legacyString(object, "evidence_bundle_sha256");
  if (!VoiceCatalogVerifier::isKeyID(receiptID) || provider != voice_rules::provider ||
      model != voice_rules::providerModel || !voice_rules::isDigest(referenceDigest) ||
      *sampleRate != static_cast<std::uint64_t>(voice_rules::sampleRate)) {
    invalidVoiceCatalog();
  }
  auto sorted = voice_rules::languageList(tags, /*rejectDuplicates=*/true);
  if (!sorted) invalidVoiceCatalog();
  if (!voice_rules::isDigest(evidence)) invalidVoiceCatalog();
  return {*profileID, referenceDigest, *revision, std::move(*sorted)};
}

LegacyProfileMaterial legacyProfileMaterial(const json::Value& object, VoiceProfileID profileID) {
  if (!hasExactLegacyKeys(object, {"reference_id", "certification_receipt"})) invalidVoiceCatalog();
  LegacyProfileMaterial material{legacyString(object, "reference_id"), std::nullopt};
  const json::Value& receipt = object.at("certification_receipt");
  if (receipt.is_object()) {
    material.receipt = legacyReceipt(receipt, profileID);
  } else if (!receipt.is_null()) {
    invalidVoiceCatalog();
  }
  return material;
}

VoiceProfileCatalog legacySchema2(const json::Value& root, std::uint64_t revision) {
  if (!hasExactLegacyKeys(root, {"schema_version", "revision", "female_original", "male_primary"}) ||
      !root.at("female_original").is_object()) {
    invalidVoiceCatalog();
  }
  const auto female = legacyProfileMaterial(root.at("female_original"), VoiceProfileID::femaleOriginal);
  if (female.referenceID != VoiceProfileCatalog::builtInFemaleReferenceID) invalidVoiceCatalog();
  if (female.receipt) {
    if (female.receipt->providerReferenceDigest != crypto::sha256Hex(female.referenceID) ||
        female.receipt->profileRevision != 1 ||
        female.receipt->supportedLanguages != std::vector<std::string>{"en", "zh-Hans"}) {
      invalidVoiceCatalog();
    }
  }
  const json::Value& male = root.at("male_primary");
  if (male.is_null()) return VoiceProfileCatalog::builtIn(std::nullopt, 1, revision);
  if (!male.is_object()) invalidVoiceCatalog();
  const auto material = legacyProfileMaterial(male, VoiceProfileID::malePrimary);
  if (!material.receipt) return VoiceProfileCatalog::builtIn(material.referenceID, 1, revision);
  if (material.receipt->providerReferenceDigest != crypto::sha256Hex(material.referenceID)) invalidVoiceCatalog();
  return VoiceProfileCatalog::builtIn(material.referenceID, material.receipt->profileRevision, revision);
}

VoiceProfileCatalog legacySchema1(const json::Value& root, std::uint64_t revision) {
  if (!hasExactLegacyKeys(root, {"schema_version", "revision", "male_primary"})) invalidVoiceCatalog();
  const json::Value& male = root.at("male_primary");
  if (male.is_null()) return VoiceProfileCatalog::builtIn(std::nullopt, 1, revision);
  if (!male.is_object()) invalidVoiceCatalog();
  for (const auto& [key, unused] : male.items()) {
    if (key != "reference_id" && key != "certification_receipt_sha256") invalidVoiceCatalog();
  }
  const std::string& reference = legacyString(male, "reference_id");
  if (male.contains("certification_receipt_sha256") &&
      !voice_rules::isDigest(legacyString(male, "certification_receipt_sha256"))) {
    invalidVoiceCatalog();
  }
  return VoiceProfileCatalog::builtIn(reference, 1, revision);
}

}  // namespace

VoiceProfileCatalog voiceProfileCatalogFromVerified(const VerifiedVoiceCatalog& verified) {
  if (verified.catalogRevision == 0) invalidVoiceCatalog();
  for (const auto& [id, unused] : verified.profiles) {
    if (id != VoiceProfileID::malePrimary) invalidVoiceCatalog();
  }
  auto male = verified.profiles.find(VoiceProfileID::malePrimary);
  if (male == verified.profiles.end()) return VoiceProfileCatalog::builtIn(std::nullopt, 1, verified.catalogRevision);
  const VerifiedVoiceCatalogProfile& p = male->second;
  const std::string binding =
      VoiceProfile::rendererBindingDigest(p.profileID, p.profileRevision, p.providerReferenceSHA256, p.supportedLanguages);
  if (p.provider != voice_rules::provider || p.providerModel != voice_rules::providerModel ||
      p.sampleRate != voice_rules::sampleRate || crypto::sha256Hex(p.providerReferenceID) != p.providerReferenceSHA256 ||
      binding != p.rendererBindingSHA256) {
    invalidVoiceCatalog();
  }
  const auto receipt = VoiceProfileCertificationReceipt::make(
      "signed-catalog-" + verified.authoritySHA256, p.profileID, voice_rules::provider, voice_rules::providerModel,
      p.providerReferenceSHA256, p.profileRevision, p.supportedLanguages, p.certification.evidenceBundleSHA256);
  auto lifetime = VoiceProfileCertificationLifetime::make(
      verified.verifiedAtWallClockUnixMilliseconds, verified.verifiedAtContinuousNanoseconds,
      std::min(p.certification.validUntilUnixMilliseconds, verified.expiresAtUnixMilliseconds),
      verified.allowedClockSkewMilliseconds);
  const auto female = VoiceProfileCatalog::builtIn(std::nullopt, 1, 1).profile(VoiceProfileID::femaleOriginal);
  VoiceProfile maleProfile(p.profileID, p.displayName, p.providerReferenceID, p.profileRevision, p.supportedLanguages,
                           VoiceProfileAvailability::certified, receipt, std::move(lifetime));
  return VoiceProfileCatalog(verified.catalogRevision, {female, maleProfile});
}

VoiceProfileCatalogFileLoader VoiceProfileCatalogFileLoader::production(std::filesystem::path url,
                                                                        std::shared_ptr<SecretStore> secrets,
                                                                        const std::filesystem::path& anchorsFile) {
  std::vector<VoiceCatalogTrustAnchor> anchors;
  try {
    anchors = ProductionVoiceCatalogTrustAnchorLoader(anchorsFile).loadAnchors();
  } catch (const std::exception&) {
    return VoiceProfileCatalogFileLoader(std::move(url), std::nullopt);
  }
  VoiceCatalogVerifier verifier(std::make_shared<EmbeddedVoiceCatalogTrustStore>(anchors),
                                VoiceCatalogKeyPurpose::productionVoiceCatalog);
  auto freshness = std::make_shared<KeychainVoiceCatalogFreshnessStore>(
      std::string(KeychainVoiceCatalogFreshnessStore::productionService),
      std::make_shared<SecretStoreVoiceCatalogFreshnessKeychain>(std::move(secrets)));
  return VoiceProfileCatalogFileLoader(std::move(url), SignedVoiceCatalogLoader(std::move(verifier), freshness));
}

VoiceProfileCatalog VoiceProfileCatalogFileLoader::load() const {
  Bytes bytes;
  try {
    bytes = SecureLocalFile::read(url_, maximumFileBytes);
  } catch (const SecureLocalFileFailure& failure) {
    if (failure.code() == SecureLocalFileError::notFound) return VoiceProfileCatalog::builtIn(std::nullopt, 1, 1);
    throw;
  }
  const json::Value root = json::parse(bytes, {.mode = json::ParseMode::lenient});
  if (!root.is_object()) invalidVoiceCatalog();
  constexpr std::array<std::string_view, 5> envelopeKeys{"algorithm", "key_id", "payload_sha256", "payload_b64",
                                                         "signature_b64"};
  if (std::ranges::any_of(envelopeKeys, [&](std::string_view key) { return root.contains(key); })) {
    if (!signedLoader_) invalidVoiceCatalog();
    try {
      return voiceProfileCatalogFromVerified(signedLoader_->load(bytes));
    } catch (const std::exception&) {
      invalidVoiceCatalog();
    }
  }
  const auto schema = legacyExactUInt64(legacyMember(root, "schema_version"));
  const auto revision = legacyExactUInt64(legacyMember(root, "revision"));
  if (!schema || !revision) invalidVoiceCatalog();
  if (*schema == 2) return legacySchema2(root, *revision);
  if (*schema == 1) return legacySchema1(root, *revision);
  invalidVoiceCatalog();
}

}  // namespace roridud
