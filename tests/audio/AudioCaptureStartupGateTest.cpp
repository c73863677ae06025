/*
 * Feeds one-frame callbacks into a start-up gate, moves a manual clock and checks what the gate
 * stores, answers and delivers. The usual path is a wait for stability, a commit of the generation
 * it reports, an activation that flushes the stored callbacks, and a final admission, after which
 * callbacks go straight to the consumer. A configuration change raises the generation and restarts
 * the collecting or pauses the forwarding. The two tests at the end exercise the authorization
 * alone, without a gate.
 */
#include "platform/AudioCaptureStartupGate.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using WaitKind = AudioCaptureStartupGate::WaitResult::Kind;

// One mono 16-bit frame holding `marker`, so delivered buffers can be told apart in order.
TimedAudioCaptureBuffer markedCallback(std::int16_t marker) {
  auto buffer = AudioPCMBuffer::make({48'000, 1, AudioSampleFormat::int16, true}, 1);
  buffer->setFrameLength(1);
  std::memcpy(buffer->mutablePlane(0).data(), &marker, 2);
  // The interval comes from the marker too, so marker 5 covers 5 to 6 and consecutive markers make
  // consecutive intervals. Markers must not be negative, as the unsigned cast would turn -1 into a
  // huge position.
  return {buffer, MonotonicPCMSampleInterval{static_cast<std::uint64_t>(marker), static_cast<std::uint64_t>(marker) + 1}};
}

std::int16_t markerOf(const AudioPCMBuffer& buffer) {
  std::int16_t marker = 0;
  std::memcpy(&marker, buffer.plane(0).data(), 2);
  return marker;
}

class AudioCaptureStartupGateTest : public ::testing::Test {
 protected:
  void wait() {
    gate->waitForStability(2, 120ms, 900ms, [this](AudioCaptureStartupGate::WaitResult r) { result = r; });
  }
  void feed(std::int16_t marker) {
    // The lane runs before the helper returns, so work that the callback posted there is done by
    // the next check.
    gate->handleCallback(markedCallback(marker), delivery);
    lane.runUntilIdle();
  }
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    lane.runUntilIdle();
  }
  // Waits for stability with two non-silent callbacks and commits.
  void commitStable() {
    // The function is void because gtest's ASSERT macros need that. Markers 1 and 2 stay stored
    // after the commit, which is why later tests find them at the front of delivered.
    wait();
    feed(1);
    feed(2);
    advance(120ms);
    ASSERT_TRUE(result && result->kind == WaitKind::stable);
    ASSERT_TRUE(gate->commitStableCandidate(result->configurationGeneration));
  }

  ManualClock clock;
  ManualExecutor lane;
  // The gate is built from the clock and the lane, so both have to be declared above it.
  std::shared_ptr<AudioCaptureStartupGate> gate = AudioCaptureStartupGate::make(clock, lane);
  // The probe reads outputSilent when it is asked, so a test withdraws permission by flipping the
  // flag.
  AudioCaptureStartupAuthorization authorization{Uuid::random(), [this] { return outputSilent; }};
  bool outputSilent = true;
  std::optional<AudioCaptureStartupGate::WaitResult> result;
  std::vector<std::int16_t> delivered;
  AudioCaptureStartupGate::Delivery delivery = [this](const TimedAudioCaptureBuffer& b) {
    delivered.push_back(markerOf(*b.buffer));
  };
  AudioCaptureStartupGate::Prepare prepare = [](const AudioPCMBuffer&) { return true; };
};

TEST_F(AudioCaptureStartupGateTest, SilenceIsNeverStableAndOneNonZeroByteStartsTheQuietPeriod) {
  wait();
  // The two silent callbacks meet the count of two but leave the wait open. Marker 3 brings the
  // first non-zero byte, and the 120 ms run from there.
  feed(0);
  feed(0);
  advance(500ms);
  EXPECT_FALSE(result);
  feed(3);
  advance(119ms);
  EXPECT_FALSE(result);
  advance(1ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (AudioCaptureStartupGate::WaitResult{WaitKind::stable, 0}));
}

TEST_F(AudioCaptureStartupGateTest, AConfigurationChangeRestartsCollectingWithinTheSameDeadline) {
  wait();
  feed(1);
  feed(2);
  advance(100ms);
  // The 100 ms of quiet gathered so far are lost and the generation goes from 0 to 1. By the end
  // 100 + 100 + 119 + 120 = 439 ms have passed, inside the 900 ms of the one wait.
  EXPECT_FALSE(gate->noteConfigurationChange()) << "before admission a change is not published";
  lane.runUntilIdle();
  advance(100ms);
  EXPECT_FALSE(result) << "the counters were cleared";
  feed(3);
  advance(119ms);
  EXPECT_FALSE(result) << "one callback is not enough";
  feed(4);
  advance(120ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (AudioCaptureStartupGate::WaitResult{WaitKind::stable, 1}));
}

TEST_F(AudioCaptureStartupGateTest, ChangesKeepItUnstableUntilTheDeadline) {
  wait();
  // A round gives 100 ms of quiet, 20 ms short, before the change clears it. Eight rounds take 800
  // ms, so the last 100 ms reach the 900 ms deadline.
  for (int i = 0; i < 8; ++i) {
    feed(1);
    feed(2);
    advance(100ms);
    gate->noteConfigurationChange();
    lane.runUntilIdle();
  }
  EXPECT_FALSE(result);
  advance(100ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, WaitKind::timedOut);
}

TEST_F(AudioCaptureStartupGateTest, RevocationEndsTheWaitAtOnce) {
  // This handler is the link through which revoking the authorization reaches the gate. It has to
  // be added while the state is still open.
  ASSERT_EQ(authorization.addRevocationHandler([this] { gate->revokeStartupAuthorization(); }),
            AudioCaptureStartupAuthorization::State::open);
  wait();
  feed(1);
  authorization.revoke();
  lane.runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, WaitKind::revoked);
  EXPECT_EQ(gate->storedCallbackCount(), 0u) << "stored audio is discarded";
  EXPECT_FALSE(gate->permitsNativeCallback(authorization));

  result.reset();
  // The lane is not run after this wait, so the answer has to come from inside the call.
  wait();
  ASSERT_TRUE(result) << "a revoked gate answers a new wait at once";
  EXPECT_EQ(result->kind, WaitKind::revoked);
}

