#include "platform/linux/session/GSettingsAccessibilitySettings.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/ReexecutedChild.hpp"

namespace roridud {
namespace {

// The re-executed child: GSettings caches its schemas and backend per process. With RORIDUD_GSETTINGS_SET it first
// sets the desktop's two keys as the user's settings panel would; it then exits with the options it read (1:
// reduce motion, 2: increase contrast).
const int kGSettingsChild = [] {
  if (std::getenv("RORIDUD_GSETTINGS_CHILD") == nullptr) return 0;
  if (std::getenv("RORIDUD_GSETTINGS_SET") != nullptr) {
    GSettings* interface = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_boolean(interface, "enable-animations", FALSE);
    GSettings* a11y = g_settings_new("org.gnome.desktop.a11y.interface");
    g_settings_set_boolean(a11y, "high-contrast", TRUE);
    g_object_unref(interface);
    g_object_unref(a11y);
  }
  const DesktopAccessibilityOptions options = GSettingsAccessibilitySettings().current();
  std::_Exit((options.reduceMotion ? 1 : 0) | (options.increaseContrast ? 2 : 0));
}();

TEST(GSettingsAccessibilitySettingsTest, TheDesktopsKeysAreReadAndMissingSchemasReadAsFalse) {
  const struct {
    const char* name;
    std::map<std::string, std::string> environment;
    int options;
  } cases[] = {
      {"defaults", {{"GSETTINGS_BACKEND", "memory"}}, 0},
      {"both set", {{"GSETTINGS_BACKEND", "memory"}, {"RORIDUD_GSETTINGS_SET", "1"}}, 3},
      {"no schemas installed", {{"GSETTINGS_BACKEND", "memory"}, {"XDG_DATA_DIRS", "/nonexistent"}}, 0},
  };
  for (const auto& c : cases) {
    auto environment = c.environment;
    environment["RORIDUD_GSETTINGS_CHILD"] = "1";
    const testing::ChildEnding ending = testing::runReexecutedChild(environment);
    EXPECT_TRUE(ending.exited) << c.name << " (signal " << ending.signal << ")";
    EXPECT_EQ(ending.status, c.options) << c.name;
  }
}

}  // namespace
}  // namespace roridud
