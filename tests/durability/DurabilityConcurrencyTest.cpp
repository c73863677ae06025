#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "durability/CheckpointTestSupport.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"
#include "durability/RecentDeliveryLog.hpp"

namespace roridud {
namespace {

// Claims, outcomes and reads from several threads: each segment is handed out once at a time and every
// outcome lands on its slot.
TEST(DurabilityConcurrency, QueueOperationsFromSeveralThreadsStayConsistent) {
  testing::MemorySlotPersistence persistence;
  DictationCheckpointRecoveryQueue queue(persistence, 1'000'000);
  const Date now{700'000'000.0};
  for (int index = 0; index < 11; ++index) {
    (void)queue.append(Bytes(64), DictationCheckpointSegmentKind::checkpoint, "App", std::nullopt, now);
  }
  (void)queue.append(Bytes(64), DictationCheckpointSegmentKind::finalTail, "App", std::nullopt, now);
  std::atomic<int> completed{0};
  std::atomic<int> doubleClaims{0};
  std::atomic<bool> inAttempt{false};
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 4; ++worker) {
    workers.emplace_back([&, worker] {
      while (completed.load() < 12) {
        auto segment = queue.claimNextDue(now.adding(1'000'000));
        if (!segment) {
          (void)queue.nextRetryDate();
          (void)queue.contextTail(12, 10);
          continue;
        }
        // Between a claim and its outcome nobody else may hold a claim: only the head is handed out.
        if (inAttempt.exchange(true)) ++doubleClaims;
        (void)queue.hasExhaustedSegment();
        (void)queue.assembledTranscript();
        inAttempt.store(false);
        // Alternate failures and successes so that both kinds of writes race with the readers.
        if ((segment->sequence + worker) % 2 == 0 && segment->attemptCount == 0) {
          (void)queue.markFailure(segment->id, now);
        } else {
          queue.markComplete(segment->id, testing::transcriptSaying("s" + std::to_string(segment->sequence)));
          ++completed;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(doubleClaims.load(), 0);
  EXPECT_TRUE(queue.allComplete());
  ASSERT_TRUE(queue.assembledTranscript());
  EXPECT_EQ(queue.assembledTranscript()->finalText.substr(0, 8), "s0\n\ns1\n\n");
}

TEST(DurabilityConcurrency, RecentDeliveryLogFromSeveralThreads) {
  RecentDeliveryLog log;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 4; ++thread) {
    threads.emplace_back([&, thread] {
      for (int index = 0; index < 200; ++index) {
        auto record = DeliveredTurnRecord::make(Uuid(Uuid::ByteArray{static_cast<std::uint8_t>(thread), static_cast<std::uint8_t>(index)}),
                                                1, "r", "text", "text", VoiceTurnWriteMutationSource::fidelityArtifact,
                                                std::nullopt, std::nullopt, Date{700'000'000.0});
        log.append(*record);
        (void)log.immediatePreviousDelivery(Date{700'000'000.0});
        (void)log.fidelityEntryForAutomaticReadback("r");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(log.entries().size(), RecentDeliveryLog::maximumEntries);
}

}  // namespace
}  // namespace roridud
