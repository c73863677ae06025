#include "audio/CaptureLivenessWatchdog.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

struct LivenessHarness {
  ManualClock clock;
  ManualExecutor main;
  CaptureGenerationReceipt receipt{1, 1};
  bool capturing = true;
  CaptureLivenessWatchdog::Observation counts;
  std::vector<CaptureLivenessWatchdog::Observation> deaths;
  CaptureLivenessWatchdog watchdog{
      clock, main,
      CaptureLivenessWatchdog::Hooks{
          [this] { return receipt; },
          [this](CaptureGenerationReceipt expected) -> std::optional<CaptureLivenessWatchdog::Observation> {
            if (!capturing || expected != receipt) return std::nullopt;
            return counts;
          },
          [this](CaptureGenerationReceipt expected) {
            if (expected == receipt) counts = {};
          },
          [this](CaptureLivenessWatchdog::Observation last) { deaths.push_back(last); }}};

  // Millisecond steps, so that a check re-armed by a check counts from the moment it ran.
  void advance(std::chrono::milliseconds duration) {
    for (auto elapsed = 0ms; elapsed < duration; elapsed += 1ms) {
      clock.advance(1ms);
      main.runUntilIdle();
    }
  }
};

// A first window without a chunk is a microphone (or a machine) late, not yet a dead one: it is dead only when the
// next 1.4 s bring nothing audible either, and audio arriving in that window keeps it alive.
TEST(CaptureLivenessWatchdogTest, NoChunkGetsOneMoreCheckBeforeTheCaptureIsDead) {
  {
    LivenessHarness harness;
    harness.watchdog.arm(1);
    harness.advance(2'399ms);
    EXPECT_TRUE(harness.deaths.empty());
    harness.advance(1ms);
    ASSERT_EQ(harness.deaths.size(), 1U);
    EXPECT_EQ(harness.deaths[0].chunksSeen, 0);
  }
  {
    LivenessHarness harness;
    harness.watchdog.arm(1);
    harness.advance(1'500ms);
    harness.counts = {40, 900};  // the stream's backlog, handed over at once
    harness.advance(1'000ms);
    EXPECT_TRUE(harness.deaths.empty());
    EXPECT_EQ(harness.counts.chunksSeen, 0) << "the second check found it healthy and reset the counters";
  }
}

TEST(CaptureLivenessWatchdogTest, SilenceGetsOneMoreCheckAfterOnePointFourSeconds) {
  LivenessHarness harness;
  harness.counts = {50, 0};
  harness.watchdog.arm(1);
  harness.advance(1'000ms);
  EXPECT_TRUE(harness.deaths.empty());
  harness.advance(1'399ms);
  EXPECT_TRUE(harness.deaths.empty());
  harness.advance(1ms);
  ASSERT_EQ(harness.deaths.size(), 1U);
  EXPECT_EQ(harness.deaths[0].chunksSeen, 50);
}

TEST(CaptureLivenessWatchdogTest, HealthyCaptureIsRecheckedEverySecondWithFreshCounters) {
  LivenessHarness harness;
  harness.watchdog.arm(1);
  for (int second = 0; second < 5; ++second) {
    harness.counts = {50, 1'200};
    harness.advance(1'000ms);
    EXPECT_EQ(harness.counts.chunksSeen, 0) << "counters reset at each healthy check";
  }
  EXPECT_TRUE(harness.deaths.empty());
  // The microphone goes quiet but keeps delivering: 1.0 s, then 1.4 s more.
  harness.counts = {50, 0};
  harness.advance(2'399ms);
  EXPECT_TRUE(harness.deaths.empty());
  harness.advance(1ms);
  EXPECT_EQ(harness.deaths.size(), 1U);
}

TEST(CaptureLivenessWatchdogTest, AMovedReceiptOrAStoppedCaptureEndsTheChecks) {
  LivenessHarness harness;
  harness.watchdog.arm(1);
  harness.receipt = {1, 2};  // a new owner took the capture without re-arming
  harness.advance(5'000ms);
  EXPECT_TRUE(harness.deaths.empty());
  harness.watchdog.arm(1);
  harness.capturing = false;
  harness.advance(5'000ms);
  EXPECT_TRUE(harness.deaths.empty());
  harness.capturing = true;
  harness.watchdog.arm(1);
  harness.watchdog.cancel();
  harness.advance(5'000ms);
  EXPECT_TRUE(harness.deaths.empty());
}

}  // namespace
}  // namespace roridud
