#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/WindowPixelCapture.hpp"

namespace roridud {

// One X window's pixels through the Composite extension: the window is redirected automatically for the moment
// of the capture (the server keeps showing it), its named pixmap is read with GetImage (the pointer is never in
// it) and turned into gray at the asked size. The window list is EWMH's: _NET_CLIENT_LIST_STACKING without
// hidden windows, windows of another workspace and any but normal and dialog windows; only viewable ones.
// Threading: one thread at a time; it has a display connection of its own, so any one thread may use it.
class X11WindowPixelCapture final : public WindowPixelCapture {
 public:
  // An empty display means $DISPLAY.
  explicit X11WindowPixelCapture(std::string display = {});
  ~X11WindowPixelCapture() override;

  [[nodiscard]] std::vector<CapturableWindow> capturableWindows() override;
  [[nodiscard]] GrayImage captureWindow(std::uint32_t windowID, int width, int height) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Gray from 32-bit pixels with the given channel masks, resampled bilinearly to `width` × `height`. `rowBytes`
// is the source's stride. Plain arithmetic, public for the benchmark and the tests.
[[nodiscard]] GrayImage grayFromPixels(const std::uint8_t* pixels, int sourceWidth, int sourceHeight, int rowBytes,
                                       std::uint32_t redMask, std::uint32_t greenMask, std::uint32_t blueMask,
                                       int width, int height);

}  // namespace roridud
