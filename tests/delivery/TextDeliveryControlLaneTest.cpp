/*
 * Drives the delivery lane by hand: manual executors stand in for its work queue and for the
 * executor that gets its completions, and a manual clock moves the deadlines. Submitting or
 * copying returns a slot that stays empty until its completion has run, so a test must drain the
 * queue, then main, before it expects an outcome. The scripted injector and capturer run inside
 * the queued work, which is where tests use a mutation permit, let time pass or let another
 * application write. The flags for secure input, multiline targets and authorization are read
 * through callbacks when the lane asks for them. One test uses a real serial queue and threads,
 * because a cancel that blocks cannot be shown on a single thread.
 */
#include "delivery/TextDeliveryControlLane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <limits>

#include "DeliveryTestSupport.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "platform/sim/SimPasteboard.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// Runs the scripted step with the transaction, then answers `outcome`.
class ScriptedInjector : public CertifiedDirectAnchoredTextInjecting {
 public:
  // The call is recorded before the step runs, and the scripted outcome is returned even if the
  // step has passed the deadline or withdrawn the authorization. A test can therefore tell whether
  // the lane replaced the injector's answer with its own.
  AnchoredTextInjectionOutcome inject(const std::string& text, const StableRuntimeID<VoiceTurnIDScope>&,
                                      const std::optional<TargetFingerprint>&, Date,
                                      TextDeliveryTransactionContext& transaction, bool allowsPasteFallback) override {
    ++calls;
    lastText = text;
    lastAllowsPasteFallback = allowsPasteFallback;
    if (step) step(transaction);
    return outcome;
  }
  int calls = 0;
  std::string lastText;
  bool lastAllowsPasteFallback = false;
  std::function<void(TextDeliveryTransactionContext&)> step;
  // The default is full success with an issued receipt, so any weaker outcome seen in a test comes
  // from the lane and not from the injector.
  AnchoredTextInjectionOutcome outcome{TextInjectorResult::sent, std::nullopt, AnchoredInsertionReceiptStatus::issued, {}};
};

// Implements the base injector interface without the certified direct one, which lets a test check
// that the lane refuses a direct-only policy with it. The counter shows whether the lane called it
// anyway.
class PasteOnlyInjector : public AnchoredTextInjecting {
 public:
  AnchoredTextInjectionOutcome inject(const std::string&, const StableRuntimeID<VoiceTurnIDScope>&,
                                      const std::optional<TargetFingerprint>&, Date, TextDeliveryTransactionContext&,
                                      bool) override {
    ++calls;
    return {};
  }
  int calls = 0;
};

// Takes the clipboard as it is, or fails as scripted; `duringCapture` acts as another application.
class ScriptedSnapshotCapturer : public PasteboardSnapshotCapturing {
 public:
  std::variant<CapturedPasteboardSnapshot, PasteboardSnapshotCaptureFailure> capture(Pasteboard& pasteboard,
                                                                                    std::uint64_t) override {
    ++calls;
    // A scripted failure wins before the clipboard is read, and `duringCapture` does not run in
    // that case.
    if (failure) return *failure;
    // Items and change count are taken before `duringCapture` runs. Whatever the callback writes
    // is thus absent from the returned snapshot, and the lane is left to notice that the clipboard
    // has moved on.
    CapturedPasteboardSnapshot captured{PasteboardSnapshot{pasteboard.items()}, pasteboard.changeCount()};
    if (duringCapture) duringCapture();
    return captured;
  }
  int calls = 0;
  std::optional<PasteboardSnapshotCaptureFailure> failure;
  std::function<void()> duringCapture;
};

// The default fence of every submitted delivery here. Cancel tests build near misses from it by
// changing one of its two parts.
const TextDeliveryGenerationFence kFence{"5f0c0a4e-0000-4000-8000-000000000001", 3};

class TextDeliveryControlLaneTest : public ::testing::Test {
 protected:
  TextDeliveryControlLaneTest() {
    injector = std::make_shared<ScriptedInjector>();
    capturer = std::make_shared<ScriptedSnapshotCapturer>();
    // The lane is built in the constructor body, after all members are initialized, including the
    // flags declared below it. The lambdas capture `this`, so a flag changed by a test counts from
    // the lane's next question on.
    lane = std::make_unique<TextDeliveryControlLane>(
        injector, capturer, queue, main, clock, [this] { return secureInput; },
        [this](const TargetFingerprint&) { return multilineVerified; });
  }