TEST_F(AudioCaptureStartupGateTest, InvalidationEndsTheWait) {
  wait();
  gate->invalidate();
  lane.runUntilIdle();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind, WaitKind::invalidated);
}

TEST_F(AudioCaptureStartupGateTest, ActivationFlushesInOrderThenForwardsWithoutGapOrDuplicate) {
  commitStable();
  feed(3);
  // Callbacks keep arriving while the flush runs; they land in the other pool and are flushed next.
  std::int16_t next = 4;
  AudioCaptureStartupGate::Prepare arriving = [&](const AudioPCMBuffer&) {
    // The hook adds one callback per call until marker 6, so the flush meets new arrivals but can
    // still run out. It re-enters the gate, so a non-recursive lock held across the hook and also
    // taken by handleCallback would deadlock here.
    if (next <= 6) gate->handleCallback(markedCallback(next++), delivery);
    return true;
  };
  ASSERT_TRUE(gate->activateForwarding(authorization, arriving, delivery));
  EXPECT_TRUE(gate->finalizeAdmission());
  feed(7);
  EXPECT_EQ(delivered, (std::vector<std::int16_t>{1, 2, 3, 4, 5, 6, 7}));

  EXPECT_TRUE(gate->activateForwarding(authorization, prepare, delivery)) << "already forwarding";
  EXPECT_EQ(delivered.size(), 7u);
  EXPECT_TRUE(gate->permitsNativeCallback(authorization));
}

TEST_F(AudioCaptureStartupGateTest, ARefusedPreparationInvalidatesTheGate) {
  commitStable();
  EXPECT_FALSE(gate->activateForwarding(authorization, [](const AudioPCMBuffer&) { return false; }, delivery));
  EXPECT_TRUE(gate->isInvalidated());
  EXPECT_TRUE(delivered.empty());
}

TEST_F(AudioCaptureStartupGateTest, AThrowingConsumerDoesNotUnwindIntoTheTap) {
  commitStable();
  AudioCaptureStartupGate::Prepare throwing = [](const AudioPCMBuffer&) -> bool { throw std::runtime_error("x"); };
  EXPECT_FALSE(gate->activateForwarding(authorization, throwing, delivery));

  auto other = AudioCaptureStartupGate::make(clock, lane);
  // The helpers work on the gate member, so the fresh gate has to be stored there before
  // commitStable runs again.
  gate = other;
  commitStable();
  AudioCaptureStartupGate::Delivery explode = [](const TimedAudioCaptureBuffer&) { throw std::logic_error("y"); };
  // Activation succeeds although the consumer throws on the stored callbacks. A throwing prepare
  // hook, in contrast, makes it fail.
  ASSERT_TRUE(gate->activateForwarding(authorization, prepare, explode));
  EXPECT_NO_THROW(gate->handleCallback(markedCallback(9), explode));
}

TEST_F(AudioCaptureStartupGateTest, ADeadAuthorizationRefusesActivation) {
  commitStable();
  // The probe turns false after the commit, and activation still notices.
  outputSilent = false;
  EXPECT_FALSE(gate->activateForwarding(authorization, prepare, delivery));
  EXPECT_TRUE(gate->isInvalidated());
}

TEST_F(AudioCaptureStartupGateTest, ResumeAfterAChangeFlushesWhatArrivedMeanwhile) {
  commitStable();
  ASSERT_TRUE(gate->activateForwarding(authorization, prepare, delivery));
  ASSERT_TRUE(gate->finalizeAdmission());
  // After admission the change is handed to the caller, who needs it for the resume. Until then
  // callbacks 10 and 11 are held back.
  const auto change = gate->noteConfigurationChange();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->configurationGeneration, 1u);
  feed(10);
  feed(11);
  EXPECT_EQ(delivered, (std::vector<std::int16_t>{1, 2}));
  EXPECT_EQ(gate->resumeAfterConfigurationChange(*change, prepare, delivery),
            AudioCaptureConfigurationResumeResult::resumed);
  feed(12);
  EXPECT_EQ(delivered, (std::vector<std::int16_t>{1, 2, 10, 11, 12}));
}

