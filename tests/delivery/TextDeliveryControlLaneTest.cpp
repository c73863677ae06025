#include "delivery/TextDeliveryControlLane.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "DeliveryTestSupport.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

// Runs the scripted step with the transaction, then answers `outcome`.
class ScriptedInjector : public CertifiedDirectAnchoredTextInjecting {
 public:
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
  AnchoredTextInjectionOutcome outcome{TextInjectorResult::sent, std::nullopt, AnchoredInsertionReceiptStatus::issued};
};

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

const TextDeliveryGenerationFence kFence{"5f0c0a4e-0000-4000-8000-000000000001", 3};

class TextDeliveryControlLaneTest : public ::testing::Test {
 protected:
  TextDeliveryControlLaneTest() {
    injector = std::make_shared<ScriptedInjector>();
    lane = std::make_unique<TextDeliveryControlLane>(
        injector, queue, main, clock, [this] { return secureInput; },
        [this](const TargetFingerprint&) { return multilineVerified; });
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
  void runAll() {
    queue.runUntilIdle();
    main.runUntilIdle();
  }
  // One delivery whose injector runs past its deadline after a mutation.
  void deliverPastDeadline() {
    injector->step = [this](TextDeliveryTransactionContext& transaction) {
      (void)transaction.withMutationPermit([] {});
      clock.advance(3s);
    };
    auto slot = submit("late", 1);
    runAll();
    injector->step = nullptr;
    ASSERT_TRUE(*slot);
    ASSERT_EQ((*slot)->status,
              TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::deadlineExceededAfterMutation));
  }

  ManualClock clock;
  ManualExecutor queue;
  ManualExecutor main;
  std::shared_ptr<ScriptedInjector> injector;
  std::unique_ptr<TextDeliveryControlLane> lane;
  bool secureInput = false;
  bool multilineVerified = false;
  bool authorized = true;
};

TEST_F(TextDeliveryControlLaneTest, InvalidDeadlinesAreRefusedAtOnceAsCircuitOpen) {
  for (double deadline : {0.0999, 0.0, -1.0, std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()}) {
    auto slot = submit("hello", deadline);
    EXPECT_FALSE(*slot) << "completions are posted, never run inside submit";
    main.runUntilIdle();
    ASSERT_TRUE(*slot) << deadline;
    EXPECT_EQ((*slot)->status, TextDeliveryLaneStatus::circuitOpen()) << deadline;
    EXPECT_EQ((*slot)->injection, TextDeliveryControlLane::failClosedInjection);
    EXPECT_EQ(queue.runUntilIdle(), 0u);
  }
  EXPECT_EQ(injector->calls, 0);
  auto accepted = submit("hello", 0.1);
  runAll();
  EXPECT_EQ((*accepted)->status, TextDeliveryLaneStatus::completed());
}

TEST_F(TextDeliveryControlLaneTest, DeadlineIsClampedToThreeSeconds) {
  std::uint64_t seen = 0;
  injector->step = [&](TextDeliveryTransactionContext& transaction) { seen = transaction.deadlineNanoseconds(); };
  const auto start = static_cast<std::uint64_t>(clock.uptime().count());
  for (double deadline : {10.0, 3.0, 0.25}) {
    auto slot = submit("hello", deadline);
    runAll();
    EXPECT_EQ(seen - start, static_cast<std::uint64_t>(std::min(deadline, 3.0) * 1e9)) << deadline;
  }
}

TEST_F(TextDeliveryControlLaneTest, StructuredTextDetection) {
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
  auto structured = submit("- item");
  runAll();
  EXPECT_EQ((*single)->status, TextDeliveryLaneStatus::completed()) << "the injector applies its own secure rule";
  EXPECT_EQ(**structured, (TextDeliveryLaneOutcome{TextDeliveryControlLane::failClosedSecureInputInjection,
                                                    TextDeliveryLaneStatus::completed()}));
  secureInput = false;
  auto unverified = submit("a\nb");
  auto noTarget = submit("a\nb", 2, kFence, TextDeliveryMutationPolicy::fidelityArtifact, std::nullopt);
  multilineVerified = true;
  auto verified = submit("a\nb");
  runAll();
  const TextDeliveryLaneOutcome directOnly{TextDeliveryControlLane::failClosedDirectOnlyInjection,
                                           TextDeliveryLaneStatus::completed()};
  EXPECT_EQ(**unverified, directOnly);
  EXPECT_EQ(**noTarget, directOnly);
  EXPECT_EQ((*verified)->injection.receiptStatus, AnchoredInsertionReceiptStatus::issued);
  EXPECT_EQ(injector->calls, 2);
}

