/*
 * Feeds a voice activity detector with synthetic square-wave chunks of known level and checks
 * which event comes back for each chunk. The detector keeps running counts of speech, trailing
 * silence and total samples between calls, so the order of chunks within a test decides the
 * result. The last test covers a byte ring with a fixed capacity, which drops its oldest bytes as
 * new ones arrive.
 */
#include "audio/BoundedPCM16Ring.hpp"
#include "audio/LocalVoiceActivityDetector.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace roridud {
namespace {

// A chunk of `samples` samples whose RMS is exactly |amplitude| (alternating signs).
Bytes tone(std::size_t samples, std::int16_t amplitude) {
  Bytes bytes(samples * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    // Samples are stored low byte first: 500 is 0x01F4 and becomes F4 01, while -500 is 0xFE0C and
    // becomes 0C FE.
    const auto value = static_cast<std::uint16_t>(i % 2 == 0 ? amplitude : static_cast<std::int16_t>(-amplitude));
    bytes[2 * i] = static_cast<std::uint8_t>(value & 0xff);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return bytes;
}

// Counted at 24,000 samples per second.
constexpr std::size_t kTenthOfASecond = 2'400;

TEST(LocalVoiceActivityDetectorTest, SpeechStartsAfterAQuarterSecondOfContinuousSpeech) {
  LocalVoiceActivityDetector vad;
  EXPECT_EQ(vad.consume(tone(kTenthOfASecond, 500)), LocalVADEvent::none);
  EXPECT_EQ(vad.consume(tone(kTenthOfASecond, 500)), LocalVADEvent::none);
  // Two chunks make 4,800 samples, short of the 6,000 in a quarter second; the third makes 7,200.
  EXPECT_EQ(vad.consume(tone(kTenthOfASecond, 500)), LocalVADEvent::speechStarted);
  EXPECT_EQ(vad.consume(tone(kTenthOfASecond, 500)), LocalVADEvent::none) << "started only once";
}

TEST(LocalVoiceActivityDetectorTest, ASilentChunkBeforeStartResetsTheSpeechCount) {
  LocalVoiceActivityDetector vad;
  // The zero chunk throws away the 4,800 speech samples gathered so far. If they were kept, the
  // fourth step would already reach 7,200 and start speech.
  const std::vector<std::pair<std::int16_t, LocalVADEvent>> steps = {
      {500, LocalVADEvent::none}, {500, LocalVADEvent::none}, {0, LocalVADEvent::none},
      {500, LocalVADEvent::none}, {500, LocalVADEvent::none}, {500, LocalVADEvent::speechStarted}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(vad.consume(tone(kTenthOfASecond, steps[i].first)), steps[i].second) << "chunk " << i;
  }
}

TEST(LocalVoiceActivityDetectorTest, EndpointAfterSevenTenthsOfSilenceRepeatsUntilReset) {
  LocalVoiceActivityDetector vad;
  for (int i = 0; i < 3; ++i) vad.consume(tone(kTenthOfASecond, 420));  // exactly the threshold is speech
  ASSERT_TRUE(vad.hasSpeech);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(vad.consume(tone(kTenthOfASecond, 0)), LocalVADEvent::none) << i;
  // Six silent chunks are 14,400 samples; the seventh reaches 16,800, which is 0.7 s.
  EXPECT_EQ(vad.consume(tone(kTenthOfASecond, 0)), LocalVADEvent::endpointReached);
  EXPECT_EQ(vad.consume(tone(kTenthOfASecond, 0)), LocalVADEvent::endpointReached);
  EXPECT_EQ(vad.consume(tone(kTenthOfASecond, 600)), LocalVADEvent::none) << "speech clears the silence";
  EXPECT_EQ(vad.trailingSilenceFrames, 0);
  vad.resetCounters();
  EXPECT_EQ(vad.consume(tone(kTenthOfASecond, 0)), LocalVADEvent::none);
}

TEST(LocalVoiceActivityDetectorTest, JustBelowTheThresholdIsSilence) {
  LocalVoiceActivityDetector vad;
  // Five chunks are 12,000 samples, twice what a start needs, so it is the level and not the
  // length that holds the event back.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(vad.consume(tone(kTenthOfASecond, 419)), LocalVADEvent::none);
  EXPECT_EQ(vad.speechFrames, 0);
}

TEST(LocalVoiceActivityDetectorTest, MaximumSegmentComesBeforeTheLevel) {
  LocalVoiceActivityDetector vad;
  const Bytes second = tone(24'000, 0);
  for (int i = 0; i < 29; ++i) ASSERT_EQ(vad.consume(second), LocalVADEvent::none);
  // This chunk brings the total from 696,000 to 720,000 samples, or 30 s. It is loud and long
  // enough to start speech by itself, yet the length limit wins.
  EXPECT_EQ(vad.consume(tone(24'000, 1000)), LocalVADEvent::maximumSegmentReached);
  EXPECT_EQ(vad.totalFrames, 720'000);
  EXPECT_FALSE(vad.hasSpeech) << "the level of the cutting chunk is not measured";
  EXPECT_EQ(vad.consume(tone(2, 0)), LocalVADEvent::maximumSegmentReached);
}

TEST(LocalVoiceActivityDetectorTest, CountsWholeSamplesOnly) {
  LocalVoiceActivityDetector vad;
  EXPECT_EQ(vad.consume(Bytes{1}), LocalVADEvent::none);
  EXPECT_EQ(vad.totalFrames, 0);
  // Five bytes hold two whole samples; the odd fifth byte is not counted.
  vad.consume(Bytes{1, 2, 3, 4, 5});
  EXPECT_EQ(vad.totalFrames, 2);
}

TEST(BoundedPCM16RingTest, KeepsTheNewestBytes) {
  BoundedPCM16Ring ring(10);
  ring.append(Bytes{1, 2, 3, 4});
  ring.append(Bytes{5, 6, 7, 8});
  ring.append(Bytes{9, 10, 11, 12});
  EXPECT_EQ(ring.byteCount, 10u);
  // Twelve bytes went into room for ten, so the first chunk loses its bytes 1 and 2 but stays in
  // the ring as a shorter chunk.
  EXPECT_EQ(ring.chunks.size(), 3u);
  EXPECT_EQ(ring.joined(), (Bytes{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  ring.append(Bytes{});
  EXPECT_EQ(ring.byteCount, 10u);

  BoundedPCM16Ring replaced(10);
  replaced.append(Bytes{0, 0});
  // A chunk larger than the capacity pushes out all earlier data and keeps just its own last ten
  // bytes.
  replaced.append(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(replaced.chunks.size(), 1u);
  EXPECT_EQ(replaced.joined(), (Bytes{3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

}  // namespace
}  // namespace roridud
