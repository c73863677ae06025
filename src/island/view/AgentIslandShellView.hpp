#pragma once

#include <QPainterPath>
#include <QSizeF>
#include <QWidget>

#include "island/AgentIslandPresentation.hpp"

namespace roridud {

// Maps the island's drawing coordinates (origin at the lower left, y up, as its layout is stated) onto a widget's
// own (origin at the upper left).
class IslandCoordinates {
 public:
  explicit IslandCoordinates(double height) : height_(height) {}
  // A child's frame (x, y, width, height) with y measured up from the bottom edge.
  [[nodiscard]] QRect rect(double x, double y, double width, double height) const;

 private:
  double height_;
};

// The base of every full-size island view: the dark silhouette hanging from the top edge of the screen, square at
// the top and rounded at its two lower corners, outlined in white when high contrast is on. Not opaque.
class AgentIslandShellView : public QWidget {
 public:
  explicit AgentIslandShellView(QWidget* parent = nullptr);

  // The island's outline in lower-left, y-up coordinates; the radius is clamped to half the shorter side and to 0.
  [[nodiscard]] static QPainterPath maskPath(QSizeF size, double lowerCornerRadius);

  double lowerCornerRadius = 10;
  bool highContrast = false;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The small pixel glyph of a run's phase; the confirming and working tones animate as their owner advances
// `phase` in [0, 1).
class AgentIslandActivityGlyphView final : public QWidget {
 public:
  enum class Tone { confirming, working, question, approval, completed, failed, cancelled };

  explicit AgentIslandActivityGlyphView(QWidget* parent = nullptr);

  [[nodiscard]] static const QColor& color(Tone tone);
  [[nodiscard]] static Tone toneFor(AgentIslandRunPhase phase);
  // The rectangles (x, y, width, height; y up from the bottom edge) the working tone fills at `phase` for a view
  // whose vertical middle is `middle`: six bars, then the spark.
  [[nodiscard]] static std::vector<QRectF> workingBars(double phase, double middle);
  // The index, 0 to 3, of the lit square of the confirming tone.
  [[nodiscard]] static int confirmingActiveIndex(double phase);

  Tone tone = Tone::working;
  double phase = 0;
  bool highContrast = false;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace roridud
