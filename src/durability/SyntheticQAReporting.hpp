#pragma once

#include <string_view>

#include "gateway/TurnFinalResult.hpp"

namespace roridud {

// The running synthetic QA campaign, in the synthetic QA process mode only; every other process mode has none
// (its holders take a null pointer for that).
// Threading: main executor.
class SyntheticQAReporting {
 public:
  virtual ~SyntheticQAReporting() = default;
  [[nodiscard]] virtual bool running() const = 0;
  // Ends the campaign with a snake_case failure code.
  virtual void failSyntheticQA(std::string_view code) = 0;
  virtual void noteASRFinal(const TurnFinalResult& result, std::string_view admission) = 0;
};

}  // namespace roridud
