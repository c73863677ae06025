#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>

namespace roridud {

// The one Linux stand-in for an application's bundle identifier, wherever an X window's application is named
// (the window server snapshot's frontmost application, screen capture's windows): the desktop-file id the
// window names (_GTK_APPLICATION_ID, then _KDE_NET_WM_DESKTOP_FILE without ".desktop"), else the class part of
// its WM_CLASS, else "pid-N" from its _NET_WM_PID; empty when none of them is known.
// Threading: the caller's, with its connection.
[[nodiscard]] std::string x11ApplicationIdentifier(xcb_connection_t* connection, xcb_window_t window,
                                                   std::optional<std::uint32_t> processIdentifier);
// The class part of WM_CLASS; none when the window has none.
[[nodiscard]] std::optional<std::string> x11WindowClass(xcb_connection_t* connection, xcb_window_t window);

}  // namespace roridud
