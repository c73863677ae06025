#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "speech/catalog/SignedVoiceCatalogLoader.hpp"
#include "speech/catalog/VerifiedVoiceCatalog.hpp"
#include "speech/model/VoiceProfileCatalog.hpp"

namespace roridud {

class SecretStore;

// The voice catalog of a verified signed catalog: the built-in female voice and the signed male voice, certified
// for the shorter of its evidence's and the catalog's validity. Throws VoiceProfileFailure (invalidCatalog or
// invalidProfile).
[[nodiscard]] VoiceProfileCatalog voiceProfileCatalogFromVerified(const VerifiedVoiceCatalog& verified);

// Turns the voice catalog file into a VoiceProfileCatalog: a signed envelope (verified, protected against rollback),
// an unsigned legacy document that can only configure the built-in voices, or, without a file, the built-in catalog.
// Every refusal of the content is VoiceProfileFailure(invalidCatalog), so nobody learns which rule a file broke.
// Threading: immutable; load() from any thread.
class VoiceProfileCatalogFileLoader {
 public:
  static constexpr std::int64_t maximumFileBytes = 16'384;

  VoiceProfileCatalogFileLoader(std::filesystem::path url, std::optional<SignedVoiceCatalogLoader> signedLoader)
      : url_(std::move(url)), signedLoader_(std::move(signedLoader)) {}

  // The installed trust anchors, a verifier requiring the production purpose and the freshness store over
  // `secrets`; without usable anchors signed files are refused while legacy files still load. Never fails.
  [[nodiscard]] static VoiceProfileCatalogFileLoader production(std::filesystem::path url,
                                                                std::shared_ptr<SecretStore> secrets,
                                                                const std::filesystem::path& anchorsFile);

  // Throws VoiceProfileFailure(invalidCatalog) for content, SecureLocalFileFailure for a read failure other than
  // a missing file, json::JsonException for text that is not JSON.
  [[nodiscard]] VoiceProfileCatalog load() const;

  [[nodiscard]] bool acceptsSignedCatalogs() const { return signedLoader_.has_value(); }

 private:
  std::filesystem::path url_;
  std::optional<SignedVoiceCatalogLoader> signedLoader_;
};

}  // namespace roridud
