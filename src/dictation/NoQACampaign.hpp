#pragma once

#include "dictation/QACampaignNeighbour.hpp"

namespace roridud {

// The QA campaigns while none runs: nothing is expected, failed or recorded. Named, so that its use shows where the
// feature is absent.
// Threading: main executor.
class NoQACampaign : public QACampaignNeighbour {
 public:
  [[nodiscard]] bool syntheticQAActive() const override { return false; }
  void expectSyntheticTurn(const std::string& /*turnID*/) override {}
  void failSyntheticQA(const std::string& /*code*/) override {}
  void recordProductEvent(const std::string& /*name*/,
                          const std::map<std::string, std::string>& /*attributes*/) override {}
};

}  // namespace roridud