TEST_F(AudioCaptureStartupGateTest, ResumeOfAnOlderChangeIsSuperseded) {
  commitStable();
  ASSERT_TRUE(gate->activateForwarding(authorization, prepare, delivery));
  ASSERT_TRUE(gate->finalizeAdmission());
  for (int i = 0; i < 3; ++i) gate->noteConfigurationChange();
  const auto fourth = gate->noteConfigurationChange();
  ASSERT_EQ(fourth->configurationGeneration, 4u);
  // A resume for generation 3 is turned away without harming the gate, as the resume for
  // generation 4 then succeeds.
  EXPECT_EQ(gate->resumeAfterConfigurationChange({3}, prepare, delivery),
            AudioCaptureConfigurationResumeResult::superseded);
  EXPECT_EQ(gate->resumeAfterConfigurationChange(*fourth, prepare, delivery),
            AudioCaptureConfigurationResumeResult::resumed);
}

TEST_F(AudioCaptureStartupGateTest, ResumeBeforeAdmissionFails) {
  gate->noteConfigurationChange();
  // Generation 1 is the current one, so the missing admission is what fails the resume.
  EXPECT_EQ(gate->resumeAfterConfigurationChange({1}, prepare, delivery), AudioCaptureConfigurationResumeResult::failed);
}

TEST_F(AudioCaptureStartupGateTest, CommitNeedsTheGenerationOfTheStableWait) {
  commitStable();
  auto fresh = AudioCaptureStartupGate::make(clock, lane);
  EXPECT_FALSE(fresh->finalizeAdmission()) << "nothing committed or forwarded";
  // The change takes this gate to generation 1 without a wait, so the commit turns on the number:
  // 0 is stale, 1 matches.
  fresh->noteConfigurationChange();
  EXPECT_FALSE(fresh->commitStableCandidate(0));
  EXPECT_TRUE(fresh->commitStableCandidate(1));
}

TEST_F(AudioCaptureStartupGateTest, PoolsKeepAtMostSixtyFourCallbacksButCountEveryOne) {
  wait();
  // The 70 callbacks arrive in one burst, with no lane run between them. The first 64 are kept and
  // the six after them dropped, so the last delivered marker is 64.
  for (int i = 1; i <= 70; ++i) gate->handleCallback(markedCallback(static_cast<std::int16_t>(i)), delivery);
  lane.runUntilIdle();
  EXPECT_EQ(gate->storedCallbackCount(), 64u);
  advance(120ms);
  ASSERT_TRUE(result && result->kind == WaitKind::stable);
  ASSERT_TRUE(gate->commitStableCandidate(0));
  ASSERT_TRUE(gate->activateForwarding(authorization, prepare, delivery));
  ASSERT_EQ(delivered.size(), 64u);
  EXPECT_EQ(delivered.back(), 64);
}

TEST(AudioCaptureStartupAuthorizationTest, RevocationRunsHandlersOnceInOrder) {
  bool live = true;
  AudioCaptureStartupAuthorization authorization(Uuid::random(), [&] { return live; });
  std::vector<int> ran;
  authorization.addRevocationHandler([&] { ran.push_back(1); });
  authorization.addRevocationHandler([&] { ran.push_back(2); });
  EXPECT_TRUE(authorization.isLive());
  authorization.revoke();
  authorization.revoke();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_FALSE(authorization.commitIfStillAuthorized());
  EXPECT_EQ(authorization.addRevocationHandler([] {}), AudioCaptureStartupAuthorization::State::revoked);
  EXPECT_FALSE(authorization.permitsCallback());
}

TEST(AudioCaptureStartupAuthorizationTest, CommitDropsHandlersAndAProbeSayingNoRevokes) {
  bool live = true;
  AudioCaptureStartupAuthorization committed(Uuid::random(), [&] { return live; });
  int ran = 0;
  committed.addRevocationHandler([&] { ++ran; });
  // The commit ends the open state, so isLive turns false while callbacks stay permitted.
  EXPECT_TRUE(committed.commitIfStillAuthorized());
  EXPECT_FALSE(committed.isLive()) << "live means open";
  EXPECT_TRUE(committed.permitsCallback());
  committed.revoke();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(committed.state(), AudioCaptureStartupAuthorization::State::revoked);

  AudioCaptureStartupAuthorization refused(Uuid::random(), [&] { return live; });
  refused.addRevocationHandler([&] { ++ran; });
  // The probe captured live by reference, so the flip reaches an authorization that already
  // exists. Two calls then meet the refusal, yet the handler runs once.
  live = false;
  EXPECT_FALSE(refused.permitsCallback());
  EXPECT_FALSE(refused.commitIfStillAuthorized());
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(refused.state(), AudioCaptureStartupAuthorization::State::revoked);
}

}  // namespace
}  // namespace roridud
