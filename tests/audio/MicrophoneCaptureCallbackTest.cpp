/*
 * Drives the microphone callback by hand with a continuous sine wave, through the converter and on
 * to either the startup queue or the delivery hook. Before the fence is activated, converted PCM
 * collects in the queue; afterwards the callback delivers it through the hook. The commit runs in
 * a fixed order: seal the queue, activate the fence, flush the queue, then let later callbacks
 * through. Failures follow the same split, surfacing from the seal before the commit and through
 * the failure hook after it.
 */
#include "audio/MicrophoneCaptureCallback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "base/async/ManualExecutor.hpp"

namespace roridud {
namespace {

// The offset counts frames from the start of the wave, so consecutive buffers join without a phase
// jump. Both channels carry the same value.
std::shared_ptr<AudioPCMBuffer> microphoneTestBuffer(std::size_t offset, double rate = 48'000) {
  AudioStreamFormat format;
  format.sampleRate = rate;
  format.channelCount = 2;
  format.sampleFormat = AudioSampleFormat::float32;
  constexpr std::uint32_t kFrames = 960;
  auto buffer = AudioPCMBuffer::make(format, kFrames);
  auto plane = buffer->mutablePlane(0);
  for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
    const auto value = static_cast<float>(
        0.4 * std::sin(2 * std::numbers::pi * 700 * static_cast<double>(offset + frame) / rate));
    // The two float channels are interleaved in one plane: frame 3 has its left sample at byte 24
    // and its right one at byte 28.
    std::memcpy(plane.data() + (frame * 2) * 4, &value, 4);
    std::memcpy(plane.data() + (frame * 2 + 1) * 4, &value, 4);
  }
  buffer->setFrameLength(kFrames);
  return buffer;
}

TimedAudioCaptureBuffer microphoneTestTimed(std::size_t index) {
  // 960 frames at 48 kHz last 20 ms, so index 2 covers 40,000,000 to 60,000,000 ns.
  return {microphoneTestBuffer(index * 960), MonotonicPCMSampleInterval{index * 20'000'000, index * 20'000'000 + 20'000'000}};
}

// The callback is declared last because its initializer uses the converter, queue and fence above
// it. Its hooks capture the address of the harness, which must therefore stay in place while the
// callback is in use.
struct MicrophoneCallbackHarness {
  static constexpr std::uint64_t kTap = 5;
  ManualExecutor builds;
  std::shared_ptr<DynamicInputConverter> converter = DynamicInputConverter::make(builds);
  std::shared_ptr<StartupConvertedPCMQueue> queue = std::make_shared<StartupConvertedPCMQueue>();
  std::shared_ptr<MicrophoneCallbackDrainFence> fence = std::make_shared<MicrophoneCallbackDrainFence>();
  bool authorized = true;
  Bytes delivered;
  std::vector<std::string> failures;
  MicrophoneCaptureCallback callback{
      kTap, converter, queue, fence,
      MicrophoneCaptureCallback::Hooks{
          [this] { return authorized; },
          [this](ByteView pcm, std::int16_t, MonotonicPCMSampleInterval) {
            delivered.insert(delivered.end(), pcm.begin(), pcm.end());
            return pcm.size();
          },
          [this](std::string reason) { failures.push_back(std::move(reason)); }}};
};

// PCM heard before the commit is held and flushed ahead of later PCM: the delivered bytes are exactly what one
// converter makes of every buffer in order.
TEST(MicrophoneCaptureCallbackTest, StartupPcmIsHeldThenDeliveredInOrderWithLaterPcm) {
  MicrophoneCallbackHarness harness;
  // The builds executor is not run in this test, so the converter is prepared directly before the
  // first callback.
  ASSERT_TRUE(harness.converter->prepare(*microphoneTestBuffer(0)));
  for (std::size_t i = 0; i < 3; ++i) harness.callback(microphoneTestTimed(i));
  EXPECT_TRUE(harness.delivered.empty());
  ASSERT_EQ(harness.queue->sealAdmission(), std::nullopt);
  ASSERT_TRUE(harness.fence->activate(MicrophoneCallbackHarness::kTap));
  // The flush appends to the same bytes as the delivery hook, so held PCM must be written here
  // before buffer 3 is fed in, or the order would break.
  ASSERT_EQ(harness.queue->flush([&](const StartupConvertedPCMQueue::Item& item) {
    harness.delivered.insert(harness.delivered.end(), item.data.begin(), item.data.end());
  }),
            std::nullopt);
  for (std::size_t i = 3; i < 6; ++i) harness.callback(microphoneTestTimed(i));
  EXPECT_EQ(harness.fence->callbacksInFlight(), 0);

  ManualExecutor referenceBuilds;
  auto reference = DynamicInputConverter::make(referenceBuilds);
  ASSERT_TRUE(reference->prepare(*microphoneTestBuffer(0)));
  Bytes expected;
  for (std::size_t i = 0; i < 6; ++i) {
    auto result = reference->convert(*microphoneTestTimed(i).buffer);
    if (auto* converted = std::get_if<DynamicInputConverter::Converted>(&result)) {
      expected.insert(expected.end(), converted->pcm16.begin(), converted->pcm16.end());
    }
  }
  ASSERT_FALSE(expected.empty());
  // Comparing bytes rather than lengths also exposes a buffer that was reordered or converted from
  // a different starting state.
  EXPECT_EQ(harness.delivered, expected);
  EXPECT_TRUE(harness.failures.empty());

  // Revoked, or outside the fence after a stop: nothing more is delivered.
  const std::size_t before = harness.delivered.size();
  harness.authorized = false;
  harness.callback(microphoneTestTimed(6));
  // Authorization is restored first, so the next callback is stopped by the fence alone.
  harness.authorized = true;
  harness.fence->deactivate();
  harness.callback(microphoneTestTimed(7));
  EXPECT_EQ(harness.delivered.size(), before);
}

TEST(MicrophoneCaptureCallbackTest, ConversionFailuresFailTheStartBeforeTheCommitAndAreReportedAfterIt) {
  MicrophoneCallbackHarness early;
  // The rate is positive but far too low to be usable, which makes the conversion fail on an
  // otherwise well-formed buffer.
  early.callback({microphoneTestBuffer(0, 1e-9), MonotonicPCMSampleInterval{0, 1}});
  EXPECT_TRUE(early.failures.empty()) << "outside the fence the failure only reaches the startup queue";
  EXPECT_EQ(early.queue->sealAdmission(), "invalid_input_format");

  MicrophoneCallbackHarness committed;
  ASSERT_TRUE(committed.converter->prepare(*microphoneTestBuffer(0)));
  for (std::size_t i = 0; i < 3; ++i) committed.callback(microphoneTestTimed(i));
  ASSERT_EQ(committed.queue->sealAdmission(), std::nullopt);
  ASSERT_TRUE(committed.fence->activate(MicrophoneCallbackHarness::kTap));
  ASSERT_EQ(committed.queue->flush([](const auto&) {}), std::nullopt);
  committed.callback({microphoneTestBuffer(0, 1e-9), MonotonicPCMSampleInterval{0, 1}});
  EXPECT_EQ(committed.failures, std::vector<std::string>{"invalid_input_format"});

  committed.queue->invalidate();
  // The buffer itself is good; the failure comes from the invalidated queue, and it is reported
  // although the fence is still active.
  committed.callback(microphoneTestTimed(3));
  EXPECT_EQ(committed.failures, (std::vector<std::string>{"invalid_input_format", "startup_pcm_queue_invalidated"}));
}

}  // namespace
}  // namespace roridud
