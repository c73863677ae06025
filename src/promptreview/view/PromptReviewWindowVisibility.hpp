#pragma once

class QWidget;

namespace roridud {

// Whether a window is really composited on the screen the user sees: under X11, mapped and viewable (a window
// on another workspace is unmapped by the window manager) and its part on the screen not wholly covered by a
// viewable, drawn (not input-only) top-level window stacked above it; elsewhere, Qt's exposure of the window.
// Main thread only.
[[nodiscard]] bool promptReviewWindowComposited(QWidget& window);

}  // namespace roridud