  // Without a fence the copy is an unfenced one, which a cancel for some turn must not reach. As
  // with `submit`, the completion shares ownership of the slot, so the slot stays valid for as
  // long as either side holds it.
  std::shared_ptr<std::optional<ExplicitClipboardCopyOutcome>> copy(
      std::string text, std::optional<TextDeliveryGenerationFence> fence = std::nullopt) {
    auto slot = std::make_shared<std::optional<ExplicitClipboardCopyOutcome>>();
    lane->copyExplicitly(std::move(text), pasteboard, std::move(fence), [this] { return authorized; },
                         [slot](ExplicitClipboardCopyOutcome outcome) { *slot = outcome; });
    return slot;
  }
  // Builds an item with a single representation, so comparing it with a clipboard item also proves
  // that no further type was written beside it.
  static Pasteboard::Item textItem(std::string_view type, std::string_view text) {
    const ByteView bytes = asBytes(text);
    return Pasteboard::Item{{std::string(type), Bytes(bytes.begin(), bytes.end())}};
  }

  // Submits; the outcome lands in the returned slot once `main` runs.
  std::shared_ptr<std::optional<TextDeliveryLaneOutcome>> submit(
      std::string text = "hello", double deadline = 2, TextDeliveryGenerationFence fence = kFence,
      TextDeliveryMutationPolicy policy = TextDeliveryMutationPolicy::fidelityArtifact,
      std::optional<TargetFingerprint> target = TargetFingerprint{}) {
    auto slot = std::make_shared<std::optional<TextDeliveryLaneOutcome>>();
    lane->submit(std::move(text), StableRuntimeID<VoiceTurnIDScope>("turn"), std::move(target), std::move(fence), policy,
                 deadline, [this] { return authorized; }, [slot](TextDeliveryLaneOutcome outcome) { *slot = outcome; });
    return slot;
  }
  // Queue goes first because queued work posts its completion to main. Tests that drain main alone
  // do so to see the refusals that are posted straight from the submit or copy call, while
  // accepted work is still waiting.
  void runAll() {
    queue.runUntilIdle();
    main.runUntilIdle();
  }
  // One delivery whose injector runs past its deadline after a mutation.
  void deliverPastDeadline() {
    injector->step = [this](TextDeliveryTransactionContext& transaction) {
      (void)transaction.withMutationPermit([] {});
      // The permit was used at 0 s of a 1 s deadline, so when 3 s pass now the interruption counts
      // as one after mutation. Each call also leaves the shared clock 3 s further on, so circuit
      // timing has to be reckoned from the end of the last call.
      clock.advance(3s);
    };
    auto slot = submit("late", 1);
    runAll();
    // Cleared before the checks, so that deliveries submitted afterwards complete normally.
    injector->step = nullptr;
    // A failed assertion leaves just this helper and not the calling test, which then goes on.
    ASSERT_TRUE(*slot);
    ASSERT_EQ((*slot)->status,
              TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::deadlineExceededAfterMutation));
  }

  ManualClock clock;
  ManualExecutor queue;
  ManualExecutor main;
  std::shared_ptr<ScriptedInjector> injector;
  std::shared_ptr<ScriptedSnapshotCapturer> capturer;
  std::shared_ptr<SimPasteboard> pasteboard = std::make_shared<SimPasteboard>();
  std::unique_ptr<TextDeliveryControlLane> lane;
  bool secureInput = false;
  bool multilineVerified = false;
  bool authorized = true;
};

