#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/x11/XcbActiveWindow.hpp"

namespace roridud {

// The Agent Island's keyboard focus on X: the EWMH active window it takes focus from and hands it back to, and
// the global Shift+Super+I grabbed on the root window.
// Threading: `activeWindow` and `activate` from any thread (one lock); `onShortcut` and `onDesktopChange` run on
// the listener thread, which the destructor joins.
class X11IslandFocus {
 public:
  struct Window {
    std::uint32_t id = 0;
    // 0 when the window names no process.
    std::int64_t processID = 0;
  };

  // An empty display means $DISPLAY.
  explicit X11IslandFocus(std::string display);
  ~X11IslandFocus();
  X11IslandFocus(const X11IslandFocus&) = delete;
  X11IslandFocus& operator=(const X11IslandFocus&) = delete;

  [[nodiscard]] std::optional<Window> activeWindow();
  // Asks the window manager to activate `window`, as a pager would.
  void activate(std::uint32_t window);
  // What changed on the root window: the current workspace or the active window.
  enum class DesktopChange { workspace, activeWindow };

  enum class ShortcutGrab {
    grabbed,
    // Another client holds Shift+Super+I in some lock state: nothing of it is kept, so the key still reaches
    // that client and the focused window, and the island's own key handling is all that is left.
    refused,
    // No display, no root window or no key that types i.
    unavailable,
  };

  // Grabs Shift+Super+I in every Caps Lock and Num Lock state and calls `onShortcut` for each press, and, when
  // given, `onDesktopChange` for each change of the root window's current desktop or active window. The desktop
  // is watched even when the grab is refused. Once only; the grab ends with this object.
  [[nodiscard]] ShortcutGrab grabShortcut(std::function<void()> onShortcut,
                                          std::function<void(DesktopChange)> onDesktopChange = {});

 private:
  void listen();

  std::string display_;
  std::mutex mutex_;
  XcbActiveWindow active_;
  xcb_connection_t* listener_ = nullptr;
  int wakeFD_ = -1;
  std::function<void()> onShortcut_;
  std::function<void(DesktopChange)> onDesktopChange_;
  xcb_atom_t currentDesktopAtom_ = XCB_ATOM_NONE;
  xcb_atom_t activeWindowAtom_ = XCB_ATOM_NONE;
  std::thread thread_;
};

}  // namespace roridud
