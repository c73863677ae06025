#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QPainterPath>
#include <QWidget>

#include <array>
#include <optional>
#include <vector>

#include "audio/SpeakingIndicatorMode.hpp"
#include "audio/SpeakingIndicatorWave.hpp"
#include "audio/SpeakingWaveFrameState.hpp"

namespace roridud {

// Draws the speaking indicator's content from its frame state and palette: four translucent ribbons that follow
// the voice level, three pulsing dots while processing, or the assistant orb with its sparks. Drawing works in
// the indicator's y-up coordinates, flipped once here. Sample positions, ribbon gradients, crest colors and point
// storage are kept from frame to frame; the gradients and crest colors are rebuilt after a palette change.
// Threading: the Qt main thread.
class SpeakingWaveView final : public QWidget {
 public:
  explicit SpeakingWaveView(QWidget* parent = nullptr);

  void setFrameState(const SpeakingWaveFrameState& state);
  [[nodiscard]] const SpeakingWaveFrameState& frameState() const { return frameState_; }
  // Sets the palette and drops what was cached from the old one.
  void applyIndicatorPalette(const IndicatorPalette& palette);
  // Draws the whole view into `painter`, whose device is at least the view's size.
  void render(QPainter& painter);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  struct CrestPens {
    QColor keyline;
    QColor glow;
    QColor core;
  };

  void drawRibbons(QPainter& painter, double width, double height);
  void drawDots(QPainter& painter, double width, double height);
  void drawOrb(QPainter& painter, double width, double height, bool thinking);
  const std::vector<QLinearGradient>& waveGradients(double width, double height);

  SpeakingWaveFrameState frameState_;
  IndicatorPalette palette_;
  std::optional<std::vector<double>> sampleXs_;
  double sampleWidth_ = 0;
  std::optional<std::vector<QLinearGradient>> cachedWaveGradients_;
  std::optional<CrestPens> cachedCrestColors_;
  SpeakingIndicatorWave::RibbonPoints ribbonPoints_;
  QPainterPath path_;
};

}  // namespace roridud
