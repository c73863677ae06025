/*
 * Exercises the state that holds captured chunks back from the moment a limit seals a checkpoint
 * until a new owner has taken them. seal opens the pending checkpoint, buffer adds live chunks,
 * beginFlush turns it into a flush with an identifier, and takeFlushBatch hands the queue over. A
 * new seal can interrupt a flush, and the undelivered chunks then go back through
 * holdBackAfterNewLimit.
 */
#include "audio/CaptureCheckpointState.hpp"

#include <gtest/gtest.h>

namespace roridud {
namespace {

// Filling each chunk with its tag makes the joined bytes show the delivery order. The range
// follows the tag as well: tag 2 gives 20 to 30.
BufferedCaptureCheckpointChunk checkpointTestChunk(std::uint8_t tag, std::size_t bytes = 4) {
  return {Bytes(bytes, tag), std::int16_t{1}, {tag * 10ULL, tag * 10ULL + 10}};
}

Bytes checkpointTestJoined(const std::vector<BufferedCaptureCheckpointChunk>& chunks) {
  Bytes joined;
  for (const auto& chunk : chunks) joined.insert(joined.end(), chunk.data.begin(), chunk.data.end());
  return joined;
}

TEST(CaptureCheckpointStateTest, HeldBackPcmReachesTheNewOwnerInOrderAheadOfLiveChunks) {
  CaptureCheckpointState state(1'000);
  EXPECT_FALSE(state.holdsBackLiveChunks());
  EXPECT_FALSE(state.buffer(checkpointTestChunk(9))) << "nothing is held back before a limit";

  state.seal({1, 1}, checkpointTestChunk(1));
  EXPECT_TRUE(state.holdsBackLiveChunks());
  ASSERT_TRUE(state.buffer(checkpointTestChunk(2)));
  EXPECT_FALSE(state.buffer(checkpointTestChunk(3, 3))) << "odd chunks are never held";
  EXPECT_EQ(state.pending()->sealingReceipt, (CaptureGenerationReceipt{1, 1}));
  // The sealed chunk counts too: 4 + 4 bytes, without the refused 3.
  EXPECT_EQ(state.pending()->bytes, 8U);

  const std::uint64_t id = state.beginFlush();
  EXPECT_EQ(id, 1U);
  EXPECT_FALSE(state.pending());
  ASSERT_TRUE(state.buffer(checkpointTestChunk(3))) << "live chunks queue behind the flush";
  EXPECT_EQ(state.takeFlushBatch(id + 1), std::nullopt) << "another flush's identifier takes nothing";

  std::vector<BufferedCaptureCheckpointChunk> delivered;
  auto first = state.takeFlushBatch(id);
  ASSERT_TRUE(first);
  delivered.insert(delivered.end(), first->begin(), first->end());
  ASSERT_TRUE(state.buffer(checkpointTestChunk(4)));
  auto second = state.takeFlushBatch(id);
  ASSERT_TRUE(second);
  delivered.insert(delivered.end(), second->begin(), second->end());
  // The flush ends only when a take finds the queue empty, so the caller has to keep taking: chunk
  // 4 was queued after the first take and came with the second.
  EXPECT_EQ(state.takeFlushBatch(id), std::nullopt);
  EXPECT_FALSE(state.holdsBackLiveChunks()) << "the flush ended; live chunks are delivered again";
  EXPECT_EQ(checkpointTestJoined(delivered), (Bytes{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4}));
}

TEST(CaptureCheckpointStateTest, ANewLimitDuringTheFlushKeepsTheRestForTheOwnerAfterIt) {
  CaptureCheckpointState state(1'000);
  state.seal({1, 1}, std::nullopt);
  for (std::uint8_t tag = 1; tag <= 3; ++tag) ASSERT_TRUE(state.buffer(checkpointTestChunk(tag)));
  const std::uint64_t id = state.beginFlush();
  auto batch = state.takeFlushBatch(id);
  ASSERT_TRUE(batch);
  ASSERT_TRUE(state.buffer(checkpointTestChunk(4)));  // live, behind the flush
  // Delivering chunk 1 reaches the new owner's limit two bytes in: its rest seals a new checkpoint.
  state.seal({1, 2}, BufferedCaptureCheckpointChunk{Bytes(2, 1), std::int16_t{1}, {15, 20}});
  // A live chunk that arrives before the flush notices the new limit is newer than the undelivered batch.
  ASSERT_TRUE(state.buffer(checkpointTestChunk(5)));
  // The batch holds chunks 1 to 3. The last two bytes of chunk 1 are already in the new seal, so
  // only 2 and 3 are given back. They must land behind that rest but ahead of 4 and 5, or the next
  // owner would get the audio out of order.
  state.holdBackAfterNewLimit(id, {(*batch)[1], (*batch)[2]});
  EXPECT_EQ(state.flushID(), std::nullopt);
  ASSERT_TRUE(state.pending());
  EXPECT_EQ(state.pending()->sealingReceipt, (CaptureGenerationReceipt{1, 2}));
  EXPECT_EQ(checkpointTestJoined(state.pending()->chunks), (Bytes{1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5}));
  EXPECT_FALSE(state.overflowed());
}

TEST(CaptureCheckpointStateTest, HeldBackPcmIsBoundedByTheLimitAndTheOverflowIsReportedOnce) {
  CaptureCheckpointState state(8);
  // The limit is in bytes and may be reached exactly: 4 + 4 = 8 is accepted, the next 4 are
  // refused.
  state.seal({1, 1}, checkpointTestChunk(1));
  ASSERT_TRUE(state.buffer(checkpointTestChunk(2)));
  EXPECT_FALSE(state.buffer(checkpointTestChunk(3)));
  EXPECT_TRUE(state.noteOverflow());
  EXPECT_FALSE(state.noteOverflow());
  state.clear();
  EXPECT_FALSE(state.holdsBackLiveChunks());
  EXPECT_FALSE(state.overflowed());
}

}  // namespace
}  // namespace roridud
