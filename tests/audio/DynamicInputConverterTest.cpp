/*
 * Checks how DynamicInputConverter turns buffers of varying formats into mono 16-bit samples at 24
 * kHz. The helpers make tones, store them in a chosen sample type and channel layout, and collect
 * the converted bytes. A converter becomes ready for a format either by a synchronous prepare or
 * by a build that convert posts to the executor. The executor is manual, so a test decides when a
 * build runs and can watch what happens to audio before that.
 */
#include "audio/DynamicInputConverter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "base/async/ManualExecutor.hpp"

namespace roridud {
namespace {

AudioStreamFormat converterTestFormat(double rate, std::uint32_t channels, AudioSampleFormat sample, bool interleaved) {
  AudioStreamFormat format;
  format.sampleRate = rate;
  format.channelCount = channels;
  format.sampleFormat = sample;
  format.interleaved = interleaved;
  return format;
}

// A buffer of `format` whose channel c, frame f, holds samples[c][f] (int16 values, stored as the format's type).
std::shared_ptr<AudioPCMBuffer> converterTestBuffer(const AudioStreamFormat& format,
                                                    const std::vector<std::vector<std::int16_t>>& samples) {
  // The first channel sets the length, so the others must have at least as many samples.
  const auto frames = static_cast<std::uint32_t>(samples.front().size());
  auto buffer = AudioPCMBuffer::make(format, frames);
  const std::uint32_t bytes = format.bytesPerSample();
  for (std::uint32_t channel = 0; channel < format.channelCount; ++channel) {
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
      // Interleaved audio lies in one plane with the channels side by side, planar audio has a
      // plane per channel. In interleaved stereo, frame 3 of channel 1 is at index 3 × 2 + 1 = 7;
      // in planar audio it is at index 3 of plane 1.
      const std::size_t plane = format.interleaved ? 0 : channel;
      const std::size_t index = format.interleaved ? frame * format.channelCount + channel : frame;
      std::uint8_t* target = buffer->mutablePlane(plane).data() + index * bytes;
      const std::int16_t value = samples[channel][frame];
      if (format.sampleFormat == AudioSampleFormat::int16) {
        std::memcpy(target, &value, 2);
      } else {
        // Dividing by 32,768 maps the 16-bit range to -1 up to just below 1. The divisor is a
        // power of two, so the float holds the sample exactly.
        const float asFloat = static_cast<float>(value) / 32768.0F;
        std::memcpy(target, &asFloat, 4);
      }
    }
  }
  buffer->setFrameLength(frames);
  return buffer;
}

// The offset is the position of the first frame in the whole stream. Passing it on keeps the phase
// continuous from one buffer to the next, so joined buffers form one unbroken tone.
std::vector<std::int16_t> converterTestTone(std::size_t offset, std::size_t frames, double hertz, double amplitude,
                                            double rate) {
  std::vector<std::int16_t> tone(frames);
  for (std::size_t index = 0; index < frames; ++index) {
    const double t = static_cast<double>(offset + index) / rate;
    // Even values, so that the mean of two channels is exact in every representation.
    tone[index] = static_cast<std::int16_t>(2 * std::lround(amplitude / 2 * std::sin(2 * std::numbers::pi * hertz * t)));
  }
  return tone;
}

// Feeds `count` buffers of `frames` frames through a prepared converter and returns every converted byte.
Bytes converterTestConvertAll(DynamicInputConverter& converter,
                 const std::function<std::shared_ptr<AudioPCMBuffer>(std::size_t offset)>& next, std::size_t count,
                 std::size_t frames) {
  // One converter is used for the whole stream, because it carries resampler history from buffer
  // to buffer.
  Bytes all;
  for (std::size_t index = 0; index < count; ++index) {
    auto buffer = next(index * frames);
    // Preparing on the first buffer makes the converter ready at once. Without it the first
    // convert would only ask for a build and the audio would be dropped.
    if (index == 0) {
      EXPECT_TRUE(converter.prepare(*buffer));
    }
    auto result = converter.convert(*buffer);
    EXPECT_FALSE(std::holds_alternative<DynamicInputConverter::Failed>(result));
    // A result without output is legal here and adds nothing, since the resampler may still hold
    // frames back.
    if (auto* converted = std::get_if<DynamicInputConverter::Converted>(&result)) {
      all.insert(all.end(), converted->pcm16.begin(), converted->pcm16.end());
    }
  }
  return all;
}

TEST(DynamicInputConverterTest, OutputCapacityFollowsTheRateRatioWithMargin) {
  auto buffer = AudioPCMBuffer::make(converterTestFormat(48'000, 2, AudioSampleFormat::float32, true), 960);
  buffer->setFrameLength(960);
  // 960 frames at 48 kHz become 960 × 24,000 / 48,000 = 480 at the output rate, plus 32 spare. The
  // channel count plays no part.
  EXPECT_EQ(DynamicInputConverter::outputCapacity(*buffer), 480U + 32U);
  auto odd = AudioPCMBuffer::make(converterTestFormat(16'000, 1, AudioSampleFormat::int16, true), 160);
  odd->setFrameLength(160);
  // Going up in rate, 160 × 24,000 / 16,000 = 240, plus the same margin.
  EXPECT_EQ(DynamicInputConverter::outputCapacity(*odd), 240U + 32U);
  auto tiny = AudioPCMBuffer::make(converterTestFormat(1e-9, 1, AudioSampleFormat::int16, true), 1000);
  tiny->setFrameLength(1000);
  // At this rate 1,000 frames would call for about 2.4e16 output frames, so there is no usable
  // capacity and the answer is empty.
  EXPECT_EQ(DynamicInputConverter::outputCapacity(*tiny), std::nullopt);
}

// Several channels become mono by their mean: a stereo (or planar) buffer converts to exactly the bytes of a mono
// buffer holding the mean of its channels.
TEST(DynamicInputConverterTest, SeveralChannelsAreAveragedIntoOne) {
  ManualExecutor builds;
  constexpr double kRate = 48'000;
  constexpr std::size_t kFrames = 960;
  struct Layout {
    AudioSampleFormat sample;
    bool interleaved;
  };
  for (const Layout layout : {Layout{AudioSampleFormat::int16, true}, Layout{AudioSampleFormat::float32, false},
                              Layout{AudioSampleFormat::float32, true}}) {
    SCOPED_TRACE(layout.interleaved ? "interleaved" : "planar");
    // Two converters, because sharing one would mix the histories of the two streams. Neither
    // needs the executor to run, since both are prepared synchronously.
    auto stereo = DynamicInputConverter::make(builds);
    auto mono = DynamicInputConverter::make(builds);
    const Bytes stereoBytes = converterTestConvertAll(
        *stereo,
        [&](std::size_t offset) {
          auto left = converterTestTone(offset, kFrames, 440, 12'000, kRate);
          auto right = converterTestTone(offset, kFrames, 1'000, 4'000, kRate);
          return converterTestBuffer(converterTestFormat(kRate, 2, layout.sample, layout.interleaved), {left, right});
        },
        10, kFrames);
    const Bytes monoBytes = converterTestConvertAll(
        *mono,
        [&](std::size_t offset) {
          auto left = converterTestTone(offset, kFrames, 440, 12'000, kRate);
          auto right = converterTestTone(offset, kFrames, 1'000, 4'000, kRate);
          std::vector<std::int16_t> mean(kFrames);
          // Both samples are even, so their sum is even and the division drops nothing. The sum is
          // formed as int and stays within 16,000, so the cast back loses nothing either.
          for (std::size_t i = 0; i < kFrames; ++i) mean[i] = static_cast<std::int16_t>((left[i] + right[i]) / 2);
          return converterTestBuffer(converterTestFormat(kRate, 1, layout.sample, true), {mean});
        },
        10, kFrames);
    // Two empty outputs would also compare equal, so there must be some output first.
    ASSERT_FALSE(monoBytes.empty());
    EXPECT_EQ(stereoBytes, monoBytes);
  }
}

// The resampler keeps its history across buffers: 200 ms at 48 kHz become (almost) 200 ms at 24 kHz, and a
// full-scale-half tone keeps its level.
TEST(DynamicInputConverterTest, StreamsTwentyMillisecondBuffersToTwentyFourKilohertz) {
  ManualExecutor builds;
  auto converter = DynamicInputConverter::make(builds);
  // Both channels carry the same tone, so averaging them leaves its level unchanged.
  const Bytes all = converterTestConvertAll(
      *converter,
      [](std::size_t offset) {
        auto tone = converterTestTone(offset, 960, 1'000, 16'000, 48'000);
        return converterTestBuffer(converterTestFormat(48'000, 2, AudioSampleFormat::float32, true), {tone, tone});
      },
      10, 960);
  const std::size_t frames = all.size() / 2;
  // Ten buffers of 960 frames are 9,600 in and at most 4,800 out. The stream is not finished here,
  // so the frames the resampler still holds are missing, and the lower bound leaves room for them.
  EXPECT_LE(frames, 4'800U);
  EXPECT_GE(frames, 4'000U);
  std::int16_t peak = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    std::int16_t sample = 0;
    std::memcpy(&sample, all.data() + i * 2, 2);
    peak = std::max<std::int16_t>(peak, static_cast<std::int16_t>(std::abs(sample)));
  }
  // At 24 kHz a 1 kHz cycle has 24 samples, so the sample nearest the crest is at most 7.5 degrees
  // away and reads at least about 15,860. The tolerance of 400 covers that and leaves some for the
  // filter.
  EXPECT_NEAR(peak, 16'000, 400);
}

// A sound server's reads vary in length. Whatever the lengths, the output is the same as that of one long read:
// a read longer than every earlier one loses nothing, and the end of the capture flushes the resampler's delay so
// that every input frame comes out (48 kHz in, half as many frames out).
TEST(DynamicInputConverterTest, ReadsOfAnyLengthGiveTheSameContinuousOutputAndTheEndIsFlushed) {
  constexpr double kRate = 48'000;
  // One pass is 7,977 frames and three are 23,931. Short reads stand next to long ones, and 2,048
  // and then 4,000 each exceed what came before, which tests growth in mid-stream.
  const std::vector<std::size_t> lengths{10, 960, 37, 2'048, 480, 1, 4'000, 441};
  std::size_t total = 0;
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t length : lengths) total += length;
  }
  // Both runs read from this one tone, so a difference in output can only come from how the input
  // was cut.
  const auto tone = converterTestTone(0, total, 997, 16'000, kRate);
  auto stretch = [&](std::size_t offset, std::size_t frames) {
    std::vector<std::int16_t> part(tone.begin() + static_cast<long>(offset),
                                   tone.begin() + static_cast<long>(offset + frames));
    return converterTestBuffer(converterTestFormat(kRate, 2, AudioSampleFormat::float32, true), {part, part});
  };
  auto append = [](Bytes& all, DynamicInputConverter::Result result) {
    EXPECT_FALSE(std::holds_alternative<DynamicInputConverter::Failed>(result));
    if (auto* converted = std::get_if<DynamicInputConverter::Converted>(&result)) {
      all.insert(all.end(), converted->pcm16.begin(), converted->pcm16.end());
    }
  };
  // No build ever runs: a converter that asked for one would drop the read.
  ManualExecutor builds;
  auto varying = DynamicInputConverter::make(builds);
  Bytes varyingBytes;
  std::size_t offset = 0;
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t length : lengths) {
      auto buffer = stretch(offset, length);
      if (offset == 0) {
        // Prepared with a read of only 10 frames, so the later reads are far longer than the
        // buffer it was prepared with.
        ASSERT_TRUE(varying->prepare(*buffer));
      }
      append(varyingBytes, varying->convert(*buffer));
      offset += length;
    }
  }
  const std::size_t beforeFinish = varyingBytes.size();
  append(varyingBytes, varying->finish());
  EXPECT_GT(varyingBytes.size(), beforeFinish) << "the resampler's delay is handed over at the end";
  // The first finish handed over what was left, so a second one has nothing to give.
  EXPECT_TRUE(std::holds_alternative<DynamicInputConverter::NoOutput>(varying->finish()));
  // A new length in the same format must not count as a new format, so no build was asked for.
  EXPECT_EQ(builds.runUntilIdle(), 0U);

  auto whole = DynamicInputConverter::make(builds);
  Bytes wholeBytes;
  auto all = stretch(0, total);
  ASSERT_TRUE(whole->prepare(*all));
  append(wholeBytes, whole->convert(*all));
  append(wholeBytes, whole->finish());
  EXPECT_EQ(varyingBytes, wholeBytes);
  // 23,931 input frames should give about 11,965.5 output frames, and the tolerance of 2 allows
  // for rounding at the ends.
  EXPECT_NEAR(static_cast<double>(varyingBytes.size() / 2), static_cast<double>(total) / 2, 2);
}

TEST(DynamicInputConverterTest, NewFormatIsBuiltOffTheAudioThreadWhileItsBuffersAreDropped) {
  ManualExecutor builds;
  auto converter = DynamicInputConverter::make(builds);
  const auto tone = converterTestTone(0, 480, 1'000, 8'000, 24'000);
  auto buffer = converterTestBuffer(converterTestFormat(24'000, 1, AudioSampleFormat::int16, true), {tone});
  // Not prepared, so the first call posts a build and drops its buffer. The second finds the build
  // pending and drops its buffer too.
  EXPECT_TRUE(std::holds_alternative<DynamicInputConverter::NoOutput>(converter->convert(*buffer)));
  EXPECT_TRUE(std::holds_alternative<DynamicInputConverter::NoOutput>(converter->convert(*buffer)));
  EXPECT_EQ(builds.runUntilIdle(), 1U) << "one build per format, however many buffers wait";
  bool converted = false;
  // The first buffers after a build may be absorbed by the resampler without output, so up to four
  // tries are allowed.
  for (int i = 0; i < 4 && !converted; ++i) {
    converted = std::holds_alternative<DynamicInputConverter::Converted>(converter->convert(*buffer));
  }
  EXPECT_TRUE(converted);

  // A route change to 44.1 kHz asks for a new build; its buffers are dropped meanwhile.
  const auto other = converterTestTone(0, 441, 1'000, 8'000, 44'100);
  auto changed = converterTestBuffer(converterTestFormat(44'100, 1, AudioSampleFormat::int16, true), {other});
  // The converter is ready for 24 kHz only. A buffer with another rate is not pushed through the
  // old setup.
  EXPECT_TRUE(std::holds_alternative<DynamicInputConverter::NoOutput>(converter->convert(*changed)));
  EXPECT_EQ(builds.runUntilIdle(), 1U);
  converted = false;
  for (int i = 0; i < 4 && !converted; ++i) {
    converted = std::holds_alternative<DynamicInputConverter::Converted>(converter->convert(*changed));
  }
  EXPECT_TRUE(converted);
}

TEST(DynamicInputConverterTest, NinthDropWhileBuildingGivesTheFormatUpAndReportsOnce) {
  ManualExecutor builds;
  auto converter = DynamicInputConverter::make(builds);
  const auto tone = converterTestTone(0, 480, 1'000, 8'000, 24'000);
  auto buffer = converterTestBuffer(converterTestFormat(24'000, 1, AudioSampleFormat::int16, true), {tone});
  // The executor is left idle, so the build stays pending. Eight drops pass quietly and the next
  // one gives up.
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(std::holds_alternative<DynamicInputConverter::NoOutput>(converter->convert(*buffer)));
  }
  auto ninth = converter->convert(*buffer);
  ASSERT_TRUE(std::holds_alternative<DynamicInputConverter::Failed>(ninth));
  EXPECT_EQ(std::get<DynamicInputConverter::Failed>(ninth).reason, "converter_build_timeout");
  // The late build is stale and changes nothing; the format stays refused, silently.
  builds.runUntilIdle();
  // The build that has now run must not bring the format back, and the failure is not reported a
  // second time.
  EXPECT_TRUE(std::holds_alternative<DynamicInputConverter::NoOutput>(converter->convert(*buffer)));
  // A synchronous prepare, as a new activation does, takes the format back.
  EXPECT_TRUE(converter->prepare(*buffer));
  // Either output or no output will do here. Only a failure would mean that the format is still
  // refused.
  EXPECT_FALSE(std::holds_alternative<DynamicInputConverter::Failed>(converter->convert(*buffer)));
}

TEST(DynamicInputConverterTest, InvalidFormatIsReportedOnce) {
  ManualExecutor builds;
  auto converter = DynamicInputConverter::make(builds);
  auto tiny = AudioPCMBuffer::make(converterTestFormat(1e-9, 1, AudioSampleFormat::int16, true), 100);
  tiny->setFrameLength(100);
  // A refused prepare does not use up the report: the next convert still returns the failure, and
  // only the one after it is silent.
  EXPECT_FALSE(converter->prepare(*tiny));
  auto first = converter->convert(*tiny);
  ASSERT_TRUE(std::holds_alternative<DynamicInputConverter::Failed>(first));
  EXPECT_EQ(std::get<DynamicInputConverter::Failed>(first).reason, "invalid_input_format");
  EXPECT_TRUE(std::holds_alternative<DynamicInputConverter::NoOutput>(converter->convert(*tiny)));
  // A format that cannot work is refused on the spot, without posting a build for it.
  EXPECT_EQ(builds.runUntilIdle(), 0U);
}

}  // namespace
}  // namespace roridud
