/*
 * Plays recorded PCM through a SyntheticCaptureSource and checks its refusals, pacing and
 * accounting. A plan is armed or staged, taken once and given to start, which emits chunks on the
 * feed executor and reports a receipt on main. In most tests a harness owns a manual clock and
 * both executors, so chunks move only while runFor steps them, and it records the chunks,
 * intervals, emission times and receipts. The last test runs the same path on real threads under
 * the system clock.
 */
#include "audio/SyntheticCaptureSource.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/Error.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/SequencedExecutor.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/ThreadPool.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

struct SyntheticFeedHarness {
  ManualClock clock;
  ManualExecutor feed;
  ManualExecutor main;
  // 4,000 is the largest recording in bytes: 4,002 is refused as over the limit, while exactly
  // 4,000 is armed in the stop test.
  std::shared_ptr<SyntheticCaptureSource> source = SyntheticCaptureSource::make(clock, feed, main, 4'000);
  std::vector<Bytes> chunks;
  std::vector<MonotonicPCMSampleInterval> intervals;
  std::vector<std::uint64_t> emittedAt;
  std::vector<SyntheticCaptureReceipt> receipts;

  // The returned sink, like the completion, captures this, so the harness must stay in place for
  // as long as the feed may call them.
  SyntheticCaptureSource::ChunkSink sink() {
    return [this](ByteView pcm, MonotonicPCMSampleInterval interval) {
      chunks.emplace_back(pcm.begin(), pcm.end());
      intervals.push_back(interval);
      emittedAt.push_back(static_cast<std::uint64_t>(clock.uptime().count()));
      // The return value is the number of bytes accepted. Returning the full size counts the
      // chunk; the stop test returns 0 to refuse one.
      return pcm.size();
    };
  }
  auto completion() {
    return [this](SyntheticCaptureReceipt receipt) { receipts.push_back(receipt); };
  }
  void runFor(std::chrono::nanoseconds duration, std::chrono::nanoseconds step = 1ms) {
    // Draining before the first step lets a chunk that is due at once go out at the start time
    // instead of one step later.
    feed.runUntilIdle();
    main.runUntilIdle();
    for (auto elapsed = 0ns; elapsed < duration; elapsed += step) {
      clock.advance(step);
      feed.runUntilIdle();
      main.runUntilIdle();
    }
  }
};

Bytes syntheticTestRecording(std::size_t bytes) {
  Bytes pcm(bytes);
  // The pattern repeats only after 256 bytes, so 480-byte chunks that were swapped, lost or sent
  // twice would show up in a comparison.
  for (std::size_t i = 0; i < bytes; ++i) pcm[i] = static_cast<std::uint8_t>(i * 7);
  return pcm;
}

TEST(SyntheticCaptureSourceTest, ArmingRefusesInvalidRecordingsAndPacing) {
  struct Case {
    const char* name;
    std::size_t bytes;
    int milliseconds;
    double factor;
  };
  // A case breaks a single rule and keeps the other values valid, so its refusal points to that
  // rule. NaN needs its own case because every ordered comparison with it is false, and a check
  // for too small or too large would let it pass.
  for (const Case& c : {Case{"9 ms", 1'000, 9, 1}, Case{"101 ms", 1'000, 101, 1}, Case{"factor 0.2", 1'000, 10, 0.2},
                        Case{"factor 8.5", 1'000, 10, 8.5}, Case{"odd", 999, 10, 1}, Case{"empty", 0, 10, 1},
                        Case{"over limit", 4'002, 10, 1}, Case{"nan", 1'000, 10, std::nan("")}}) {
    SCOPED_TRACE(c.name);
    SyntheticFeedHarness harness;
    try {
      harness.source->arm(syntheticTestRecording(c.bytes), c.milliseconds, c.factor, {}, false);
      ADD_FAILURE() << "accepted";
    } catch (const Error<SyntheticCaptureError>& error) {
      EXPECT_EQ(std::string(error.what()), "Synthetic capture plan is invalid");
      EXPECT_EQ(errorCode(error.code()), 3);
    }
    EXPECT_FALSE(harness.source->takeArmed());
  }
  SyntheticFeedHarness harness;
  // The recording and pacing are the ones accepted on the next line; only the last argument
  // differs.
  EXPECT_THROW(harness.source->arm(syntheticTestRecording(1'000), 10, 1, {}, true), Error<SyntheticCaptureError>);
  harness.source->arm(syntheticTestRecording(1'000), 10, 1, {}, false);
  // A plan still waiting blocks a second one, and the refusal leaves the first in place for
  // takeArmed, which then empties the slot.
  EXPECT_THROW(harness.source->arm(syntheticTestRecording(1'000), 10, 1, {}, false), Error<SyntheticCaptureError>);
  EXPECT_TRUE(harness.source->takeArmed());
  EXPECT_FALSE(harness.source->takeArmed());
}

TEST(SyntheticCaptureSourceTest, StagingIsBoundToDigestsAndToDisabledPhysicalCapture) {
  SyntheticFeedHarness harness;
  const Bytes pcm = syntheticTestRecording(960);
  const std::string sha = SyntheticCaptureSource::digest(pcm);
  auto plan = [&](std::string digest) { return StagedSyntheticCapturePlan{pcm, std::move(digest), 20, 1, {}}; };
  auto stagingError = [&](std::vector<StagedSyntheticCapturePlan> plans) -> std::string {
    try {
      harness.source->stage(std::move(plans));
    } catch (const Error<SyntheticCaptureError>& error) {
      return error.what();
    }
    return "accepted";
  };
  // The digest matches here, yet staging is refused because physical capture has not been
  // disabled.
  EXPECT_EQ(stagingError({plan(sha)}), "Staged synthetic capture queue is not authorized");
  harness.source->setPhysicalCaptureDisabled(true);
  EXPECT_EQ(stagingError({}), "Staged synthetic capture queue is not authorized");
  EXPECT_EQ(stagingError(std::vector<StagedSyntheticCapturePlan>(9, plan(sha))),
            "Staged synthetic capture queue is not authorized");
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The digest must match in letter case too. The first plan is valid, but one bad plan refuses
  // the whole batch.
  EXPECT_EQ(stagingError({plan(sha), plan(upper)}), "Staged synthetic capture plan is invalid");
  EXPECT_FALSE(harness.source->takeStaged()) << "nothing is staged when one plan is invalid";

  EXPECT_EQ(harness.source->stage({plan(sha), plan(sha), plan(sha)}), 3U);
  auto first = harness.source->takeStaged();
  ASSERT_TRUE(first);
  // 20 ms at 24 samples per ms and 2 bytes per sample make 960 bytes.
  EXPECT_EQ(first->chunkBytes, 960U);
  EXPECT_EQ(first->interval, 20ms);
  harness.source->setPhysicalCaptureDisabled(false);
  EXPECT_FALSE(harness.source->takeStaged()) << "taken only while physical capture is disabled";
  harness.source->setPhysicalCaptureDisabled(true);
  // Enabling physical capture only held the two remaining plans back; it did not discard them.
  EXPECT_TRUE(harness.source->takeStaged());
  EXPECT_TRUE(harness.source->takeStaged());
  EXPECT_FALSE(harness.source->takeStaged());
}

TEST(SyntheticCaptureSourceTest, FeedsChunksOnePerIntervalThenCompletesOnce) {
  SyntheticFeedHarness harness;
  const Bytes pcm = syntheticTestRecording(1'000);
  harness.source->arm(pcm, 10, 1, harness.completion(), false);
  bool beforeEmissionRan = false;
  harness.source->start(*harness.source->takeArmed(), harness.sink(), [&] {
    EXPECT_TRUE(harness.chunks.empty());
    beforeEmissionRan = true;
  });
  // Neither executor has been drained yet, so start ran the callback itself, ahead of the first
  // chunk.
  EXPECT_TRUE(beforeEmissionRan);
  const auto start = static_cast<std::uint64_t>(harness.clock.uptime().count());
  harness.runFor(100ms);

  ASSERT_EQ(harness.chunks.size(), 3U);
  // 10 ms hold 240 samples, or 480 bytes, so 1,000 bytes split into 480, 480 and a short rest of
  // 40.
  EXPECT_EQ(harness.chunks[0].size(), 480U);
  EXPECT_EQ(harness.chunks[1].size(), 480U);
  EXPECT_EQ(harness.chunks[2].size(), 40U);
  Bytes joined;
  for (const auto& chunk : harness.chunks) joined.insert(joined.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(joined, pcm);
  // The first chunk leaves at the start time itself, with no interval of waiting before it.
  EXPECT_EQ(harness.emittedAt, (std::vector<std::uint64_t>{start, start + 10'000'000, start + 20'000'000}));
  // The short chunk's interval follows its own length: 40 bytes are 20 samples, and 20,000,000 /
  // 24 rounds down to 833,333 ns.
  EXPECT_EQ(harness.intervals[2].endNanoseconds - harness.intervals[2].startNanoseconds, 20U * 1'000'000 / 24);
  EXPECT_EQ(harness.receipts, (std::vector<SyntheticCaptureReceipt>{{1'000, 3}}));
  EXPECT_TRUE(harness.source->active()) << "a finished feed counts as active until stopped";
}

TEST(SyntheticCaptureSourceTest, FasterThanRealTimeKeepsEachChunksOwnDuration) {
  SyntheticFeedHarness harness;
  harness.source->arm(syntheticTestRecording(960 * 4), 20, 2, harness.completion(), false);
  harness.source->start(*harness.source->takeArmed(), harness.sink());
  harness.runFor(100ms);
  ASSERT_EQ(harness.chunks.size(), 4U);
  for (std::size_t i = 0; i < 4; ++i) {
    // The factor shortens the wait and not the chunk: at factor 2, chunks of 20 ms go out 10 ms
    // apart and still report 20 ms.
    EXPECT_EQ(harness.intervals[i].endNanoseconds - harness.intervals[i].startNanoseconds, 20'000'000U);
    if (i > 0) {
      EXPECT_EQ(harness.emittedAt[i] - harness.emittedAt[i - 1], 10'000'000U);
    }
  }
  EXPECT_EQ(harness.receipts, (std::vector<SyntheticCaptureReceipt>{{3'840, 4}}));
}

TEST(SyntheticCaptureSourceTest, StopSuppressesTheRestAndTheCompletionAndRefusedChunksAreNotCounted) {
  SyntheticFeedHarness harness;
  harness.source->arm(syntheticTestRecording(4'000), 10, 1, harness.completion(), false);
  int calls = 0;
  harness.source->start(*harness.source->takeArmed(), [&](ByteView pcm, MonotonicPCMSampleInterval) {
    ++calls;
    return calls == 2 ? std::size_t{0} : pcm.size();  // the capture path refuses the second chunk
  });
  harness.runFor(25ms);
  // Within 25 ms chunks fall due at 0, 10 and 20 ms. The refused second one does not stop the
  // feed, but the totals count only the other two, 2 * 480 = 960 bytes.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(harness.source->totals(), (SyntheticCaptureReceipt{960, 2}));
  harness.source->stop();
  harness.runFor(200ms);
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(harness.receipts.empty());
  EXPECT_FALSE(harness.source->active());

  // Finished but not yet completed: a stop in between still suppresses the completion.
  harness.source->arm(syntheticTestRecording(480), 10, 1, harness.completion(), false);
  harness.source->start(*harness.source->takeArmed(), harness.sink());
  harness.feed.runUntilIdle();
  // The only chunk went out at time 0. This step lets the feed finish while main stays undrained,
  // so the completion is still pending when stop is called.
  harness.clock.advance(10ms);
  harness.feed.runUntilIdle();
  harness.source->stop();
  harness.main.runUntilIdle();
  EXPECT_TRUE(harness.receipts.empty());
}

// Under the system clock the feed runs in real time on its own thread and completes on another executor, with
// every byte delivered once and in order.
TEST(SyntheticCaptureSourceTest, RunsInRealTimeOnItsOwnSequence) {
  SystemClock clock;
  ThreadPool pool("synthetic-test", 2);
  SequencedExecutor feed(pool, "synthetic-feed");
  SequencedExecutor main(pool, "synthetic-main");
  std::mutex mutex;
  std::condition_variable changed;
  Bytes received;
  std::optional<SyntheticCaptureReceipt> receipt;
  {
    auto source = SyntheticCaptureSource::make(clock, feed, main, 96'000);
    const Bytes pcm = syntheticTestRecording(4'800);  // 100 ms at 24 kHz
    // At factor 8 the 10 ms chunks are due every 1.25 ms, so the ten chunks of 480 bytes need
    // little real time.
    source->arm(pcm, 10, 8, [&](SyntheticCaptureReceipt done) {
      std::lock_guard lock(mutex);
      receipt = done;
      changed.notify_all();
    }, false);
    source->start(*source->takeArmed(), [&](ByteView chunk, MonotonicPCMSampleInterval) {
      std::lock_guard lock(mutex);
      received.insert(received.end(), chunk.begin(), chunk.end());
      return chunk.size();
    });
    std::unique_lock lock(mutex);
    // The predicate is tested before waiting, so a receipt that arrived before this thread took
    // the lock is not missed.
    ASSERT_TRUE(changed.wait_for(lock, testing::processBudget, [&] { return receipt.has_value(); }));
    EXPECT_EQ(received, pcm);
    EXPECT_EQ(*receipt, (SyntheticCaptureReceipt{4'800, 10}));
    // Released before stop, so a callback that wants the mutex is not held up while stop runs.
    lock.unlock();
    source->stop();
  }
}

}  // namespace
}  // namespace roridud
