#pragma once

#include <memory>

#include "audio/SpeakingIndicatorPanel.hpp"

class QWidget;

namespace roridud {

class SpeakingWaveView;

// The speaking indicator's window in Qt: a frameless, translucent, always-on-top tool window of 232 x 48 that
// takes no focus and lets clicks through, placed bottom-centre of the primary screen's available area, 28 pixels
// above its bottom edge, and faded through its window opacity.
// Threading: the Qt main thread.
class QtSpeakingIndicatorPanel final : public SpeakingIndicatorPanel {
 public:
  QtSpeakingIndicatorPanel();
  ~QtSpeakingIndicatorPanel() override;

  void applyPalette(const IndicatorPalette& palette) override;
  [[nodiscard]] bool needsFadeIn() const override;
  void placeAndFadeIn(std::chrono::milliseconds duration) override;
  void fadeOut(std::chrono::milliseconds duration, std::function<void()> completion) override;
  void orderOut() override;
  void removeImmediately() override;
  void setFrameState(const SpeakingWaveFrameState& state) override;

  [[nodiscard]] QWidget& window() const;
  [[nodiscard]] SpeakingWaveView& waveView() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
