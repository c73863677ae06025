#pragma once

#include "dictation/DictationTextDelivery.hpp"

namespace roridud {

class AccessibilityBackend;
class CodeIdentityInspector;
class Executor;

// Dictation's view of text delivery: the focused target read through the accessibility backend at the gesture,
// and the revocation of the coordinator's delivery lane (the only lane: the runtime environment's does not exist
// yet). No screen context exists, so there is no screen target.
// The gesture's target takes calls to the X server and to the focused application over the accessibility bus,
// each allowed 0.4 s: they run on `reads` (an executor whose thread may wait) and the answer comes back on `main`.
// Threading: main executor; the backend and the lane are safe from any thread.
class AppDictationTextDelivery final : public DictationTextDelivery {
 public:
  AppDictationTextDelivery(AccessibilityBackend& accessibility, const CodeIdentityInspector& codeIdentity,
                           TextDeliveryControlLane& lane, Executor& reads, Executor& main)
      : accessibility_(accessibility), codeIdentity_(codeIdentity), lane_(lane), reads_(reads), main_(main) {}

  void captureGestureTarget(std::function<void(GestureTarget)> done) const override;
  void cancelDeliveries(const TextDeliveryGenerationFence& fence) override { lane_.cancel(fence); }
  void revokeActiveDeliveries() override { lane_.cancelActive(); }

 private:
  AccessibilityBackend& accessibility_;
  const CodeIdentityInspector& codeIdentity_;
  TextDeliveryControlLane& lane_;
  Executor& reads_;
  Executor& main_;
};

}  // namespace roridud
