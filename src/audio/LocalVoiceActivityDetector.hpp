#pragma once

#include <cstdint>

#include "base/Bytes.hpp"

namespace roridud {

enum class LocalVADEvent : std::uint8_t { none, speechStarted, endpointReached, maximumSegmentReached };

// Decides, chunk by chunk of 16-bit little-endian mono PCM, when speech has started, when it has ended in silence
// and when a segment has grown too long, without the gateway. The owner resets the counters (assigns them) when
// it starts a new segment; the detector never resets itself, so `endpointReached` and `maximumSegmentReached`
// repeat until it does.
// Threading: a plain value; its owner serializes the calls.
struct LocalVoiceActivityDetector {
  double sampleRate = 24'000;
  double speechThresholdRMS = 420;  // raw 16-bit sample units; a chunk at or above it is speech
  double minimumSpeechSeconds = 0.25;
  double endpointSilenceSeconds = 0.7;
  double maximumSegmentSeconds = 30;
  std::int64_t totalFrames = 0;
  std::int64_t speechFrames = 0;
  std::int64_t trailingSilenceFrames = 0;
  bool hasSpeech = false;

  // One pass over the chunk, no allocation. An odd last byte is ignored; fewer than 2 bytes count nothing.
  LocalVADEvent consume(ByteView chunk);
  void resetCounters() noexcept {
    totalFrames = 0;
    speechFrames = 0;
    trailingSilenceFrames = 0;
    hasSpeech = false;
  }
};

}  // namespace roridud
