#pragma once

#include <cstdint>
#include <string>

namespace roridud {

// What the speaking indicator's window needs to know of, and say to, the X11 desktop, over a short connection of
// its own (`displayName` empty: $DISPLAY).
// Threading: any thread; nothing is kept between calls.
struct X11IndicatorWindow {
  // Whether a compositing manager runs on the default screen (the _NET_WM_CM_S<n> selection has an owner).
  // Without one, a window's alpha channel is not blended: a translucent panel shows as an opaque black box.
  // False when the display cannot be reached.
  [[nodiscard]] static bool compositingManagerRunning(const std::string& displayName = {});

  // Declares the window as shown on every desktop (EWMH sticky, desktop 0xFFFFFFFF), above others and kept out
  // of task bars and pagers. An override-redirect window is on every desktop anyway; this tells pagers and
  // compositors the same.
  static void declareOnEveryDesktop(std::uint32_t window, const std::string& displayName = {});
};

}  // namespace roridud
