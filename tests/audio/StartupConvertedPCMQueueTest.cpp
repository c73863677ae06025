/*
 * Exercises a queue that holds converted PCM chunks until a start is committed and then hands them
 * over in order. A queue begins in buffering, becomes sealed through sealAdmission and forwarding
 * through flush; invalidate, fail or an overflow before the seal ends it early. Sealing and
 * flushing return a reason on failure and an empty optional on success, so the tests compare
 * reasons as well as states. The helpers write a sequence number into a chunk's first four bytes,
 * which lets the tests read the delivery order back from the payload.
 */
#include "audio/StartupConvertedPCMQueue.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace roridud {
namespace {

using Admission = StartupConvertedPCMQueue::Admission;
using QueueState = StartupConvertedPCMQueue::State;

// With fewer than four bytes only the low part of the sequence is stored, and such an item must
// not be passed to startupQueueSequence, which reads four bytes unchecked.
StartupConvertedPCMQueue::Item startupQueueItem(std::uint32_t sequence, std::int16_t peak = 100,
                                                std::size_t bytes = 4) {
  StartupConvertedPCMQueue::Item item;
  item.data.assign(bytes, 0);
  for (std::size_t i = 0; i < 4 && i < bytes; ++i) item.data[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  item.peak = peak;
  // Neighbouring items share a boundary: sequence 3 covers 60 to 80 and sequence 4 starts at 80.
  item.sampleInterval = {sequence * 20ULL, sequence * 20ULL + 20};
  return item;
}

std::uint32_t startupQueueSequence(const StartupConvertedPCMQueue::Item& item) {
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < 4; ++i) sequence |= static_cast<std::uint32_t>(item.data[i]) << (8 * i);
  return sequence;
}

TEST(StartupConvertedPCMQueueTest, SealRefusesSilenceFailuresAndALeftQueue) {
  StartupConvertedPCMQueue silent;
  // Silence is judged by the peak, not by the bytes: item 0 holds only zero bytes in other tests
  // too, and seals there because its peak is 100.
  EXPECT_EQ(silent.admit(startupQueueItem(0, 0)), Admission::held);
  EXPECT_EQ(silent.sealAdmission(), "startup_converted_pcm_is_zero");
  EXPECT_EQ(silent.state(), QueueState::buffering);

  StartupConvertedPCMQueue failed;
  failed.admit(startupQueueItem(0));
  failed.fail("converter_rejected_format");
  // The first failure is the one reported; a later reason does not replace it.
  failed.fail("later");
  EXPECT_EQ(failed.state(), QueueState::invalidated);
  EXPECT_EQ(failed.sealAdmission(), "converter_rejected_format");

  StartupConvertedPCMQueue revoked;
  revoked.admit(startupQueueItem(0));
  revoked.invalidate();
  // Invalidate carries no reason of its own, so the seal answers with the general one.
  EXPECT_EQ(revoked.sealAdmission(), "startup_pcm_queue_not_buffering");
  EXPECT_EQ(revoked.admit(startupQueueItem(1)), Admission::invalidated);

  StartupConvertedPCMQueue heard;
  heard.admit(startupQueueItem(0, 0));
  // One chunk with a peak above zero is enough, even after a silent one.
  heard.admit(startupQueueItem(1, 3));
  EXPECT_EQ(heard.sealAdmission(), std::nullopt);
  EXPECT_EQ(heard.state(), QueueState::sealed);
}

TEST(StartupConvertedPCMQueueTest, OverflowInvalidatesBeforeTheCommitAndIsReportedByTheFlushAfterIt) {
  StartupConvertedPCMQueue byCount;
  for (std::uint32_t i = 0; i < StartupConvertedPCMQueue::kMaximumItems; ++i) {
    ASSERT_EQ(byCount.admit(startupQueueItem(i)), Admission::held);
  }
  // The limit itself is allowed; it is the item after kMaximumItems that invalidates the queue.
  // The byte limit below behaves alike, with one item filling it exactly.
  EXPECT_EQ(byCount.admit(startupQueueItem(StartupConvertedPCMQueue::kMaximumItems)), Admission::invalidated);
  EXPECT_EQ(byCount.sealAdmission(), "startup_pcm_queue_overflow");

  StartupConvertedPCMQueue byBytes;
  ASSERT_EQ(byBytes.admit(startupQueueItem(0, 100, StartupConvertedPCMQueue::kMaximumBytes)), Admission::held);
  EXPECT_EQ(byBytes.admit(startupQueueItem(1, 100, 2)), Admission::invalidated);

  StartupConvertedPCMQueue sealed;
  // Leaves room for 2 bytes, so the 4-byte item below overflows. After the seal this costs only
  // the new chunk: the state stays sealed, and flush still delivers what was held before it
  // reports the loss.
  sealed.admit(startupQueueItem(0, 100, StartupConvertedPCMQueue::kMaximumBytes - 2));
  ASSERT_EQ(sealed.sealAdmission(), std::nullopt);
  EXPECT_EQ(sealed.admit(startupQueueItem(1, 100, 4)), Admission::dropped);
  EXPECT_EQ(sealed.state(), QueueState::sealed);
  std::vector<std::uint32_t> delivered;
  EXPECT_EQ(sealed.flush([&](const auto& item) { delivered.push_back(startupQueueSequence(item)); }),
            "startup_pcm_queue_overflow");
  EXPECT_EQ(delivered, std::vector<std::uint32_t>{0});
  EXPECT_EQ(sealed.state(), QueueState::forwarding);
}

// A start that waited ten seconds for a busy main thread: the sound server's 20 ms reads of 24 kHz PCM16 are all
// held, then delivered in order.
TEST(StartupConvertedPCMQueueTest, TenSecondsOfReadsHeldForABusyMainAreAllKept) {
  constexpr std::uint32_t kReads = 500;
  StartupConvertedPCMQueue queue;
  // 960 bytes are 480 samples, or 20 ms at 24 kHz. 500 of them make 480,000 bytes, so both the
  // item limit and the byte limit must allow for that.
  for (std::uint32_t i = 0; i < kReads; ++i) ASSERT_EQ(queue.admit(startupQueueItem(i, 100, 960)), Admission::held) << i;
  ASSERT_EQ(queue.sealAdmission(), std::nullopt);
  std::vector<std::uint32_t> delivered;
  EXPECT_EQ(queue.flush([&](const auto& item) { delivered.push_back(startupQueueSequence(item)); }), std::nullopt);
  ASSERT_EQ(delivered.size(), kReads);
  for (std::uint32_t i = 0; i < kReads; ++i) ASSERT_EQ(delivered[i], i);
}

TEST(StartupConvertedPCMQueueTest, FlushFailsUnlessSealedAndStopsWhenInvalidatedMidway) {
  StartupConvertedPCMQueue unsealed;
  unsealed.admit(startupQueueItem(0));
  // The callback fails the test if it is ever called, so a refused flush must deliver nothing.
  EXPECT_EQ(unsealed.flush([](const auto&) { FAIL(); }), "startup_pcm_flush_failed");

  StartupConvertedPCMQueue revoked;
  for (std::uint32_t i = 0; i < 3; ++i) revoked.admit(startupQueueItem(i));
  ASSERT_EQ(revoked.sealAdmission(), std::nullopt);
  std::vector<std::uint32_t> delivered;
  EXPECT_EQ(revoked.flush([&](const auto& item) {
    delivered.push_back(startupQueueSequence(item));
    // Called from inside the delivery, so flush must allow the queue to be re-entered here and
    // must look at the state again before the next item. Items 1 and 2 are never delivered.
    revoked.invalidate();
  }),
            "startup_pcm_flush_failed");
  EXPECT_EQ(delivered, std::vector<std::uint32_t>{0});
}

// A producer keeps converting while the flush delivers: every chunk arrives once, in order, whether the flush
// delivers it or the producer forwards it after the switch.
TEST(StartupConvertedPCMQueueTest, ChunksConvertedDuringTheFlushNeverOvertakeEarlierOnes) {
  StartupConvertedPCMQueue queue;
  for (std::uint32_t i = 0; i < 10; ++i) queue.admit(startupQueueItem(i));
  ASSERT_EQ(queue.sealAdmission(), std::nullopt);

  std::mutex deliveredMutex;
  std::vector<std::uint32_t> delivered;
  // The total equals the item limit, so the producer cannot overflow the queue even if it finishes
  // before the flush takes anything out.
  constexpr std::uint32_t kTotal = StartupConvertedPCMQueue::kMaximumItems;
  std::thread producer([&] {
    for (std::uint32_t i = 10; i < kTotal; ++i) {
      auto item = startupQueueItem(i);
      const Admission admission = queue.admit(std::move(item));
      if (admission == Admission::forward) {
        // The mutex only protects the vector; the order has to come from the queue. If it answered
        // forward before its last held chunk was delivered, this push could come too early and the
        // index check below would fail.
        std::lock_guard lock(deliveredMutex);
        delivered.push_back(i);
      } else {
        // In this thread the assertion leaves only the lambda; the size check after the join then
        // fails as well.
        ASSERT_EQ(admission, Admission::held);
      }
    }
  });
  EXPECT_EQ(queue.flush([&](const auto& item) {
    std::lock_guard lock(deliveredMutex);
    delivered.push_back(startupQueueSequence(item));
  }),
            std::nullopt);
  // Once the producer is joined, delivered can be read without the mutex.
  producer.join();
  EXPECT_EQ(queue.state(), QueueState::forwarding);
  ASSERT_EQ(delivered.size(), kTotal);
  for (std::uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(delivered[i], i);
}

}  // namespace
}  // namespace roridud
