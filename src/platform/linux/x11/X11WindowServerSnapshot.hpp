#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WindowServerSnapshot.hpp"
#include "platform/linux/x11/XcbActiveWindow.hpp"

namespace roridud {

// The EWMH form of the window server's answers: the active window with its _NET_WM_PID and its application
// identifier (X11ApplicationIdentity) as the program's name; the on-screen windows from _NET_CLIENT_LIST_STACKING read top first, leaving
// out hidden windows, windows on another workspace and the desktop itself. Normal and dialog windows are layer
// 0; docks, panels, menus and notifications are layer 1.
// Threading: one thread at a time; each instance has a display connection of its own, so that one instance can
// serve the main thread while another serves a thread of its own.
class X11WindowServerSnapshot final : public WindowServerSnapshot {
 public:
  // An empty display means $DISPLAY.
  explicit X11WindowServerSnapshot(std::string display = {}) : x_(std::move(display)) {}

  [[nodiscard]] std::optional<FrontmostApplication> frontmostApplication() override;
  [[nodiscard]] std::optional<std::vector<WindowListEntry>> onScreenWindows() override;
  [[nodiscard]] std::optional<std::string> desktopFileID(const FrontmostApplication& application) override;

 private:
  xcb_atom_t atom(std::string_view name);
  std::optional<std::vector<std::uint32_t>> words(xcb_window_t window, std::string_view property, xcb_atom_t type);

  XcbActiveWindow x_;
};

}  // namespace roridud
