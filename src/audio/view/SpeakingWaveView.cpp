/*
 * Paints the indicator in one of several styles chosen by the last frame state. The wave style is
 * rasterised by hand: drawRibbons() works out a vertical span for each pixel column and
 * fillColumn() blends it into an off-screen canvas, which is then drawn in one go. Dots and orb
 * are radial gradient spots painted directly through QPainter. Sample positions, column colours
 * and crest colours are cached between frames; a new width drops the first two, a new palette the
 * last two.
 */
#include "audio/view/SpeakingWaveView.hpp"

#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

namespace roridud {

namespace {

QColor waveViewColor(const IndicatorColor& color) {
  return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                          static_cast<float>(color.blue), static_cast<float>(color.alpha));
}

// colors and locations are read in parallel, so each colour needs a location at the same index.
void fillWaveViewSpot(QPainter& painter, const SpeakingIndicatorWave::RadialSpot& spot) {
  const QPointF centre(spot.centre.x, spot.centre.y);
  QRadialGradient gradient(centre, spot.radius);
  for (std::size_t i = 0; i < spot.colors.size(); ++i) gradient.setColorAt(spot.locations[i], waveViewColor(spot.colors[i]));
  // Only inside the circle, as an unextended radial gradient draws.
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawEllipse(centre, spot.radius, spot.radius);
}

// Index k of the segment [xs[k], xs[k + 1]] holding x (xs ascending, at least two values, x within them).
std::size_t waveViewSegment(const std::vector<double>& xs, double x) {
  // With xs = {0, 2, 4}, x = 2 gives segment 1, as a shared point belongs to the segment on its
  // right. x = 4 finds the end of the list and is held at segment 1 by the last clamp, so k + 1
  // remains a valid index.
  const auto it = std::upper_bound(xs.begin(), xs.end(), x);
  const auto k = static_cast<std::size_t>(std::max<std::ptrdiff_t>(it - xs.begin() - 1, 0));
  return std::min(k, xs.size() - 2);
}

}  // namespace

SpeakingWaveView::SpeakingWaveView(QWidget* parent)
    : QWidget(parent), palette_(speakingIndicatorPalette(SpeakingIndicatorMode::dictation)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void SpeakingWaveView::setFrameState(const SpeakingWaveFrameState& state) {
  frameState_ = state;
  update();
}

void SpeakingWaveView::applyIndicatorPalette(const IndicatorPalette& palette) {
  palette_ = palette;
  // Both caches hold colours computed from the old palette; without the resets the ribbons would
  // keep them until the width changed.
  cachedWaveGradients_.reset();
  cachedCrestColors_.reset();
  update();
}

void SpeakingWaveView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  render(painter);
}

void SpeakingWaveView::render(QPainter& painter) {
  if (frameState_.style == SpeakingWaveStyle::wave) {
    // Ribbons skip the y-up transform below, because fillColumn() does the flip itself while
    // writing canvas rows.
    drawRibbons(painter, width(), height());
    return;
  }
  const double w = width();
  const double h = height();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The drawing math is y-up from the bottom edge.
  painter.translate(0, h);
  // After the shift to the bottom edge, the negative scale turns y upwards: at height 48, y = 10
  // lands on widget row 38.
  painter.scale(1, -1);
  if (frameState_.style == SpeakingWaveStyle::thinkingDots) {
    drawDots(painter, w, h);
  } else {
    drawOrb(painter, w, h, frameState_.style == SpeakingWaveStyle::orbThinking);
  }
  painter.restore();
}

