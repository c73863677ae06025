#pragma once

#include <limits>
#include <vector>

#include <QFont>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include "bounded/pill/BoundedSessionPrivacyPillModel.hpp"

class QPaintDevice;

namespace roridud::privacy_pill {

// The pill's fonts, in points: on a screen of more than 96 dots per inch they measure wider than the design's
// lengths, which is why every length that holds text is measured.
[[nodiscard]] QFont statusFont();
[[nodiscard]] QFont kindFont();
[[nodiscard]] QFont chipFont();
[[nodiscard]] QFont stopFont();

struct ChipLayout {
  QRectF rect;
  QRectF dot;
  QRectF textRect;
  // The fact's title, or the part of it that fits, elided.
  QString text;
};

struct PillLayout {
  QSizeF size;
  QRectF dot;
  QRectF statusRect;
  QRectF kindRect;
  QRectF divider;
  // Left to right; a chip with no room left of at least 30 wide is not drawn, nor any after it.
  std::vector<ChipLayout> chips;
  QRectF stopButton;
};

// Lays the pill out from its texts as they measure on `device` (its logical resolution): the titles and every
// chip take their text's width, and the pill is as wide as all of it needs, at least the design's `pillWidth`,
// at most `maximumWidth` (past which the last chips are shortened). Its height holds both title lines.
[[nodiscard]] PillLayout layOut(const RenderSnapshot& snapshot, const std::vector<FactDescriptor>& facts,
                                const QPaintDevice& device,
                                double maximumWidth = std::numeric_limits<double>::infinity());

}  // namespace roridud::privacy_pill
