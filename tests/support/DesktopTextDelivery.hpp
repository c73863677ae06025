/*
 * Builds a working text delivery pipeline out of real desktop adapters and hands tests the
 * finished lane. A test makes a helper configuration, passes it to the constructor with a backend,
 * an executor and optionally a clock, captures the focused target and then works through the lane.
 * The constructor wires the adapters into one controller by raw pointer and gives that controller
 * to the lane. Direct insertion, paste, verification and the secure-input checks all work from the
 * same backend, so they observe the same desktop.
 */
#pragma once

// Text delivery composed as the application composes it on a Linux desktop: the AT-SPI adapter, the packaged-editor
// trust, direct insertion, the paste through the snapshot helper process, the X11 clipboard and XTest, behind the
// delivery lane. For tests that link roridud_delivery and roridud_platform_linux.

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "delivery/AXDirectTextInserter.hpp"
#include "delivery/AXTextInsertionDeliveryVerifier.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "delivery/AnchoredTextInjectionController.hpp"
#include "delivery/ClipboardSnapshotHelperClient.hpp"
#include "delivery/SystemAXDirectTextMutationDriver.hpp"
#include "delivery/SystemTextPasteEventPoster.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "delivery/TextDeliveryControlLane.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"
#include "platform/linux/AccessibilitySecureInputProbe.hpp"
#include "platform/linux/DebianPackageCodeIdentityInspector.hpp"
#include "platform/linux/X11Pasteboard.hpp"
#include "platform/linux/XTestKeyInjector.hpp"

namespace roridud::testing {

class DesktopTextDelivery {
 public:
  // The helper beside the test program's build, which need not be provably installed with it.
  [[nodiscard]] static ClipboardSnapshotHelperConfiguration helperConfiguration(const char* helper) {
    // Fields not set here keep their defaults. The result is returned by value, so a test can
    // adjust it, a time-out for instance, before passing it to the constructor.
    ClipboardSnapshotHelperConfiguration configuration;
    configuration.executableURL = helper;
    configuration.requiresSignedBundle = false;  // the helper lies beside roridud, not beside this test
    return configuration;
  }

  // Completions of the lane are posted to `main`; its deadline runs on `laneClock`.
  DesktopTextDelivery(AtspiAccessibilityBackend& backend, const ClipboardSnapshotHelperConfiguration& helper,
                      Executor& main, const Clock& laneClock = SystemClock::shared())
      : backend_(backend),
        snapshots_(std::make_shared<ClipboardSnapshotHelperClient>(helper, SystemClock::shared())) {
    // These are raw pointers into this object and lambdas holding `this`, so the fixture must stay
    // at its address and outlive the controller.
    AnchoredTextInjectionController::Dependencies d;
    d.inspector = &anchors_;
    d.directInserter = &directInserter_;
    d.poster = &poster_;
    d.ledger = &ledger_;
    d.deliveryVerifier = &verifier_;
    d.accessibilityTrusted = [this] { return backend_.isTrusted(); };
    d.snapshotCapturer = snapshots_.get();
    // Focus is captured afresh on each call, so a target taken earlier is compared with what is
    // focused now. The check after the paste uses `matchesElement` instead of `matches`.
    d.targetValidator = [this](const TargetFingerprint& target) { return target.matches(capture()); };
    d.postPasteTargetValidator = [this](const TargetFingerprint& target) { return target.matchesElement(capture()); };
    d.pasteboard = pasteboard_.get();
    d.secureInputActive = [this] { return secureInput_.isSecureEventInputEnabled(); };
    // The controller stays on the system clock even when a test passes its own `laneClock`, so
    // moving that clock does not move the controller's time.
    d.clock = &SystemClock::shared();
    d.timerExecutor = &timers_;
    // Comes last because `d` is moved away here and must be complete. The lane shares ownership of
    // `snapshots_`, while the controller has only the plain pointer set above.
    lane_ = std::make_unique<TextDeliveryControlLane>(
        std::make_shared<AnchoredTextInjectionController>(std::move(d)), snapshots_, queue_, main, laneClock,
        [this] { return secureInput_.isSecureEventInputEnabled(); },
        TextDeliveryControlLane::defaultVerifiedMultilineTarget(backend_, inspector_));
  }

  [[nodiscard]] std::optional<TargetFingerprint> capture() { return TargetFingerprint::capture(backend_, inspector_); }
  [[nodiscard]] TextDeliveryControlLane& lane() { return *lane_; }
  [[nodiscard]] const std::shared_ptr<X11Pasteboard>& pasteboard() const { return pasteboard_; }
  [[nodiscard]] AccessibilitySecureInputProbe& secureInput() { return secureInput_; }

 private:
  // Really blocks the calling thread, whatever `laneClock` says.
  static void sleep(std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); }

  // Borrowed, so the caller keeps it alive longer than this object. It is declared first because
  // the initialisers below use it, and members are initialised in declaration order.
  AtspiAccessibilityBackend& backend_;
  DebianPackageCodeIdentityInspector inspector_;
  AccessibilitySecureInputProbe secureInput_{backend_};
  std::shared_ptr<X11Pasteboard> pasteboard_ = std::make_shared<X11Pasteboard>();
  XTestKeyInjector keyInjector_;
  SystemTextPasteEventPoster poster_{keyInjector_};
  AnchoredInsertionLedger ledger_;
  AXTextInsertionAnchorInspector anchors_{backend_, inspector_};
  SystemAXDirectTextMutationDriver driver_{backend_, inspector_, SystemClock::shared(), &DesktopTextDelivery::sleep};
  AXDirectTextInserter directInserter_{driver_, [this] { return backend_.isTrusted(); },
                                       [this] { return secureInput_.isSecureEventInputEnabled(); }};
  AXTextInsertionDeliveryVerifier verifier_{backend_, inspector_, SystemClock::shared(), &DesktopTextDelivery::sleep};
  std::shared_ptr<ClipboardSnapshotHelperClient> snapshots_;
  SerialQueue timers_{"test.desktop-delivery-timers"};
  SerialQueue queue_{"test.desktop-text-delivery"};
  // Declared last so that it is destroyed first, while the queues and adapters it was given still
  // exist.
  std::unique_ptr<TextDeliveryControlLane> lane_;
};

}  // namespace roridud::testing
