#pragma once

#include <memory>
#include <string>

#include "platform/FnKeySource.hpp"

namespace roridud {

class Clock;
class Executor;

// The dictation key on X11: one physical key, named by its X keysym ("Control_R", Right Control, unless the
// configuration names another), watched through XInput2 raw key events selected on the root window, which arrive
// whatever window has focus. X11 cannot see the fn key itself, and a pure Wayland session cannot see global keys
// at all (XWayland only sees keys typed into X11 windows).
//
// A tap is one X connection of its own with a reader thread that places each edge on the clock's uptime scale at
// the time the X server gave it (never after it arrived: a reader the machine let run late does not lengthen a tap
// into a hold) and posts it to the main executor. The port turns invalid when the connection breaks (the X server went
// away); creation fails without a display, without XInput 2.2, or when no key carries the keysym. The key's
// physical state is read with QueryKeymap on the tap's connection. Only keys that carry the keysym on their first
// level count. Any other key pressed while the key is held is reported once per hold as `otherKeyPressed`. X11 never disables a connection the way a
// session event tap is disabled, so those notifications never come from here.
//
// Threading: belongs to the main executor; the reader thread touches only the connection (xcb is thread-safe)
// and posts to `main` through a weak pointer of the tap it serves, which discardTap invalidates after joining it.
class XInputFnKeySource final : public FnKeySource {
 public:
  static constexpr const char* kDefaultKeysym = "Control_R";

  // Why a configured key name cannot serve as the dictation key.
  enum class KeyProblem {
    none,
    unknownName,   // not an X keysym name
    shiftedLevel,  // carried by some key only on a level reached with Shift (or AltGr): "exclam" is Shift+1
    notOnKeyboard, // no key of the display's keyboard carries it
    uncheckable,   // no display, and no keymap of the system's layout could be compiled to look in
  };
  // The key must carry the keysym on its first level, since raw key events do not say which level was typed and
  // watching the key itself would also fire without Shift. The keyboard mapping is the display's
  // (`displayName` empty: $DISPLAY); without one, the keymap xkbcommon compiles from the system's layout
  // (/etc/default/keyboard), from which the X server builds its own.
  [[nodiscard]] static KeyProblem examineKey(const std::string& keysymName, const std::string& displayName = {});

  // `displayName` empty: $DISPLAY.
  XInputFnKeySource(Clock& clock, Executor& main, std::string keysymName = kDefaultKeysym,
                    std::string displayName = {});
  ~XInputFnKeySource() override;

  bool createTap(EventHandler handler) override;
  void discardTap() override;
  [[nodiscard]] bool tapExists() const override;
  [[nodiscard]] bool tapPortValid() const override;
  [[nodiscard]] bool tapEnabled() const override;
  void enableTap() override;
  [[nodiscard]] bool keyPhysicallyDown() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
