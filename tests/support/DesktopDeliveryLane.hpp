#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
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
#include "platform/linux/atspi/AccessibilitySecureInputProbe.hpp"
#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "support/ProcessBudget.hpp"
#include "platform/linux/files/DebianPackageCodeIdentityInspector.hpp"
#include "platform/linux/x11/X11Pasteboard.hpp"
#include "platform/linux/x11/XTestKeyInjector.hpp"

namespace roridud::testing {

// What a test may change of the composition.
struct DesktopDeliveryLaneOptions {
  // Where the lane's completions run; a queue of this fixture's own when null.
  Executor* main = nullptr;
  // The clock of the lane's deadline; the system's when null.
  const Clock* laneClock = nullptr;
  // When positive, the helper's time-out and its patience with the clipboard's owner, in seconds, for a test
  // whose outcome must not turn on how fast a loaded machine starts a process.
  double helperBudgetSeconds = 0;
  // When positive, how long the read-back after a paste may wait for the target's text, for a test about where
  // the text goes rather than how fast a loaded machine shows it.
  double readBackSeconds = 0;
};

// Text delivery composed as the application composes it over a desktop's real adapters: the AT-SPI adapter,
// the packaged-editor trust, direct insertion, the paste through the snapshot helper process, the X11 clipboard
// and XTest, all behind the delivery lane.
class DesktopDeliveryLane {
 public:
  // `snapshotHelper` is the helper program's path; the helper lies beside roridud, not beside the test, so its
  // bundle signature is not required.
  DesktopDeliveryLane(AtspiAccessibilityBackend& backend, const std::string& snapshotHelper, DesktopDeliveryLaneOptions options = {})
      : backend_(backend),
        verifier_(backend_, inspector_, SystemClock::shared(), sleepFor, readBackTimeout(options)),
        snapshots_(std::make_shared<ClipboardSnapshotHelperClient>(helperConfiguration(snapshotHelper, options),
                                                                   SystemClock::shared())) {
    AnchoredTextInjectionController::Dependencies d;
    d.inspector = &anchors_;
    d.directInserter = &directInserter_;
    d.poster = &poster_;
    d.ledger = &ledger_;
    d.deliveryVerifier = &verifier_;
    d.accessibilityTrusted = [this] { return backend_.isTrusted(); };
    d.snapshotCapturer = snapshots_.get();
    d.targetValidator = [this](const TargetFingerprint& target) { return target.matches(capture()); };
    d.postPasteTargetValidator = [this](const TargetFingerprint& target) { return target.matchesElement(capture()); };
    d.pasteboard = pasteboard_.get();
    d.secureInputActive = [this] { return secureInput_.isSecureEventInputEnabled(); };
    d.clock = &SystemClock::shared();
    d.timerExecutor = &timers_;
    lane_ = std::make_unique<TextDeliveryControlLane>(
        std::make_shared<AnchoredTextInjectionController>(std::move(d)), snapshots_, queue_,
        options.main != nullptr ? *options.main : main_,
        options.laneClock != nullptr ? *options.laneClock : SystemClock::shared(),
        [this] { return secureInput_.isSecureEventInputEnabled(); },
        TextDeliveryControlLane::defaultVerifiedMultilineTarget(backend_, inspector_));
  }

  // The focused place, as a dictation's start captures it.
  [[nodiscard]] std::optional<TargetFingerprint> capture() { return TargetFingerprint::capture(backend_, inspector_); }
  [[nodiscard]] TextDeliveryControlLane& lane() { return *lane_; }
  [[nodiscard]] const std::shared_ptr<X11Pasteboard>& pasteboard() const { return pasteboard_; }
  [[nodiscard]] AccessibilitySecureInputProbe& secureInput() { return secureInput_; }

  // One delivery of `text` to `target` with the deadline the application gives a dictation, waited for.
  TextDeliveryLaneOutcome deliver(const std::string& text, std::optional<TargetFingerprint> target) {
    std::promise<TextDeliveryLaneOutcome> done;
    main_.post([&] {
      lane_->submit(text, StableRuntimeID<VoiceTurnIDScope>("turn-" + std::to_string(++turns_)), std::move(target),
                    TextDeliveryGenerationFence{"turn", 1}, TextDeliveryMutationPolicy::fidelityArtifact, 1.5,
                    [] { return true; }, [&](TextDeliveryLaneOutcome outcome) { done.set_value(std::move(outcome)); });
    });
    return done.get_future().get();
  }

 private:
  static ClipboardSnapshotHelperConfiguration helperConfiguration(const std::string& snapshotHelper,
                                                                  const DesktopDeliveryLaneOptions& options) {
    ClipboardSnapshotHelperConfiguration configuration;
    configuration.executableURL = snapshotHelper;
    configuration.requiresSignedBundle = false;
    if (options.helperBudgetSeconds > 0) {
      configuration.timeout = configuration.maximumTimeout = options.helperBudgetSeconds;
      configuration.ownerPatience = options.helperBudgetSeconds;
    }
    return configuration;
  }

  static void sleepFor(std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); }

  static std::chrono::nanoseconds readBackTimeout(const DesktopDeliveryLaneOptions& options) {
    if (options.readBackSeconds <= 0) return AXTextInsertionDeliveryVerifier::kDefaultTimeout;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(options.readBackSeconds));
  }

  AtspiAccessibilityBackend& backend_;
  DebianPackageCodeIdentityInspector inspector_;
  AccessibilitySecureInputProbe secureInput_{backend_};
  std::shared_ptr<X11Pasteboard> pasteboard_ = std::make_shared<X11Pasteboard>();
  XTestKeyInjector keyInjector_;
  SystemTextPasteEventPoster poster_{keyInjector_};
  AnchoredInsertionLedger ledger_;
  AXTextInsertionAnchorInspector anchors_{backend_, inspector_};
  SystemAXDirectTextMutationDriver driver_{backend_, inspector_, SystemClock::shared(), sleepFor};
  AXDirectTextInserter directInserter_{driver_, [this] { return backend_.isTrusted(); },
                                       [this] { return secureInput_.isSecureEventInputEnabled(); }};
  AXTextInsertionDeliveryVerifier verifier_;
  std::shared_ptr<ClipboardSnapshotHelperClient> snapshots_;
  SerialQueue timers_{"test.delivery-timers"};
  SerialQueue queue_{"test.text-delivery"};
  SerialQueue main_{"test.main"};
  std::unique_ptr<TextDeliveryControlLane> lane_;
  int turns_ = 0;
};

// The text of the field `pid` has focused once it equals `expected`, or its last text when the bound passed.
inline std::optional<std::string> focusedFieldText(AtspiAccessibilityBackend& backend, std::int32_t pid,
                                                   const std::string& expected) {
  std::optional<std::string> text;
  for (auto bound = std::chrono::steady_clock::now() + processBudget; std::chrono::steady_clock::now() < bound;) {
    if (const auto element = backend.focusedElement(pid)) {
      const auto count = backend.characterCount(*element);
      text = count ? backend.stringForRange(*element, {0, *count}) : std::nullopt;
      if (text == expected) break;
    }
    std::this_thread::yield();
  }
  return text;
}

}  // namespace roridud::testing
