#include "audio/LocalVoiceActivityDetector.hpp"

#include <cmath>

namespace roridud {

LocalVADEvent LocalVoiceActivityDetector::consume(ByteView chunk) {
  if (chunk.size() < 2) return LocalVADEvent::none;
  const std::size_t frames = chunk.size() / 2;
  totalFrames += static_cast<std::int64_t>(frames);
  // The length limit comes before any level measurement and holds whatever the chunk's level.
  if (static_cast<double>(totalFrames) / sampleRate >= maximumSegmentSeconds) {
    return LocalVADEvent::maximumSegmentReached;
  }
  double sumOfSquares = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(chunk[2 * i]) |
                                                  static_cast<std::uint16_t>(chunk[2 * i + 1] << 8));
    sumOfSquares += static_cast<double>(sample) * static_cast<double>(sample);
  }
  const double rms = std::sqrt(sumOfSquares / static_cast<double>(frames));
  if (rms >= speechThresholdRMS) {
    speechFrames += static_cast<std::int64_t>(frames);
    trailingSilenceFrames = 0;
    if (!hasSpeech && static_cast<double>(speechFrames) / sampleRate >= minimumSpeechSeconds) {
      hasSpeech = true;
      return LocalVADEvent::speechStarted;
    }
    return LocalVADEvent::none;
  }
  if (!hasSpeech) {
    speechFrames = 0;  // speech must be continuous to count
    return LocalVADEvent::none;
  }
  trailingSilenceFrames += static_cast<std::int64_t>(frames);
  return static_cast<double>(trailingSilenceFrames) / sampleRate >= endpointSilenceSeconds
             ? LocalVADEvent::endpointReached
             : LocalVADEvent::none;
}

}  // namespace roridud
