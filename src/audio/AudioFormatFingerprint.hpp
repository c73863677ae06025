#pragma once

#include <cstdint>
#include <optional>

#include "platform/AudioPCMBuffer.hpp"

namespace roridud {

// The identity of an input stream format: a converter built for one fingerprint serves every buffer with an equal
// fingerprint, and a change of any field asks for a new converter.
struct AudioFormatFingerprint {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  AudioSampleFormat sampleFormat = AudioSampleFormat::int16;
  bool interleaved = true;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;

  // Nothing for a rate that is not finite and positive or a channel count out of range.
  [[nodiscard]] static std::optional<AudioFormatFingerprint> of(const AudioStreamFormat& format) noexcept;

  friend bool operator==(const AudioFormatFingerprint&, const AudioFormatFingerprint&) = default;
};

}  // namespace roridud
