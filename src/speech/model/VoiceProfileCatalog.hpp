#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/model/VoiceProfile.hpp"
#include "speech/model/VoiceProfileCertificationReceipt.hpp"
#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

// The catalog of the two voices, always both, the female voice always certified, with a digest that names its
// content. A new catalog is built on every load; immutable.
class VoiceProfileCatalog {
 public:
  // The female voice's public identifier at the text-to-speech service.
  static constexpr std::string_view builtInFemaleReferenceID = "8d8af87156138587d2664b6277f9e184";

  // Throws VoiceProfileFailure(invalidCatalog) unless the revision is at least 1 and the profiles are exactly
  // one female voice, certified, and one male voice.
  VoiceProfileCatalog(std::uint64_t revision, const std::vector<VoiceProfile>& profiles);

  // The certified built-in female voice (never expires) and a male voice that is a candidate with an identifier
  // and unavailable without one. Throws VoiceProfileFailure(invalidProfile or invalidCatalog).
  [[nodiscard]] static VoiceProfileCatalog builtIn(std::optional<std::string_view> maleReferenceID,
                                                   std::uint64_t maleProfileRevision, std::uint64_t revision);

  // The receipt that certifies the built-in female voice; computed once, on first use, from constants.
  [[nodiscard]] static const VoiceProfileCertificationReceipt& builtInFemaleMigrationBinding();

  [[nodiscard]] std::uint64_t revision() const { return revision_; }
  [[nodiscard]] const std::map<VoiceProfileID, VoiceProfile>& profiles() const { return profiles_; }
  [[nodiscard]] const VoiceProfile& profile(VoiceProfileID id) const { return profiles_.at(id); }
  [[nodiscard]] const std::string& digest() const { return digest_; }

  friend bool operator==(const VoiceProfileCatalog&, const VoiceProfileCatalog&) = default;

 private:
  std::uint64_t revision_ = 1;
  std::map<VoiceProfileID, VoiceProfile> profiles_;
  std::string digest_;
};

}  // namespace roridud
