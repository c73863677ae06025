#pragma once

#include <chrono>
#include <functional>

#include "audio/SpeakingIndicatorMode.hpp"
#include "audio/SpeakingWaveFrameState.hpp"

namespace roridud {

// The window of the speaking indicator as its controller drives it: a small borderless panel, 232 x 48, that
// floats above everything without taking focus or clicks, bottom-centre of the active screen's available area.
// The Qt panel lives in audio/view; tests use a recorder.
// Threading: the main sequence only.
class SpeakingIndicatorPanel {
 public:
  static constexpr int kWidth = 232;
  static constexpr int kHeight = 48;
  static constexpr int kBottomMargin = 28;

  SpeakingIndicatorPanel() = default;
  SpeakingIndicatorPanel(const SpeakingIndicatorPanel&) = delete;
  SpeakingIndicatorPanel& operator=(const SpeakingIndicatorPanel&) = delete;
  virtual ~SpeakingIndicatorPanel() = default;

  // Sets the wave's palette, dropping what was cached from the old one, and redraws.
  virtual void applyPalette(const IndicatorPalette& palette) = 0;
  // Not on screen, or not fully opaque.
  [[nodiscard]] virtual bool needsFadeIn() const = 0;
  // Places the panel on the active screen, orders it front without activating, and fades it to opaque.
  virtual void placeAndFadeIn(std::chrono::milliseconds duration) = 0;
  // Fades to transparent, then calls `completion` (on the main sequence) unless another fade replaced this one.
  virtual void fadeOut(std::chrono::milliseconds duration, std::function<void()> completion) = 0;
  virtual void orderOut() = 0;
  // Transparent and off screen at once.
  virtual void removeImmediately() = 0;
  virtual void setFrameState(const SpeakingWaveFrameState& state) = 0;
};

}  // namespace roridud
