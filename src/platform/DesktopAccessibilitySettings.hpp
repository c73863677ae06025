#pragma once

namespace roridud {

// The desktop's accessibility display options that the overlays follow.
struct DesktopAccessibilityOptions {
  bool reduceMotion = false;
  bool increaseContrast = false;

  friend bool operator==(const DesktopAccessibilityOptions&, const DesktopAccessibilityOptions&) = default;
};

// Reads the desktop's current accessibility display options; an option the desktop does not have is false.
// Threading: main thread.
class DesktopAccessibilitySettings {
 public:
  virtual ~DesktopAccessibilitySettings() = default;
  [[nodiscard]] virtual DesktopAccessibilityOptions current() const = 0;
};

}  // namespace roridud
