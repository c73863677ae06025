/*
 * Checks the fence that admits callbacks of one active generation and lets a stop wait for those
 * still inside. Each successful enter must be paired with a leave, and deactivate refuses new
 * entries without ending the ones in flight.
 */
#include "audio/MicrophoneCallbackDrainFence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace roridud {
namespace {

using namespace std::chrono_literals;

TEST(MicrophoneCallbackDrainFenceTest, AdmitsOnlyTheActiveGenerationAndActivatesOnlyWhenIdle) {
  MicrophoneCallbackDrainFence fence;
  EXPECT_FALSE(fence.enter(1)) << "nothing is admitted before a start commits";
  ASSERT_TRUE(fence.activate(1));
  EXPECT_FALSE(fence.activate(2)) << "a generation is already active";
  EXPECT_FALSE(fence.enter(2));
  ASSERT_TRUE(fence.enter(1));
  fence.deactivate();
  EXPECT_FALSE(fence.enter(1));
  EXPECT_FALSE(fence.activate(2)) << "a callback of the old tap is still inside";
  fence.leave();
  fence.leave();  // an extra leave never drives the count below zero
  EXPECT_EQ(fence.callbacksInFlight(), 0);
  EXPECT_TRUE(fence.activate(2));
}

TEST(MicrophoneCallbackDrainFenceTest, StopWaitsForCallbacksInFlightWithinItsBound) {
  MicrophoneCallbackDrainFence fence;
  ASSERT_TRUE(fence.activate(7));
  ASSERT_TRUE(fence.enter(7));
  fence.deactivate();
  EXPECT_FALSE(fence.waitUntilDrained(1ms)) << "a stuck callback leaves the stop unproven";

  std::atomic<bool> waiting{false};
  // The callback leaves once the flag is set just before the wait begins. Whichever of the two
  // gets there first, the wait must return true, well within its 10 s bound.
  std::thread callback([&] {
    while (!waiting.load()) std::this_thread::yield();
    fence.leave();
  });
  waiting = true;
  EXPECT_TRUE(fence.waitUntilDrained(10s));
  callback.join();
  EXPECT_TRUE(fence.waitUntilDrained(0ns)) << "nothing in flight: drained at once";
}

}  // namespace
}  // namespace roridud
