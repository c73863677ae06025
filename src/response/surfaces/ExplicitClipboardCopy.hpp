#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "delivery/TextDeliveryControlLane.hpp"
#include "foundation/PrivacyEffectFence.hpp"

namespace roridud {

class Pasteboard;

// The application's one entry for putting text on the clipboard: only on an explicit user action, only while
// privacy allows effects, and always through a delivery lane's fenced transaction, whose writes the effect
// authorization (fence still open at the epoch read at the start, and the caller's own authorization) gates.
// Threading: `copy` on the main thread; the effect authorization may run on the lane's queue.
class ExplicitClipboardCopy {
 public:
  struct Dependencies {
    std::shared_ptr<PrivacyEffectFence> fence;
    std::function<bool()> secureInputActive;
    // The application's privacy check for an effect with this permit and no turn (no capture block is set and
    // the fence still accepts it). Main thread.
    std::function<bool(PrivacyEffectPermit)> acceptsPrivacyEffect;
    // The runtime environment's lane, else the application's fallback lane.
    std::function<TextDeliveryControlLane&()> lane;
    std::shared_ptr<Pasteboard> pasteboard;
  };
  using Completion = std::function<void(ExplicitClipboardCopyOutcome)>;

  explicit ExplicitClipboardCopy(Dependencies dependencies) : d_(std::move(dependencies)) {}

  // `completion` runs once: at once for a refusal here, else when the lane reports (posted to main). The text is
  // not trimmed: white space alone is copied. `additionalAuthorization` must be safe to call from any thread.
  void copy(std::string text, std::optional<TextDeliveryGenerationFence> generation,
            std::function<bool()> additionalAuthorization, Completion completion) const;

 private:
  Dependencies d_;
};

}  // namespace roridud
