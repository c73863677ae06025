/*
 * Paints the island's silhouette and the small activity glyph that shows a run's state. Both
 * painters flip the axes first, so shapes are given from the lower-left corner with y pointing up,
 * and IslandCoordinates makes the same conversion for child widgets. The glyph's picture depends
 * on its tone, and for the confirming and working tones also on its phase, which static helpers
 * turn into a dot index or bar rectangles.
 */
#include "island/view/AgentIslandShellView.hpp"

#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "island/view/AgentIslandTheme.hpp"

namespace roridud {

namespace {

// Paints in the island's lower-left, y-up coordinates.
void flipToIslandCoordinates(QPainter& painter, int height) {
  // Both steps together map y to height - y. The translation must come first; after the flip it
  // would push the drawing out of the widget.
  painter.translate(0, height);
  painter.scale(1, -1);
}

}  // namespace

QRect IslandCoordinates::rect(double x, double y, double width, double height) const {
  // Qt wants the top edge, so the rectangle's own height is subtracted too: in a height of 60, y
  // 10 and height 16 give a top of 34.
  return QRect(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(height_ - y - height)),
               static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
}

AgentIslandShellView::AgentIslandShellView(QWidget* parent) : QWidget(parent) {
  // The corners outside the outline are never painted, so the widget must not fill its background
  // or claim to be opaque.
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  setAutoFillBackground(false);
}

// Builds the outline in y-up coordinates: square corners at y = h, the screen side, and rounded
// ones at y = 0.
QPainterPath AgentIslandShellView::maskPath(QSizeF size, double lowerCornerRadius) {
  const double w = std::max(size.width(), 0.0);
  const double h = std::max(size.height(), 0.0);
  // The radius is held to half the shorter side so that the curves cannot overlap: a 200 by 12
  // island with radius 10 gets 6. Negative sizes and radii count as zero.
  const double r = std::min(std::min(w, h) * 0.5, std::max(lowerCornerRadius, 0.0));
  // Distance of the curve's control points from the corner; radius 10 gives 4.48, which comes
  // close to a quarter circle.
  const double k = r * 0.448;
  QPainterPath path;
  path.moveTo(0, h);
  path.lineTo(w, h);
  path.lineTo(w, r);
  path.cubicTo(w, k, w - k, 0, w - r, 0);
  path.lineTo(r, 0);
  path.cubicTo(k, 0, 0, k, 0, r);
  path.closeSubpath();
  return path;
}

void AgentIslandShellView::paintEvent(QPaintEvent*) {
  if (width() <= 0 || height() <= 0) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  flipToIslandCoordinates(painter, height());
  const QPainterPath outline = maskPath(QSizeF(width(), height()), lowerCornerRadius);
  painter.fillPath(outline, AgentIslandTheme::silhouette());
  // The topmost strip is drawn hard-edged so that the island meets the screen edge without a seam.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  // In flipped coordinates y = height - 1 is the top pixel row.
  painter.fillRect(QRectF(0, std::max(0.0, height() - 1.0), width(), std::min(height(), 1)),
                   AgentIslandTheme::silhouette());
  painter.restore();
  if (highContrast) {
    QColor white(255, 255, 255);
    white.setAlphaF(0.18F);
    // The pen is centred on the outline, so along the widget's edges half of the line falls
    // outside and is clipped.
    painter.strokePath(outline, QPen(white, 1));
  }
}

AgentIslandActivityGlyphView::AgentIslandActivityGlyphView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
}

const QColor& AgentIslandActivityGlyphView::color(Tone tone) {
  switch (tone) {
    case Tone::confirming: return AgentIslandTheme::tertiaryText();
    case Tone::working: return AgentIslandTheme::activeBlue();
    case Tone::question: return AgentIslandTheme::questionCyan();
    case Tone::approval: return AgentIslandTheme::approvalAmber();
    case Tone::completed: return AgentIslandTheme::completionGreen();
    case Tone::failed: return AgentIslandTheme::failureRed();
    case Tone::cancelled: return AgentIslandTheme::cancelledGray();
  }
  return AgentIslandTheme::activeBlue();
}