TEST_F(TextDeliveryControlLaneTest, InvalidDeadlinesAreRefusedAtOnceAsCircuitOpen) {
  // 0.0999 lies just under the smallest accepted value of 0.1. Infinity is refused and not
  // clamped, and NaN needs care because every ordering comparison with it is false, so a plain
  // "less than 0.1" check would let it through.
  for (double deadline : {0.0999, 0.0, -1.0, std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()}) {
    auto slot = submit("hello", deadline);
    EXPECT_FALSE(*slot) << "completions are posted, never run inside submit";
    main.runUntilIdle();
    ASSERT_TRUE(*slot) << deadline;
    EXPECT_EQ((*slot)->status, TextDeliveryLaneStatus::circuitOpen()) << deadline;
    EXPECT_EQ((*slot)->injection, TextDeliveryControlLane::failClosedInjection);
    // Nothing was queued: the refusal is decided in `submit` and never reaches the lane's queue.
    EXPECT_EQ(queue.runUntilIdle(), 0u);
  }
  EXPECT_EQ(injector->calls, 0);
  // The lower bound is inclusive. That this delivery runs at once also shows that five refusals in
  // a row neither left the lane busy nor opened the circuit.
  auto accepted = submit("hello", 0.1);
  runAll();
  EXPECT_EQ((*accepted)->status, TextDeliveryLaneStatus::completed());
}

TEST_F(TextDeliveryControlLaneTest, DeadlineIsClampedToThreeSeconds) {
  std::uint64_t seen = 0;
  injector->step = [&](TextDeliveryTransactionContext& transaction) { seen = transaction.deadlineNanoseconds(); };
  // Read once, since the clock stands still through the loop. The transaction carries an absolute
  // deadline on this clock, so the allowed span is the difference: 10.0 gives 3,000,000,000 ns and
  // 0.25 gives 250,000,000 ns.
  const auto start = static_cast<std::uint64_t>(clock.uptime().count());
  for (double deadline : {10.0, 3.0, 0.25}) {
    auto slot = submit("hello", deadline);
    runAll();
    EXPECT_EQ(seen - start, static_cast<std::uint64_t>(std::min(deadline, 3.0) * 1e9)) << deadline;
  }
}

