#pragma once

#include <functional>
#include <memory>

#include "platform/DesktopAccessibilitySettings.hpp"

namespace roridud {

// The desktop's options from GSettings: reduced motion where "org.gnome.desktop.interface" turns
// "enable-animations" off, increased contrast where "org.gnome.desktop.a11y.interface" turns "high-contrast" on.
// A schema or key that is not installed reads as false; a read keeps nothing.
// Threading: main thread (GSettings' default context, which the Qt event loop runs).
class GSettingsAccessibilitySettings final : public DesktopAccessibilitySettings {
 public:
  GSettingsAccessibilitySettings();
  ~GSettingsAccessibilitySettings() override;
  GSettingsAccessibilitySettings(const GSettingsAccessibilitySettings&) = delete;
  GSettingsAccessibilitySettings& operator=(const GSettingsAccessibilitySettings&) = delete;

  [[nodiscard]] DesktopAccessibilityOptions current() const override;

  // From now until this object goes, calls `changed` on the main thread after either key changed, whoever
  // changed it. A schema or key that is not installed is not watched. Once only.
  void watch(std::function<void()> changed);

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace roridud
