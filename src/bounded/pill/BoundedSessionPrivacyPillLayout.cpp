/*
 * Measures the pill's texts in its own fonts on the target device and turns them into rectangles
 * for the painter. `layOut` goes over the facts twice: first it adds up what every chip needs at
 * full width, which settles the pill's size, then it pins the stop button to the right edge and
 * fills the space left of it with chips. Everything is placed around one horizontal centre line,
 * and no state is kept between calls.
 */
#include "bounded/pill/BoundedSessionPrivacyPillLayout.hpp"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>

namespace roridud::privacy_pill {

namespace {

QFont monospaced(double points, QFont::Weight weight) {
  QFont font("monospace");
  font.setStyleHint(QFont::Monospace);
  font.setPointSizeF(points);
  font.setWeight(weight);
  return font;
}

// The design's lengths, in pixels; those that hold text grow with it.
struct Lengths {
  double dotX = 15, dotSize = 10, titleGap = 8, leastTitleWidth = 86, statusLine = 18, kindLine = 14;
  double dividerGap = 12, chipsGap = 10, chipLeading = 7 + 11 + 4 /* edge, dot, gap */, chipTrailing = 7;
  double chipHeight = 20, chipSpacing = 6, chipDot = 7, leastChip = 30;
  double stopMargin = 8, leastStopWidth = 62, stopHeight = 32, stopPadding = 12, verticalMargin = 9;
};
constexpr Lengths k{};

}  // namespace

QFont statusFont() { return monospaced(11.5, QFont::DemiBold); }
QFont kindFont() { return monospaced(8.5, QFont::Medium); }
QFont chipFont() { return monospaced(8.5, QFont::DemiBold); }
QFont stopFont() { return monospaced(9.5, QFont::DemiBold); }

PillLayout layOut(const RenderSnapshot& snapshot, const std::vector<FactDescriptor>& facts, const QPaintDevice& device,
                  double maximumWidth) {
  const QFontMetricsF status(statusFont(), &device);
  const QFontMetricsF kind(kindFont(), &device);
  const QFontMetricsF chip(chipFont(), &device);
  const QFontMetricsF stop(stopFont(), &device);
  // Rounded up: a text drawn into exactly its fractional advance may still be elided by a pixel.
  const auto width = [](const QFontMetricsF& metrics, const std::string& text) {
    return std::ceil(metrics.horizontalAdvance(QString::fromStdString(text)));
  };

  PillLayout layout;
  const double statusLine = std::max(k.statusLine, std::ceil(status.height()));
  const double kindLine = std::max(k.kindLine, std::ceil(kind.height()));
  const double chipHeight = std::max(k.chipHeight, std::ceil(chip.height()) + 4);
  // Wide enough for either label, so the button keeps its width when "Stop" gives way to
  // "Ending…". A widest label of 40 gives 40 + 24 = 64, just over the least width of 62.
  const double stopWidth = std::max(k.leastStopWidth, std::max(width(stop, "Stop"), width(stop, "Ending…")) +
                                                         2 * k.stopPadding);
  const double stopHeight = std::max(k.stopHeight, std::ceil(stop.height()) + 12);
  // At the design's lengths all three agree: 50, 18 + 14 + 18 = 50 and 32 + 18 = 50. Larger font
  // metrics make the second or third win.
  const double height = std::max({pillHeight, statusLine + kindLine + 2 * k.verticalMargin, stopHeight + 2 * 9.0});
  const double centre = height / 2;

  layout.dot = QRectF(k.dotX, centre - k.dotSize / 2, k.dotSize, k.dotSize);
  const double textX = layout.dot.right() + k.titleGap;
  const double titles =
      std::max({k.leastTitleWidth, width(status, snapshot.statusTitle), width(kind, snapshot.kindTitle)});
  const double titlesTop = centre - (statusLine + kindLine) / 2;
  layout.statusRect = QRectF(textX, titlesTop, titles, statusLine);
  layout.kindRect = QRectF(textX, titlesTop + statusLine, titles, kindLine);
  const double dividerX = textX + titles + k.dividerGap;
  layout.divider = QRectF(dividerX, centre - 12, 1, 24);

  // What every chip needs whole, and so the whole pill.
  std::vector<double> natural;
  double needed = dividerX + 1 + k.chipsGap;
  for (const auto& fact : facts) {
    natural.push_back(k.chipLeading + width(chip, fact.title) + k.chipTrailing);
    needed += natural.back() + k.chipSpacing;
  }
  // The loop left a chip spacing after the last chip; taking it off here puts the stop margin in
  // its place.
  needed += k.stopMargin - k.chipSpacing + stopWidth + k.stopMargin;
  // The maximum beats the design width: needing 700 with a maximum of 640 gives 640, while needing
  // 500 without a maximum gives 620.
  layout.size = QSizeF(std::min(std::max(pillWidth, needed), std::max(maximumWidth, 0.0)), height);

  layout.stopButton = QRectF(layout.size.width() - k.stopMargin - stopWidth, centre - stopHeight / 2, stopWidth,
                             stopHeight);
  const double limit = layout.stopButton.left() - k.stopMargin;
  double x = dividerX + 1 + k.chipsGap;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    // With 45 left, a chip that needs 110 gets 45, of which 16 hold text. With 25 left the loop
    // ends instead of trying a shorter fact, so `chips[i]` belongs to `facts[i]`.
    const double chipWidth = std::min(natural[i], limit - x);
    if (chipWidth < k.leastChip) break;
    ChipLayout placed;
    placed.rect = QRectF(x, centre - chipHeight / 2, chipWidth, chipHeight);
    // The dot of 7 is centred in the 11 that `chipLeading` keeps for it: 7 + (11 - 7) / 2 = 9.
    placed.dot = QRectF(x + 9, centre - k.chipDot / 2, k.chipDot, k.chipDot);
    placed.textRect = placed.rect.adjusted(k.chipLeading, 0, -k.chipTrailing, 0);
    placed.text = chip.elidedText(QString::fromStdString(facts[i].title), Qt::ElideRight, placed.textRect.width());
    layout.chips.push_back(placed);
    x += chipWidth + k.chipSpacing;
  }
  return layout;
}

}  // namespace roridud::privacy_pill
