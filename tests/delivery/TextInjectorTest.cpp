/*
 * Runs TextInjector::paste against a simulated pasteboard, a hooked event poster and a hand-driven
 * clock, and checks both the returned result and what is left on the pasteboard. The fixture fills
 * one PasteArguments whose callbacks read the fixture's own fields, so a test sets a field and the
 * paste sees it at its next check. Tests that need the restore wait run the paste on a second
 * thread while the test thread moves the clock; the failure table sets the delay to zero and calls
 * the paste directly. The last test feeds the secure-input debounce with scripted times.
 */
#include "delivery/TextInjector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "DeliveryTestSupport.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "delivery/SecureInputActivationDebounce.hpp"
#include "delivery/TextDeliveryTransactionContext.hpp"
#include "platform/sim/SimPasteboard.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using Result = TextInjector::Result;
using testing::CopyingSnapshotCapturer;
using testing::HookedPasteEventPoster;

// Builds one item from type and text pairs. A type listed twice keeps its last text, because the
// bytes are assigned by key.
Pasteboard::Item pasteItem(std::initializer_list<std::pair<std::string, std::string>> representations) {
  Pasteboard::Item item;
  for (const auto& [type, text] : representations) {
    const ByteView bytes = asBytes(text);
    item[type] = Bytes(bytes.begin(), bytes.end());
  }
  return item;
}

// Two items, the first with two types, so a restore that kept only one item or only the plain text
// would compare unequal. The image passes its length of 6 because it has a NUL after "PNG";
// without the length the string would end after four bytes.
const std::vector<Pasteboard::Item> kPreviousClipboard = {
    pasteItem({{"text/plain;charset=utf-8", "earlier"}, {"text/html", "<b>earlier</b>"}}),
    pasteItem({{"image/png", std::string("\x89PNG\0\x01", 6)}}),
};
// Differs from the earlier content, so a comparison tells a clipboard that was left alone from one
// that was restored.
const std::vector<Pasteboard::Item> kForeignClipboard = {pasteItem({{"text/plain;charset=utf-8", "copied later"}})};

// The paste's checks are numbered calls, so a case can act at exactly one of them: the validator and the
// secure-input probe are each asked twice before the mutation and once inside it.
class TextInjectorTest : public ::testing::Test {
 public:
  // The callbacks capture this fixture, so it has to outlive a paste running on another thread.
  // The earlier content is put in as another application's write, before any paste.
  TextInjectorTest() {
    pasteboard.replaceByOtherApplication(kPreviousClipboard);
    TargetFingerprint target;
    target.pid = 4242;
    arguments.target = target;
    arguments.pasteboard = &pasteboard;
    arguments.eventPoster = &poster;
    arguments.accessibilityTrusted = [this] { return trusted; };
    // The count goes up before the hook runs, so the hook gets a number that starts at 1. The hook
    // runs before the verdict, so one call can both change the clipboard and refuse the target.
    arguments.targetValidator = [this](const TargetFingerprint&) {
      ++validatorCalls;
      if (onValidate) onValidate(validatorCalls);
      // With the default of -1 no call matches and the target is accepted throughout; with 3,
      // calls 1 and 2 pass and only the third is refused.
      return refuseTargetAtCall != validatorCalls;
    };
    arguments.secureInputActive = [this] {
      ++secureInputCalls;
      // Active at the one numbered call and inactive again at the next, unlike a switch that stays
      // on.
      return secureAtCall == secureInputCalls;
    };
    arguments.snapshotCapturer = &capturer;
    // Five seconds ahead on the manual clock, so real time spent on a slow machine does not use
    // the deadline up.
    arguments.deadlineUptimeNanoseconds = static_cast<std::uint64_t>((clock.uptime() + 5s).count());
    arguments.clock = &clock;
    arguments.timerExecutor = &executor;
  }

  // Reads the deadline from the arguments when called, so a test that wants another deadline sets
  // it first. The arguments take only a raw pointer, so the test has to hold the returned pointer
  // until the paste has ended.
  std::shared_ptr<TextDeliveryTransactionContext> makeTransaction() {
    return std::make_shared<TextDeliveryTransactionContext>(arguments.deadlineUptimeNanoseconds,
                                                            [] { return true; }, clock);
  }

