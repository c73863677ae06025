/*
 * Runs six start, capture and stop cycles on real threads to bring out races between the audio
 * path's parts. A tap thread delivers callbacks to the scripted backend, the lane hands them to
 * onBuffer, which enqueues them and posts a drain to the main queue when one is needed, and the
 * drain claims their bytes. Another thread raises configuration changes meanwhile. The checks are
 * loose because timing differs from run to run: stops must be answered, some chunks must arrive
 * and the lane must not end poisoned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "audio/AudioCaptureControlLane.hpp"
#include "audio/CapturePCMIngressQueue.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "platform/sim/ScriptedAudioCaptureBackend.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using StressLane = AudioCaptureControlLane;

// Gives up after the process budget, so an answer that does not come fails the test instead of
// hanging it. A future can be read once, as get() leaves it without a result.
template <class T>
std::optional<T> waitFor(std::future<T>& future) {
  if (future.wait_for(testing::processBudget) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The tap thread, the lane's queue, a thread raising configuration changes and the main drain all run at once
// over several captures, with privacy boundaries crossing them; ThreadSanitizer watches.
TEST(AudioCaptureStressTest, TapLaneAndMainDrainRunTogether) {
  SystemClock clock;
  SerialQueue laneQueue("audio-control", clock);
  // Timeouts have a queue of their own, so a deadline does not have to line up behind a job that
  // keeps the lane's queue busy.
  SerialQueue timeouts("audio-timeouts", clock);
  SerialQueue mainQueue("main", clock);
  auto backend = std::make_shared<ScriptedAudioCaptureBackend>(clock);
  ScriptedAudioCaptureBackend::AttemptScript script;
  script.format = {24'000, 1, AudioSampleFormat::int16, true};
  backend->setDefaultScript(script);
  auto lane = StressLane::make(backend, laneQueue, timeouts, clock, [&](Job job) { mainQueue.post(std::move(job)); });

  PrivacyEffectFence fence;
  CaptureAudioBuffer captureBuffer;
  CapturePCMIngressQueue ingress(96, 48'000);
  std::atomic<std::uint64_t> captureGeneration{0};
  std::atomic<int> drainedChunks{0};
  std::atomic<std::size_t> claimedBytes{0};
  std::atomic<int> overflows{0};

  // The main-thread drain: claims each delivered chunk's bytes from the capture buffer, in order.
  std::function<void()> drain = [&] {
    do {
      const auto batch = ingress.takeEvents();
      for (const auto& event : batch.events()) {
        const auto* audio = std::get_if<CapturePCMIngressQueue::AudioItem>(&event);
        if (std::holds_alternative<CapturePCMIngressQueue::Overflow>(event)) ++overflows;
        if (!audio || !ingress.isDrainable(audio->authorizationID)) continue;
        if (!fence.acceptedEpoch(audio->privacyPermit)) continue;
        // A chunk without a receipt, or whose claim yields nothing, still counts as drained but
        // adds no bytes.
        if (audio->receipt) {
          if (auto bytes = captureBuffer.claim(*audio->receipt)) claimedBytes += bytes->size();
        }
        ++drainedChunks;
      }
    } while (!ingress.finishDrainIfEmpty());
  };
  auto onBuffer = [&](const TimedAudioCaptureBuffer& timed) {
    CapturedPCMMetadata metadata;
    // The generation is atomic because the main queue writes it while this callback reads it on
    // another thread.
    metadata.captureGeneration = captureGeneration.load();
    metadata.ownerGeneration = 1;
    const auto result = ingress.enqueue(timed.buffer->plane(0), metadata, fence, captureBuffer);
    if (result.drainNeeded) mainQueue.post([&] { drain(); });
  };

  std::atomic<bool> stopThreads{false};
  std::thread tap([&] {
    // Small callbacks: the 64 kept during startup are flushed at once and must fit the ingress budget.
    const auto callback = backend->makeCallback(120, 0.2f);
    while (!stopThreads.load()) {
      backend->deliverCallback(callback);
      // Faster than a microphone, but not so fast that every capture overflows at once.
      std::this_thread::sleep_for(200us);
    }
  });
  std::thread routes([&] {
    auto next = clock.uptime() + 250ms;
    while (!stopThreads.load()) {
      if (clock.uptime() >= next) {
        backend->raiseConfigurationChange();
        next = clock.uptime() + 250ms;
      }
      std::this_thread::yield();
    }
  });
  lane->setOnConfigurationChange([](StressLane::ConfigurationChangeReceipt) { return true; });

  int started = 0;
  for (std::uint64_t cycle = 1; cycle <= 6; ++cycle) {
    std::promise<bool> activated;
    auto activatedFuture = activated.get_future();
    auto authorization = std::make_shared<AudioCaptureStartupAuthorization>(Uuid::random(), [] { return true; });
    mainQueue.post([&, cycle, authorization] {
      // The generation, the capture buffer and the ingress authorization are set before the start,
      // so the first callback already finds them in place. The permit is dereferenced, so the
      // fence must be open here; that is why a revoke below is followed by a resume.
      captureGeneration = cycle;
      const auto generation = captureBuffer.begin();
      ingress.authorize({cycle, 1}, generation, *fence.currentPermit());
      lane->start(StressLane::kEngineHardTimeout, authorization, onBuffer, [&, authorization](StressLane::StartResult result) {
        if (!result.started()) {
          // A failed start fulfils the promise too, or the cycle would wait out its budget.
          activated.set_value(false);
          return;
        }
        lane->activateDelivery(*result.token, authorization, [](const AudioPCMBuffer&) { return true; },
                               StressLane::kEngineActivationTimeout, [&](bool ok) { activated.set_value(ok); });
      });
    });
    const auto ok = waitFor(activatedFuture);
    ASSERT_TRUE(ok.has_value()) << "cycle " << cycle;
    started += *ok ? 1 : 0;
    const int before = drainedChunks.load();
    const auto until = std::chrono::steady_clock::now() + 2s;
    // Waits for 20 more chunks, but leaves early when the ingress has failed closed or two seconds
    // have passed. Falling short is no failure.
    while (*ok && drainedChunks.load() < before + 20 && !ingress.resourceSnapshot().failedClosed &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    if (cycle % 3 == 0) {
      fence.revoke();  // a privacy boundary crosses the running capture
      fence.resume();
    }
    std::promise<StressLane::StopResult> stopped;
    auto stoppedFuture = stopped.get_future();
    lane->stop([&](StressLane::StopResult result) { stopped.set_value(result); });
    ASSERT_TRUE(waitFor(stoppedFuture).has_value()) << "every stop is answered";
    std::promise<void> closed;
    auto closedFuture = closed.get_future();
    // Closing comes after the stop's answer and runs on the queue that drains, so it cannot cut
    // into a running drain. The wait below also keeps the promise alive until the job has used it.
    mainQueue.post([&] {
      ingress.revoke();
      captureBuffer.cancel(std::nullopt);
      closed.set_value();
    });
    ASSERT_EQ(closedFuture.wait_for(testing::processBudget), std::future_status::ready);
  }
  stopThreads = true;
  tap.join();
  routes.join();
  // One successful start out of six is enough, as a start may fail under these conditions.
  EXPECT_GT(started, 0);
  EXPECT_GT(drainedChunks.load(), 0);
  // Samples are 16-bit, so an odd total would mean that one had been cut in half.
  EXPECT_EQ(claimedBytes.load() % 2, 0u);
  EXPECT_FALSE(lane->isPoisoned());
  // The number of overflows depends on scheduling, so it is recorded and not checked.
  RecordProperty("overflows", overflows.load());
}

}  // namespace
}  // namespace roridud
