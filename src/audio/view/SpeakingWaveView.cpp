#include "audio/view/SpeakingWaveView.hpp"

#include <QPainter>
#include <QRadialGradient>

namespace roridud {

namespace {

QColor waveViewColor(const IndicatorColor& color) {
  return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                          static_cast<float>(color.blue), static_cast<float>(color.alpha));
}

void fillWaveViewSpot(QPainter& painter, const SpeakingIndicatorWave::RadialSpot& spot) {
  const QPointF centre(spot.centre.x, spot.centre.y);
  QRadialGradient gradient(centre, spot.radius);
  for (std::size_t i = 0; i < spot.colors.size(); ++i) gradient.setColorAt(spot.locations[i], waveViewColor(spot.colors[i]));
  // Only inside the circle, as an unextended radial gradient draws.
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawEllipse(centre, spot.radius, spot.radius);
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
  cachedWaveGradients_.reset();
  cachedCrestColors_.reset();
  update();
}

void SpeakingWaveView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  render(painter);
}

void SpeakingWaveView::render(QPainter& painter) {
  const double width = this->width();
  const double height = this->height();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The drawing math is y-up from the bottom edge.
  painter.translate(0, height);
  painter.scale(1, -1);
  switch (frameState_.style) {
    case SpeakingWaveStyle::wave:
      drawRibbons(painter, width, height);
      break;
    case SpeakingWaveStyle::thinkingDots:
      drawDots(painter, width, height);
      break;
    case SpeakingWaveStyle::orbListening:
      drawOrb(painter, width, height, false);
      break;
    case SpeakingWaveStyle::orbThinking:
      drawOrb(painter, width, height, true);
      break;
  }
  painter.restore();
}

const std::vector<QLinearGradient>& SpeakingWaveView::waveGradients(double width, double height) {
  if (!cachedWaveGradients_) {
    const auto locations = SpeakingIndicatorWave::gradientLocations(palette_.size());
    std::vector<QLinearGradient> gradients;
    for (const auto& ribbon : SpeakingIndicatorWave::ribbons) {
      QLinearGradient gradient(QPointF(SpeakingIndicatorWave::kInset, height / 2),
                               QPointF(width - SpeakingIndicatorWave::kInset, height / 2));
      gradient.setSpread(QGradient::PadSpread);  // extends past both ends
      const auto colors = SpeakingIndicatorWave::ribbonGradientColors(palette_, ribbon);
      for (std::size_t i = 0; i < colors.size(); ++i) gradient.setColorAt(locations[i], waveViewColor(colors[i]));
      gradients.push_back(gradient);
    }
    cachedWaveGradients_ = std::move(gradients);
  }
  return *cachedWaveGradients_;
}

void SpeakingWaveView::drawRibbons(QPainter& painter, double width, double height) {
  if (!sampleXs_ || sampleWidth_ != width) {
    sampleXs_ = SpeakingIndicatorWave::sampleXs(width);
    sampleWidth_ = width;
    cachedWaveGradients_.reset();
  }
  SpeakingIndicatorWave::ribbonPoints(width, height, frameState_.level, frameState_.phase, *sampleXs_, ribbonPoints_);
  const auto& gradients = waveGradients(width, height);
  const double midY = height / 2;
  painter.setPen(Qt::NoPen);
  for (std::size_t i = 0; i < ribbonPoints_.size() && i < gradients.size(); ++i) {
    const auto& points = ribbonPoints_[i];
    if (points.size() <= 1) continue;
    // A band symmetric about the middle line: out along the points, back along their mirror image.
    path_.clear();
    path_.setFillRule(Qt::WindingFill);
    path_.moveTo(points.front().x, midY);
    for (const auto& point : points) path_.lineTo(point.x, point.y);
    for (auto it = points.rbegin(); it != points.rend(); ++it) path_.lineTo(it->x, 2 * midY - it->y);
    path_.closeSubpath();
    painter.fillPath(path_, gradients[i]);
  }

  const auto& crest = ribbonPoints_[0];
  if (crest.size() <= 1) return;
  if (!cachedCrestColors_) {
    const auto colors = SpeakingIndicatorWave::crestColors(palette_);
    cachedCrestColors_ = CrestPens{waveViewColor(colors.keyline), waveViewColor(colors.glow), waveViewColor(colors.core)};
  }
  path_.clear();
  path_.moveTo(crest.front().x, crest.front().y);
  for (std::size_t k = 1; k < crest.size(); ++k) path_.lineTo(crest[k].x, crest[k].y);
  painter.setBrush(Qt::NoBrush);
  const std::array<std::pair<QColor, double>, 3> strokes = {{{cachedCrestColors_->keyline, 3.2},
                                                             {cachedCrestColors_->glow, 2.6},
                                                             {cachedCrestColors_->core, 1.2}}};
  for (const auto& [color, lineWidth] : strokes) {
    QPen pen(color, lineWidth);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.drawPath(path_);
  }
}

void SpeakingWaveView::drawDots(QPainter& painter, double width, double height) {
  for (const auto& dot : SpeakingIndicatorWave::thinkingDots(width, height, frameState_.phase, palette_)) {
    fillWaveViewSpot(painter, dot);
  }
}

void SpeakingWaveView::drawOrb(QPainter& painter, double width, double height, bool thinking) {
  const auto orb = SpeakingIndicatorWave::orb(width, height, frameState_.phase, frameState_.level, thinking, palette_);
  fillWaveViewSpot(painter, orb.body);
  for (const auto& spark : orb.sparks) fillWaveViewSpot(painter, spark);
}

}  // namespace roridud
