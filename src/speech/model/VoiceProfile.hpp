#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/model/VoiceProfileAvailability.hpp"
#include "speech/model/VoiceProfileCertificationLifetime.hpp"
#include "speech/model/VoiceProfileCertificationReceipt.hpp"
#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

// One selectable voice. Only a certified profile (a receipt that agrees with it and, for a voice of a signed
// catalog, a lifetime still valid) may be rendered; candidate and unavailable ones may only be chosen.
// Immutable; the lifetime it may carry is shared and has its own lock.
class VoiceProfile {
 public:
  // Throws VoiceProfileFailure(invalidProfile) at the first rule the inputs break: a display name of 1 to 64
  // bytes once trimmed; revision at least 1; 1 to 16 concrete languages (duplicates merged); a reference
  // identifier exactly when not unavailable (1 to 256 bytes once trimmed, no control characters); a receipt,
  // agreeing field by field, exactly when certified; a lifetime only when certified.
  VoiceProfile(VoiceProfileID id, std::string_view displayName, std::optional<std::string_view> providerReferenceID,
               std::uint64_t revision, const std::vector<std::string>& supportedLanguages,
               VoiceProfileAvailability availability,
               const std::optional<VoiceProfileCertificationReceipt>& certificationReceipt,
               std::shared_ptr<VoiceProfileCertificationLifetime> certificationLifetime);

  [[nodiscard]] VoiceProfileID id() const { return id_; }
  [[nodiscard]] const std::string& displayName() const { return displayName_; }
  [[nodiscard]] const std::optional<std::string>& providerReferenceID() const { return providerReferenceID_; }
  [[nodiscard]] const std::optional<std::string>& providerReferenceDigest() const { return providerReferenceDigest_; }
  [[nodiscard]] const std::optional<std::string>& rendererBindingDigest() const { return rendererBindingDigest_; }
  [[nodiscard]] std::uint64_t revision() const { return revision_; }
  [[nodiscard]] const std::vector<std::string>& supportedLanguages() const { return supportedLanguages_; }
  [[nodiscard]] VoiceProfileAvailability availability() const { return availability_; }
  [[nodiscard]] const std::optional<std::string>& certificationReceiptDigest() const {
    return certificationReceiptDigest_;
  }
  [[nodiscard]] std::optional<std::int64_t> certificationValidUntilUnixMilliseconds() const {
    return certificationValidUntil_;
  }
  [[nodiscard]] const std::shared_ptr<VoiceProfileCertificationLifetime>& certificationLifetime() const {
    return certificationLifetime_;
  }

  // True when the tag is concrete and, normalized, equals the normalization of one of the profile's languages.
  [[nodiscard]] bool supports(std::string_view language) const;

  // The digest that binds a render request to one exact voice: "renderer-v1", the profile identifier, provider,
  // model, reference digest, sample rate, revision and the languages (sorted, joined with ","), each framed by
  // its 4-byte big-endian length.
  [[nodiscard]] static std::string rendererBindingDigest(VoiceProfileID profileID, std::uint64_t profileRevision,
                                                         std::string_view providerReferenceDigest,
                                                         std::vector<std::string> supportedLanguages);

  friend bool operator==(const VoiceProfile& a, const VoiceProfile& b);

 private:
  VoiceProfileID id_;
  std::string displayName_;
  std::optional<std::string> providerReferenceID_;
  std::optional<std::string> providerReferenceDigest_;
  std::optional<std::string> rendererBindingDigest_;
  std::uint64_t revision_ = 1;
  std::vector<std::string> supportedLanguages_;
  VoiceProfileAvailability availability_;
  std::optional<std::string> certificationReceiptDigest_;
  std::optional<std::int64_t> certificationValidUntil_;
  std::shared_ptr<VoiceProfileCertificationLifetime> certificationLifetime_;
};

}  // namespace roridud
