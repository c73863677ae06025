#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "VoiceEngineTestSupport.hpp"
#include "audio/VoiceEngine.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/SerialQueue.hpp"
#include "platform/sim/ScriptedAudioCaptureBackend.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using namespace voice_engine_test;

// The device's tap thread: delivers the buffers the test grants, one after another, stamping each with the
// virtual time, and notes the first buffer each start attempt kept.
class ConcurrentTestDevice {
 public:
  ConcurrentTestDevice(ScriptedAudioCaptureBackend& backend, ManualClock& clock)
      : backend_(backend), clock_(clock), thread_([this] { run(); }) {}
  ~ConcurrentTestDevice() {
    {
      std::lock_guard guard(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  void grant(int buffers) {
    {
      std::lock_guard guard(mutex_);
      credit_ += buffers;
    }
    changed_.notify_all();
  }
  // True once every granted buffer was delivered (false when the bound passed first).
  bool waitUntilDelivered() {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, testing::processBudget, [this] { return credit_ == 0 && !delivering_; });
  }
  std::optional<std::uint64_t> firstKeptBuffer(int attempt) {
    std::lock_guard guard(mutex_);
    auto found = firstKept_.find(attempt);
    return found == firstKept_.end() ? std::nullopt : std::optional(found->second);
  }
  std::uint64_t nextBuffer() {
    std::lock_guard guard(mutex_);
    return next_;
  }

 private:
  void run() {
    std::unique_lock guard(mutex_);
    for (;;) {
      changed_.wait(guard, [this] { return quit_ || credit_ > 0; });
      if (quit_) return;
      --credit_;
      delivering_ = true;
      const std::uint64_t index = next_++;
      guard.unlock();
      const int attempt = backend_.attemptCount();
      const bool kept = backend_.deliverCallback(timedDeviceBuffer(index, clock_.uptime()));
      guard.lock();
      if (kept) firstKept_.try_emplace(attempt, index);
      delivering_ = false;
      changed_.notify_all();
    }
  }

  ScriptedAudioCaptureBackend& backend_;
  ManualClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int credit_ = 0;
  bool delivering_ = false;
  bool quit_ = false;
  std::uint64_t next_ = 0;
  std::map<int, std::uint64_t> firstKept_;
  std::thread thread_;
};

// The engine with its real queues: the tap thread delivers while main adopts, stops and plays, and the lane, the
// converter builds and the drain wait run on queues of their own.
class VoiceEngineConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    main.sync([this] {
      engine = VoiceEngine::make(VoiceEngine::kMinimumCaptureByteLimit, backend,
                                 {clock, main, laneQueue, timeouts, builds, synthetic, drainWaits, nullptr});
      engine->onCaptureDied = [this](const std::string& reason, CaptureGenerationReceipt) {
        note([&] { deaths.push_back(reason); });
      };
      // As the application does: each time an owner is full, the capture goes on for a new one.
      engine->onCaptureLimitReached = [this](CaptureGenerationReceipt) {
        note([&] { offMainCallbacks += main.isCurrent() ? 0 : 1; });
        (void)engine->adoptCaptureSessionForNewTurn([](CaptureGenerationReceipt) { return true; });
      };
      engine->onChunkWithMetadata = [this](ByteView pcm, const CapturedPCMMetadata& metadata) {
        std::lock_guard guard(recordLock);
        delivered.insert(delivered.end(), pcm.begin(), pcm.end());
        lastChunkBytes = pcm.size();
        receipts.push_back(metadata.receipt());
      };
    });
  }
  void TearDown() override {
    {
      std::lock_guard guard(recordLock);
      EXPECT_EQ(offMainCallbacks, 0) << "every completion and terminal callback runs on main";
    }
    device.reset();
    main.sync([this] { engine.reset(); });
  }

  template <class Predicate>
  bool waitFor(Predicate predicate) {
    std::unique_lock guard(recordLock);
    return recorded.wait_for(guard, testing::processBudget, [&] { return predicate(); });
  }
  void note(const std::function<void()>& change) {
    {
      std::lock_guard guard(recordLock);
      change();
    }
    recorded.notify_all();
  }