// Text is structured if it has a line break anywhere or starts with a list marker, leading blanks
// allowed. A dash needs a blank and then content. ASCII numbers have one to three digits; after
// the dot a blank is required, after a parenthesis or the ideographic comma it is not. Chinese
// numerals take even a dot without a blank. A marker later in the sentence, as in "version 1.
// two", does not count.
TEST_F(TextDeliveryControlLaneTest, StructuredTextDetection) {
  // The byte escapes are UTF-8. The three break cases beyond ASCII are U+0085, U+2028 and U+2029,
  // so a check for `\n` and `\r` alone would miss them.
  const struct {
    const char* text;
    bool structured;
  } cases[] = {
      {"plain sentence - with a dash", false},
      {"line\nbreak", true},
      {"carriage\rreturn", true},
      {"vertical\vtab", true},
      {"next\xC2\x85line", true},
      {"line\xE2\x80\xA8separator", true},
      {"paragraph\xE2\x80\xA9separator", true},
      {"- item", true},
      {"  -\titem", true},
      {"-item", false},
      {"- ", false},
      {"1. item", true},
      {"123. item", true},
      {"1234. item", false},
      {"1.item", false},
      {"2) item", true},
      {"2)item", true},
      {"3\xE3\x80\x81item", true},          // 3、
      {"\xE4\xB8\x89\xE3\x80\x81item", true},  // 三、
      {"\xE5\x8D\x81\xE4\xBA\x8C.item", true},  // 十二.
      {"\xE2\x91\xA0 item", true},           // ①
      {"\xE2\x91\xB3item", true},            // ⑳
      {"\xE2\x91\xB4 item", false},          // ⑴ is not a circled number
      {"1 item", false},
      {"version 1. two", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isStructuredDeliveryText(c.text), c.structured) << c.text;
}

TEST_F(TextDeliveryControlLaneTest, StructuredTextNeedsAVerifiedTargetAndNoSecureInput) {
  secureInput = true;
  auto single = submit("one line");
  // Submitted while the single line still waits in the queue, yet it gets the secure-input answer
  // and not busy. The structured-text check therefore comes before the check for a delivery under
  // way.
  auto structured = submit("- item");
  runAll();
  EXPECT_EQ((*single)->status, TextDeliveryLaneStatus::completed()) << "the injector applies its own secure rule";
  // The whole outcome is compared because a refusal of this kind carries the status completed; the
  // injection part alone tells it from a delivery that ran.
  EXPECT_EQ(**structured, (TextDeliveryLaneOutcome{TextDeliveryControlLane::failClosedSecureInputInjection,
                                                    TextDeliveryLaneStatus::completed()}));
  secureInput = false;
  auto unverified = submit("a\nb");
  auto noTarget = submit("a\nb", 2, kFence, TextDeliveryMutationPolicy::fidelityArtifact, std::nullopt);
  // The flag turns true after two submits and before anything has run, and both are still refused.
  // The target is thus judged inside `submit`, not when the queue gets to the work.
  multilineVerified = true;
  auto verified = submit("a\nb");
  runAll();
  const TextDeliveryLaneOutcome directOnly{TextDeliveryControlLane::failClosedDirectOnlyInjection,
                                           TextDeliveryLaneStatus::completed()};
  EXPECT_EQ(**unverified, directOnly);
  EXPECT_EQ(**noTarget, directOnly);
  EXPECT_EQ((*verified)->injection.receiptStatus, AnchoredInsertionReceiptStatus::issued);
  // The two calls are the single line and the verified structured text; the three refusals never
  // reached the injector.
  EXPECT_EQ(injector->calls, 2);
}

TEST_F(TextDeliveryControlLaneTest, OneDeliveryAtATimeAndPolicyChoosesTheEntry) {
  auto first = submit("first");
  auto second = submit("second");
  // Draining main alone delivers the busy refusal, while the first delivery is still queued and
  // its slot empty.
  main.runUntilIdle();
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->status, TextDeliveryLaneStatus::busy());
  EXPECT_FALSE(*first);
  runAll();
  EXPECT_EQ((*first)->status, TextDeliveryLaneStatus::completed());
  EXPECT_TRUE(injector->lastAllowsPasteFallback);
  // The same injector is used under the stricter policy, and the lane must now pass it false for
  // the paste fallback.
  auto generated = submit("g", 2, kFence, TextDeliveryMutationPolicy::generatedCertifiedDirectOnly);
  runAll();
  EXPECT_FALSE(injector->lastAllowsPasteFallback);
  EXPECT_EQ((*generated)->status, TextDeliveryLaneStatus::completed());

  auto pasteOnly = std::make_shared<PasteOnlyInjector>();
  // A second lane on the same executors, needed because the injector is fixed at construction.
  // Both optional callbacks are null here.
  TextDeliveryControlLane pasteLane(pasteOnly, capturer, queue, main, clock, nullptr, nullptr);
  std::optional<TextDeliveryLaneOutcome> refused;
  pasteLane.submit("g", StableRuntimeID<VoiceTurnIDScope>("turn"), TargetFingerprint{}, kFence,
                   TextDeliveryMutationPolicy::generatedCertifiedDirectOnly, 2, [] { return true; },
                   [&](TextDeliveryLaneOutcome outcome) { refused = outcome; });
  runAll();
  EXPECT_EQ(pasteOnly->calls, 0);
  // Comparing the optional itself also fails when no completion arrived.
  EXPECT_EQ(refused, (TextDeliveryLaneOutcome{TextDeliveryControlLane::failClosedDirectOnlyInjection,
                                               TextDeliveryLaneStatus::completed()}));
}

TEST_F(TextDeliveryControlLaneTest, TwoDeadlineInterruptionsOpenTheCircuitForFiveSeconds) {
  deliverPastDeadline();
  deliverPastDeadline();
  auto refused = submit();
  runAll();
  EXPECT_EQ((*refused)->status, TextDeliveryLaneStatus::circuitOpen());
  // The circuit opened when the second late delivery ended, and the clock has not moved since. One
  // nanosecond before the 5 s are over it still refuses; at exactly 5 s it lets work through. The
  // refused attempts in between do not extend the time.
  clock.advance(5s - 1ns);
  auto stillRefused = submit();
  runAll();
  EXPECT_EQ((*stillRefused)->status, TextDeliveryLaneStatus::circuitOpen());
  clock.advance(1ns);
  auto runs = submit();
  runAll();
  EXPECT_EQ((*runs)->status, TextDeliveryLaneStatus::completed());
  // The count was reset when the circuit opened: one more deadline does not reopen it.
  deliverPastDeadline();
  auto afterOne = submit();
  runAll();
  EXPECT_EQ((*afterOne)->status, TextDeliveryLaneStatus::completed());
}

