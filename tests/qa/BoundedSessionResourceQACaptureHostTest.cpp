// The resource campaign's capture host over the production ingress queue and capture buffer, and its frame wait.

#include <gtest/gtest.h>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "qa/BoundedSessionResourceQACaptureHost.hpp"
#include "qa/BoundedSessionResourceQAFrameWait.hpp"

namespace roridud {
namespace {

namespace arbiter = BoundedSessionArbiter;
using ResourceHost = BoundedSessionResourceQACaptureHost;
using arbiter::Effect;

// The byte totals below are multiples of this 960-byte frame, so seven queued frames make 7 * 960
// = 6,720 bytes.
const Bytes kHostFrame(960, 0x11);

// The generation goes into the turn id, the generation number and the capture id. Two calls with
// the same number therefore name the same turn, which lets a commit match an earlier
// authorization, while turnLease(2) differs from turnLease(1) in both id and generation.
arbiter::TurnCaptureLease turnLease(std::uint64_t generation) {
  return {{{"g11-c-conversation"}, {"turn-" + std::to_string(generation)}, generation},
          {"capture-" + std::to_string(generation)},
          1};
}

// Segments built here share one recording id and differ in segment id and ordinal, so going from
// hostSegment(0) to hostSegment(1) is a rotation within a single recording.
arbiter::RecordingSegment hostSegment(std::uint32_t ordinal) {
  return {{"g11-c-recording"}, {"segment-" + std::to_string(ordinal)}, ordinal, 1};
}

TEST(BoundedSessionResourceQACaptureHostTest, FramesPassTheProductionQueueWhichDrainsAtEightEvents) {
  ResourceHost host;
  ASSERT_TRUE(host.apply(Effect::authorizeStandardVoiceTurnCapture(turnLease(1))));
  // Seven frames stop one short of the drain, so the queue's own counts can still be read.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(host.append(kHostFrame, i));
  auto snapshot = host.snapshot();
  EXPECT_EQ(snapshot.queueEvents, 7);
  EXPECT_EQ(snapshot.queueBytes, 7 * 960);
  // The eighth frame fills the queue and drains it within the same append. The event and byte
  // counts fall back to 0, and only the high-water mark still shows that 8 was reached.
  ASSERT_TRUE(host.append(kHostFrame, 7));
  snapshot = host.snapshot();
  EXPECT_EQ(snapshot.queueEvents, 0);
  EXPECT_EQ(snapshot.queueBytes, 0);
  EXPECT_EQ(snapshot.queueObservedHighWater, 8);
  // The capture buffer and the ring still hold the turn's eight frames; the drain discarded its claims only.
  EXPECT_EQ(snapshot.transientPCMContainers, 2);
  // Two containers with eight frames each: 2 * 8 * 960 = 15,360 bytes.
  EXPECT_EQ(snapshot.transientPCMBytes, 2 * 8 * 960);
  // A commit of the exact turn finishes the capture; every container is empty again.
  ASSERT_TRUE(host.apply(Effect::commitStandardVoiceTurn(turnLease(1).identity)));
  EXPECT_EQ(host.snapshot().transientPCMContainers, 0);
  EXPECT_EQ(host.snapshot().unintendedEffectCount, 0);
}

// A refusal shows in two ways, the answer of the last step and four counters. Some rows are
// refused without any count, so both must be compared.
TEST(BoundedSessionResourceQACaptureHostTest, EveryWrongEffectOrInputIsRefusedAndCounted) {
  const auto counts = [](const ResourceHost& host) {
    const auto s = host.snapshot();
    return std::tuple(s.unintendedEffectCount, s.duplicateEffectCount, s.authoritySplitCount, s.playbackInputCount);
  };
  struct ResourceHostCase {
    const char* name;
    // Steps such as beginPlayback return nothing. Rows ending in one return a fixed true, and
    // there the counters alone carry the check.
    std::function<bool(ResourceHost&)> act;  // the last step's answer
    bool answer;
    std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t> expected;  // unintended, duplicate, split, input
  };
  const auto turn1 = Effect::authorizeStandardVoiceTurnCapture(turnLease(1));
  const std::vector<ResourceHostCase> cases{
      {"a frame while no capture is authorized", [](ResourceHost& h) { return h.append(kHostFrame, 0); }, false, {1, 0, 0, 0}},
      {"a frame during playback (begun beside the capture)",
       [&](ResourceHost& h) {
         // Starting playback beside the capture counts one split. The frame that follows adds one
         // playback input and neither a second split nor an unintended effect, giving {0, 0, 1,
         // 1}.
         h.apply(turn1);
         h.beginPlayback();
         return h.append(kHostFrame, 0);
       },
       false, {0, 0, 1, 1}},
      {"a second capture while one is active",
       [&](ResourceHost& h) { h.apply(turn1); return h.apply(Effect::authorizeRecordingCapture(hostSegment(0))); }, false,
       {0, 0, 1, 0}},
      {"a capture while playback runs",
       [&](ResourceHost& h) { h.beginPlayback(); return h.apply(turn1); }, false, {0, 0, 1, 0}},
      {"playback while a capture is active", [&](ResourceHost& h) { h.apply(turn1); h.beginPlayback(); return true; }, true,
       {0, 0, 1, 0}},
      {"playback twice", [](ResourceHost& h) { h.beginPlayback(); h.beginPlayback(); return true; }, true, {0, 1, 0, 0}},
      {"a commit of another generation",
       [&](ResourceHost& h) { h.apply(turn1); return h.apply(Effect::commitStandardVoiceTurn(turnLease(2).identity)); }, false,
       {1, 0, 0, 0}},
      {"a commit of another turn id",
       [&](ResourceHost& h) {
         h.apply(turn1);
         // The copied identity keeps generation 1 and changes just the id, so this row tests the
         // id comparison by itself. The row above changes id and generation together.
         auto identity = turnLease(1).identity;
         identity.turnID = {"turn-9"};
         return h.apply(Effect::commitStandardVoiceTurn(identity));
       },
       false, {1, 0, 0, 0}},
      {"a mute through the apply binding",
       [](ResourceHost& h) { return h.apply(Effect::requestExactPlaybackMute({{"playback-2"}, 2})); }, false, {1, 0, 0, 0}},
      {"a persistence through the apply binding",
       [](ResourceHost& h) { return h.apply(Effect::persistEncryptedRecordingSegment(hostSegment(0))); }, false, {1, 0, 0, 0}},
      {"a mute with no playback",
       [](ResourceHost& h) {
         // Called directly, a mute without playback counts as a duplicate. The same request sent
         // through apply counts as unintended, as an earlier row shows.
         return h.mutePlayback({Uuid(Uuid::ByteArray{}), 1, {{"playback-2"}, 2}}).has_value();
       },
       false, {0, 1, 0, 0}},
      {"revoking no owner", [](ResourceHost& h) { return h.apply(Effect::revokeMicrophone(arbiter::MicrophoneOwner::none())); },
       true, {0, 0, 0, 0}},
      {"revoking a recording with no capture",
       [](ResourceHost& h) {
         return h.apply(Effect::revokeMicrophone(arbiter::MicrophoneOwner::recording(hostSegment(0))));
       },
       false, {0, 0, 0, 0}},
      {"a rotation while a capture is active",
       [](ResourceHost& h) {
         // The rotation is refused because segment 0 is still being captured. It must be revoked
         // first, and the refusal moves no counter.
         h.apply(Effect::authorizeRecordingCapture(hostSegment(0)));
         return h.apply(Effect::rotateRecordingCapture(hostSegment(0), hostSegment(1)));
       },
       false, {0, 0, 0, 0}},
      {"a rotation whose segment still waits for its persistence",
       [](ResourceHost& h) {
         h.apply(Effect::authorizeRecordingCapture(hostSegment(0)));
         h.append(kHostFrame, 0);
         // Revoking ends the capture but leaves the segment's frame waiting. No capture is active
         // any more, yet the rotation is still refused until that audio has been taken and
         // settled.
         h.apply(Effect::revokeMicrophone(arbiter::MicrophoneOwner::recording(hostSegment(0))));
         return h.apply(Effect::rotateRecordingCapture(hostSegment(0), hostSegment(1)));
       },
       false, {0, 0, 0, 0}},
  };
  for (const ResourceHostCase& c : cases) {
    // A new host per row starts the counters at zero, so the expected tuples are totals and not
    // differences.
    ResourceHost host;
    EXPECT_EQ(c.act(host), c.answer) << c.name;
    EXPECT_EQ(counts(host), c.expected) << c.name;
  }
}

// The order matters here: authorize, append, revoke, take, settle, and then rotate to the next
// segment.
TEST(BoundedSessionResourceQACaptureHostTest, ARecordingSegmentIsKeptUntilPersistedAndCleanupEmptiesEverything) {
  ResourceHost host;
  ASSERT_TRUE(host.apply(Effect::authorizeRecordingCapture(hostSegment(0))));
  // Ten frames run past the drain at eight events, which shows that draining the queue costs the
  // recording none of its audio.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(host.append(kHostFrame, i));
  ASSERT_TRUE(host.apply(Effect::revokeMicrophone(arbiter::MicrophoneOwner::recording(hostSegment(0)))));
  EXPECT_EQ(host.snapshot().transientPCMBytes, 10 * 960) << "kept for its persistence, in one container";
  // Taking hands out the 9,600 bytes, but the snapshot goes on counting them until
  // settlePersistence is called.
  const std::optional<Bytes> pcm = host.takeRecordingPCM(hostSegment(0));
  ASSERT_TRUE(pcm);
  EXPECT_EQ(pcm->size(), 10U * 960U);
  EXPECT_EQ(host.snapshot().transientPCMBytes, 10 * 960) << "in flight until settled";
  // The argument is the ciphertext's size. It comes back below as one durable item of 12,345
  // bytes.
  host.settlePersistence(12'345);
  EXPECT_FALSE(host.takeRecordingPCM(hostSegment(0))) << "taken once";
  // The next segment's rotation now begins, and its frames stand in the buffer, the ring and the queue.
  ASSERT_TRUE(host.apply(Effect::rotateRecordingCapture(hostSegment(0), hostSegment(1))));
  // Three frames stay below the drain at eight, so the queue is not empty when cleanup runs and
  // the zeros afterwards mean something.
  for (int i = 10; i < 13; ++i) ASSERT_TRUE(host.append(kHostFrame, i));
  host.beginPlayback();
  host.cleanup();
  const auto snapshot = host.snapshot();
  EXPECT_EQ(snapshot.queueEvents, 0);
  EXPECT_EQ(snapshot.queueBytes, 0);
  EXPECT_EQ(snapshot.transientPCMContainers, 0);
  EXPECT_EQ(snapshot.transientPCMBytes, 0);
  // Cleanup drops transient audio only; the totals of what was already persisted survive it.
  EXPECT_EQ(snapshot.durableCiphertextCount, 1);
  EXPECT_EQ(snapshot.durableCiphertextBytes, 12'345);
  EXPECT_EQ(snapshot.authoritySplitCount, 1) << "kept: the playback began beside the capture";
  // The fence is blocked after the cleanup; a later capture opens it again under a new epoch.
  EXPECT_FALSE(host.append(kHostFrame, 13));
  EXPECT_TRUE(host.apply(Effect::authorizeRecordingCapture(hostSegment(2))));
  EXPECT_TRUE(host.append(kHostFrame, 14));
}

TEST(BoundedSessionResourceQACaptureHostTest, AFrameWaitSettlesOnceByItsDeadlineOrItsCancellation) {
  using Wait = BoundedSessionResourceQAFrameWait;
  ManualClock clock;
  ManualExecutor main;
  std::vector<Wait::Outcome> outcomes;
  // Outcomes are collected in a vector instead of a single variable, so a wait that settled twice
  // would show up as two entries.
  const auto record = [&outcomes](Wait::Outcome outcome) { outcomes.push_back(outcome); };

  // The deadline is an absolute uptime, not a duration. The returned handle is kept because cancel
  // is called on it later.
  auto reached = Wait::wait(clock, main, clock.uptime() + std::chrono::milliseconds(20), record);
  clock.advance(std::chrono::milliseconds(19));
  // Outcomes arrive through the executor, so it has to run after the clock moves before the vector
  // can be checked.
  main.runUntilIdle();
  EXPECT_TRUE(outcomes.empty()) << "not before its deadline";
  clock.advance(std::chrono::milliseconds(1));
  main.runUntilIdle();
  // The wait has already settled at 19 + 1 = 20 ms, so this late cancel must add nothing.
  reached->cancel();
  main.runUntilIdle();
  EXPECT_EQ(outcomes, std::vector<Wait::Outcome>{Wait::Outcome::deadlineReached}) << "settled once";

  outcomes.clear();
  auto cancelled = Wait::wait(clock, main, clock.uptime() + std::chrono::milliseconds(20), record);
  cancelled->cancel();
  EXPECT_TRUE(outcomes.empty()) << "never inside cancel";
  // The clock passes the 20 ms deadline before the executor has delivered the cancellation. The
  // cancellation came first and must win, with no deadline outcome beside it.
  clock.advance(std::chrono::milliseconds(40));
  main.runUntilIdle();
  EXPECT_EQ(outcomes, std::vector<Wait::Outcome>{Wait::Outcome::cancelled});

  outcomes.clear();
  auto past = Wait::wait(clock, main, clock.uptime() - std::chrono::milliseconds(5), record);
  // No time has to pass: an advance of zero and one run of the executor are enough to deliver the
  // outcome.
  clock.advance(std::chrono::nanoseconds(0));
  main.runUntilIdle();
  EXPECT_EQ(outcomes, std::vector<Wait::Outcome>{Wait::Outcome::deadlineReached}) << "a deadline past fires at once";

  outcomes.clear();
  // This variant takes no clock and no deadline, but its outcome still arrives through the
  // executor.
  auto before = Wait::cancelledAtOnce(main, record);
  main.runUntilIdle();
  EXPECT_EQ(outcomes, std::vector<Wait::Outcome>{Wait::Outcome::cancelled});
}

}  // namespace
}  // namespace roridud