// Returns one premultiplied colour per pixel column for each ribbon. A filled cache is returned
// whatever the width argument, so drawRibbons() has to reset it on a width change before calling
// this.
const SpeakingWaveView::ColumnGradients& SpeakingWaveView::waveGradients(int width) {
  if (!cachedWaveGradients_) {
    const auto locations = SpeakingIndicatorWave::gradientLocations(palette_.size());
    const double start = SpeakingIndicatorWave::kInset;
    // At least 1, so a view no wider than its two insets does not divide by zero or run the
    // gradient backwards.
    const double span = std::max(width - 2 * SpeakingIndicatorWave::kInset, 1.0);
    ColumnGradients gradients;
    for (std::size_t r = 0; r < SpeakingIndicatorWave::ribbons.size(); ++r) {
      const auto colors = SpeakingIndicatorWave::ribbonGradientColors(palette_, SpeakingIndicatorWave::ribbons[r]);
      auto& columns = gradients[r];
      columns.resize(static_cast<std::size_t>(std::max(width, 0)));
      for (int x = 0; x < width; ++x) {
        // A linear gradient from the left inset to the right one, extended past both ends.
        const double t = (x + 0.5 - start) / span;
        // Finds the stop at or before t. With stops 0, 0.5 and 1, t = 0.75 gives k = 1 and f =
        // 0.5; t = 1.2 runs to the last stop and keeps its colour, and t below 0 keeps the first.
        // Since t must lie strictly above stop k to be blended, the divisor cannot be zero even
        // when two stops coincide.
        std::size_t k = 0;
        while (k + 1 < locations.size() && t > locations[k + 1]) ++k;
        IndicatorColor c = colors[k];
        if (k + 1 < locations.size() && t > locations[k]) {
          const double f = (t - locations[k]) / (locations[k + 1] - locations[k]);
          const auto& a = colors[k];
          const auto& b = colors[k + 1];
          c = {a.red + (b.red - a.red) * f, a.green + (b.green - a.green) * f, a.blue + (b.blue - a.blue) * f,
               a.alpha + (b.alpha - a.alpha) * f};
        }
        // Interpolated with straight alpha first and multiplied afterwards, to match the
        // premultiplied canvas.
        columns[static_cast<std::size_t>(x)] = {static_cast<float>(c.red * c.alpha),
                                                static_cast<float>(c.green * c.alpha),
                                                static_cast<float>(c.blue * c.alpha), static_cast<float>(c.alpha)};
      }
    }
    cachedWaveGradients_ = std::move(gradients);
  }
  return *cachedWaveGradients_;
}

// Blends a vertical span, given in y-up heights, over column x with soft ends. x is not checked,
// so callers must keep it within the canvas; rows are clipped here.
void SpeakingWaveView::fillColumn(int x, double low, double high, const PremultipliedColor& color) {
  const int h = canvas_.height();
  // Rows run downwards: row r covers the y-up heights [h - r - 1, h - r].
  const double top = h - high;
  const double bottom = h - low;
  const int first = std::max(static_cast<int>(std::floor(top)), 0);
  const int last = std::min(static_cast<int>(std::ceil(bottom)), h);
  for (int r = first; r < last; ++r) {
    // The part of row r that the span covers. At height 48, the span 20.25 to 22.5 becomes rows
    // 25.5 to 27.75, giving 0.5, 1 and 0.75 for rows 25, 26 and 27.
    const double coverage = std::min(bottom, r + 1.0) - std::max(top, static_cast<double>(r));
    if (coverage <= 0) continue;
    const auto cov = static_cast<float>(coverage);
    auto* pixel = reinterpret_cast<QRgb*>(canvas_.scanLine(r)) + x;
    // Source-over for premultiplied colours, with coverage scaling both colour and alpha. A
    // channel of 0.5 at coverage 0.5 over an empty pixel gives 63.75, stored as 64.
    const float keep = 1 - color.alpha * cov;
    const auto blend = [keep, cov](float source, int destination) {
      return static_cast<int>(std::clamp(source * cov * 255 + static_cast<float>(destination) * keep, 0.0F, 255.0F) + 0.5F);
    };
    *pixel = qRgba(blend(color.red, qRed(*pixel)), blend(color.green, qGreen(*pixel)), blend(color.blue, qBlue(*pixel)),
                   blend(color.alpha, qAlpha(*pixel)));
  }
}

