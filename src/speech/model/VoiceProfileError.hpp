#pragma once

#include <optional>
#include <string_view>

#include "base/Error.hpp"
#include "speech/model/VoiceProfileID.hpp"

namespace roridud {

// Failures of voice profiles, the catalog and the voice preference, each with its fixed sentence.
enum class VoiceProfileError { unavailable, invalidCatalog, invalidProfile, invalidPreference, persistenceFailed };

std::string_view describe(VoiceProfileError error);

// The thrown form. `unavailable` names the voice that may not be spoken; two failures are equal when their
// cases are, and for `unavailable` when they name the same voice.
class VoiceProfileFailure : public Error<VoiceProfileError> {
 public:
  // Any case but `unavailable`, which needs its voice.
  explicit VoiceProfileFailure(VoiceProfileError code) : Error(code) {}
  [[nodiscard]] static VoiceProfileFailure unavailable(VoiceProfileID profile) {
    return VoiceProfileFailure(VoiceProfileError::unavailable, profile);
  }

  [[nodiscard]] std::optional<VoiceProfileID> profile() const noexcept { return profile_; }

  friend bool operator==(const VoiceProfileFailure& a, const VoiceProfileFailure& b) {
    return a.code() == b.code() && a.profile_ == b.profile_;
  }

 private:
  VoiceProfileFailure(VoiceProfileError code, VoiceProfileID profile) : Error(code), profile_(profile) {}

  std::optional<VoiceProfileID> profile_;
};

}  // namespace roridud
