#pragma once

#include <array>

namespace roridud {

// A color in calibrated RGB with alpha, each component 0...1.
struct IndicatorColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  [[nodiscard]] IndicatorColor withAlpha(double value) const { return {red, green, blue, value}; }
  friend bool operator==(const IndicatorColor&, const IndicatorColor&) = default;
};

using IndicatorPalette = std::array<IndicatorColor, 4>;  // index 0 darkest

// What the speaking indicator is shown for; each mode has its own palette.
enum class SpeakingIndicatorMode { dictation, agentPrompt, questionAnswer };

[[nodiscard]] inline IndicatorPalette speakingIndicatorPalette(SpeakingIndicatorMode mode) {
  switch (mode) {
    case SpeakingIndicatorMode::agentPrompt:
      return {{{0.14, 0.22, 0.48, 1}, {0.32, 0.52, 0.76, 1}, {0.88, 0.78, 0.47, 1}, {1.00, 0.83, 0.30, 1}}};
    case SpeakingIndicatorMode::questionAnswer:
      return {{{0.15, 0.24, 0.52, 1}, {0.42, 0.62, 0.82, 1}, {0.97, 0.86, 0.52, 1}, {1.00, 0.80, 0.22, 1}}};
    case SpeakingIndicatorMode::dictation:
      break;
  }
  return {{{0.13, 0.20, 0.44, 1}, {0.23, 0.42, 0.74, 1}, {0.56, 0.76, 0.85, 1}, {0.99, 0.80, 0.25, 1}}};
}

}  // namespace roridud