void SpeakingWaveView::drawRibbons(QPainter& painter, int width, int height) {
  // Column colours depend on the width as well as the palette, so they go with the sample
  // positions. Crest colours depend on the palette alone and stay.
  if (!sampleXs_ || sampleWidth_ != width) {
    sampleXs_ = SpeakingIndicatorWave::sampleXs(width);
    sampleWidth_ = width;
    cachedWaveGradients_.reset();
  }
  if (canvas_.size() != QSize(width, height)) canvas_ = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
  // Needed each frame, since fillColumn() blends over what is already there and the last frame
  // would show through.
  canvas_.fill(Qt::transparent);
  const auto& xs = *sampleXs_;
  SpeakingIndicatorWave::ribbonPoints(width, height, frameState_.level, frameState_.phase, xs, ribbonPoints_);
  const double midY = height / 2.0;
  if (xs.size() > 1) {
    const auto& gradients = waveGradients(width);
    for (std::size_t i = 0; i < ribbonPoints_.size(); ++i) {
      const auto& points = ribbonPoints_[i];
      if (points.size() <= 1) continue;
      // A band symmetric about the middle line: out along the points, back along their mirror image.
      for (int x = std::max(static_cast<int>(std::floor(xs.front())), 0); x < width; ++x) {
        const double cx = x + 0.5;
        if (cx < xs.front() || cx > xs.back()) continue;
        // The segment is looked up in xs but used to index points, so points[k] has to belong to
        // xs[k]. The range check above keeps cx where the lookup is valid.
        const std::size_t k = waveViewSegment(xs, cx);
        const double f = (cx - points[k].x) / (points[k + 1].x - points[k].x);
        // The distance from the middle line, whichever side the point is on: with the middle at
        // 24, a y of 30 or 18 both fill 18 to 30.
        const double half = std::abs(points[k].y + (points[k + 1].y - points[k].y) * f - midY);
        fillColumn(x, midY - half, midY + half, gradients[i][static_cast<std::size_t>(x)]);
      }
    }

    // The crest: ribbon 0's line stroked three times, round caps. Across a column, a stroke of width w about a
    // line of slope s is w * sqrt(1 + s^2) tall.
    const auto& crest = ribbonPoints_[0];
    if (!cachedCrestColors_) {
      const auto colors = SpeakingIndicatorWave::crestColors(palette_);
      CrestColors pens;
      const std::array<IndicatorColor, 3> sources = {colors.keyline, colors.glow, colors.core};
      for (std::size_t p = 0; p < 3; ++p) {
        const auto& c = sources[p];
        pens[p] = {static_cast<float>(c.red * c.alpha), static_cast<float>(c.green * c.alpha),
                   static_cast<float>(c.blue * c.alpha), static_cast<float>(c.alpha)};
      }
      cachedCrestColors_ = pens;
    }
    // Widest first, so each narrower stroke leaves the edges of the one beneath it visible.
    constexpr std::array<double, 3> kCrestWidths = {3.2, 2.6, 1.2};
    for (std::size_t p = 0; p < 3; ++p) {
      const double radius = kCrestWidths[p] / 2;
      // Widened by the radius to make room for the round caps, then clipped to the canvas for
      // fillColumn().
      const int from = std::max(static_cast<int>(std::floor(crest.front().x - radius)), 0);
      const int to = std::min(static_cast<int>(std::ceil(crest.back().x + radius)), width);
      for (int x = from; x < to; ++x) {
        const double cx = x + 0.5;
        double centre = 0;
        double half = 0;
        if (cx < crest.front().x || cx > crest.back().x) {
          const auto& end = cx < crest.front().x ? crest.front() : crest.back();
          const double dx = std::abs(cx - end.x);
          if (dx >= radius) continue;
          centre = end.y;
          // Half the height of the cap's circle at this column: radius 1.6 at distance 0.96 gives
          // 1.28. The check above keeps the root's argument positive.
          half = std::sqrt(radius * radius - dx * dx);
        } else {
          const std::size_t k = waveViewSegment(xs, cx);
          const double slope = (crest[k + 1].y - crest[k].y) / (crest[k + 1].x - crest[k].x);
          centre = crest[k].y + slope * (cx - crest[k].x);
          // Steeper parts need taller columns to keep the same thickness: radius 0.6 at slope 0.75
          // gives 0.6 * 1.25 = 0.75.
          half = radius * std::sqrt(1 + slope * slope);
        }
        fillColumn(x, centre - half, centre + half, (*cachedCrestColors_)[p]);
      }
    }
  }
  painter.drawImage(QPointF(0, 0), canvas_);
}

void SpeakingWaveView::drawDots(QPainter& painter, double width, double height) {
  for (const auto& dot : SpeakingIndicatorWave::thinkingDots(width, height, frameState_.phase, palette_)) {
    fillWaveViewSpot(painter, dot);
  }
}

void SpeakingWaveView::drawOrb(QPainter& painter, double width, double height, bool thinking) {
  const auto orb = SpeakingIndicatorWave::orb(width, height, frameState_.phase, frameState_.level, thinking, palette_);
  // The body goes first so that the sparks are painted over it.
  fillWaveViewSpot(painter, orb.body);
  for (const auto& spark : orb.sparks) fillWaveViewSpot(painter, spark);
}

}  // namespace roridud