TEST_F(TextDeliveryControlLaneTest, OtherEndingsResetTheCountAndEarlyRefusalsNeitherCountNorReset) {
  deliverPastDeadline();
  // Brings the count from 1 back to 0, so the next deadline makes it 1 again and not 2.
  auto completed = submit();
  runAll();
  deliverPastDeadline();
  auto closed = submit();
  runAll();
  EXPECT_EQ((*closed)->status, TextDeliveryLaneStatus::completed()) << "deadline, completed, deadline";

  // The count starts at 0 here and goes to 1. The invalid deadline and the structured text are
  // refused before they run, so it stays at 1, although the structured refusal reports completed.
  // The second deadline makes it 2 and opens the circuit.
  deliverPastDeadline();
  auto invalid = submit("x", 0);
  auto structured = submit("a\nb");
  runAll();
  deliverPastDeadline();
  auto opened = submit();
  runAll();
  EXPECT_EQ((*opened)->status, TextDeliveryLaneStatus::circuitOpen()) << "the refusals in between did not reset";
}

TEST_F(TextDeliveryControlLaneTest, DeadlineAfterMutationIsUnverifiedEvenWhenTheTextArrived) {
  injector->step = [this](TextDeliveryTransactionContext& transaction) {
    (void)transaction.withMutationPermit([] {});
    clock.advance(2s);
  };
  auto slot = submit("hello", 1);
  runAll();
  // The injector answered sent with an issued receipt, but 2 s had passed against a deadline of 1
  // s. The lane drops that answer, since a late write may or may not have arrived as intended.
  EXPECT_EQ(**slot, (TextDeliveryLaneOutcome{
                        {TextInjectorResult::deliveryUnverified, std::nullopt,
                         AnchoredInsertionReceiptStatus::deliveryUnverified, {}},
                        TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::deadlineExceededAfterMutation)}));

  // No permit is used this time, so nothing was written, and the lane can answer with the plain
  // fail-closed injection instead of an unverified one.
  injector->step = [this](TextDeliveryTransactionContext&) { clock.advance(2s); };
  auto before = submit("hello", 1);
  runAll();
  EXPECT_EQ((*before)->injection, TextDeliveryControlLane::failClosedInjection);
}

TEST_F(TextDeliveryControlLaneTest, CancelRevokesOnlyTheMatchingFence) {
  // Each of the two fences differs from the submitted one in one part, so a cancel that compared
  // just the turn or just the generation would fail here.
  const TextDeliveryGenerationFence otherGeneration{kFence.turnID, kFence.generation + 1};
  const TextDeliveryGenerationFence otherTurn{"another-turn", kFence.generation};
  auto slot = submit();
  lane->cancel(otherGeneration);
  lane->cancel(otherTurn);
  runAll();
  EXPECT_EQ((*slot)->status, TextDeliveryLaneStatus::completed());

  auto cancelled = submit();
  // The delivery is still queued when it is cancelled. It is not removed: it runs, finds its
  // transaction revoked and reports that without calling the injector, whose count stays at the 1
  // from the first delivery.
  lane->cancel(kFence);
  runAll();
  EXPECT_EQ((*cancelled)->status,
            TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::authorizationRevokedBeforeMutation));
  EXPECT_EQ(injector->calls, 1);

  auto active = submit();
  // Needs no fence and revokes whatever is under way.
  lane->cancelActive();
  runAll();
  EXPECT_EQ((*active)->injection, TextDeliveryControlLane::failClosedInjection);
  lane->cancelActive();  // idle: nothing happens
}

