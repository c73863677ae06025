#pragma once

#include "dictation/DictationTextDelivery.hpp"

namespace roridud {

class AccessibilityBackend;
class CodeIdentityInspector;
class Executor;
class WindowServerSnapshot;

// Dictation's view of text delivery: the focused target read through the accessibility backend at the gesture,
// and the revocation of the coordinator's delivery lane (the only lane: the runtime environment's does not exist
// yet). The window in front at the key press is the one a prompt's screen context may later read, and only that one.
// The focused target takes calls to the X server and to the focused application over the accessibility bus, each
// allowed 0.4 s: they run on `reads` (an executor whose thread may wait) and the answer comes back on `main`. The
// window in front is read on main, at the press itself, through the window server's own connection, which is
// main-only.
// Threading: main executor; the backend and the lane are safe from any thread.
class AppDictationTextDelivery final : public DictationTextDelivery {
 public:
  AppDictationTextDelivery(AccessibilityBackend& accessibility, const CodeIdentityInspector& codeIdentity,
                           TextDeliveryControlLane& lane, Executor& reads, Executor& main,
                           WindowServerSnapshot* windowServer = nullptr)
      : accessibility_(accessibility),
        codeIdentity_(codeIdentity),
        lane_(lane),
        reads_(reads),
        main_(main),
        windowServer_(windowServer) {}

  void captureGestureTarget(std::function<void(GestureTarget)> done) const override;
  void cancelDeliveries(const TextDeliveryGenerationFence& fence) override { lane_.cancel(fence); }
  void revokeActiveDeliveries() override { lane_.cancelActive(); }

 private:
  AccessibilityBackend& accessibility_;
  const CodeIdentityInspector& codeIdentity_;
  TextDeliveryControlLane& lane_;
  Executor& reads_;
  Executor& main_;
  // Absent: the desktop's windows cannot be read, and a gesture has no screen target.
  WindowServerSnapshot* windowServer_;
};

}  // namespace roridud
