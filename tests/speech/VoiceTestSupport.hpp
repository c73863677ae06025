#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/Sha256Hex.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "speech/model/VoiceProfileCatalog.hpp"
#include "speech/model/VoiceProfileError.hpp"

namespace roridud::voice_test {

inline constexpr const char* maleReference = "0123456789abcdef0123456789abcdef";

// The failure a call throws; a failed expectation when it throws none.
inline std::optional<VoiceProfileFailure> failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const VoiceProfileFailure& failure) {
    return failure;
  }
  ADD_FAILURE() << "no VoiceProfileFailure";
  return std::nullopt;
}

inline VoiceProfileCertificationReceipt maleReceipt(std::uint64_t revision = 3) {
  return VoiceProfileCertificationReceipt::make("male-primary-receipt-0001", VoiceProfileID::malePrimary, "fish",
                                                "s2-pro", crypto::sha256Hex(maleReference), revision,
                                                {"en", "zh-Hans"}, crypto::sha256Hex("male evidence"));
}

// A catalog whose male voice is certified, as a verified signed catalog makes it, with the given lifetime.
inline VoiceProfileCatalog certifiedMaleCatalog(std::shared_ptr<VoiceProfileCertificationLifetime> lifetime) {
  const auto builtIn = VoiceProfileCatalog::builtIn(std::nullopt, 1, 1);
  VoiceProfile male(VoiceProfileID::malePrimary, "男声", maleReference, 3, {"zh-Hans", "en"},
                    VoiceProfileAvailability::certified, maleReceipt(), std::move(lifetime));
  return VoiceProfileCatalog(2, {builtIn.profile(VoiceProfileID::femaleOriginal), male});
}

}  // namespace roridud::voice_test