  // Runs the paste on its own thread and returns once it waits on its restore timer.
  void startWaitingPaste() {
    // The result is stored before done is set, so a thread that sees done as true can also read
    // the result.
    pasteThread = std::thread([this] {
      result = TextInjector::paste("hello \xF0\x9F\x91\x8B", arguments);
      done = true;
    });
    // The bound is in real time because nothing moves the manual clock here. A paste that returns
    // without waiting sets done and ends the loop at once, and the check below then reports the
    // missing timer.
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (clock.pendingTimerCount() == 0 && !done && std::chrono::steady_clock::now() < bound) {
      std::this_thread::yield();
    }
    ASSERT_EQ(clock.pendingTimerCount(), 1u) << "the paste never started its restore wait";
  }
  // The executor runs on the calling thread, so jobs it already holds have finished before the
  // test looks at anything.
  void advance(std::chrono::nanoseconds span) {
    clock.advance(span);
    executor.runUntilIdle();
  }
  // The join is what makes the plain result field readable here. It is also needed after each
  // started paste: destroying or reassigning a std::thread that is still joinable ends the
  // process.
  Result finishPaste() {
    pasteThread.join();
    return result;
  }

  SimPasteboard pasteboard;
  CopyingSnapshotCapturer capturer;
  HookedPasteEventPoster poster;
  ManualClock clock;
  ManualExecutor executor;
  TextInjector::PasteArguments arguments;
  bool trusted = true;
  int validatorCalls = 0;
  int refuseTargetAtCall = -1;
  std::function<void(int)> onValidate;
  int secureInputCalls = 0;
  int secureAtCall = -1;
  std::thread pasteThread;
  Result result = Result::sent;
  std::atomic<bool> done{false};
};

TEST_F(TextInjectorTest, PasteWritesTheTextPostsToTheTargetAndRestoresEveryRepresentationAfterTheWait) {
  std::optional<std::string> duringPaste;
  // Reads the clipboard at the moment of the keystroke, when the target would fetch the text;
  // after the restore this content is gone.
  poster.onPost = [&] { duringPaste = pasteboard.string(Pasteboard::kPlainTextType); };
  startWaitingPaste();
  EXPECT_EQ(duringPaste, "hello \xF0\x9F\x91\x8B");
  EXPECT_EQ(poster.postedTo, std::vector<std::int32_t>{4242});
  // No delay is set, so this pins the default: still waiting at 499 ms and over at exactly 500 ms.
  advance(499ms);
  EXPECT_FALSE(done);
  advance(1ms);
  EXPECT_EQ(finishPaste(), Result::sent);
  EXPECT_EQ(pasteboard.items(), kPreviousClipboard);
}

TEST_F(TextInjectorTest, AnEmptyClipboardIsClearedAgainAndTheRestoreDelayIsBoundedByHalfASecond) {
  struct Case {
    double delay;
    bool waits;
  };
  // Zero and a negative delay mean no wait, 0.1 waits 100 ms, and 2, infinity and NaN are all held
  // to 500 ms. NaN needs its own case because every ordered comparison with it is false, so a
  // limit written as a simple comparison may miss it.
  for (const Case& c : {Case{0, false}, Case{-1, false}, Case{0.1, true}, Case{2, true},
                        Case{std::numeric_limits<double>::infinity(), true},
                        Case{std::numeric_limits<double>::quiet_NaN(), true}}) {
    SCOPED_TRACE(c.delay);
    // With nothing to put back, restoring means taking the pasted text away again, which the check
    // at the end of the round looks for.
    pasteboard.replaceByOtherApplication({});
    arguments.restoreDelay = c.delay;
    // Still true from an earlier waiting round; left so, it would let startWaitingPaste stop
    // looking before the new timer exists.
    done = false;
    if (!c.waits) {
      // Called on the test's own thread, which would hang here if the paste waited, since nobody
      // would move the clock.
      EXPECT_EQ(TextInjector::paste("x", arguments), Result::sent);
      EXPECT_EQ(clock.pendingTimerCount(), 0u);
    } else {
      startWaitingPaste();
      // The exact comparison holds because both sides come from the same literal. The wait is then
      // bracketed: 99 and 100 ms for 0.1, 499 and 500 ms for the others.
      const auto limit = c.delay == 0.1 ? 100ms : 500ms;
      advance(limit - 1ms);
      EXPECT_FALSE(done);
      advance(1ms);
      EXPECT_EQ(finishPaste(), Result::sent);
    }
    EXPECT_TRUE(pasteboard.items().empty());
  }
}

