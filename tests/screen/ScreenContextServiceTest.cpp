/*
 * Steps a ScreenContextService through captures by hand. A manual executor runs its tasks, a
 * manual clock sets expiry, and a scripted capture holds each recognition open until the test
 * settles it. That gap is where the tests place boundaries such as pausing, disabling or secure
 * input, and then check the outcome, state, kept items and callbacks. A capture therefore takes
 * three moves: start it, finish or fail it, and run the executor again so that the service sees
 * the result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ScreenOutcome.hpp"
#include "base/Sha256Hex.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/Promise.hpp"
#include "screen/ScreenCapturing.hpp"
#include "screen/ScreenContextService.hpp"

namespace roridud {
namespace {

constexpr Date kServiceNow = Date::fromSinceReference(800'000'000);

// A capture whose recognition the test settles when it likes, so that boundaries can fall in between.
class ScriptedCapture final : public SparseScreenCapturing {
 public:
  explicit ScriptedCapture(Clock& clock) : clock(clock) {}

  // Reports the window as it is at the time of the call, so a test poses as another window by
  // editing it before starting a capture.
  Task<ScreenWindowCandidate> frontmostCandidate() override {
    ++candidateCalls;
    co_return front;
  }
  // The promise kept in the list settles the same future this coroutine awaits, so the call stays
  // suspended until finish or fail is called for it.
  Task<ScreenOCRResult> captureOCR(ScreenWindowCandidate candidate) override {
    ++captureCalls;
    Promise<ScreenOCRResult> promise;
    Future<ScreenOCRResult> future = promise.future();
    pending.push_back(promise);
    (void)candidate;
    co_return co_await std::move(future);
  }
  // Settles the oldest open recognition. Without a window of its own it reports the current front
  // window, and the capture time is the clock's time now, not when the capture began. The service
  // reacts once the executor runs again.
  void finish(std::string text, std::optional<ScreenWindowCandidate> seen = std::nullopt, bool wholeWindow = true) {
    // The assertion returns from this function when it fails, so front() is not reached on an
    // empty list.
    ASSERT_FALSE(pending.empty());
    pending.front().resolve(ScreenOCRResult{seen.value_or(front), std::move(text), clock.wallNow(), wholeWindow});
    pending.erase(pending.begin());
  }
  void fail(ScreenContextError error) {
    ASSERT_FALSE(pending.empty());
    pending.front().reject(ScreenContextFailure(error));
    pending.erase(pending.begin());
  }

  // The default window, which the policies for Mousepad admit.
  ScreenWindowCandidate front{42, "Mousepad", "Mousepad", "notes.txt", std::nullopt, std::nullopt};
  std::vector<Promise<ScreenOCRResult>> pending;
  int candidateCalls = 0;
  // Counts recognitions asked for; a count of zero shows that a refusal came before the
  // screenshot.
  int captureCalls = 0;
  Clock& clock;
};

// The service is built from the executor, clock, capture and secure input flag, so those are
// declared ahead of it. Its callbacks and the secure input check hold a pointer to this rig, which
// therefore has to stay where it was constructed.
struct ServiceRig {
  ServiceRig() {
    // States are logged by their numeric value, so the expected strings depend on the order of the
    // enum: "state:1" is ready. Receipts go into the same list, which makes the order between the
    // two kinds of callback visible.
    service.onStateChange = [this](ScreenContextState state) { events.push_back("state:" + std::to_string(int(state))); };
    service.onReceipt = [this](const ScreenContextReceipt& receipt) { events.push_back("receipt:" + receipt.receiptID); };
  }

  // Starts a capture; its outcome lands in `outcome` as the main executor runs.
  void startCapture(std::optional<ScreenContextExpectedTarget> expected = std::nullopt, std::string purpose = "User requested capture") {
    // Clears the previous result, so a capture still waiting cannot be mistaken for a finished
    // one.
    outcome.reset();
    spawn<ScreenContextItem>(main, service.captureFrontmost(std::move(purpose), std::move(expected)),
                             [this](Outcome<ScreenContextItem> done) { outcome.emplace(std::move(done)); });
    // A refused capture has its outcome after this run. An admitted one is parked at its
    // recognition and needs finish or fail and another run.
    main.runUntilIdle();
  }
  std::optional<ScreenContextError> failure() { return testing::screenFailureOf(outcome); }

  ManualExecutor main;
  ManualClock clock{kServiceNow};
  ScriptedCapture capture{clock};
  // Read through the lambda below whenever the service asks, so flipping it in the middle of a
  // capture takes effect without a call to the service.
  bool secureInput = false;
  ScreenContextService service{main, clock, capture, [this] { return secureInput; }};
  std::vector<std::string> events;
  std::optional<Outcome<ScreenContextItem>> outcome;
};

TEST(ScreenContextServiceTest, AnAcceptedCaptureIsBoundedDigestedAndKept) {
  ServiceRig rig;
  // The policy says "mousepad", the expected target "MOUSEPAD" and the window "Mousepad"; the
  // capture is admitted, so case does not matter in these comparisons.
  ScreenContextPolicy policy = ScreenContextPolicy::forAuthorizedApplication("mousepad");
  ASSERT_TRUE(rig.service.enable(policy));
  // 8 + 62 = 70 characters, of which the receipt keeps the first 64: "Mousepad" and 56 times x.
  rig.capture.front.applicationName = "Mousepad" + std::string(62, 'x');
  rig.capture.front.windowTitle = "/home/user/secret/notes.txt";
  rig.startCapture(ScreenContextExpectedTarget{42, "MOUSEPAD"});
  EXPECT_EQ(rig.service.state(), ScreenContextState::capturing);
  // Drops the events of enabling and starting, leaving those that the finish causes.
  rig.events.clear();
  rig.capture.finish("  Hello 屏幕  \n");
  rig.main.runUntilIdle();
  ASSERT_TRUE(rig.outcome && !rig.outcome->hasError());
  const ScreenContextItem item = std::move(*rig.outcome).value();
  const ScreenContextReceipt& receipt = item.receipt;
  EXPECT_EQ(item.untrustedText, "Hello 屏幕");
  EXPECT_EQ(receipt.textDigest, crypto::sha256Hex(std::string_view("Hello 屏幕")));
  // Characters are counted, not bytes: five letters, a space and two Chinese characters make 8,
  // though they take 12 bytes in UTF-8.
  EXPECT_EQ(receipt.characterCount, 8);
  EXPECT_EQ(receipt.expiresAt, kServiceNow.adding(300));
  // The prefix "screen_" takes 7 of the 43 characters, leaving 36 for the rest of the id.
  EXPECT_EQ(receipt.receiptID.size(), 43u);
  EXPECT_EQ(receipt.receiptID.rfind("screen_", 0), 0u);
  EXPECT_EQ(receipt.applicationName, "Mousepad" + std::string(56, 'x'));
  // This title does not stop the capture, but the receipt carries different wording instead of the
  // path.
  EXPECT_NE(receipt.windowTitle.find("secure text surface"), std::string::npos) << receipt.windowTitle;
  EXPECT_FALSE(item.mayAuthorize || item.mayTriggerSideEffects || item.mayCreatePermanentMemory);
  EXPECT_FALSE(receipt.rawFramePersisted || receipt.rawFrameUploaded);
  EXPECT_TRUE(receipt.wholeWindowRead);
  // The receipt is announced before the state turns ready, so a listener waiting for ready already
  // has it.
  EXPECT_EQ(rig.events, (std::vector<std::string>{"receipt:" + receipt.receiptID, "state:1"}));
  EXPECT_EQ(rig.service.items(), std::vector<ScreenContextItem>{item});
  EXPECT_EQ(rig.service.state(), ScreenContextState::ready);

  // A second accepted capture is kept after the first; the part of a large window read in time says so.
  rig.startCapture();
  rig.capture.finish("second", std::nullopt, false);
  rig.main.runUntilIdle();
  ASSERT_EQ(rig.service.items().size(), 2u);
  EXPECT_EQ(rig.service.items()[1].untrustedText, "second");
  EXPECT_FALSE(rig.service.items()[1].receipt.wholeWindowRead);
}

TEST(ScreenContextServiceTest, ABoundaryDuringRecognitionKillsTheCapture) {
  struct Case {
    const char* name;
    std::function<void(ServiceRig&)> boundary;
    ScreenContextError error;
    ScreenContextState after;
  };
  // The expected state follows the boundary, not the failed capture. Resuming while already ready
  // counts as a boundary too and kills the capture in flight. The secure input row merely flips
  // the flag, so the service has to notice it by itself when the recognition comes back.
  const Case cases[] = {
      {"disable", [](ServiceRig& rig) { rig.service.disable(); }, ScreenContextError::captureInvalidated,
       ScreenContextState::off},
      {"pause", [](ServiceRig& rig) { rig.service.pause(); }, ScreenContextError::captureInvalidated,
       ScreenContextState::paused},
      {"resume while ready", [](ServiceRig& rig) { rig.service.resume(); }, ScreenContextError::captureInvalidated,
       ScreenContextState::ready},
      {"secure input", [](ServiceRig& rig) { rig.secureInput = true; }, ScreenContextError::secureInputActive,
       ScreenContextState::ready},
  };
  for (const Case& c : cases) {
    ServiceRig rig;
    ASSERT_TRUE(rig.service.enable(ScreenContextPolicy::forAuthorizedApplication("Mousepad")));
    // One finished item is put in place first, to see whether the boundary also drops what was
    // kept earlier.
    rig.startCapture();
    rig.capture.finish("kept before");
    rig.main.runUntilIdle();
    ASSERT_EQ(rig.service.items().size(), 1u) << c.name;
    rig.startCapture();
    // Read while the second capture is in flight, so the growth checked below comes from the
    // boundary or from its discovery, not from starting the capture.
    const std::uint64_t epoch = rig.service.captureEpoch();
    c.boundary(rig);
    rig.events.clear();
    rig.capture.finish("late text");
    rig.main.runUntilIdle();
    EXPECT_EQ(rig.failure(), c.error) << c.name;
    EXPECT_EQ(rig.service.state(), c.after) << c.name;
    EXPECT_GT(rig.service.captureEpoch(), epoch) << c.name;
    EXPECT_TRUE(std::none_of(rig.events.begin(), rig.events.end(),
                             [](const std::string& event) { return event.starts_with("receipt:"); }))
        << c.name;
    // Resuming while ready is the one row that keeps the first item. Disabling and pausing end in
    // another state, and secure input ends in ready but with a different error; those three leave
    // no items.
    const bool keptFirst = c.after == ScreenContextState::ready && c.error == ScreenContextError::captureInvalidated;
    EXPECT_EQ(rig.service.items().size(), keptFirst ? 1u : 0u) << c.name;
  }
}

TEST(ScreenContextServiceTest, RefusalsBeforeTheScreenshotAndFailedRecognitionsLeaveItReady) {
  ServiceRig rig;
  rig.startCapture();
  EXPECT_EQ(rig.failure(), ScreenContextError::notEnabled);

  EXPECT_FALSE(rig.service.enable(ScreenContextPolicy{}));
  EXPECT_EQ(rig.service.state(), ScreenContextState::unavailable);
  // Pausing has no effect after a refused policy: the state stays unavailable and does not become
  // paused.
  rig.service.pause();
  EXPECT_EQ(rig.service.state(), ScreenContextState::unavailable);

  ASSERT_TRUE(rig.service.enable(ScreenContextPolicy::forAuthorizedApplication("Mousepad")));
  // The name fits but 43 is not the front window's 42, so the number alone is enough to refuse.
  rig.startCapture(ScreenContextExpectedTarget{43, "Mousepad"});
  EXPECT_EQ(rig.failure(), ScreenContextError::windowChanged);
  // The application is still the authorized one, so the title by itself leads to the denial.
  // Afterwards the title is put back and the bundle identifier alone is changed.
  rig.capture.front.windowTitle = "Passwords";
  rig.startCapture();
  EXPECT_EQ(rig.failure(), ScreenContextError::deniedByPolicy);
  rig.capture.front.windowTitle = "notes.txt";
  rig.capture.front.bundleIdentifier = "org.keepassxc.KeePassXC";
  rig.startCapture();
  EXPECT_EQ(rig.failure(), ScreenContextError::deniedByPolicy);
  // The denied and mismatched captures so far ended before a recognition was requested.
  EXPECT_EQ(rig.capture.captureCalls, 0);
  rig.capture.front.bundleIdentifier = "Mousepad";

  rig.startCapture();
  rig.startCapture();
  EXPECT_EQ(rig.failure(), ScreenContextError::notEnabled) << "a second capture while one is in flight";
  // Settles the first capture, the one still open; the refused second call did not disturb it.
  // Text of nothing but white space also ends in ready.
  rig.capture.finish(" \n \t");
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.service.state(), ScreenContextState::ready);

  // The window seen by the capture is no longer the admitted one.
  rig.startCapture();
  ScreenWindowCandidate moved = rig.capture.front;
  // Only the title differs from the admitted window, and that is enough to discard the recognized
  // text.
  moved.windowTitle = "other.txt";
  rig.capture.finish("text", moved);
  rig.main.runUntilIdle();
  EXPECT_EQ(rig.failure(), ScreenContextError::windowChanged);
  EXPECT_EQ(rig.service.state(), ScreenContextState::ready);

  // A recognition past its deadline, and one refused while the worker still runs it, leave it ready at once and
  // tell no one of a receipt.
  for (const ScreenContextError error : {ScreenContextError::ocrTimedOut, ScreenContextError::ocrWorkerBusy}) {
    rig.startCapture();
    // Removes the events of starting, so the single "state:1" left is the return to ready.
    rig.events.clear();
    rig.capture.fail(error);
    rig.main.runUntilIdle();
    EXPECT_EQ(rig.failure(), error);
    EXPECT_EQ(rig.service.state(), ScreenContextState::ready);
    EXPECT_EQ(rig.events, std::vector<std::string>{"state:1"});
  }

  rig.secureInput = true;
  rig.startCapture();
  EXPECT_EQ(rig.failure(), ScreenContextError::secureInputActive);
  EXPECT_EQ(rig.service.state(), ScreenContextState::ready);
}

// Checks that persistIfCurrent runs its callback for a current item and otherwise returns false
// without calling it.
TEST(ScreenContextServiceTest, OnlyACurrentUnexpiredItemIsPersisted) {
  ServiceRig rig;
  ASSERT_TRUE(rig.service.enable(ScreenContextPolicy::forAuthorizedApplication("Mousepad")));
  auto capture = [&rig] {
    rig.startCapture();
    rig.capture.finish("some text");
    rig.main.runUntilIdle();
    return std::move(*rig.outcome).value();
  };
  int persisted = 0;
  const auto persist = [&persisted](const ScreenContextItem&) { ++persisted; };

  const ScreenContextItem current = capture();
  EXPECT_TRUE(rig.service.persistIfCurrent(current, persist));
  EXPECT_EQ(persisted, 1);

  const ScreenContextItem beforePause = capture();
  // Resuming brings the service back to ready but does not revive items from before the pause.
  rig.service.pause();
  rig.service.resume();
  EXPECT_FALSE(rig.service.persistIfCurrent(beforePause, persist));
  EXPECT_TRUE(rig.service.items().empty());

  const ScreenContextItem expiring = capture();
  // The clock stands exactly on the expiry, 300 seconds after the capture, and the item already
  // counts as expired.
  rig.clock.advance(std::chrono::seconds(300));
  EXPECT_FALSE(rig.service.persistIfCurrent(expiring, persist));
  EXPECT_TRUE(rig.service.items().empty());

  const ScreenContextItem refused = capture();
  // An exception from the callback reaches the caller unchanged and is not reported as false, so a
  // failed save can be told apart from a stale item.
  EXPECT_THROW((void)rig.service.persistIfCurrent(refused, [](const ScreenContextItem&) { throw std::runtime_error("disk"); }),
               std::runtime_error);
  rig.secureInput = true;
  EXPECT_FALSE(rig.service.persistIfCurrent(refused, persist));
  // Still 1 from the first save: the calls that returned false never ran the callback.
  EXPECT_EQ(persisted, 1);
}

// An item saved off the main thread is handed out only if it is still current when the save is back; a capture
// begun meanwhile does not count against it, a boundary does.
TEST(ScreenContextServiceTest, ASavedItemIsStillCurrentUnlessABoundaryCameDuringTheSave) {
  struct Case {
    const char* name;
    std::function<void(ServiceRig&)> duringTheSave;
    bool stillCurrent;
  };
  // A capture merely starting is no boundary and leaves the saved item current. The other four
  // events end that, including the clock reaching the expiry exactly.
  const Case cases[] = {
      {"nothing happened", [](ServiceRig&) {}, true},
      {"another capture began", [](ServiceRig& rig) { rig.startCapture(); }, true},
      {"screen context paused and resumed",
       [](ServiceRig& rig) {
         rig.service.pause();
         rig.service.resume();
       },
       false},
      {"screen context was turned off", [](ServiceRig& rig) { rig.service.disable(); }, false},
      {"secure input began", [](ServiceRig& rig) { rig.secureInput = true; }, false},
      {"the item expired", [](ServiceRig& rig) { rig.clock.advance(std::chrono::seconds(300)); }, false},
  };
  for (const Case& c : cases) {
    ServiceRig rig;
    ASSERT_TRUE(rig.service.enable(ScreenContextPolicy::forAuthorizedApplication("Mousepad")));
    rig.startCapture();
    rig.capture.finish("some text");
    rig.main.runUntilIdle();
    const ScreenContextItem item = std::move(*rig.outcome).value();
    // The empty callback stands for the save; the event is then placed between it and the check
    // that the item may still be handed out.
    ASSERT_TRUE(rig.service.persistIfCurrent(item, [](const ScreenContextItem&) {})) << c.name;
    c.duringTheSave(rig);
    EXPECT_EQ(rig.service.isStillCurrent(item), c.stillCurrent) << c.name;
    // The row that began another capture leaves a recognition open. Settling it lets that
    // coroutine finish while the rig it writes its outcome to still exists.
    if (!rig.capture.pending.empty()) rig.capture.finish("the other capture");
    rig.main.runUntilIdle();
  }
}

}  // namespace
}  // namespace roridud
