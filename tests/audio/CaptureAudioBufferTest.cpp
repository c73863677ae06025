/*
 * Exercises a buffer that records 16-bit PCM per generation and hands it on in order. An append to
 * the active generation returns a chunk naming its byte range, and claim and claimBuffered advance
 * one shared forwarded position. rotate and finish end the generation with a snapshot of all its
 * audio, forwarded or not; rotate also opens the next generation.
 */
#include "audio/CaptureAudioBuffer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace roridud {
namespace {

// Bytes count up from the seed and wrap after 255, so pattern(3, 7) is 7, 8, 9. A range shifted by
// anything but a multiple of 256 compares unequal.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), seed);
  return bytes;
}

TEST(CaptureAudioBufferTest, KeepsWholeSamplesOnly) {
  CaptureAudioBuffer buffer;
  const auto generation = buffer.begin();
  const auto chunk = buffer.append(pattern(3, 7), std::nullopt);
  ASSERT_TRUE(chunk);
  // Three bytes are one and a half samples: the range ends at 2, and the odd third byte is
  // dropped, not joined to the single byte appended next.
  EXPECT_EQ(*chunk, (CapturedAudioChunk{generation, 0, 2}));
  EXPECT_FALSE(buffer.append(pattern(1, 9), std::nullopt));
  EXPECT_FALSE(buffer.append(Bytes{}, std::nullopt));
  EXPECT_EQ(buffer.claim(*chunk), (Bytes{7, 8}));
}

TEST(CaptureAudioBufferTest, ClaimsInOrderAndNeverTwice) {
  CaptureAudioBuffer buffer;
  const auto generation = buffer.begin();
  const Bytes first = pattern(2048, 0), second = pattern(2048, 100);
  const auto a = buffer.append(first, generation);
  const auto b = buffer.append(second, generation);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->byteRangeLowerBound, 2048u);
  // Two outcomes must be told apart: no value means the claim is refused, while an empty Bytes
  // value means the chunk's audio has already gone out.
  EXPECT_FALSE(buffer.claim(*b)) << "an earlier chunk is still unclaimed";
  EXPECT_EQ(buffer.claim(*a), first);
  EXPECT_EQ(buffer.claim(*b), second);
  EXPECT_EQ(buffer.claim(*a), Bytes{}) << "already forwarded";
}

TEST(CaptureAudioBufferTest, ClaimBufferedTakesEverythingAndCanRestart) {
  CaptureAudioBuffer buffer;
  const auto generation = buffer.begin();
  const auto a = buffer.append(pattern(2048, 0), std::nullopt);
  const auto b = buffer.append(pattern(2048, 1), std::nullopt);
  // The flag picks the starting point: false continues after what was already claimed, true goes
  // back to byte 0 and hands out all 4096 bytes again.
  EXPECT_EQ(buffer.claimBuffered(generation, false)->size(), 4096u);
  EXPECT_EQ(buffer.claim(*a), Bytes{});
  EXPECT_EQ(buffer.claim(*b), Bytes{});
  EXPECT_EQ(buffer.claimBuffered(generation, false), Bytes{});
  EXPECT_EQ(buffer.claimBuffered(generation, true)->size(), 4096u);
  EXPECT_FALSE(buffer.claimBuffered(generation + 1, false));
}

// A sender that can take only part of what it claims gets whole samples, and the rest waits for its next claim:
// handed out first, in order, never twice, and counted as unforwarded by the generation's snapshot meanwhile.
TEST(CaptureAudioBufferTest, ABoundedClaimHoldsTheRestBackForTheNextClaim) {
  CaptureAudioBuffer buffer;
  const auto generation = buffer.begin();
  const Bytes audio = pattern(4096, 3);
  std::vector<CapturedAudioChunk> chunks;
  for (std::size_t at = 0; at < audio.size(); at += 2048) {
    chunks.push_back(*buffer.append(ByteView(audio).subspan(at, 2048), generation));
  }
  const auto part = [&](std::size_t from, std::size_t to) { return Bytes(audio.begin() + from, audio.begin() + to); };
  EXPECT_EQ(buffer.claim(chunks[0], 1001), part(0, 1000)) << "whole samples";
  // Chunk 1 covers 2048 to 4096, but its claim starts at the forwarded position 1000 and takes
  // 2048 bytes, up to 3048.
  EXPECT_EQ(buffer.claim(chunks[1], 2048), part(1000, 3048)) << "the held-back bytes first";
  // A limit of zero yields an empty value and leaves the position at 3048, where the next claim
  // starts.
  EXPECT_EQ(buffer.claim(chunks[1], 0), Bytes{});
  EXPECT_EQ(buffer.claimBuffered(generation, false, 40), part(3048, 3088));
  const auto rest = buffer.finish(generation);
  ASSERT_TRUE(rest);
  // The last claim stopped at 3088, which leaves 4096 - 3088 = 1008 bytes.
  EXPECT_EQ(rest->unforwardedPCM16().size(), 1008u);
}