TEST_F(TextInjectorTest, AClipboardWrittenByAnotherApplicationDuringTheWaitIsLeftInPlace) {
  startWaitingPaste();
  // This write falls between the paste's own write and its restore. Restoring now would destroy
  // what was just copied, so the restore is skipped, and the result stays sent because the
  // keystroke had gone out.
  pasteboard.replaceByOtherApplication(kForeignClipboard);
  advance(500ms);
  EXPECT_EQ(finishPaste(), Result::sent);
  EXPECT_EQ(pasteboard.items(), kForeignClipboard);
}

TEST_F(TextInjectorTest, RevocationDuringTheWaitRestoresAtOnceAndEndsTheWaitUnverified) {
  auto transaction = makeTransaction();
  arguments.transaction = transaction.get();
  startWaitingPaste();
  // The clock is not moved in this test, so neither the restore nor the end of the wait can come
  // from the timer. The clipboard is checked before the join to show that revoke had restored it
  // by the time it returned.
  transaction->revoke();
  EXPECT_EQ(pasteboard.items(), kPreviousClipboard) << "restored by the revocation itself";
  EXPECT_EQ(finishPaste(), Result::deliveryUnverified);
  // Looked at again after the join, so that a later write by the paste thread would show.
  EXPECT_EQ(pasteboard.items(), kPreviousClipboard);
}

