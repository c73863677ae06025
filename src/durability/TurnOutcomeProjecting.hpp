#pragma once

#include <string>

#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"

namespace roridud {

// The turn outcome projection's way to show a text on the Result Slip instead of writing it anywhere; it
// settles `expected` itself.
// Threading: main executor.
class TurnOutcomeProjecting {
 public:
  virtual ~TurnOutcomeProjecting() = default;
  virtual void projectUnifiedResultSlip(const std::string& text, const TurnFinalResult& sourceResult,
                                        const TurnReference& expected, const std::string& detail) = 0;
};

}  // namespace roridud
