#pragma once

#include <string_view>

#include "gateway/TurnFinalResult.hpp"

namespace roridud {

// The running synthetic QA campaign, in the synthetic QA process mode only. The default answers "none
// running", which is what every other process mode has.
// Threading: main executor.
class SyntheticQAReporting {
 public:
  virtual ~SyntheticQAReporting() = default;
  [[nodiscard]] virtual bool running() const { return false; }
  // Ends the campaign with a snake_case failure code.
  virtual void failSyntheticQA(std::string_view /*code*/) {}
  virtual void noteASRFinal(const TurnFinalResult& /*result*/, std::string_view /*admission*/) {}
};

}  // namespace roridud