TEST_F(TextInjectorTest, APasteRunOnItsOwnTimerQueueStillEndsItsWaitWhenTheDelayIsOver) {
  // The delivery lane runs the paste on the queue it also hands over for the restore timer.
  arguments.deadlineUptimeNanoseconds = static_cast<std::uint64_t>((clock.uptime() + 1h).count());
  // Made after the deadline was changed, because makeTransaction copies the deadline from the
  // arguments.
  auto transaction = makeTransaction();
  arguments.transaction = transaction.get();
  // Declared after the transaction and therefore destroyed before it, so the transaction outlives
  // the lane that runs the paste.
  SerialQueue lane("paste-test-lane", clock);
  arguments.timerExecutor = &lane;
  // This job occupies the lane until the paste returns, so another job posted to the lane cannot
  // run in the meantime.
  lane.post([this] {
    result = TextInjector::paste("x", arguments);
    done = true;
  });
  // The paste may begin its wait at any moment: time moves on until it has ended, within a bound. Virtual time
  // stops well before the paste's deadline, however slowly the paste reaches its wait on a loaded machine.
  const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
  // At 100 ms a turn, the ten-minute cap is reached after 6000 turns, far below the one-hour
  // deadline. From then on the loop only sleeps until the paste ends or the real-time bound is
  // over.
  for (auto advanced = 0ms; !done && std::chrono::steady_clock::now() < bound;) {
    // 100 ms of virtual time a real millisecond: the paste has seconds to reach its wait, the deadline an hour.
    if (advanced < 10min) {
      clock.advance(100ms);
      advanced += 100ms;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(done) << "a timer job posted to the lane would wait behind the paste it was to end";
  if (!done) transaction->revoke();  // lets the lane's thread go, so the queue can be joined
  // The empty job runs after the paste's job on the serial queue, so the result is read only once
  // the paste has finished.
  lane.sync([] {});
  EXPECT_EQ(result, Result::sent);
  EXPECT_EQ(pasteboard.items(), kPreviousClipboard);
}

TEST_F(TextInjectorTest, ADeliveryInterruptedAsTheKeystrokeIsPostedRestoresWithoutWaiting) {
  auto transaction = makeTransaction();
  arguments.transaction = transaction.get();
  std::thread revoker;
  // The hook runs inside the paste's mutation, on the thread that called paste. Revoking directly
  // from here would wait for a mutation that cannot end before the hook returns, hence the second
  // thread.
  poster.onPost = [&] {
    // The revocation records its interruption, then waits for this mutation to end.
    revoker = std::thread([&] { transaction->revoke(); });
    // Holds the keystroke step until the interruption is recorded, so the paste is sure to find it
    // when the hook returns. The bound keeps a failure from hanging the test.
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (!transaction->interruptionValue() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  };
  EXPECT_EQ(TextInjector::paste("x", arguments), Result::deliveryUnverified);
  revoker.join();
  EXPECT_EQ(pasteboard.items(), kPreviousClipboard);
  // No timer is left, and the call returned without anyone moving the clock, so the restore wait
  // was never entered.
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

TEST_F(TextInjectorTest, ProgressRefusedBeforeAnyMutationIsSnapshotUnavailable) {
  auto transaction = makeTransaction();
  // Revoked before the paste begins, so the refusal comes before the clipboard is touched and
  // there is nothing to restore.
  transaction->revoke();
  arguments.transaction = transaction.get();
  EXPECT_EQ(TextInjector::paste("x", arguments), Result::snapshotUnavailable);
  EXPECT_EQ(pasteboard.items(), kPreviousClipboard);
}

// What the pasteboard must hold afterwards: the content from before the paste, the other
// application's content, or nothing.
enum class Left { previous, foreign, empty };

struct FailureCase {
  const char* name;
  // Changes the fixture just before the paste. These functions are not members of the fixture, so
  // they rely on its fields being public.
  std::function<void(TextInjectorTest&)> arrange;
  Result expected;
  Left left;
  const char* logLine;  // "" for none
};

class TextInjectorFailureTest : public TextInjectorTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TextInjectorFailureTest, EachStepEndsWithItsResultAndNeverOverwritesAnotherWriter) {
  const FailureCase& c = GetParam();
  // Without a wait the paste can run on the test's thread. It is set before arrange, so a case
  // could still choose another delay.
  arguments.restoreDelay = 0;
  c.arrange(*this);
  ::testing::internal::CaptureStderr();
  const Result got = TextInjector::paste("typed", arguments);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rawValue(got), rawValue(c.expected));
  const std::vector<Pasteboard::Item> expectedLeft =
      c.left == Left::previous ? kPreviousClipboard : c.left == Left::foreign ? kForeignClipboard : std::vector<Pasteboard::Item>{};
  EXPECT_EQ(pasteboard.items(), expectedLeft);
  // The whole of stderr is compared, so an extra line fails a case just as a missing one does,
  // also where no line is expected.
  EXPECT_EQ(log, std::string(c.logLine).empty() ? "" : std::string(c.logLine) + "\n");
}

// The cases roughly follow the order of the paste's steps. A capture that raced with a change
// counts as clipboardChanged and logs nothing, while a helper that timed out counts as
// snapshotUnavailable and logs the reason. In the numbered checks, 1 and 2 come before the
// mutation and 3 is inside it.
INSTANTIATE_TEST_SUITE_P(
    Steps, TextInjectorFailureTest,
    ::testing::Values(
        FailureCase{"untrusted", [](TextInjectorTest& t) { t.trusted = false; },
                    Result::accessibilityPermissionMissing, Left::previous, ""},
        FailureCase{"noTarget", [](TextInjectorTest& t) { t.arguments.target.reset(); }, Result::targetChanged,
                    Left::previous, ""},
        FailureCase{"secureFirst", [](TextInjectorTest& t) { t.secureAtCall = 1; }, Result::secureInputActive,
                    Left::previous, ""},
        FailureCase{"captureRaced",
                    [](TextInjectorTest& t) { t.capturer.failure = PasteboardSnapshotCaptureFailure::changedDuringCapture; },
                    Result::clipboardChanged, Left::previous, ""},
        FailureCase{"helperTimedOut",
                    [](TextInjectorTest& t) { t.capturer.failure = PasteboardSnapshotCaptureFailure::helperTimedOut; },
                    Result::snapshotUnavailable, Left::previous,
                    "Roridud: clipboard snapshot unavailable (helperTimedOut)"},
        FailureCase{"foreignBeforeMutation",
                    [](TextInjectorTest& t) {
                      // The second check accepts the target but the clipboard has changed
                      // meanwhile, so the paste has to give up before writing its own text.
                      t.onValidate = [&t](int call) {
                        if (call == 2) t.pasteboard.replaceByOtherApplication(kForeignClipboard);
                      };
                    },
                    Result::clipboardChanged, Left::foreign, ""},
        FailureCase{"writerAddsType",
                    [](TextInjectorTest& t) {
                      // Adds a type besides the plain text. The paste must treat that as a failed
                      // write and put the earlier items back.
                      t.arguments.injectedStringWriter = [](Pasteboard& pasteboard, std::string_view text) {
                        return pasteboard.setString(text, Pasteboard::kPlainTextType) &&
                               pasteboard.setString(text, "text/html");
                      };
                    },
                    Result::clipboardWriteFailed, Left::previous, ""},
        FailureCase{"writeRefused", [](TextInjectorTest& t) { t.pasteboard.failNextWrites(1); },
                    Result::clipboardWriteFailed, Left::previous, ""},
        FailureCase{"foreignDuringWrite",
                    [](TextInjectorTest& t) {
                      t.pasteboard.setBeforeWrite([&t] {
                        // The hook removes itself first, so the foreign write happens once,
                        // however many writes follow.
                        t.pasteboard.setBeforeWrite(nullptr);
                        t.pasteboard.replaceByOtherApplication(kForeignClipboard);
                      });
                    },
                    Result::clipboardWriteFailed, Left::foreign, ""},
        FailureCase{"targetMovedAtMutation", [](TextInjectorTest& t) { t.refuseTargetAtCall = 3; },
                    Result::targetChanged, Left::previous, ""},
        FailureCase{"targetMovedAndForeignWrite",
                    [](TextInjectorTest& t) {
                      // Both things go wrong in the same call: the hook writes foreign content,
                      // then the validator refuses. The clipboard change decides the result, where
                      // the refusal alone gives targetChanged, and the foreign content stays.
                      t.refuseTargetAtCall = 3;
                      t.onValidate = [&t](int call) {
                        if (call == 3) t.pasteboard.replaceByOtherApplication(kForeignClipboard);
                      };
                    },
                    Result::clipboardChanged, Left::foreign, ""},
        FailureCase{"secureAtMutation", [](TextInjectorTest& t) { t.secureAtCall = 3; }, Result::secureInputActive,
                    Left::previous, ""},
        FailureCase{"posterFails", [](TextInjectorTest& t) { t.poster.succeeds = false; },
                    Result::eventCreationFailed, Left::previous, ""},
        FailureCase{"restoreBeforeKeystrokeFails",
                    [](TextInjectorTest& t) {
                      t.poster.succeeds = false;
                      // Armed from the hook, after the paste has written its text, so the refused
                      // write is the restore's. The clipboard ends up empty. With no keystroke out
                      // the result is snapshotUnavailable; in the next case the keystroke did go
                      // out, so it is deliveryUnverified.
                      t.poster.onPost = [&t] { t.pasteboard.failNextWrites(1); };
                    },
                    Result::snapshotUnavailable, Left::empty, "Roridud: clipboard restore failed (writeFailed)"},
        FailureCase{"restoreAfterKeystrokeFails",
                    [](TextInjectorTest& t) { t.poster.onPost = [&t] { t.pasteboard.failNextWrites(1); }; },
                    Result::deliveryUnverified, Left::empty, "Roridud: clipboard restore failed"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// In the first run 0.2 s of activity is still pending and 0.3 s confirms. In the second the
// inactive reading at 10.25 starts the count again, so 10.3 is pending although it lies 0.3 s
// after the first reading, and 10.6 confirms.
TEST(SecureInputActivationDebounceTest, ConfirmsOnlyAfterAnUnbrokenRunOfActiveObservations) {
  using O = SecureInputActivationDebounce::Observation;
  struct Step {
    bool enabled;
    double uptime;
    O expected;
  };
  const std::vector<std::vector<Step>> runs = {
      {{true, 10.0, O::pending}, {true, 10.2, O::pending}, {true, 10.3, O::confirmed}},
      {{true, 10.0, O::pending}, {false, 10.25, O::inactive}, {true, 10.3, O::pending}, {true, 10.6, O::confirmed}},
  };
  for (const auto& run : runs) {
    // A new object for each run, because it remembers earlier observations.
    SecureInputActivationDebounce debounce;
    for (const Step& step : run) {
      SCOPED_TRACE(step.uptime);
      EXPECT_EQ(debounce.observe(step.enabled, step.uptime), step.expected);
    }
  }
}

}  // namespace
}  // namespace roridud
