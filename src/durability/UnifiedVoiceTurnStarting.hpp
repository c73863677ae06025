#pragma once

#include <optional>

#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

// The unified voice turn's entry: a committed final result becomes an insertion or an agent turn there, with
// its own admission checks; its projection writes through the durable delivery bracket.
// Threading: main executor.
class UnifiedVoiceTurnStarting {
 public:
  virtual ~UnifiedVoiceTurnStarting() = default;
  virtual void startUnifiedVoiceTurn(const TurnFinalResult& result) = 0;
  // Drops the speculative first-round preparation of `expected` (of any turn when absent).
  virtual void cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>& expected) = 0;
};

}  // namespace roridud
