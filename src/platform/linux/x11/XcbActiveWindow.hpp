#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roridud {

// One xcb connection to a display, reopened when it broke, and the EWMH active window with its process.
// Included only by the Linux adapters' own sources.
// Threading: not thread-safe; each owner guards it with a mutex of its own.
class XcbActiveWindow {
 public:
  // An empty display means $DISPLAY.
  explicit XcbActiveWindow(std::string display) : display_(std::move(display)) {}
  ~XcbActiveWindow();
  XcbActiveWindow(const XcbActiveWindow&) = delete;
  XcbActiveWindow& operator=(const XcbActiveWindow&) = delete;

  // Whether the connection is usable, after reconnecting if it broke.
  [[nodiscard]] bool connect();
  [[nodiscard]] xcb_connection_t* connection() const { return connection_; }
  [[nodiscard]] std::optional<xcb_window_t> activeWindow();
  [[nodiscard]] std::optional<std::uint32_t> pidOf(xcb_window_t window);

 private:
  xcb_atom_t internAtom(std::string_view name);
  std::optional<std::uint32_t> cardinalProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);

  std::string display_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t activeWindowAtom_ = XCB_ATOM_NONE;
  xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
};

}  // namespace roridud
