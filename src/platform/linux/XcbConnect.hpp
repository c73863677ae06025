#pragma once

#include <xcb/xcb.h>

#include <mutex>
#include <string>

namespace roridud {

// Held while a connection to the X server opens. libXau, which every xcb_connect (and Xlib's XOpenDisplay)
// asks for the authority file's name, keeps that name in a static buffer it frees and refills without a lock,
// so two threads opening displays at once race in it. Included by the Linux adapters and the Linux composition.
inline std::mutex& xDisplayOpeningMutex() {
  static std::mutex mutex;
  return mutex;
}

// xcb_connect to `display` (an empty one means $DISPLAY), one opening at a time in this process.
inline xcb_connection_t* xcbConnect(const std::string& display, int* screenNumber = nullptr) {
  std::lock_guard lock(xDisplayOpeningMutex());
  return xcb_connect(display.empty() ? nullptr : display.c_str(), screenNumber);
}

}  // namespace roridud
