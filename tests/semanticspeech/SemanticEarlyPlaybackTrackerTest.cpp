/*
 * Feeds a playback tracker sequences of receipts and checks which it takes, how the attempt ends
 * and who learns of that end. An attempt is bound first, then heard, then closed by one terminal
 * outcome, and each receipt is judged against what was recorded before it. The waiting side is a
 * coroutine started on a manual executor, with a manual clock for its time budget, so a wait ends
 * just when a test records an outcome or moves the clock. The last test puts a reconciliation on
 * top of a tracker to check the cap on its wait.
 */
#include <gtest/gtest.h>

#include <functional>

#include "SemanticSpeechFixture.hpp"
#include "base/async/ManualClock.hpp"
#include "semanticspeech/SemanticSpeechReconciliation.hpp"

namespace roridud::semantic_speech_test {
namespace {

using namespace std::chrono_literals;
using Interruption = SemanticEarlyPlaybackInterruptionReason;
using Tracker = SemanticEarlyPlaybackTracker;

std::shared_ptr<Tracker> tracker() {
  return std::make_shared<Tracker>(SemanticEarlyPlaybackIdentity{"answer-x-1", kTurn, 1, 1, "Hello."});
}

// The call takes the tracker as an argument because the table is built before any tracker exists;
// std::function lets closures with different captures share one vector.
struct Step {
  const char* name;
  std::function<bool(Tracker&)> call;
  bool accepted;
};

// Each case runs its steps on a fresh tracker: every answer, accepted or refused, is checked in order.
TEST(SemanticEarlyPlaybackTrackerTest, ReceiptsAreAcceptedOnlyInOrderAndForTheBoundAttempt) {
  // The returned closures capture by value, since they run long after these parameters are gone.
  // The last flag permits a bound attempt to move to a higher generation.
  const auto bind = [](std::uint64_t generation, bool advance = false, std::string receipt = "speech-dynamic:1") {
    return [=](Tracker& t) { return t.bindAttempt("semantic_a_early_1", receipt, generation, advance); };
  };
  const auto audible = [](std::uint64_t at, std::string receipt = "speech-dynamic:1") {
    return [=](Tracker& t) { return t.recordFirstAudible(receipt, at); };
  };
  const auto spoken = [](std::uint64_t at) { return [=](Tracker& t) { return t.recordSpoken("speech-dynamic:1", at); }; };
  const auto muted = [](std::optional<PlaybackMuteReceipt> receipt) {
    return [=](Tracker& t) { return t.recordNotPlayed(SemanticEarlyNotPlayedReason::exactMuteBeforeFirstAudible, receipt); };
  };
  // Claims that no player ever took the clause, so there is no mute receipt to give. A bound
  // attempt contradicts that claim, which is why the step is refused after a bind.
  const auto unadmitted = [](Tracker& t) {
    return t.recordNotPlayed(SemanticEarlyNotPlayedReason::noPlayerAdmission, std::nullopt);
  };
  // The order of steps matters, because a refused step must leave the tracker as it was for the
  // next one. In the first case generation 4 is bound, 5 is refused without leave and taken with
  // it, and then 4 is refused even with leave, so generations only rise. In the second, audible is
  // fixed at 10: spoken at 9 is refused, spoken at 10 is accepted. In the third, a mute receipt
  // counts only with the bound generation 3 and a time other than 0.
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"binding arguments",
       {{"empty correlation", [](Tracker& t) { return t.bindAttempt("", "speech-dynamic:1", 1, false); }, false},
        {"empty receipt", bind(1, false, ""), false},
        {"generation 0", bind(0), false},
        {"bind", bind(4), true},
        {"same again", bind(4), true},
        {"advance without leave", bind(5), false},
        {"advance", bind(5, true), true},
        {"back to 4", bind(4, true), false},
        {"another receipt", bind(6, true, "speech-dynamic:2"), false}}},
      {"first audible and spoken",
       {{"audible before binding", audible(10), false},
        {"bind", bind(1), true},
        {"audible at 0", audible(0), false},
        {"audible of another receipt", audible(10, "speech-dynamic:9"), false},
        {"spoken before audible", spoken(20), false},
        {"audible", audible(10), true},
        {"identical audible", audible(10), true},
        {"audible at another time", audible(11), false},
        {"not played after audible", muted(PlaybackMuteReceipt{1, 5}), false},
        {"spoken 1 ns early", spoken(9), false},
        {"spoken at the audible time", spoken(10), true},
        {"cancel after spoken", [](Tracker& t) { return t.cancel(SemanticResponseStreamRevocation::cancelled); }, false},
        {"bind after the end", bind(1), false}}},
      {"not played",
       {{"bind", bind(3), true},
        {"no admission once bound", unadmitted, false},
        {"mute without receipt", muted(std::nullopt), false},
        {"mute at 0", muted(PlaybackMuteReceipt{3, 0}), false},
        {"mute of another generation", muted(PlaybackMuteReceipt{2, 9}), false},
        {"exact mute", muted(PlaybackMuteReceipt{3, 9}), true}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    const auto t = tracker();
    // EXPECT keeps the remaining steps running after a mismatch, so one wrong answer can cause
    // further ones below it; read the first failure.
    for (const auto& step : steps) EXPECT_EQ(step.call(*t), step.accepted) << step.name;
  }
  // The table sees only the returned bools. This part also looks at the stored outcome, to show
  // that a refused cancel does not replace the spoken receipt.
  const auto ended = tracker();
  ASSERT_TRUE(ended->bindAttempt("c", "r", 1, false));
  ASSERT_TRUE(ended->recordFirstAudible("r", 10));
  ASSERT_TRUE(ended->recordSpoken("r", 12));
  EXPECT_FALSE(ended->cancel(SemanticResponseStreamRevocation::cancelled));
  ASSERT_TRUE(ended->terminal().has_value());
  EXPECT_TRUE(std::holds_alternative<SemanticEarlySpokenReceipt>(*ended->terminal()));
}

TEST(SemanticEarlyPlaybackTrackerTest, OneClaimantWaitsForTheEndAndAnyLaterClaimGetsNothingAtOnce) {
  ManualExecutor executor;
  ManualClock clock;
  const auto t = tracker();
  const auto first = start(executor, t->claimTerminal(clock, 90s));
  const auto second = start(executor, t->claimTerminal(clock, 90s));
  EXPECT_FALSE(first->done);
  ASSERT_TRUE(second->done);
  // The outer optional tells that the coroutine has finished, the inner one is its answer: the
  // second claim is finished and came back empty, without waiting.
  EXPECT_FALSE(second->value->has_value());

  ASSERT_TRUE(t->bindAttempt("c", "r", 2, false));
  // Accepted with no first audible recorded: an interruption needs a bound attempt here, not a
  // heard one. The mute receipt names generation 2, the one just bound.
  ASSERT_TRUE(t->recordPartialOrUncertain(Interruption::bargeIn, PlaybackMuteReceipt{2, 77}));
  executor.runUntilIdle();
  ASSERT_TRUE(first->done);
  const auto* receipt = std::get_if<SemanticEarlyPlaybackInterruptionReceipt>(&**first->value);
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->reason, Interruption::bargeIn);
  EXPECT_EQ(receipt->muteReceipt, (PlaybackMuteReceipt{2, 77}));
  EXPECT_EQ(receipt->attempt->playbackGeneration, 2U);
}

// An attempt that never ends (never admitted nor revoked) cannot hold the answer's settlement forever.
TEST(SemanticEarlyPlaybackTrackerTest, AClaimThatOutlastsItsBudgetEndsTheAttemptAsUncertain) {
  ManualExecutor executor;
  ManualClock clock;
  const auto t = tracker();
  ASSERT_TRUE(t->bindAttempt("c", "r", 1, false));
  ASSERT_TRUE(t->recordFirstAudible("r", 10));
  const auto claim = start(executor, t->claimTerminal(clock, 5s));
  // 4999 ms is one short of the 5 s budget, so the claim must still wait. The next 1 ms brings the
  // clock to exactly 5 s, which already counts as expired.
  clock.advance(4999ms);
  executor.runUntilIdle();
  EXPECT_FALSE(claim->done);
  clock.advance(1ms);
  executor.runUntilIdle();
  ASSERT_TRUE(claim->done);
  const auto* receipt = std::get_if<SemanticEarlyPlaybackInterruptionReceipt>(&**claim->value);
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(receipt->reason, Interruption::timeout);
  // What was recorded before the timeout stays in the receipt, so its reader can tell that
  // something was heard.
  EXPECT_TRUE(receipt->firstAudible.has_value());
  // A drain arriving after the expiry is refused: the attempt already ended.
  EXPECT_FALSE(t->recordSpoken("r", 20));
}

TEST(SemanticEarlyPlaybackTrackerTest, ReconciliationWaitsAtMostTheWatchdogEvenWhenGivenMore) {
  ManualExecutor executor;
  ManualClock clock;
  const Round round;
  auto stream = SemanticResponseStream(round.open());
  const auto t = tracker();
  const ResponseEnvelope envelope = round.seal("Hello. World.");
  SemanticSpeechReconciliation reconciliation(
      t, SemanticSealedSpeechProjection{envelope, SemanticSealedSpeechKind::fullFallback, envelope.canonicalText(), "",
                                        "en", voice(), stream.authority()},
      std::nullopt, stream.authority());
  // The tracker is left unbound and without an outcome, so only time can end this wait. The caller
  // offers an hour, but the clock moves by maximumWait alone; a resolve that honoured the longer
  // budget would still be pending at the check below.
  const auto resolved = start(executor, reconciliation.resolve(clock, std::chrono::hours(1)));
  clock.advance(SemanticSpeechReconciliation::maximumWait);
  executor.runUntilIdle();
  ASSERT_TRUE(resolved->done);
  // With the playback unknown, saying the sealed text could repeat the clause, so the outcome is
  // text alone.
  EXPECT_EQ((*resolved->value)->kind, SemanticSpeechReconciliationDisposition::Kind::textOnly);
}

}  // namespace
}  // namespace roridud::semantic_speech_test
