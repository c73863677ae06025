#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

// The proof that one revision of one voice was certified for rendering by the one supported provider and
// model. Built only through `make`, which checks every field and computes the digest; immutable.
struct VoiceProfileCertificationReceipt {
  std::string receiptID;
  VoiceProfileID profileID = VoiceProfileID::femaleOriginal;
  std::string provider;
  std::string providerModel;
  std::string providerReferenceDigest;
  std::int64_t sampleRate = 0;
  std::uint64_t profileRevision = 0;
  // Sorted ascending, no duplicates.
  std::vector<std::string> supportedLanguages;
  std::string evidenceBundleDigest;
  // SHA-256 over the canonical binding of every field above and the receipt schema.
  std::string digest;

  // Throws VoiceProfileFailure(invalidProfile) for any field that breaks the rules; the sample rate is 24000.
  [[nodiscard]] static VoiceProfileCertificationReceipt make(std::string_view receiptID, VoiceProfileID profileID,
                                                             std::string_view provider, std::string_view providerModel,
                                                             std::string_view providerReferenceDigest,
                                                             std::uint64_t profileRevision,
                                                             const std::vector<std::string>& supportedLanguages,
                                                             std::string_view evidenceBundleDigest);

  // Each field as its byte count in decimal, ":" and the field, concatenated ("ab" and "" give "2:ab0:").
  [[nodiscard]] static std::string canonicalBinding(const std::vector<std::string>& fields);

  friend bool operator==(const VoiceProfileCertificationReceipt&, const VoiceProfileCertificationReceipt&) = default;
};

}  // namespace roridud
