#pragma once

#include <cstdint>

#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

// The one result held for the user's choice of reading, with the turn it must still belong to and the privacy
// permit it was shown under. Memory only: a review does not survive a restart.
struct PendingTranscriptReview {
  TurnFinalResult result;
  TurnReference expected;
  PrivacyEffectPermit privacyPermit;
  std::uint64_t privacyEpoch = 0;  // the permit's epoch at presentation
};

}  // namespace roridud
