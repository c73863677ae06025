#pragma once

#include <QImage>
#include <QWidget>

#include <array>
#include <optional>
#include <vector>

#include "audio/SpeakingIndicatorMode.hpp"
#include "audio/SpeakingIndicatorWave.hpp"
#include "audio/SpeakingWaveFrameState.hpp"

namespace roridud {

// Draws the speaking indicator's content from its frame state and palette: four translucent ribbons that follow
// the voice level, three pulsing dots while processing, or the assistant orb with its sparks. The drawing math is
// in the indicator's y-up coordinates, flipped here. Sample positions, ribbon gradients, crest colors and point
// storage are kept from frame to frame; the gradients and crest colors are rebuilt after a palette change.
//
// The ribbons are not filled as paths: each band is symmetric about the middle line and has one gradient color
// per pixel column (the gradient runs along x), so they are rasterized column by column, with exact vertical
// coverage, into an image the view keeps, and the crest strokes the same way. The raster paint engine hands a
// large antialiased fill to a thread pool, and waking it costs more than this whole 232 x 48 frame.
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
  // A premultiplied color, components 0...1.
  struct PremultipliedColor {
    float red = 0;
    float green = 0;
    float blue = 0;
    float alpha = 0;
  };
  // Each ribbon's gradient evaluated at every pixel column.
  using ColumnGradients = std::array<std::vector<PremultipliedColor>, 4>;
  using CrestColors = std::array<PremultipliedColor, 3>;  // keyline, glow, core

  void drawRibbons(QPainter& painter, int width, int height);
  void drawDots(QPainter& painter, double width, double height);
  void drawOrb(QPainter& painter, double width, double height, bool thinking);
  const ColumnGradients& waveGradients(int width);
  // Blends `color` over column `x` of the canvas between the y-up heights `low` and `high`.
  void fillColumn(int x, double low, double high, const PremultipliedColor& color);

  SpeakingWaveFrameState frameState_;
  IndicatorPalette palette_;
  std::optional<std::vector<double>> sampleXs_;
  int sampleWidth_ = -1;
  std::optional<ColumnGradients> cachedWaveGradients_;
  std::optional<CrestColors> cachedCrestColors_;
  SpeakingIndicatorWave::RibbonPoints ribbonPoints_;
  QImage canvas_;
};

}  // namespace roridud