TEST_F(TextDeliveryControlLaneTest, OneDeliveryAtATimeAndPolicyChoosesTheEntry) {
  auto first = submit("first");
  auto second = submit("second");
  main.runUntilIdle();
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->status, TextDeliveryLaneStatus::busy());
  EXPECT_FALSE(*first);
  runAll();
  EXPECT_EQ((*first)->status, TextDeliveryLaneStatus::completed());
  EXPECT_TRUE(injector->lastAllowsPasteFallback);
  auto generated = submit("g", 2, kFence, TextDeliveryMutationPolicy::generatedCertifiedDirectOnly);
  runAll();
  EXPECT_FALSE(injector->lastAllowsPasteFallback);
  EXPECT_EQ((*generated)->status, TextDeliveryLaneStatus::completed());

  auto pasteOnly = std::make_shared<PasteOnlyInjector>();
  TextDeliveryControlLane pasteLane(pasteOnly, queue, main, clock, nullptr, nullptr);
  std::optional<TextDeliveryLaneOutcome> refused;
  pasteLane.submit("g", StableRuntimeID<VoiceTurnIDScope>("turn"), TargetFingerprint{}, kFence,
                   TextDeliveryMutationPolicy::generatedCertifiedDirectOnly, 2, [] { return true; },
                   [&](TextDeliveryLaneOutcome outcome) { refused = outcome; });
  runAll();
  EXPECT_EQ(pasteOnly->calls, 0);
  EXPECT_EQ(refused, (TextDeliveryLaneOutcome{TextDeliveryControlLane::failClosedDirectOnlyInjection,
                                               TextDeliveryLaneStatus::completed()}));
}

TEST_F(TextDeliveryControlLaneTest, TwoDeadlineInterruptionsOpenTheCircuitForFiveSeconds) {
  deliverPastDeadline();
  deliverPastDeadline();
  auto refused = submit();
  runAll();
  EXPECT_EQ((*refused)->status, TextDeliveryLaneStatus::circuitOpen());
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
  auto completed = submit();
  runAll();
  deliverPastDeadline();
  auto closed = submit();
  runAll();
  EXPECT_EQ((*closed)->status, TextDeliveryLaneStatus::completed()) << "deadline, completed, deadline";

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
  EXPECT_EQ(**slot, (TextDeliveryLaneOutcome{
                        {TextInjectorResult::deliveryUnverified, std::nullopt,
                         AnchoredInsertionReceiptStatus::deliveryUnverified},
                        TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::deadlineExceededAfterMutation)}));

  injector->step = [this](TextDeliveryTransactionContext&) { clock.advance(2s); };
  auto before = submit("hello", 1);
  runAll();
  EXPECT_EQ((*before)->injection, TextDeliveryControlLane::failClosedInjection);
}

TEST_F(TextDeliveryControlLaneTest, CancelRevokesOnlyTheMatchingFence) {
  const TextDeliveryGenerationFence otherGeneration{kFence.turnID, kFence.generation + 1};
  const TextDeliveryGenerationFence otherTurn{"another-turn", kFence.generation};
  auto slot = submit();
  lane->cancel(otherGeneration);
  lane->cancel(otherTurn);
  runAll();
  EXPECT_EQ((*slot)->status, TextDeliveryLaneStatus::completed());

  auto cancelled = submit();
  lane->cancel(kFence);
  runAll();
  EXPECT_EQ((*cancelled)->status,
            TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::authorizationRevokedBeforeMutation));
  EXPECT_EQ(injector->calls, 1);

  auto active = submit();
  lane->cancelActive();
  runAll();
  EXPECT_EQ((*active)->injection, TextDeliveryControlLane::failClosedInjection);
  lane->cancelActive();  // idle: nothing happens
}

TEST_F(TextDeliveryControlLaneTest, AuthorizationWithdrawnAfterMutationIsUnverified) {
  injector->step = [this](TextDeliveryTransactionContext& transaction) {
    (void)transaction.withMutationPermit([] {});
    authorized = false;
  };
  auto slot = submit();
  runAll();
  EXPECT_EQ((*slot)->status,
            TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::authorizationRevokedAfterMutation));
  EXPECT_EQ((*slot)->injection.pasteResult, TextInjectorResult::deliveryUnverified);
}

TEST_F(TextDeliveryControlLaneTest, DeliverEndsWithTheOutcomeOnTheCallersExecutor) {
  ManualExecutor caller;
  std::optional<Outcome<TextDeliveryLaneOutcome>> result;
  spawn<TextDeliveryLaneOutcome>(
      caller,
      lane->deliver("hello", StableRuntimeID<VoiceTurnIDScope>("turn"), TargetFingerprint{}, kFence,
                    TextDeliveryMutationPolicy::fidelityArtifact, 2, [] { return true; }),
      [&](Outcome<TextDeliveryLaneOutcome> outcome) { result = std::move(outcome); });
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
  lane.reset();
  runAll();
  ASSERT_TRUE(*slot);
  EXPECT_EQ((*slot)->status,
            TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::authorizationRevokedBeforeMutation));
  EXPECT_EQ(injector->calls, 0);
}

}  // namespace
}  // namespace roridud
