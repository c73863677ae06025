#pragma once

// Finds a program's accessible objects over AT-SPI as an assistive tool does: by the identifier a view publishes
// as its accessible description, or by the words of its name; and where one is on the screen, to click it.

#include <atspi/atspi.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace roridud::testing {

struct AtspiRelease {
  void operator()(AtspiAccessible* object) const { g_object_unref(object); }
};
using AtspiObject = std::unique_ptr<AtspiAccessible, AtspiRelease>;

// The text AT-SPI handed over, freed.
inline std::string atspiText(gchar* text) {
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  return copy;
}

// The first object at or below `node` that `matches`.
inline AtspiObject atspiFind(AtspiAccessible* node, const std::function<bool(AtspiAccessible*)>& matches,
                             int depth = 0) {
  if (depth > 24) return nullptr;
  if (matches(node)) return AtspiObject(static_cast<AtspiAccessible*>(g_object_ref(node)));
  const gint count = atspi_accessible_get_child_count(node, nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiObject child(atspi_accessible_get_child_at_index(node, i, nullptr));
    if (!child) continue;
    if (AtspiObject found = atspiFind(child.get(), matches, depth + 1)) return found;
  }
  return nullptr;
}

// The first object of process `pid`'s application that `matches`.
inline AtspiObject atspiFindInApplication(pid_t pid, const std::function<bool(AtspiAccessible*)>& matches) {
  AtspiObject desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  const gint count = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (gint i = 0; i < count; ++i) {
    AtspiObject application(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (!application || atspi_accessible_get_process_id(application.get(), nullptr) != static_cast<guint>(pid)) continue;
    if (AtspiObject found = atspiFind(application.get(), matches)) return found;
  }
  return nullptr;
}

// The object of `pid` whose accessible description is `identifier`.
inline AtspiObject atspiFindIdentified(pid_t pid, const std::string& identifier) {
  return atspiFindInApplication(pid, [&](AtspiAccessible* node) {
    return atspiText(atspi_accessible_get_description(node, nullptr)) == identifier;
  });
}

// Whether the window that holds `object` is the desktop's active one. A toolkit marks a widget showing as soon as
// it is asked to show, before the window manager has mapped and placed its window; the window becomes active only
// after that, so only then does a click at the place the toolkit reports land on it.
inline bool atspiInActiveWindow(AtspiAccessible* object) {
  AtspiObject window(static_cast<AtspiAccessible*>(g_object_ref(object)));
  for (int depth = 0; depth < 32; ++depth) {
    AtspiObject parent(atspi_accessible_get_parent(window.get(), nullptr));
    if (!parent || atspi_accessible_get_role(parent.get(), nullptr) == ATSPI_ROLE_APPLICATION) break;
    window = std::move(parent);
  }
  AtspiStateSet* states = atspi_accessible_get_state_set(window.get());
  const bool active = states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_ACTIVE) != 0;
  if (states != nullptr) g_object_unref(states);
  return active;
}

// The middle of `object` on the screen, when it has a place there.
inline std::optional<std::pair<int, int>> atspiCentre(AtspiAccessible* object) {
  AtspiComponent* component = atspi_accessible_get_component_iface(object);
  if (component == nullptr) return std::nullopt;
  AtspiRect* box = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr);
  g_object_unref(component);
  if (box == nullptr) return std::nullopt;
  std::optional<std::pair<int, int>> centre;
  if (box->width > 0 && box->height > 0) centre = std::pair{box->x + box->width / 2, box->y + box->height / 2};
  g_free(box);
  return centre;
}

}  // namespace roridud::testing