TEST_F(TextDeliveryControlLaneTest, AuthorizationWithdrawnAfterMutationIsUnverified) {
  injector->step = [this](TextDeliveryTransactionContext& transaction) {
    (void)transaction.withMutationPermit([] {});
    // Nobody cancels here. The lane has to find the withdrawal by asking again after the injector
    // has returned, and since the permit was already used, the scripted success becomes
    // unverified.
    authorized = false;
  };
  auto slot = submit();
  runAll();
  EXPECT_EQ((*slot)->status,
            TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::authorizationRevokedAfterMutation));
  EXPECT_EQ((*slot)->injection.pasteResult, TextInjectorResult::deliveryUnverified);
}

TEST_F(TextDeliveryControlLaneTest, CancelFromAnotherThreadWaitsForTheWriteUnderWay) {
  // A real queue runs the injector on another thread, so this thread is free to call `cancel`
  // while the write is held open.
  SerialQueue laneQueue("test.text-delivery", clock);
  std::mutex mutex;
  std::condition_variable changed;
  bool writing = false;
  bool release = false;
  std::atomic<bool> written{false};
  std::atomic<TextDeliveryTransactionContext*> underWay{nullptr};
  auto blocking = std::make_shared<ScriptedInjector>();
  blocking->step = [&](TextDeliveryTransactionContext& transaction) {
    // Published before the permit is requested. Once `writing` is seen as true the pointer is set,
    // and the transaction stays alive while the body is blocked.
    underWay = &transaction;
    (void)transaction.withMutationPermit([&] {
      std::unique_lock lock(mutex);
      writing = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      // Set as the last act of the write, so a cancel that returns while this is still false did
      // not wait for it.
      written = true;
    });
  };
  TextDeliveryControlLane threaded(blocking, capturer, laneQueue, main, clock, nullptr, nullptr);
  std::optional<TextDeliveryLaneOutcome> outcome;
  threaded.submit("hello", StableRuntimeID<VoiceTurnIDScope>("turn"), TargetFingerprint{}, kFence,
                  TextDeliveryMutationPolicy::fidelityArtifact, 3, [] { return true; },
                  [&](TextDeliveryLaneOutcome result) { outcome = result; });
  {
    std::unique_lock lock(mutex);
    // The cancel must not start before the write is under way, or it would be recorded as before
    // the mutation. The wait is bounded so that a lane that never writes fails the test instead of
    // hanging it.
    ASSERT_TRUE(changed.wait_for(lock, testing::processBudget, [&] { return writing; }));
  }
  // The write is released only once the cancel has revoked the transaction, so that the cancel is seen waiting
  // for it rather than racing a write that already ended.
  std::thread releaser([&] {
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    // The spin has a limit too: if the revocation never shows, the write is released all the same
    // and `cancel` is not left blocked.
    while (!underWay.load()->interruptionValue() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  });
  threaded.cancel(kFence);
  EXPECT_TRUE(written.load()) << "cancel returned before the admitted write ended";
  releaser.join();
  // Waits for the queued delivery to finish, by which time its completion has been posted to main.
  // Draining main earlier could find nothing there.
  laneQueue.sync([] {});
  main.runUntilIdle();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status,
            TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::authorizationRevokedAfterMutation));
  EXPECT_EQ(outcome->injection.receiptStatus, AnchoredInsertionReceiptStatus::deliveryUnverified);
}

TEST_F(TextDeliveryControlLaneTest, DeliverEndsWithTheOutcomeOnTheCallersExecutor) {
  // Separate from `main`, to show that the result comes back to the executor that started the
  // call.
  ManualExecutor caller;
  std::optional<Outcome<TextDeliveryLaneOutcome>> result;
  spawn<TextDeliveryLaneOutcome>(
      caller,
      lane->deliver("hello", StableRuntimeID<VoiceTurnIDScope>("turn"), TargetFingerprint{}, kFence,
                    TextDeliveryMutationPolicy::fidelityArtifact, 2, [] { return true; }),
      [&](Outcome<TextDeliveryLaneOutcome> outcome) { result = std::move(outcome); });
  // The first drain starts the call, which then waits for the lane. Only after the queue and main
  // have run does a second drain of the caller bring the result.
  caller.runUntilIdle();
  EXPECT_FALSE(result);
  runAll();
  caller.runUntilIdle();
  ASSERT_TRUE(result && !result->hasError());
  EXPECT_EQ(std::move(*result).value().status, TextDeliveryLaneStatus::completed());
  EXPECT_EQ(injector->lastText, "hello");
}

