#include "platform/linux/session/GSettingsAccessibilitySettings.hpp"

#include <gio/gio.h>

#include <optional>

namespace roridud {

namespace {

// The boolean key of an installed schema; none when either is missing (GSettings would abort on them).
std::optional<bool> desktopBoolean(const char* schemaID, const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaID, TRUE);
  if (schema == nullptr) return std::nullopt;
  std::optional<bool> value;
  if (g_settings_schema_has_key(schema, key) != 0) {
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    value = g_settings_get_boolean(settings, key) != 0;
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return value;
}

}  // namespace

DesktopAccessibilityOptions GSettingsAccessibilitySettings::current() const {
  const std::optional<bool> animations = desktopBoolean("org.gnome.desktop.interface", "enable-animations");
  return DesktopAccessibilityOptions{
      .reduceMotion = animations.has_value() && !*animations,
      .increaseContrast = desktopBoolean("org.gnome.desktop.a11y.interface", "high-contrast").value_or(false),
  };
}

}  // namespace roridud
