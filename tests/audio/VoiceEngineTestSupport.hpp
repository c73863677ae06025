#pragma once

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <variant>

#include "audio/DynamicInputConverter.hpp"
#include "base/Bytes.hpp"
#include "platform/AudioPCMBuffer.hpp"
#include "platform/TimedAudioCaptureBuffer.hpp"

namespace roridud::voice_engine_test {

// The scripted device's default format: 48 kHz stereo float in two planes.
inline AudioStreamFormat deviceFormat() { return {48'000, 2, AudioSampleFormat::float32, false}; }

constexpr std::uint32_t kDeviceFrames = 960;  // 20 ms at 48 kHz
constexpr std::chrono::nanoseconds kDeviceBufferDuration = std::chrono::milliseconds(20);

// Device buffer number `index`: a tone whose phase runs on across buffers (so a reordering or a lost buffer
// changes the converted bytes), scaled by `amplitude` (0 for a silent microphone).
inline std::shared_ptr<AudioPCMBuffer> deviceBuffer(std::uint64_t index, float amplitude = 0.4F,
                                                    AudioStreamFormat format = deviceFormat()) {
  auto buffer = AudioPCMBuffer::make(format, kDeviceFrames);
  buffer->setFrameLength(kDeviceFrames);
  for (std::size_t plane = 0; plane < buffer->planeCount(); ++plane) {
    auto bytes = buffer->mutablePlane(plane);
    const std::size_t channels = format.interleaved ? format.channelCount : 1;
    for (std::uint32_t frame = 0; frame < kDeviceFrames; ++frame) {
      const double t = static_cast<double>(index * kDeviceFrames + frame) / format.sampleRate;
      const auto value = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 440 * t));
      for (std::size_t channel = 0; channel < channels; ++channel) {
        std::memcpy(bytes.data() + (frame * channels + channel) * 4, &value, 4);
      }
    }
  }
  return buffer;
}

inline TimedAudioCaptureBuffer timedDeviceBuffer(std::uint64_t index, std::chrono::nanoseconds start,
                                                 float amplitude = 0.4F) {
  const auto begin = static_cast<std::uint64_t>(start.count());
  return {deviceBuffer(index, amplitude),
          MonotonicPCMSampleInterval{begin, begin + static_cast<std::uint64_t>(kDeviceBufferDuration.count())}};
}

// What one converter makes of device buffers 0..count-1 in order: the bytes the capture path must deliver,
// across every owner, exactly once.
class ReferenceConversion {
 public:
  // From device buffer `first` on, as a start whose first kept buffer was `first` converts them.
  explicit ReferenceConversion(Executor& builds, std::uint64_t first = 0)
      : converter_(DynamicInputConverter::make(builds)), next_(first) {
    (void)converter_->prepare(*deviceBuffer(first));
  }
  void convertThrough(std::uint64_t count) {
    for (; next_ < count; ++next_) {
      auto result = converter_->convert(*deviceBuffer(next_));
      if (auto* converted = std::get_if<DynamicInputConverter::Converted>(&result)) {
        bytes_.insert(bytes_.end(), converted->pcm16.begin(), converted->pcm16.end());
      }
    }
  }
  // What a stop hands over after the buffers converted so far.
  void finish() {
    auto result = converter_->finish();
    if (auto* converted = std::get_if<DynamicInputConverter::Converted>(&result)) {
      bytes_.insert(bytes_.end(), converted->pcm16.begin(), converted->pcm16.end());
    }
  }
  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  // Drops the first `count` bytes once they were compared, so a long run holds little.
  void consume(std::size_t count) { bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(count)); }

 private:
  std::shared_ptr<DynamicInputConverter> converter_;
  std::uint64_t next_ = 0;
  Bytes bytes_;
};

}  // namespace roridud::voice_engine_test