  // Starts on main; the device delivers until the gate holds two buffers; then the device becomes stable.
  void startWhileTheDeviceRuns(std::size_t startsBefore) {
    main.sync([this] {
      engine->startCaptureAsync([this](VoiceEngine::CaptureStartResult result) {
        note([&] {
          starts.push_back(result);
          offMainCallbacks += main.isCurrent() ? 0 : 1;
        });
      });
    });
    laneQueue.sync([] {});  // the lane has asked the device for its graph
    ASSERT_TRUE(backend->currentGate());
    for (int i = 0; i < 1000; ++i) {
      auto gate = backend->currentGate();
      if (gate && gate->storedCallbackCount() >= 2) break;
      device->grant(1);
      ASSERT_TRUE(device->waitUntilDelivered());
    }
    laneQueue.sync([] {});  // the gate's stability wait has seen the buffers and armed its quiet period
    clock.advance(ScriptedAudioCaptureBackend::kStabilityQuietPeriod);
    ASSERT_TRUE(waitFor([&] { return starts.size() == startsBefore + 1; }));
    std::lock_guard guard(recordLock);
    ASSERT_TRUE(starts.back().started());
  }
  VoiceEngine::CaptureStopReceipt stopOnMain() {
    std::size_t expected = 0;
    {
      std::lock_guard guard(recordLock);
      expected = stops.size() + 1;
    }
    main.sync([this] {
      engine->stopCaptureAsync(std::nullopt, [this](VoiceEngine::CaptureStopReceipt receipt) {
        note([&] {
          stops.push_back(receipt);
          offMainCallbacks += main.isCurrent() ? 0 : 1;
        });
      });
    });
    EXPECT_TRUE(waitFor([&] { return stops.size() >= expected; }));
    std::lock_guard guard(recordLock);
    return stops.back();
  }

  ManualClock clock;
  SerialQueue main{"test-main", clock};
  SerialQueue laneQueue{"test-audio-ctl", clock};
  SerialQueue timeouts{"test-timeouts", clock};
  SerialQueue builds{"test-builds", clock};
  SerialQueue synthetic{"test-synthetic", clock};
  SerialQueue drainWaits{"test-drain", clock};
  std::shared_ptr<ScriptedAudioCaptureBackend> backend = std::make_shared<ScriptedAudioCaptureBackend>(clock);
  std::unique_ptr<ConcurrentTestDevice> device = std::make_unique<ConcurrentTestDevice>(*backend, clock);
  std::shared_ptr<VoiceEngine> engine;

  std::mutex recordLock;
  std::condition_variable recorded;
  Bytes delivered;
  std::size_t lastChunkBytes = 0;
  std::vector<CaptureGenerationReceipt> receipts;
  std::vector<VoiceEngine::CaptureStartResult> starts;
  std::vector<VoiceEngine::CaptureStopReceipt> stops;
  std::vector<std::string> deaths;
  // Completions and terminal callbacks that ran anywhere but on main.
  int offMainCallbacks = 0;
};

// Adoptions on main race the tap's deliveries and the checkpoint flushes: what each capture delivered is still
// exactly the start of its converted stream, owners only move forward, and once a stop is proven no chunk of the
// stopped capture arrives any more.
TEST_F(VoiceEngineConcurrencyTest, AdoptionsAndStopsRaceTheTapWithoutLosingOrReorderingPcm) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard guard(recordLock);
      delivered.clear();
      receipts.clear();
    }
    startWhileTheDeviceRuns(static_cast<std::size_t>(round));
    // Three seconds of audio, past the one-second limit of an owner again and again, with adoptions of its own
    // racing the tap. The device runs far faster than real time, so main is let to catch up every 0.2 s of audio
    // (an owner's held-back PCM is bounded by one limit's worth).
    for (int batch = 0; batch < 15; ++batch) {
      device->grant(10);
      if (batch % 4 == 1) {
        main.post([this] { (void)engine->adoptCaptureSessionForNewTurn([](CaptureGenerationReceipt) { return true; }); });
      }
      ASSERT_TRUE(device->waitUntilDelivered());
      main.sync([] {});
    }
    const auto stopped = stopOnMain();
    EXPECT_TRUE(stopped.stoppedAndDrainedAtMonotonicNanoseconds);
    std::size_t deliveredAtStop = 0;
    {
      std::lock_guard guard(recordLock);
      deliveredAtStop = delivered.size();
    }
    device->grant(10);
    ASSERT_TRUE(device->waitUntilDelivered());

    std::lock_guard guard(recordLock);
    EXPECT_EQ(delivered.size(), deliveredAtStop) << "nothing arrives after a proven stop";
    EXPECT_TRUE(std::is_sorted(receipts.begin(), receipts.end(), [](const auto& a, const auto& b) {
      return a.ownerGeneration < b.ownerGeneration;
    }));
    const auto first = device->firstKeptBuffer(round + 1);
    ASSERT_TRUE(first);
    // The stop's last chunk is what the converter still held; everything before it is the converted stream.
    ReferenceConversion expected(builds, *first);
    std::uint64_t converted = *first;
    const std::size_t beforeTail = delivered.size() - lastChunkBytes;
    while (expected.bytes().size() < beforeTail && converted < device->nextBuffer()) {
      expected.convertThrough(++converted);
    }
    ASSERT_EQ(expected.bytes().size(), beforeTail);
    EXPECT_TRUE(std::equal(delivered.begin(), delivered.end() - static_cast<long>(lastChunkBytes),
                           expected.bytes().begin()));
    // Buffers that only fill the resampler add no output, so several counts give this prefix: the tail is that of
    // one of them.
    bool tailMatches = false;
    for (std::uint64_t count = converted; !tailMatches && count <= device->nextBuffer(); ++count) {
      ReferenceConversion ended(builds, *first);
      ended.convertThrough(count);
      if (ended.bytes().size() != beforeTail) break;
      ended.finish();
      tailMatches = ended.bytes() == delivered;
    }
    EXPECT_TRUE(tailMatches) << "the stop hands over the converter's tail last";
    EXPECT_GT(delivered.size(), 140'000U);
    EXPECT_TRUE(deaths.empty());
  }
}

