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
// The desktop-file id alone: the one the window names, else that of the installed application entry its WM_CLASS
// class or instance belongs to (XdgDesktopEntries); none for a program without a desktop file.
[[nodiscard]] std::optional<std::string> x11DesktopFileIdentifier(xcb_connection_t* connection, xcb_window_t window);
// The class part of WM_CLASS; none when the window has none.
[[nodiscard]] std::optional<std::string> x11WindowClass(xcb_connection_t* connection, xcb_window_t window);

}  // namespace roridud
