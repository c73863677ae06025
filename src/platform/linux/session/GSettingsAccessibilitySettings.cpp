#include "platform/linux/session/GSettingsAccessibilitySettings.hpp"

#include <gio/gio.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/LateBoundLibrary.hpp"

namespace roridud {

namespace {

// GIO (with the mount, block-device and SELinux libraries it brings) is opened when the desktop's settings are
// first read, rather than mapped and relocated by the dynamic loader before `main`: nothing else of the program
// calls it, and a start reads no settings. A GIO that cannot be loaded reads as a desktop without the schemas.
struct GioSettings {
  explicit GioSettings(const LateBoundLibrary& library)
      : loaded(library.bind(sourceDefault, "g_settings_schema_source_get_default") &&
               library.bind(lookup, "g_settings_schema_source_lookup") &&
               library.bind(hasKey, "g_settings_schema_has_key") && library.bind(make, "g_settings_new_full") &&
               library.bind(unref, "g_settings_schema_unref") && library.bind(getBoolean, "g_settings_get_boolean")) {}

  decltype(&g_settings_schema_source_get_default) sourceDefault = nullptr;
  decltype(&g_settings_schema_source_lookup) lookup = nullptr;
  decltype(&g_settings_schema_has_key) hasKey = nullptr;
  decltype(&g_settings_new_full) make = nullptr;
  decltype(&g_settings_schema_unref) unref = nullptr;
  decltype(&g_settings_get_boolean) getBoolean = nullptr;
  bool loaded;
};

const GioSettings& gio() {
  static const GioSettings functions{LateBoundLibrary("libgio-2.0.so.0")};
  return functions;
}

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kAnimationsKey = "enable-animations";
constexpr const char* kA11ySchema = "org.gnome.desktop.a11y.interface";
constexpr const char* kContrastKey = "high-contrast";

// The settings of an installed schema that has `key`; null when either is missing (GSettings would abort on them).
GSettings* desktopSettings(const char* schemaID, const char* key) {
  const GioSettings& library = gio();
  if (!library.loaded) return nullptr;
  GSettingsSchemaSource* source = library.sourceDefault();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = library.lookup(source, schemaID, TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* settings = library.hasKey(schema, key) != 0 ? library.make(schema, nullptr, nullptr) : nullptr;
  library.unref(schema);
  return settings;
}

std::optional<bool> desktopBoolean(const char* schemaID, const char* key) {
  GSettings* settings = desktopSettings(schemaID, key);
  if (settings == nullptr) return std::nullopt;
  const bool value = gio().getBoolean(settings, key) != 0;
  g_object_unref(settings);
  return value;
}

}  // namespace

struct GSettingsAccessibilitySettings::Watch {
  std::function<void()> changed;
  std::vector<GSettings*> settings;

  ~Watch() {
    for (GSettings* each : settings) {
      g_signal_handlers_disconnect_by_data(each, this);
      g_object_unref(each);
    }
  }

  static void onChanged(GSettings*, const gchar*, gpointer self) {
    auto* watch = static_cast<Watch*>(self);
    if (watch->changed) watch->changed();
  }
};

GSettingsAccessibilitySettings::GSettingsAccessibilitySettings() = default;
GSettingsAccessibilitySettings::~GSettingsAccessibilitySettings() = default;

void GSettingsAccessibilitySettings::watch(std::function<void()> changed) {
  if (watch_) return;
  watch_ = std::make_unique<Watch>();
  watch_->changed = std::move(changed);
  for (const auto& [schema, key] : {std::pair{kInterfaceSchema, kAnimationsKey}, std::pair{kA11ySchema, kContrastKey}}) {
    GSettings* settings = desktopSettings(schema, key);
    if (settings == nullptr) continue;
    const std::string signal = std::string("changed::") + key;
    g_signal_connect(settings, signal.c_str(), G_CALLBACK(&Watch::onChanged), watch_.get());
    // GSettings reports a change only of a key read since its handler was connected.
    (void)gio().getBoolean(settings, key);
    watch_->settings.push_back(settings);
  }
}

DesktopAccessibilityOptions GSettingsAccessibilitySettings::current() const {
  const std::optional<bool> animations = desktopBoolean(kInterfaceSchema, kAnimationsKey);
  return DesktopAccessibilityOptions{
      .reduceMotion = animations.has_value() && !*animations,
      .increaseContrast = desktopBoolean(kA11ySchema, kContrastKey).value_or(false),
  };
}

}  // namespace roridud
