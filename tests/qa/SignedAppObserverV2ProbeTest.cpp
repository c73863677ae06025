/*
 * Replays scripted events against two probes, one for journeys of one or more turns and one for
 * barging into playback, and checks the state and counters each ends in. The two table tests make
 * a new probe for a row, give it stub callbacks with fixed answers and call its methods in the
 * row's order, so they need no audio device or application. Expiry is an event like the others,
 * called by hand rather than waited for. The driver probe also takes a shared turn budget, which
 * can outlive a probe and carry its count over to the next one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qa/SignedAppObserverV2BargeProbe.hpp"
#include "qa/SignedAppObserverV2DriverProbe.hpp"

namespace roridud {
namespace observer_probe_test {

using C = SignedAppObserverV2DriverTerminalContract;
using Probe = SignedAppObserverV2DriverProbe;
using R = Probe::Retirement;
using State = Probe::State;

// Each value stands for one call on the probe, made by the switch in the table test. Start is an
// event too, so a row can put audio or expiry before it.
enum class Event { start, audio, completed, surface, expire };

// Gives the plan as many captures as asked, whether or not the contract takes that many; the first
// table row needs this to pass two captures to a one-turn contract. File names count from 0 while
// the probe numbers turns from 1, so turn 1 plays turn0.pcm.
SignedAppObserverV2DriverJourneyPlan probePlan(C contract, int captures) {
  SignedAppObserverV2DriverJourneyPlan plan;
  plan.contract = contract;
  plan.correlationID = "corr";
  plan.startOffsetMilliseconds = 0;
  plan.endOffsetMilliseconds = 60000;
  for (int i = 0; i < captures; ++i) plan.captures.push_back({"turn" + std::to_string(i) + ".pcm", "", 17280, 10});
  return plan;
}

// Rows fill these fields by position, and those after counts can be left out to keep their
// defaults. A field added in the middle would shift the values of existing rows. In the "arm
// refused" row the trailing true, false means that staging succeeds and arming does not.
struct DriverCase {
  const char* name;
  C contract;
  int captures;
  int budget;
  std::vector<Event> events;
  State state;
  // armed, committed, completed, close calls, abandon calls, budget claimed
  std::array<int, 6> counts;
  bool stages = true, arms = true;
  int acceptedCommits = 99;  // commits answered true before the first refusal
  bool closes = true;
  // False for journeys that retire before arming: refused by contract, budget or staging, or
  // expired while idle.
  bool armCalled = true;
};

// What ends a journey depends on its contract. An answer retires at its turn's completion without
// a close call, a review waits for its surface, a recording with a completed turn waits for its
// window to end, and the bounded conversation closes after its fourth completion. An event that
// does not fit the current state leaves state and counters as they were.
TEST(SignedAppObserverV2DriverProbe, EndsEachJourneyInOneRetirement) {
  using E = Event;
  // Armed and committed counts include the refused attempt: a commit refused on turn 2 ends with 2
  // committed but 1 completed. A refused budget claim still uses up what was left, so 3 turns for
  // a 4-turn plan end as 3 claimed, not 0. Staging comes after the claims and before arming, hence
  // 4 claimed and 0 armed when it fails. A failed close counts both as a close and as an abandon.
  const std::vector<DriverCase> cases = {
      {"two captures for a one-turn contract: refused before any claim", C::answerRender, 2, 5, {E::start},
       State::retired(R::terminalRefused), {0, 0, 0, 0, 1, 0}, true, true, 99, true, false},
      {"a budget of 3 for a 4-turn conversation", C::boundedConversationTurns, 4, 3, {E::start},
       State::retired(R::budgetRefused), {0, 0, 0, 0, 1, 3}, true, true, 99, true, false},
      {"follow-ups not staged: arm never called", C::boundedConversationTurns, 4, 9, {E::start},
       State::retired(R::stagingRefused), {0, 0, 0, 0, 1, 4}, false, true, 99, true, false},
      {"arm refused", C::answerRender, 1, 1, {E::start}, State::retired(R::captureRefused), {1, 0, 0, 0, 1, 1}, true,
       false},
      {"audio while idle or settling does nothing", C::answerRender, 1, 1,
       {E::audio, E::start, E::audio, E::audio}, State::settling(1), {1, 1, 0, 0, 0, 1}},
      {"commit refused on turn 2", C::hostControlSessionOverride, 2, 2,
       {E::start, E::audio, E::completed, E::audio}, State::retired(R::commitRefused), {2, 2, 1, 0, 1, 2}, true, true,
       1},
      {"a bounded conversation's four turns, closed once", C::boundedConversationTurns, 4, 4,
       {E::start, E::audio, E::completed, E::audio, E::completed, E::audio, E::completed, E::audio, E::completed},
       State::retired(R::terminalClosed), {4, 4, 4, 1, 0, 4}},
      {"turn completion while capturing does nothing", C::boundedConversationTurns, 4, 4,
       {E::start, E::completed, E::completed}, State::capturing(1), {1, 0, 0, 0, 0, 4}},
      {"a recording whose turn completed waits, then closes at its window's end", C::boundedRecordingDurable, 1, 1,
       {E::start, E::audio, E::completed, E::completed, E::expire}, State::retired(R::terminalClosed),
       {1, 1, 1, 1, 0, 1}},
      {"a recording whose close fails at its window's end", C::boundedRecordingDurable, 1, 1,
       {E::start, E::audio, E::completed, E::expire}, State::retired(R::terminalRefused), {1, 1, 1, 1, 1, 1}, true,
       true, 99, false},
      {"a recording without a completed turn expires", C::boundedRecordingDurable, 1, 1,
       {E::start, E::audio, E::expire}, State::retired(R::windowExpired), {1, 1, 0, 0, 1, 1}},
      {"a review's surface while capturing does nothing, while settling closes", C::agentIslandReviewCancelled, 1, 1,
       {E::start, E::surface, E::audio, E::surface}, State::retired(R::terminalClosed), {1, 1, 1, 1, 0, 1}},
      {"a review's turn completing keeps it waiting for the surface", C::agentIslandReviewCancelled, 1, 1,
       {E::start, E::audio, E::completed}, State::settling(1), {1, 1, 1, 0, 0, 1}},
      {"an answer retires at its turn's completion without close", C::answerRender, 1, 1,
       {E::start, E::audio, E::completed}, State::retired(R::terminalClosed), {1, 1, 1, 0, 0, 1}},
      {"the surface means nothing to an answer", C::answerRender, 1, 1, {E::start, E::audio, E::surface},
       State::settling(1), {1, 1, 0, 0, 0, 1}},
      {"expire while idle, then start does nothing", C::answerRender, 1, 1, {E::expire, E::start},
       State::retired(R::windowExpired), {0, 0, 0, 0, 1, 0}, true, true, 99, true, false},
      {"expire on a retired probe changes nothing", C::answerRender, 1, 1,
       {E::start, E::audio, E::completed, E::expire, E::expire}, State::retired(R::terminalClosed),
       {1, 1, 1, 0, 0, 1}},
  };
  for (const DriverCase& c : cases) {
    auto budget = std::make_shared<SignedAppObserverV2DriverTurnBudget>(c.budget);
    int armCalls = 0;
    std::size_t staged = 0;
    // The stubs refer to this iteration's locals, which are declared before the probe and so
    // outlive it. The commit stub keeps its own counter: with acceptedCommits at 1, the first call
    // compares 1 <= 1 and accepts, the second 2 <= 1 and refuses.
    Probe probe(probePlan(c.contract, c.captures), budget,
                {[&](const SignedAppObserverV2DriverCaptureFixture& capture, int turn) {
                   // Later captures go through staging, so this callback is expected for the first
                   // one only, even in the row whose armed count reaches 4.
                   ++armCalls;
                   EXPECT_EQ(capture.fileName, "turn0.pcm") << c.name;
                   EXPECT_EQ(turn, 1) << c.name;
                   return c.arms;
                 },
                 [&](const std::vector<SignedAppObserverV2DriverCaptureFixture>& followUps) {
                   staged = followUps.size();
                   return c.stages;
                 },
                 [&, commits = 0]() mutable { return ++commits <= c.acceptedCommits; }, [&] { return c.closes; }, [] {}});
    EXPECT_EQ(probe.state(), State::idle());
    for (const Event event : c.events) {
      switch (event) {
        case Event::start: probe.start(); break;
        case Event::audio: probe.noteCaptureAudioComplete(); break;
        case Event::completed: probe.noteTurnCompleted(); break;
        case Event::surface: probe.noteTerminalSurfaceReady(); break;
        case Event::expire: probe.expire(); break;
      }
    }
    EXPECT_EQ(probe.state(), c.state) << c.name;
    EXPECT_EQ((std::array<int, 6>{probe.armedTurns(), probe.committedTurns(), probe.completedTurns(),
                                  probe.closeCount(), probe.abandonCount(), budget->claimed()}),
              c.counts)
        << c.name;
    EXPECT_EQ(armCalls > 0, c.armCalled) << c.name;
    // Four claimed turns mean that the whole plan passed the budget, so staging was reached and
    // got the three captures after the first. The row with a budget of 3 retires earlier and is
    // left out.
    if (c.captures == 4 && c.counts[5] == 4) {
      EXPECT_EQ(staged, 3u) << c.name;
    }
  }
}

// A failed journey does not hand its turns back. The first probe claims 4 of 5 and is then refused
// at arming; the second needs 2, takes the 1 that is left and is refused, which brings the count
// to 5.
TEST(SignedAppObserverV2DriverProbe, ClaimedTurnsStayClaimedForLaterJourneys) {
  auto budget = std::make_shared<SignedAppObserverV2DriverTurnBudget>(5);
  const Probe::Callbacks refusing{[](const auto&, int) { return false; }, [](const auto&) { return true; },
                                  [] { return true; }, [] { return true; }, [] {}};
  Probe first(probePlan(C::boundedConversationTurns, 4), budget, refusing);
  first.start();
  EXPECT_EQ(first.state(), State::retired(R::captureRefused));
  Probe second(probePlan(C::hostControlSessionOverride, 2), budget, refusing);
  second.start();
  EXPECT_EQ(second.state(), State::retired(R::budgetRefused)) << "one turn was left for a two-turn journey";
  EXPECT_EQ(budget->claimed(), 5);
  // A negative limit is raised to 0.
  EXPECT_EQ(SignedAppObserverV2DriverTurnBudget(-3).limit(), 0);
}

// A callback that retires the probe itself (the application expiring it from inside) is not retired twice.
TEST(SignedAppObserverV2DriverProbe, ACallbackThatRetiresTheProbeIsNotFollowedByASecondRetirement) {
  auto budget = std::make_shared<SignedAppObserverV2DriverTurnBudget>(1);
  // The arm callback needs the probe's address but is built before the probe exists. The pointer
  // must be set before start, which runs the callback.
  Probe* self = nullptr;
  int abandons = 0;
  Probe probe(probePlan(C::answerRender, 1), budget,
              {[&](const auto&, int) {
                 // Expiry retires the probe while start is still waiting for this answer. The
                 // false that follows would otherwise retire it as captureRefused, but the first
                 // reason has to stand and abandon must not run again.
                 self->expire();
                 return false;
               },
               [](const auto&) { return true; }, [] { return true; }, [] { return true; }, [&] { ++abandons; }});
  self = &probe;
  probe.start();
  EXPECT_EQ(probe.state(), State::retired(R::windowExpired));
  EXPECT_EQ(abandons, 1);
  EXPECT_EQ(probe.abandonCount(), 1);
}

// The first played sample arms the capture and the end of the capture's audio commits it, which
// retires the probe as captureClosed. Expiry keeps two situations apart: renderNeverStarted before
// any sample, windowExpired once capturing.
TEST(SignedAppObserverV2BargeProbe, BargesIntoTheFirstPlayedSampleOnce) {
  using BR = SignedAppObserverV2BargeProbe::Retirement;
  using BS = SignedAppObserverV2BargeProbe::State;
  enum class B { sample, audio, expire };
  struct Case {
    const char* name;
    std::vector<B> events;
    bool arms, commits;
    BS state;
    // A refused arm or commit still counts as a call, as in the driver's table.
    std::array<int, 3> counts;  // arm, commit, abandon calls
  };
  const std::vector<Case> cases = {
      {"sample, audio: closed", {B::sample, B::audio}, true, true, BS::retired(BR::captureClosed), {1, 1, 0}},
      {"a second sample does nothing", {B::sample, B::sample}, true, true, BS::capturing(), {1, 0, 0}},
      {"arm refused", {B::sample}, false, true, BS::retired(BR::captureRefused), {1, 0, 1}},
      {"commit refused", {B::sample, B::audio}, true, false, BS::retired(BR::commitRefused), {1, 1, 1}},
      {"expire before any sample", {B::expire, B::sample}, true, true, BS::retired(BR::renderNeverStarted), {0, 0, 1}},
      {"expire while capturing", {B::sample, B::expire, B::audio}, true, true, BS::retired(BR::windowExpired),
       {1, 0, 1}},
      {"audio before the sample does nothing", {B::audio}, true, true, BS::awaitingRender(), {0, 0, 0}},
  };
  for (const Case& c : cases) {
    int abandons = 0;
    SignedAppObserverV2BargeProbe probe(
        {[&] { return c.arms; }, [&] { return c.commits; }, [&] { ++abandons; }});
    for (const B event : c.events) {
      if (event == B::sample) probe.noteRenderFirstSample();
      if (event == B::audio) probe.noteCaptureAudioComplete();
      if (event == B::expire) probe.expire();
    }
    EXPECT_EQ(probe.state(), c.state) << c.name;
    EXPECT_EQ((std::array<int, 3>{probe.armCount(), probe.commitCount(), probe.abandonCount()}), c.counts) << c.name;
    // The stub keeps its own tally, so the probe's counter is checked against the calls that
    // really happened.
    EXPECT_EQ(abandons, c.counts[2]) << c.name;
  }
}

}  // namespace observer_probe_test
}  // namespace roridud
