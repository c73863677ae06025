#pragma once

#include <string>

namespace roridud {

// What dictation tells the synthetic voice-turn QA campaign; dictation holds one only in that mode. (The observer's
// product events go through the product-event hook, foundation/SignedAppObserverV2ProductEvents.hpp.)
// Threading: main executor.
class QACampaignNeighbour {
 public:
  virtual ~QACampaignNeighbour() = default;

  [[nodiscard]] virtual bool syntheticQAActive() const = 0;
  // The lowercase turn identifier the synthetic campaign must expect.
  virtual void expectSyntheticTurn(const std::string& turnID) = 0;
  // The synthetic campaign ends failed with `code` ("capture_died", "audio_route_changed").
  virtual void failSyntheticQA(const std::string& code) = 0;
};

}  // namespace roridud