TEST_F(TextDeliveryControlLaneTest, AGoneLaneRefusesTheProgressOfQueuedWork) {
  auto slot = submit();
  // The executors belong to the fixture and outlive the lane, so the queued work still runs. It
  // must neither reach the injector nor leave its caller without an answer.
  lane.reset();
  runAll();
  ASSERT_TRUE(*slot);
  EXPECT_EQ((*slot)->status,
            TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::authorizationRevokedBeforeMutation));
  EXPECT_EQ(injector->calls, 0);
}

TEST_F(TextDeliveryControlLaneTest, ExplicitCopyWritesOnlyThePlainText) {
  // Two items of other types go in first, so that anything left over from them would show in the
  // count or the type afterwards.
  pasteboard->replaceByOtherApplication({textItem("text/html", "<b>old</b>"), textItem("image/png", "png")});
  auto copied = copy("result text");
  runAll();
  EXPECT_EQ(*copied, ExplicitClipboardCopyOutcome::copied);
  // Fatal on purpose, because the next check reads the first item.
  ASSERT_EQ(pasteboard->items().size(), 1u);
  EXPECT_EQ(pasteboard->items().front(), textItem(Pasteboard::kPlainTextType, "result text"))
      << "no concealed or transient marker, no other type";

  // Both edges of the size rule: empty text and one byte over the maximum fail, exactly the
  // maximum is copied.
  const struct {
    std::string text;
    ExplicitClipboardCopyOutcome outcome;
  } sizes[] = {{"", ExplicitClipboardCopyOutcome::failed},
               {std::string(TextDeliveryControlLane::kMaximumExplicitCopyBytes + 1, 'x'), ExplicitClipboardCopyOutcome::failed},
               {std::string(TextDeliveryControlLane::kMaximumExplicitCopyBytes, 'x'), ExplicitClipboardCopyOutcome::copied}};
  for (const auto& c : sizes) {
    auto outcome = copy(c.text);
    runAll();
    EXPECT_EQ(*outcome, c.outcome) << c.text.size();
  }
  // The text "x" would be accepted otherwise, so the refusal can come from this flag alone.
  secureInput = true;
  auto secure = copy("x");
  runAll();
  EXPECT_EQ(*secure, ExplicitClipboardCopyOutcome::secureInputActive);
}

TEST_F(TextDeliveryControlLaneTest, ExplicitCopyLeavesAnotherWritersContentsAndRestoresItsOwnFailure) {
  const std::vector<Pasteboard::Item> previous{textItem("text/html", "<b>old</b>")};
  pasteboard->replaceByOtherApplication(previous);
  const std::vector<Pasteboard::Item> theirs{textItem(Pasteboard::kPlainTextType, "theirs")};

  // The other application writes after the snapshot is taken and before the lane clears anything,
  // so the copy has to give way.
  capturer->duringCapture = [&] { pasteboard->replaceByOtherApplication(theirs); };
  auto duringCapture = copy("mine");
  runAll();
  EXPECT_EQ(*duringCapture, ExplicitClipboardCopyOutcome::clipboardChanged);
  capturer->duringCapture = nullptr;

  // Another application writes between our clear and our write: its contents stay, nothing is restored.
  pasteboard->setBeforeWrite([&] {
    pasteboard->setBeforeWrite(nullptr);
    pasteboard->replaceByOtherApplication(theirs);
  });
  auto raced = copy("mine");
  runAll();
  EXPECT_EQ(*raced, ExplicitClipboardCopyOutcome::clipboardChanged);
  EXPECT_EQ(pasteboard->items(), theirs);

  // Our own write fails: the previous contents come back.
  pasteboard->replaceByOtherApplication(previous);
  // Just one write fails, which leaves the later write that puts the old contents back free to
  // succeed.
  pasteboard->failNextWrites(1);
  auto failedWrite = copy("mine");
  runAll();
  EXPECT_EQ(*failedWrite, ExplicitClipboardCopyOutcome::failed);
  EXPECT_EQ(pasteboard->items(), previous);

  // An owner that never answers cannot stop the copy (there is nothing of it to restore); our own helper's
  // failure does.
  const std::pair<PasteboardSnapshotCaptureFailure, ExplicitClipboardCopyOutcome> captureFailures[] = {
      {PasteboardSnapshotCaptureFailure::changedDuringCapture, ExplicitClipboardCopyOutcome::clipboardChanged},
      {PasteboardSnapshotCaptureFailure::helperTimedOut, ExplicitClipboardCopyOutcome::copied},
      {PasteboardSnapshotCaptureFailure::helperUnavailable, ExplicitClipboardCopyOutcome::failed},
  };
  for (const auto& [failure, expected] : captureFailures) {
    capturer->failure = failure;
    auto outcome = copy("mine");
    runAll();
    EXPECT_EQ(*outcome, expected) << rawValue(failure);
  }
}

