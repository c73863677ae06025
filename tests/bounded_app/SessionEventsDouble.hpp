#pragma once

#include <string>
#include <utility>
#include <vector>

#include "foundation/SignedAppObserverV2ProductEvents.hpp"

namespace roridud::testing {

// The product events a bounded session records: each event's name and its reason code ("" without one), with the
// session kind every one of them must carry.
class RecordedSessionEvents final : public SignedAppObserverV2ProductEventSink {
 public:
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> kinds;
  SignedAppObserverV2ProductEvents hook{this};

  void recordSignedAppObserverV2ProductEvent(SignedAppObserverV2EventName name,
                                             std::optional<SignedAppObserverV2SourceClass> /*sourceClass*/,
                                             const SignedAppObserverV2Attributes& attributes,
                                             bool /*permitProcessScenario*/) override {
    events.emplace_back(std::string(rawValue(name)), attributes.reason.value_or(""));
    kinds.push_back(attributes.sessionKind.value_or(""));
  }
};

}  // namespace roridud::testing
