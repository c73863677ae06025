// The host that owns a state and its clock, the millisecond clock, and the privacy pill's projection.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "BoundedSessionFixture.hpp"
#include "base/Uuid.hpp"
#include "base/async/ManualClock.hpp"
#include "bounded/core/BoundedSessionArbiterHost.hpp"
#include "bounded/core/PrivacyPillProjection.hpp"

namespace roridud {
namespace {

using namespace BoundedSessionArbiter;
using namespace BoundedSessionArbiter::fixture;

// Drives the host, its clock and the pill projection through their public calls and compares the
// results with complete expected values. Scripted clocks make the host's steps repeatable, while
// the pill cases build fixture states, project each one and compare the outcome, or its absence,
// as a whole. The clock helper hands out its readings in order and then repeats the last one; its
// position sits behind a shared pointer, so copies of the clock advance together. It needs at
// least one reading, since `size() - 1` wraps on an empty list, and its plain counter suits one
// thread only.
BoundedSessionArbiterClock scripted(std::vector<std::uint64_t> readings) {
  auto next = std::make_shared<std::size_t>(0);
  return {[readings = std::move(readings), next] { return Instant{readings[std::min((*next)++, readings.size() - 1)]}; }};
}

TEST(BoundedSessionArbiterHost, KeepsOnlyAcceptedStates) {
  // One reading per send: 5, 6 and 3 ms after the start. The last check expects `startAt + 5`, so
  // building the host must not consume a reading; otherwise the first send would already see 6.
  BoundedSessionArbiterHost host(initial(), scripted({startAt + 5, startAt + 6, startAt + 3}));
  const auto started = host.send(startConversation());
  ASSERT_FALSE(started.rejection);
  EXPECT_TRUE(host.snapshot() == started.state);

  const auto refused = host.send(stop(SessionID{"c2"}));
  EXPECT_EQ(refused.rejection, Rejection::wrongSession);
  EXPECT_TRUE(host.snapshot() == started.state);

  // The clock went back: refused, and the state keeps the instant of the last accepted send.
  const auto backwards = host.send(Event::tick());
  // The stop refused at 6 ms left no trace, so 3 is measured against 5, the instant of the
  // accepted start.
  EXPECT_EQ(backwards.rejection, Rejection::clockMovedBackwards);
  EXPECT_EQ(host.snapshot().lastObservedAt, Instant{startAt + 5});
}

TEST(BoundedSessionArbiterHost, ReadsTheClockInsideEachSerializedStep) {
  // A clock that only moves forward: if a send read it outside the host's serialization, a later reading could be
  // reduced first and the earlier one refused as a backward clock.
  std::atomic<std::uint64_t> ticks{startAt};
  // `fetch_add` returns the value before the increment, so the first reading is `startAt` itself
  // and no two sends get the same one.
  BoundedSessionArbiterHost host(initial(), {[&ticks] { return Instant{ticks.fetch_add(1)}; }});
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) refused += host.send(Event::tick()).rejection ? 1 : 0;
    });
  }
  // The workers capture `host` and `refused` by reference, so they must be finished before the
  // totals are read and before the locals go out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(refused.load(), 0);
  // 4 threads times 500 ticks make 2,000 readings, `startAt` to `startAt + 1'999`. The end value
  // also shows that a send takes exactly one reading.
  EXPECT_EQ(host.snapshot().lastObservedAt, Instant{startAt + 1'999});
}

TEST(BoundedSessionArbiterHost, RunsAConversationAsTheProgramBuildsIt) {
  // The program's host: the initial state from the real uptime clock, which the host then reads itself.
  const auto clock = BoundedSessionArbiterClock::continuous();
  // The initial state and the host share one clock, so the first send is compared with an instant
  // on the same time base.
  BoundedSessionArbiterHost host(makeInitialBoundedSessionState(owner, generation, clock), clock);
  // The order matters: each event needs the phase the one before it left. The turn is captured,
  // committed, spoken and drained, then a second turn opens, so the sleep boundary arrives in the
  // middle of a capture.
  for (const auto& event : {startConversation(), commit(1, 1), completeSpoken(1, 1, 1), Event::tick(), drained(1),
                            Event::continueConversation(nextTurn(2, 2, ConversationTurnActivation::automaticAfterResponse)),
                            boundary(PrivacyBoundaryReason::systemSleep)}) {
    const auto transition = host.send(event);
    ASSERT_FALSE(transition.rejection) << rejectionName(*transition.rejection);
  }
  const auto state = host.snapshot();
  EXPECT_FALSE(state.activeSession);
  EXPECT_TRUE(state.microphoneOwner.isNone());
  EXPECT_EQ(state.authorityGeneration, generation + 1);
  EXPECT_FALSE(privacyPill(state));
}

TEST(BoundedSessionArbiterClock, CountsWholeMillisecondsOfUptime) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(BoundedSessionArbiterClock::instantFromUptime(nanoseconds(0)), Instant{0});
  // Part milliseconds are cut off, not rounded: 999,999 ns is still 0. A negative uptime becomes 0
  // instead of wrapping to a huge unsigned instant.
  EXPECT_EQ(BoundedSessionArbiterClock::instantFromUptime(nanoseconds(999'999)), Instant{0});
  EXPECT_EQ(BoundedSessionArbiterClock::instantFromUptime(nanoseconds(1'000'000)), Instant{1});
  EXPECT_EQ(BoundedSessionArbiterClock::instantFromUptime(nanoseconds(-5)), Instant{0});

  // Uptime, not continuous time: the arbiter's clock stands still while the machine sleeps.
  ManualClock manual(Date{}, std::chrono::milliseconds(2'500));
  const auto clock = BoundedSessionArbiterClock::uptimeOf(manual);
  EXPECT_EQ(clock.now(), Instant{2'500});
  manual.advanceContinuousOnly(std::chrono::hours(1));
  EXPECT_EQ(clock.now(), Instant{2'500});
  manual.advance(std::chrono::milliseconds(7));
  EXPECT_EQ(clock.now(), Instant{2'507});

  const auto system = BoundedSessionArbiterClock::continuous();
  const auto first = system.now();
  // Two readings can fall in the same millisecond, so equality has to pass.
  EXPECT_LE(first, system.now());
}

TEST(BoundedSessionArbiterHost, InitialStateIsFreeWithAFreshBoot) {
  // The single reading repeats, so both states are made at 42 and the boot identifier must differ
  // for some reason other than time.
  const auto clock = scripted({42});
  const auto one = makeInitialBoundedSessionState(owner, 9, clock);
  const auto two = makeInitialBoundedSessionState(owner, 9, clock);
  EXPECT_EQ(one.ownerID, owner);
  EXPECT_EQ(one.authorityGeneration, 9U);
  EXPECT_EQ(one.lastObservedAt, Instant{42});
  EXPECT_FALSE(one.activeSession);
  EXPECT_TRUE(one.microphoneOwner.isNone());
  EXPECT_TRUE(one.playback.isIdle());
  EXPECT_TRUE(one.retainedRecordingArchives.empty());
  const auto parsed = Uuid::parse(one.bootID.rawValue);
  ASSERT_TRUE(parsed);
  // Parsing alone would not settle the letter case; printing the parsed value back and comparing
  // proves the lowercase form.
  EXPECT_EQ(parsed->lowercaseString(), one.bootID.rawValue);
  EXPECT_FALSE(one.bootID == two.bootID);
}

TEST(BoundedSessionPrivacyPill, ProjectsEachPhase) {
  using Status = PrivacyPillStatus;
  // Only the status and the microphone flag vary between conversation cases. The other fields are
  // fixed here and compared too, so an unexpected change in one of them fails the case.
  const auto talk = [](Status status, bool mic) {
    return PrivacyPillProjection{conversationID, SessionKind::conversation, status, mic, false, false, false, true};
  };
  const auto record = [](Status status, bool mic, bool stt = false) {
    return PrivacyPillProjection{recordingID, SessionKind::recording, status, mic, true, stt, false, true};
  };
  struct Case {
    const char* name;
    // A function rather than a state, so each state is built inside the loop, under the trace that
    // names its case.
    std::function<State()> given;
    std::optional<PrivacyPillProjection> expected;
  };
  const Case cases[] = {
      {"no session", initial, std::nullopt},
      {"no session, whatever holds the microphone or plays",
       [] {
         State state = initial();
         state.microphoneOwner = MicrophoneOwner::voiceTurn(lease(1, 1));
         state.playback = PlaybackState::rendering(playback(1));
         return state;
       },
       std::nullopt},
      {"capturing", capturing, talk(Status::listening, true)},
      {"thinking", thinking, talk(Status::thinking, false)},
      {"speaking has no status of its own", speaking, talk(Status::thinking, false)},
      {"a barge-in waiting for the mute is not listening yet", awaitingPlaybackMute, talk(Status::ending, false)},
      {"awaiting the next turn", awaitingNextTurn, talk(Status::listening, false)},
      {"recording", recording, record(Status::recording, true)},
      {"recording between segments",
       [] {
         // Only the microphone is released and the phase stays, so the status must hold while the
         // microphone flag drops.
         State state = recording();
         state.microphoneOwner = MicrophoneOwner::none();
         return state;
       },
       record(Status::recording, false)},
      {"a continuing checkpoint", checkpointing, record(Status::checkpointing, true)},
      {"a pausing checkpoint is no ending", pausing, record(Status::pausing, false)},
      {"paused", paused, record(Status::paused, false)},
      {"ending", ending, record(Status::ending, false)},
      {"a speech-to-text grant shows while recording", [] { return run(recording(), {grantSTT()}); },
       record(Status::recording, true, true)},
      {"and while paused", [] { return run(paused(), {grantSTT()}); }, record(Status::paused, false, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(privacyPill(c.given()) == c.expected);
  }
}

}  // namespace
}  // namespace roridud
