#pragma once

#include <optional>
#include <string>

#include "delivery/AnchoredTextInjecting.hpp"
#include "delivery/TargetFingerprint.hpp"

namespace roridud::testing {

// An injector that reports nothing sent, for a lane whose injection is not what a test looks at.
class NoInjection final : public AnchoredTextInjecting {
 public:
  AnchoredTextInjectionOutcome inject(const std::string&, const StableRuntimeID<VoiceTurnIDScope>&,
                                      const std::optional<TargetFingerprint>&, Date, TextDeliveryTransactionContext&,
                                      bool) override {
    return {};
  }
};

// A focused single-line field of an editor, as a dictation's start captures it.
inline TargetFingerprint editorTarget() {
  TargetFingerprint target;
  target.pid = 4242;
  target.bundleID = "/usr/bin/editor";
  target.role = "AXTextField";
  target.elementHash = 77;
  target.selectionLocation = 0;
  target.selectionLength = 0;
  return target;
}

}  // namespace roridud::testing
