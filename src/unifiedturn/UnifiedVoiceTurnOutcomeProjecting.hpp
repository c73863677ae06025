#pragma once

#include <optional>

#include "foundation/PrivacyEffectPermit.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

// What a unified voice turn hands to the outcome projection once, when it ends while it still owns the session
// turn (or when it cannot be planned and falls back to a Result Slip write): the run's terminal outcome, the final
// result it came from, the turn it is for and the privacy permit it was captured under (absent only for a
// fallback whose permit was already gone).
// Threading: a plain value.
struct UnifiedVoiceTurnResult {
  VoiceTurnTerminalOutcome outcome;
  TurnFinalResult sourceResult;
  TurnReference expected;
  std::optional<PrivacyEffectPermit> privacyPermit;
};

// The outcome projection as the voice turn sees it: it puts the outcome on its surfaces and settles the session
// turn on the path it takes.
// Threading: main executor.
class UnifiedVoiceTurnOutcomeProjecting {
 public:
  virtual ~UnifiedVoiceTurnOutcomeProjecting() = default;
  virtual void projectUnifiedVoiceTurnOutcome(const UnifiedVoiceTurnResult& result) = 0;
};

}  // namespace roridud
