#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace roridud {

// One application window on screen as the capture side sees it. The application identifier is the same one the
// window server snapshot gives its frontmost application (on X11: the desktop-file id the window names, else the
// class part of WM_CLASS, else "pid-N"); sizes are in the desktop's points (X11: pixels). `declaredBrowser`: the
// desktop's entry of the window's application says it is a web browser (on X11: XdgDesktopEntries).
struct CapturableWindow {
  std::uint32_t windowID = 0;
  std::optional<std::int32_t> processIdentifier;
  std::string applicationIdentifier;
  std::string applicationName;
  std::string title;
  double width = 0;
  double height = 0;
  bool declaredBrowser = false;
};

// Leaves the bytes of a buffer unset when it grows: a capture writes every one of them at once, and zeroing
// megabytes first only costs time.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  explicit UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// An 8-bit grayscale image, rows top to bottom with no padding: what text recognition reads. Never written
// anywhere; it lives only while one capture and its recognition run.
struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> pixels;
};

// One window's pixels on demand, never a stream.
// Threading: one thread at a time (screen context reads it on its capture thread alone).
class WindowPixelCapture {
 public:
  virtual ~WindowPixelCapture() = default;
  // The on-screen, viewable, normal application windows; throws when the desktop cannot be asked.
  [[nodiscard]] virtual std::vector<CapturableWindow> capturableWindows() = 0;
  // That window alone, without the pointer, scaled to exactly `width` × `height`; throws when it cannot be read.
  [[nodiscard]] virtual GrayImage captureWindow(std::uint32_t windowID, int width, int height) = 0;
};

}  // namespace roridud
