#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace roridud {

// Held while a connection to the X server opens, where that could race. libXau, which every xcb_connect (and
// Xlib's XOpenDisplay) asks for the authority file's name, builds that name from $HOME in a static buffer it
// frees and refills without a lock, so two threads opening displays at once race in it; when $XAUTHORITY is set
// it returns that instead and keeps no state. Included by the Linux adapters and the Linux composition.
inline std::mutex& xDisplayOpeningMutex() {
  static std::mutex mutex;
  return mutex;
}

// Sets $XAUTHORITY to the file libXau would name from $HOME when it is unset, so that displays may open on
// several threads at once. Only before the process starts a thread: the environment is not safe to change later.
inline void nameXAuthorityFile() {
  if (std::getenv("XAUTHORITY") != nullptr) return;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return;
  const std::string file = std::string(home) + (std::string_view(home) == "/" ? ".Xauthority" : "/.Xauthority");
  (void)::setenv("XAUTHORITY", file.c_str(), 0);
}

// Empty when openings cannot race ($XAUTHORITY is set), else the opening lock.
[[nodiscard]] inline std::unique_lock<std::mutex> lockXDisplayOpening() {
  if (std::getenv("XAUTHORITY") != nullptr) return {};
  return std::unique_lock(xDisplayOpeningMutex());
}

// xcb_connect to `display` (an empty one means $DISPLAY), one opening at a time in this process where they race.
inline xcb_connection_t* xcbConnect(const std::string& display, int* screenNumber = nullptr) {
  const auto opening = lockXDisplayOpening();
  return xcb_connect(display.empty() ? nullptr : display.c_str(), screenNumber);
}

}  // namespace roridud
