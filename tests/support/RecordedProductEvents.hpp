#pragma once

#include <string>
#include <vector>

#include "foundation/SignedAppObserverV2ProductEvents.hpp"

namespace roridud::testing {

// The observer's product events a feature recorded, one line each: "event NAME" and its string attributes as
// "key=value" in declaration order (action, gesture, outcome, reason, selection scope, session kind, voice profile),
// then "success" when it is true; into `lines`, or into a test's own log of effects when given one.
class RecordedProductEvents final : public SignedAppObserverV2ProductEventSink {
 public:
  RecordedProductEvents() = default;
  explicit RecordedProductEvents(std::vector<std::string>& log) : into_(&log) {}

  std::vector<std::string> lines;
  std::vector<SignedAppObserverV2Attributes> attributes;
  SignedAppObserverV2ProductEvents hook{this};

  void recordSignedAppObserverV2ProductEvent(SignedAppObserverV2EventName name,
                                             std::optional<SignedAppObserverV2SourceClass> /*sourceClass*/,
                                             const SignedAppObserverV2Attributes& recorded,
                                             bool /*permitProcessScenario*/) override {
    std::string line = "event " + std::string(rawValue(name));
    const std::pair<const char*, const std::optional<std::string>*> named[] = {
        {"action", &recorded.action},       {"gesture", &recorded.gesture},
        {"outcome", &recorded.outcome},     {"reason", &recorded.reason},
        {"selectionScope", &recorded.selectionScope}, {"sessionKind", &recorded.sessionKind},
        {"voiceProfile", &recorded.voiceProfile}};
    for (const auto& [key, value] : named) {
      if (*value) line += std::string(" ") + key + "=" + **value;
    }
    if (recorded.success == true) line += " success";
    (into_ != nullptr ? *into_ : lines).push_back(std::move(line));
    attributes.push_back(recorded);
  }

 private:
  std::vector<std::string>* into_ = nullptr;
};

}  // namespace roridud::testing
