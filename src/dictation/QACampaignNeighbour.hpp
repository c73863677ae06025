#pragma once

#include <map>
#include <string>

namespace roridud {

// What dictation tells the QA campaigns: the synthetic voice-turn campaign and the signed-application observer.
// `NoQACampaign` answers "no campaign" while none runs: nothing is recorded.
// Threading: main executor.
class QACampaignNeighbour {
 public:
  virtual ~QACampaignNeighbour() = default;

  [[nodiscard]] virtual bool syntheticQAActive() const = 0;
  // The lowercase turn identifier the synthetic campaign must expect.
  virtual void expectSyntheticTurn(const std::string& turnID) = 0;
  // The synthetic campaign ends failed with `code` ("capture_died", "audio_route_changed").
  virtual void failSyntheticQA(const std::string& code) = 0;
  // One content-free observer product event ("capture.requested", "commit", ...).
  virtual void recordProductEvent(const std::string& name,
                                  const std::map<std::string, std::string>& attributes) = 0;
};

}  // namespace roridud
