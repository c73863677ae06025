#pragma once

#include <memory>
#include <string>

namespace roridud {

// The notice on screen while the session bus does not answer: what the log says, shown where the program can draw
// (an X display with a 24-bit true-colour screen). It is no Qt window: one shown now would bring up Qt's
// accessibility bridge, which would stay bound for the whole run to the address that refuses while the bus is
// silent, and accessibility would stay off after the bus answered. So it is a plain top-level X window on Qt's own
// display connection whose background is the notice's picture, which the X server paints by itself: nothing in the
// program draws it again or reads its events. A screen reader does not read it (accessibility is what waits).
//
// Threading: main loop only, while the application exists.
class SessionBusNotice {
 public:
  // Shows `text` under the program's name; nothing where the program cannot draw.
  explicit SessionBusNotice(const std::string& text);
  // Takes it off the screen.
  ~SessionBusNotice();
  SessionBusNotice(const SessionBusNotice&) = delete;
  SessionBusNotice& operator=(const SessionBusNotice&) = delete;

  // The window's name, which the desktop shows in its lists of windows: "Roridud · " and the text.
  [[nodiscard]] static std::string windowName(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
