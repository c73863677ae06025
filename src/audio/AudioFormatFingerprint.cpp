/*
 * Reduces a stream format to the values a converter depends on, so that two buffers can be matched
 * with a single equality test.
 */
#include "audio/AudioFormatFingerprint.hpp"

#include <cmath>

namespace roridud {

std::optional<AudioFormatFingerprint> AudioFormatFingerprint::of(const AudioStreamFormat& format) noexcept {
  // A NaN rate would never compare equal, not even to itself.
  if (!std::isfinite(format.sampleRate) || !format.isValid()) return std::nullopt;
  AudioFormatFingerprint fingerprint;
  fingerprint.sampleRate = format.sampleRate;
  fingerprint.channelCount = format.channelCount;
  fingerprint.sampleFormat = format.sampleFormat;
  fingerprint.interleaved = format.interleaved;
  fingerprint.bytesPerFrame = format.bytesPerFramePerPlane();
  fingerprint.bitsPerChannel = format.bytesPerSample() * 8;
  return fingerprint;
}

}  // namespace roridud