TEST_F(TextDeliveryControlLaneTest, ExplicitCopyAndDeliveryExcludeEachOtherAndTheCopyNeverTouchesTheBreaker) {
  auto delivery = submit();
  auto copyDuringDelivery = copy("x");
  // The refusal is posted at once, while the delivery is still waiting. A copy has no busy
  // outcome, so it reports failed.
  main.runUntilIdle();
  EXPECT_EQ(*copyDuringDelivery, ExplicitClipboardCopyOutcome::failed);
  runAll();
  auto copying = copy("x");
  auto deliveryDuringCopy = submit();
  main.runUntilIdle();
  EXPECT_EQ((*deliveryDuringCopy)->status, TextDeliveryLaneStatus::busy());
  runAll();
  EXPECT_EQ(*copying, ExplicitClipboardCopyOutcome::copied);

  // Deadline, copy, deadline: the copy did not reset the count, so the circuit opens.
  deliverPastDeadline();
  auto between = copy("x");
  runAll();
  deliverPastDeadline();
  // An open circuit refuses copies as well, although copies themselves never change its count.
  auto refusedCopy = copy("x");
  auto refusedDelivery = submit();
  runAll();
  EXPECT_EQ(*refusedCopy, ExplicitClipboardCopyOutcome::failed);
  EXPECT_EQ((*refusedDelivery)->status, TextDeliveryLaneStatus::circuitOpen());

  // A copy past its 1.5-second deadline is refused before writing and does not count either.
  clock.advance(5s);
  // Advancing by exactly 1500 ms lands on the deadline, and reaching it is already too late.
  capturer->duringCapture = [this] { clock.advance(1500ms); };
  auto late = copy("x");
  runAll();
  EXPECT_EQ(*late, ExplicitClipboardCopyOutcome::failed);
  capturer->duringCapture = nullptr;
  // Opening the circuit had reset the count to 0, so this deadline makes it 1. Had the late copy
  // counted, it would be 2 and the next delivery would be refused.
  deliverPastDeadline();
  auto stillClosed = submit();
  runAll();
  EXPECT_EQ((*stillClosed)->status, TextDeliveryLaneStatus::completed());
}

TEST_F(TextDeliveryControlLaneTest, ExplicitCopyFencesAndCancellation) {
  const TextDeliveryGenerationFence turnFence{"turn-copy", 2};
  auto cancelled = copy("x", turnFence);
  lane->cancel(turnFence);
  runAll();
  EXPECT_EQ(*cancelled, ExplicitClipboardCopyOutcome::failed);
  // The cancelled copy was given up before the clipboard was even read.
  EXPECT_EQ(capturer->calls, 0);

  auto unfenced = copy("x");
  lane->cancel(turnFence);  // an unfenced copy has a fence of its own
  runAll();
  EXPECT_EQ(*unfenced, ExplicitClipboardCopyOutcome::copied);

  // Withdrawn before the copy is requested; the copy has no outcome of its own for this and
  // reports failed.
  authorized = false;
  auto unauthorized = copy("x");
  runAll();
  EXPECT_EQ(*unauthorized, ExplicitClipboardCopyOutcome::failed);
}

}  // namespace
}  // namespace roridud
