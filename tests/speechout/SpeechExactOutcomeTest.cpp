/*
 * Drives a coordinator through a test harness and checks what an observer of one utterance is told
 * about the sound actually played. An observation is requested by utterance identifier with a time
 * limit in seconds, the harness's renderer, player, policy and clock then push the utterance to
 * some end, and resultOf reads the answer. The request normally has to come before the first
 * sample, because an observer that joins later cannot prove a spoken outcome. Once a first sample
 * is reported, a timeout, a cancel or an unproven stop has to keep its time in the answer.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "SpeechOutputTestSupport.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using testing::CoordinatorHarness;
using Physical = ExactSpeechPhysicalOutcome;
using Kind = ExactSpeechPhysicalOutcome::Kind;
using namespace std::chrono_literals;

// Runs the observation's result task to completion and moves the value out. An error is recorded
// as a test failure first, since the callers compare only values.
Physical resultOf(ExactSpeechOutcomeObservation& observation) {
  auto outcome = testing::runTask(observation.result());
  EXPECT_FALSE(outcome.hasError());
  return std::move(outcome).value();
}

TEST(SpeechExactOutcomeTest, AnObservationNeedsAnIdentifierATimeAndNoRival) {
  CoordinatorHarness harness;
  auto& coordinator = *harness.coordinator;
  // The accepted range is 0.1 to 120 seconds with both ends included, as the calls with 0.1 and
  // 120 below show. NaN needs its own case because it compares false with either bound, so a test
  // for "too small or too large" would let it through.
  for (double seconds : {0.09, 120.5, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(coordinator.prepareExactSpeechOutcomeObservation("a", seconds)) << seconds;
  }
  EXPECT_FALSE(coordinator.prepareExactSpeechOutcomeObservation("", 1));
  EXPECT_FALSE(coordinator.prepareExactSpeechOutcomeObservation(std::string(257, 'x'), 1));
  EXPECT_TRUE(coordinator.prepareExactSpeechOutcomeObservation(std::string(256, 'x'), 0.1));
  auto first = coordinator.prepareExactSpeechOutcomeObservation("a", 120);
  ASSERT_TRUE(first);
  EXPECT_FALSE(coordinator.prepareExactSpeechOutcomeObservation("a", 1)) << "one observer per utterance";
  // A repeated cancel must be harmless, and the result, first asked for afterwards, must still be
  // there to read.
  first->cancel();
  first->cancel();
  EXPECT_EQ(resultOf(*first), Physical::of(Kind::cancelled));
  EXPECT_TRUE(coordinator.prepareExactSpeechOutcomeObservation("a", 1)) << "free again once resolved";
}

// What the observer of one utterance learns, for each way the utterance can end.
TEST(SpeechExactOutcomeTest, PhysicalOutcomes) {
  struct Case {
    const char* name;
    // When true, the utterance is already sounding before the observation is requested, so the
    // script only has to end it.
    bool observeAfterFirstSample;
    std::function<void(CoordinatorHarness&, ExactSpeechOutcomeObservation&)> script;
    Physical expected;
  } const cases[] = {
      {"dropped at admission", false,
       [](auto& h, auto&) {
         h.policy.semanticAllowed = false;
         h.coordinator->enqueueInternal(CoordinatorHarness::announcement("u"));
       },
       Physical::notSpoken(Said::dropped)},
      {"spoken", false,
       [](auto& h, auto&) {
         h.coordinator->enqueueInternal(CoordinatorHarness::announcement("u"));
         h.speakActive();
       },
       Physical::spoken(1'000, 1'000'000'000'000)},
      {"spoken, but observed after its first sample", true,
       [](auto& h, auto&) {
         const auto receipt = h.coordinator->active()->dynamicSampleReceiptID;
         h.player.reportDrained(receipt);
         h.renderer.finish();
       },
       Physical::of(Kind::unproven)},
      {"unproven stop after the first sample", false,
       [](auto& h, auto&) {
         // Holds the stop open until answerStop. The answer false means no proof of silence, so
         // the outcome is uncertain, yet the first sample time 77 is kept.
         h.player.muteAtOnce = false;
         h.coordinator->enqueueInternal(CoordinatorHarness::announcement("u"));
         h.renderer.chunk(testing::pcmOf(10));
         h.player.reportFirst(h.coordinator->active()->dynamicSampleReceiptID, 77);
         h.coordinator->failActive("playback_render_stalled", std::nullopt, std::nullopt, std::nullopt);
         h.player.answerStop(false);
       },
       Physical::interruptedAfterFirstSample(77, Said::deliveryUncertain)},
      {"timed out before any sample", false,
       [](auto& h, auto&) {
         h.coordinator->enqueueInternal(CoordinatorHarness::announcement("u"));
         // Matches the 5 second limit given to the observation in the loop below; the main queue
         // must then run for the expiry to take effect.
         h.clock.advance(5s);
         h.main.runUntilIdle();
       },
       Physical::of(Kind::timedOut)},
      {"timed out after the first sample", false,
       [](auto& h, auto&) {
         h.coordinator->enqueueInternal(CoordinatorHarness::announcement("u"));
         h.renderer.chunk(testing::pcmOf(10));
         // This one report separates the case from the previous one: the same 5 second expiry now
         // yields an interruption at 55 instead of a plain timeout.
         h.player.reportFirst(h.coordinator->active()->dynamicSampleReceiptID, 55);
         h.clock.advance(5s);
         h.main.runUntilIdle();
         h.speakActive();  // the later spoken outcome finds no observer
       },
       Physical::interruptedAfterFirstSample(55, Said::deliveryUncertain)},
      {"cancelled after the first sample", false,
       [](auto& h, auto& observation) {
         h.coordinator->enqueueInternal(CoordinatorHarness::announcement("u"));
         h.renderer.chunk(testing::pcmOf(10));
         h.player.reportFirst(h.coordinator->active()->dynamicSampleReceiptID, 66);
         observation.cancel();
       },
       Physical::interruptedAfterFirstSample(66, Said::deliveryUncertain)},
      {"the coordinator went away", false, [](auto& h, auto&) { h.coordinator.reset(); }, Physical::of(Kind::cancelled)},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh harness, since they share the identifier "u" and the scripts change
    // policy, clock and player.
    CoordinatorHarness harness;
    if (c.observeAfterFirstSample) {
      harness.coordinator->enqueueInternal(CoordinatorHarness::announcement("u"));
      harness.renderer.chunk(testing::pcmOf(10));
      harness.player.reportFirst(harness.coordinator->active()->dynamicSampleReceiptID);
    }
    auto observation = harness.coordinator->prepareExactSpeechOutcomeObservation("u", 5);
    ASSERT_TRUE(observation) << c.name;
    // The last script destroys the coordinator while the observation is still held here, so its
    // result must not depend on the coordinator being alive.
    c.script(harness, *observation);
    EXPECT_EQ(resultOf(*observation), c.expected) << c.name;
  }
}

TEST(SpeechExactOutcomeTest, ObserversHearBeforeTheOutcomeListenerAndTheEarliestSampleWins) {
  CoordinatorHarness harness;
  auto& coordinator = *harness.coordinator;
  auto observation = coordinator.prepareExactSpeechOutcomeObservation("u", 5);
  // Stays empty if the listener never runs, which also fails the check below. False means a new
  // observation of "u" was granted inside the listener, so the earlier one no longer held the
  // place.
  std::optional<bool> resolvedFirst;
  coordinator.onOutcome = [&](const SpeechAnnouncement&, SpeechCoordinatorOutcome) {
    resolvedFirst = !coordinator.prepareExactSpeechOutcomeObservation("u", 5).has_value();
  };
  coordinator.enqueueInternal(CoordinatorHarness::announcement("u"));
  const auto receipt = coordinator.active()->dynamicSampleReceiptID;
  harness.renderer.chunk(testing::pcmOf(10));
  harness.player.reportFirst(receipt, 10);
  // A second report for the same receipt must not replace the first: 10 stays and 20 is ignored.
  harness.player.reportFirst(receipt, 20);
  harness.player.reportDrained(receipt);
  harness.renderer.finish();
  EXPECT_EQ(resolvedFirst, false) << "the observer was resolved and removed before onOutcome ran";
  const auto physical = resultOf(*observation);
  EXPECT_EQ(physical.kind, Kind::spoken);
  EXPECT_EQ(physical.firstSampleAtNanoseconds, 10u);
}

}  // namespace
}  // namespace roridud
