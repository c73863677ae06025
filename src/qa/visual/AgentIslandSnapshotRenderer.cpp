#include "qa/visual/AgentIslandSnapshotRenderer.hpp"

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QWidget>

#include <cmath>

namespace roridud::AgentIslandSnapshotRenderer {

std::optional<QByteArray> png(QWidget& view, double scale) {
  if (!std::isfinite(scale) || scale < 1 || scale > 4) return std::nullopt;
  const QRect bounds = view.rect();
  if (bounds.isEmpty()) return std::nullopt;
  view.ensurePolished();
  if (QLayout* layout = view.layout()) layout->activate();
  const int width = static_cast<int>(std::lround(bounds.width() * scale));
  const int height = static_cast<int>(std::lround(bounds.height() * scale));
  QImage image(width, height, QImage::Format_RGBA8888_Premultiplied);
  if (image.isNull()) return std::nullopt;
  image.setColorSpace(QColorSpace::SRgb);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    if (!painter.isActive()) return std::nullopt;
    painter.scale(scale, scale);
    // The widget's own drawing only: a window's opacity (the island fades in) is no part of the picture.
    view.render(&painter, QPoint(), QRegion(bounds), QWidget::DrawChildren);
  }
  // The image's resolution carries its size in points: 72 dots per inch at scale 1.
  const int dotsPerMeter = static_cast<int>(std::lround(scale * 72 / 0.0254));
  image.setDotsPerMeterX(dotsPerMeter);
  image.setDotsPerMeterY(dotsPerMeter);
  QByteArray data;
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
  return data;
}

}  // namespace roridud::AgentIslandSnapshotRenderer
