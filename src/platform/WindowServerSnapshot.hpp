#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace roridud {

// The application that owns the desktop's active window.
struct FrontmostApplication {
  std::int32_t processIdentifier = 0;
  // The stable name of the program where the desktop has one (on X11 the class part of WM_CLASS).
  std::optional<std::string> bundleIdentifier;
  // The active window itself, where the desktop names it (on X11 the root's _NET_ACTIVE_WINDOW): the window that
  // has the focus, which need not be the program's topmost one.
  std::optional<std::uint32_t> activeWindow;
};

// One on-screen window as the window server lists it. Layer 0 holds ordinary application windows; panels,
// docks and other furniture sit on other layers. An entry the server could not describe leaves fields absent.
struct WindowListEntry {
  std::optional<std::int32_t> ownerProcessIdentifier;
  std::optional<std::int64_t> layer;
  std::optional<std::uint32_t> windowNumber;
};

// What the window server says about the frontmost application and the on-screen windows.
// Threading: one thread at a time for each instance: the application's on the main thread, screen context's own
// instance on its capture thread.
class WindowServerSnapshot {
 public:
  virtual ~WindowServerSnapshot() = default;
  // None when the desktop reports no active window or its owner is unknown.
  [[nodiscard]] virtual std::optional<FrontmostApplication> frontmostApplication() = 0;
  // The on-screen windows without desktop elements, front to back; none when the server cannot answer.
  [[nodiscard]] virtual std::optional<std::vector<WindowListEntry>> onScreenWindows() = 0;
  // The id of the desktop file of the application that owns `application`'s active window, where its window names
  // one or an installed entry claims its window class; none for a program without one (its bundle identifier
  // still falls back to the window class) and for a server that knows no desktop files. Asked apart from
  // `frontmostApplication`, since finding an entry looks at the desktop's application folders.
  [[nodiscard]] virtual std::optional<std::string> desktopFileID(const FrontmostApplication& application) {
    (void)application;
    return std::nullopt;
  }
};

}  // namespace roridud