AgentIslandActivityGlyphView::Tone AgentIslandActivityGlyphView::toneFor(AgentIslandRunPhase phase) {
  switch (phase) {
    case AgentIslandRunPhase::confirming: return Tone::confirming;
    case AgentIslandRunPhase::working: return Tone::working;
    case AgentIslandRunPhase::question: return Tone::question;
    case AgentIslandRunPhase::approval: return Tone::approval;
    case AgentIslandRunPhase::completed: return Tone::completed;
    case AgentIslandRunPhase::failed: return Tone::failed;
    case AgentIslandRunPhase::cancelled: return Tone::cancelled;
  }
  // Reached only by a value outside the enumerators, which is then shown as working.
  return Tone::working;
}

// Splits a phase from 0 to 1 into four equal steps: 0.5 gives 2, and 1.0 gives 4, held to 3. The
// negated test also sends NaN to 0, and both limits apply before the cast, which is undefined for
// values an int cannot hold.
int AgentIslandActivityGlyphView::confirmingActiveIndex(double phase) {
  const double index = std::floor(phase * 4);
  if (!(index > 0)) return 0;
  return index > 2 ? 3 : static_cast<int>(index);
}

std::vector<QRectF> AgentIslandActivityGlyphView::workingBars(double phase, double middle) {
  static constexpr std::array<double, 6> xs{1, 4, 7, 11, 14, 17};
  static constexpr std::array<double, 6> offsets{0, 0.92, 1.84, 2.76, 3.68, 4.6};
  std::vector<QRectF> rects;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    // The sine is scaled to whole heights from 3 to 11, and the offsets make the bars rise one
    // after another. At phase 0 the first bar is 7 high and the second 10.
    const double bar = std::round((std::sin(2 * std::numbers::pi * phase + offsets[i]) + 1) * 0.5 * 8 + 3);
    rects.emplace_back(xs[i], middle - bar / 2, 2, bar);
  }
  // The fixed small square must stay last, because paintEvent gives the last rectangle its own
  // colour.
  rects.emplace_back(22, middle + 3, 2, 2);
  return rects;
}

void AgentIslandActivityGlyphView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!painter.isActive()) return;
  painter.setRenderHint(QPainter::Antialiasing, false);
  flipToIslandCoordinates(painter, height());
  // High contrast changes the colour of the confirming tone only.
  const QColor fill =
      tone == Tone::confirming && highContrast ? AgentIslandTheme::highContrastTertiaryText() : color(tone);
  const double m = height() / 2.0;
  const auto square = [&](double x, double y) { painter.fillRect(QRectF(x, y, 3, 3), fill); };
  switch (tone) {
    case Tone::confirming: {
      const int active = confirmingActiveIndex(phase);
      for (int i = 0; i < 4; ++i) {
        QColor dot = fill;
        dot.setAlphaF(i == active ? 1.0F : 0.32F);
        painter.fillRect(QRectF(2 + 5 * i, m - 1, 3, 3), dot);
      }
      break;
    }
    case Tone::working: {
      const auto rects = workingBars(phase, m);
      for (std::size_t i = 0; i + 1 < rects.size(); ++i) painter.fillRect(rects[i], fill);
      painter.fillRect(rects.back(), AgentIslandTheme::pinkSpark());
      break;
    }
    case Tone::question:
      // From here on y counts from the bottom edge, not the middle. The mark runs from the bar at
      // 12 down to the dot at 2, so it needs a height of at least 14.
      for (const QRectF& r : {QRectF(5, 12, 10, 2), QRectF(13, 8, 2, 4), QRectF(9, 6, 6, 2), QRectF(9, 2, 2, 2)}) {
        painter.fillRect(r, fill);
      }
      break;
    case Tone::approval:
      painter.fillRect(QRectF(5, 4, 14, 9), fill);
      // Painted after the body in the silhouette colour, so it looks like a hole in it.
      painter.fillRect(QRectF(11, 8, 2, 3), AgentIslandTheme::silhouette());
      break;
    case Tone::completed:
      // The squares step down to y = 2 at the third and up again to 8, forming a tick.
      for (const auto& [x, y] : {std::pair{3, 7}, {6, 4}, {9, 2}, {12, 5}, {15, 8}}) square(x, y);
      break;
    case Tone::failed:
      for (const auto& [x, y] : {std::pair{5, 3}, {5, 12}, {8, 6}, {8, 9}, {11, 9}, {11, 6}, {14, 12}, {14, 3}}) {
        square(x, y);
      }
      break;
    case Tone::cancelled: painter.fillRect(QRectF(4, 7, 16, 3), fill); break;
  }
}

}  // namespace roridud
