#pragma once

#include <QByteArray>

#include <optional>

class QWidget;

namespace roridud {

// Draws a laid-out widget tree into an sRGB image at a scale and encodes it as PNG, the image recording the
// view's size in points (its resolution is the scale times 72 dots per inch). Main thread.
namespace AgentIslandSnapshotRenderer {

// nullopt unless 1 <= scale <= 4 and the view has a size, or when the image cannot be made or encoded.
[[nodiscard]] std::optional<QByteArray> png(QWidget& view, double scale);

}  // namespace AgentIslandSnapshotRenderer

}  // namespace roridud
