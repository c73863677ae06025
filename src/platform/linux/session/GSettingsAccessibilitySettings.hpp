#pragma once

#include "platform/DesktopAccessibilitySettings.hpp"

namespace roridud {

// The desktop's options from GSettings: reduced motion where "org.gnome.desktop.interface" turns
// "enable-animations" off, increased contrast where "org.gnome.desktop.a11y.interface" turns "high-contrast" on.
// A schema or key that is not installed reads as false; nothing is kept between reads.
// Threading: main thread (GSettings' default context).
class GSettingsAccessibilitySettings final : public DesktopAccessibilitySettings {
 public:
  [[nodiscard]] DesktopAccessibilityOptions current() const override;
};

}  // namespace roridud