TEST(CaptureAudioBufferTest, StaleGenerationsDoNothing) {
  CaptureAudioBuffer buffer;
  const auto first = buffer.begin();
  const auto old = buffer.append(pattern(4, 0), std::nullopt);
  buffer.append(pattern(4, 50), std::nullopt);
  ASSERT_EQ(buffer.claim(*old), pattern(4, 0));

  const auto rotation = buffer.rotate(first);
  ASSERT_TRUE(rotation);
  EXPECT_EQ(rotation->completed.generation, first);
  // The snapshot keeps all 8 bytes although 4 were claimed; a claim only moves the point where the
  // unforwarded part begins.
  EXPECT_EQ(rotation->completed.pcm16.size(), 8u);
  const ByteView unforwarded = rotation->completed.unforwardedPCM16();
  EXPECT_EQ(Bytes(unforwarded.begin(), unforwarded.end()), pattern(4, 50));
  EXPECT_EQ(rotation->nextGeneration, first + 1);
  EXPECT_FALSE(buffer.claim(*old)) << "a chunk of the rotated generation";
  // A generation passed to append must be the active one, while nullopt means whichever is active.
  EXPECT_FALSE(buffer.append(pattern(2, 0), first));
  const auto next = buffer.append(pattern(2, 0), std::nullopt);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->generation, rotation->nextGeneration);

  const auto snapshot = buffer.finish(rotation->nextGeneration);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->pcm16, pattern(2, 0));
  EXPECT_FALSE(buffer.rotate(first));
  EXPECT_FALSE(buffer.finish(rotation->nextGeneration));
  EXPECT_FALSE(buffer.append(pattern(2, 0), std::nullopt)) << "no generation is active";

  const auto third = buffer.begin();
  EXPECT_GT(third, rotation->nextGeneration) << "generations are never reused";
  // Cancelling with a generation that isn't active changes nothing; nullopt cancels the active
  // one.
  buffer.cancel(third + 1);
  EXPECT_EQ(buffer.activeGeneration(), third);
  buffer.cancel(std::nullopt);
  EXPECT_FALSE(buffer.activeGeneration());
}

TEST(CaptureAudioBufferTest, StopsGrowingAtTheLimit) {
  CaptureAudioBuffer buffer;
  ASSERT_EQ(buffer.maximumBytes(), 14'400'000u);
  const auto generation = buffer.begin();
  const Bytes second(48'000, 0x11);  // one second
  // 300 appends of 48,000 bytes make exactly 14,400,000, so the last one still fits whole.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(buffer.append(second, std::nullopt)) << i;
  EXPECT_FALSE(buffer.append(Bytes(2, 1), std::nullopt));
  const auto snapshot = buffer.finish(generation);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->pcm16.size(), 14'400'000u);
  EXPECT_EQ(snapshot->unforwardedPCM16().size(), 14'400'000u);
}

TEST(CaptureAudioBufferTest, CutsTheLastPieceToTheLimitInWholeSamples) {
  // An odd limit can't be filled: 8 + 2 = 10 bytes is the most that fits in whole samples.
  CaptureAudioBuffer buffer(11);
  buffer.begin();
  ASSERT_TRUE(buffer.append(Bytes(8, 1), std::nullopt));
  const auto cut = buffer.append(Bytes(8, 2), std::nullopt);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2u) << "3 bytes of room keep one whole sample";
  EXPECT_FALSE(buffer.append(Bytes(2, 3), std::nullopt)) << "one byte of room keeps nothing";
  EXPECT_EQ(buffer.bufferedBytes(), 10u);
}

}  // namespace
}  // namespace roridud
