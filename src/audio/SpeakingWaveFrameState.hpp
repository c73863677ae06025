#pragma once

namespace roridud {

enum class SpeakingWaveStyle { wave, thinkingDots, orbListening, orbThinking };

// What the wave view draws in one frame.
struct SpeakingWaveFrameState {
  float level = 0;       // 0...1
  bool processing = false;
  double phase = 0;      // animation time in seconds
  SpeakingWaveStyle style = SpeakingWaveStyle::wave;
  friend bool operator==(const SpeakingWaveFrameState&, const SpeakingWaveFrameState&) = default;
};

}  // namespace roridud