// The chunk that fills an owner is cut there: its first part goes to the owner on the tap thread, the rest waits
// for the next owner. An adoption that comes while the first part is still on its way (its handler slow) flushes
// the rest on main; the rest must still arrive after the first part, not overtake it.
TEST_F(VoiceEngineConcurrencyTest, TheRestOfACutChunkNeverOvertakesItsFirstPart) {
  std::map<std::uint64_t, std::size_t> bytesByOwner;  // recordLock
  bool held = false;                                   // recordLock
  std::size_t fromMainSinceHeld = 0;                   // recordLock
  main.sync([&] {
    engine->onChunkWithMetadata = [&](ByteView pcm, const CapturedPCMMetadata& metadata) {
      const bool onMain = main.isCurrent();
      bool fillsItsOwner = false;
      {
        std::lock_guard guard(recordLock);
        std::size_t& owned = bytesByOwner[metadata.ownerGeneration];
        owned += pcm.size();
        fillsItsOwner = !onMain && !held && owned == VoiceEngine::kMinimumCaptureByteLimit;
        held = held || fillsItsOwner;
        if (onMain && held) ++fromMainSinceHeld;
      }
      recorded.notify_all();
      if (fillsItsOwner) {
        // A new turn adopts the capture now; this first part is held until the flush delivered something, or
        // long enough for a flush that could overtake it to have done so.
        main.post([this] { (void)engine->adoptCaptureSessionForNewTurn([](CaptureGenerationReceipt) { return true; }); });
        std::unique_lock guard(recordLock);
        (void)recorded.wait_for(guard, 500ms, [&] { return fromMainSinceHeld > 0; });
      }
      note([&] {
        delivered.insert(delivered.end(), pcm.begin(), pcm.end());
        receipts.push_back(metadata.receipt());
      });
    };
  });
  startWhileTheDeviceRuns(0);
  for (int batch = 0; batch < 15; ++batch) {
    device->grant(10);
    ASSERT_TRUE(device->waitUntilDelivered());
    main.sync([] {});
    std::lock_guard guard(recordLock);
    if (held && fromMainSinceHeld > 0) break;
  }
  (void)stopOnMain();
  main.sync([this] { engine->onChunkWithMetadata = nullptr; });  // it points at this test's locals
  std::lock_guard guard(recordLock);
  ASSERT_TRUE(held) << "no chunk filled its owner";
  EXPECT_TRUE(std::is_sorted(receipts.begin(), receipts.end(), [](const auto& a, const auto& b) {
    return a.ownerGeneration < b.ownerGeneration;
  })) << "a later owner's chunk was handed on before an earlier owner's";
}

// Speech that starts and is proven muted again and again on another thread while the tap delivers: nothing is
// delivered that began before a mute, and the capture keeps running on renewed authorizations.
TEST_F(VoiceEngineConcurrencyTest, PlaybackNotesFromAnotherThreadRaceTheTap) {
  startWhileTheDeviceRuns(0);
  std::atomic<bool> done{false};
  std::thread speech([&] {
    for (int i = 0; i < 200 && !done; ++i) {
      engine->noteAssistantPlaybackScheduled(true);
      engine->noteAssistantPlaybackMuted(static_cast<std::uint64_t>(clock.uptime().count()));
    }
  });
  for (int batch = 0; batch < 10; ++batch) {  // main keeps up with the one-second limit, as in the round above
    device->grant(10);
    ASSERT_TRUE(device->waitUntilDelivered());
    main.sync([] {});
  }
  done = true;
  speech.join();
  engine->noteAssistantPlaybackMuted(static_cast<std::uint64_t>(clock.uptime().count()));
  std::size_t before = 0;
  {
    std::lock_guard guard(recordLock);
    before = delivered.size();
  }
  device->grant(5);
  ASSERT_TRUE(device->waitUntilDelivered());
  {
    std::lock_guard guard(recordLock);
    EXPECT_GT(delivered.size(), before) << "the running capture was authorized again";
  }
  EXPECT_TRUE(main.sync([this] { return engine->isCapturing(); }));
  (void)stopOnMain();
}

// The synthetic feed ticks on its own queue while main stops it: a tick that was already running delivers
// nothing for the owner after the stop.
TEST_F(VoiceEngineConcurrencyTest, ASyntheticFeedStoppedOnMainDeliversNothingAfterTheStop) {
  for (int round = 0; round < 20; ++round) {
    main.sync([this] {
      engine->armSyntheticCapture(Bytes(48'000, 5), 10, 1, [this](SyntheticCaptureReceipt) {
        note([&] { offMainCallbacks += main.isCurrent() ? 0 : 1; });
      });
      engine->startCaptureAsync([this](VoiceEngine::CaptureStartResult result) {
        note([&] {
          starts.push_back(result);
          offMainCallbacks += main.isCurrent() ? 0 : 1;
        });
      });
    });
    ASSERT_TRUE(waitFor([&] { return starts.size() == static_cast<std::size_t>(round) + 1; }));
    std::thread ticks([&] {
      for (int i = 0; i < 20; ++i) clock.advance(10ms);
    });
    const auto retired = main.sync([this] { return engine->stopCapture(); }).retiredCaptureReceipt;
    ticks.join();
    synthetic.sync([] {});
    main.sync([] {});
    std::lock_guard guard(recordLock);
    for (const auto& receipt : receipts) EXPECT_EQ(receipt, retired);
    receipts.clear();
  }
}

// The feed ticks on its own queue; its start and its completion still reach the caller on main.
TEST_F(VoiceEngineConcurrencyTest, ASyntheticFeedCompletesOnMain) {
  std::optional<SyntheticCaptureReceipt> finished;
  main.sync([&] {
    engine->armSyntheticCapture(Bytes(960, 4), 10, 1, [&](SyntheticCaptureReceipt receipt) {
      note([&] {
        finished = receipt;
        offMainCallbacks += main.isCurrent() ? 0 : 1;
      });
    });
    engine->startCaptureAsync([this](VoiceEngine::CaptureStartResult result) {
      note([&] {
        starts.push_back(result);
        offMainCallbacks += main.isCurrent() ? 0 : 1;
      });
    });
  });
  ASSERT_TRUE(waitFor([&] { return starts.size() == 1; }));
  main.sync([] {});       // the job that completed the start has also handed the feed to its queue
  synthetic.sync([] {});  // the feed has begun and emitted its first chunk
  for (int tick = 0; tick < 2; ++tick) {
    clock.advance(10ms);
    synthetic.sync([] {});
  }
  ASSERT_TRUE(waitFor([&] { return finished.has_value(); }));
  EXPECT_EQ(*finished, (SyntheticCaptureReceipt{960, 2}));
  main.sync([this] { (void)engine->stopCapture(); });
}

// An audio callback holds the engine for the length of a call, and the owner may let go meanwhile. The engine belongs
// to main (its watchdog's timer checks that it ends there), so a last hold released on another thread still ends it
// on main.
TEST_F(VoiceEngineConcurrencyTest, TheLastHoldReleasedOffMainEndsTheEngineOnMain) {
  std::shared_ptr<VoiceEngine> held = engine;
  const std::weak_ptr<VoiceEngine> watched = engine;
  main.sync([this] { engine.reset(); });
  std::thread([held = std::move(held)]() mutable { held.reset(); }).join();
  main.sync([] {});
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace roridud
