#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace roridud::privacy_pill {

// The stop chord of the privacy pill on the X display: Alt+Super+period grabbed on the root window, whatever
// window has the keyboard, in every state of Caps Lock, Num Lock and the other lock-like modifiers (Mod3, Mod5),
// never with Shift or Control held. A key's auto-repeat is not a new press. The grab lasts as long as this object.
// Threading: the grab is made on its own listener thread, where `onChord` runs too; the destructor joins it. The
// caller never waits for the X server's answers (a dozen of them, over a second on a loaded display).
class StopChordGrab {
 public:
  // Absent only when the listener cannot be set up; `held` says whether the chord is grabbed by now.
  [[nodiscard]] static std::unique_ptr<StopChordGrab> grab(std::function<void()> onChord);
  // False until the server granted every grab, and for good when there is no X display or the server refused one
  // (another client holds the chord).
  [[nodiscard]] bool held() const;
  ~StopChordGrab();
  StopChordGrab(const StopChordGrab&) = delete;
  StopChordGrab& operator=(const StopChordGrab&) = delete;

  struct State;

 private:
  explicit StopChordGrab(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Tells the window manager that the top-level X window `window` is on every workspace, above other windows and
// out of task bars, pagers and window cycling: as properties before it is mapped and as requests once it is.
void declareOnEveryWorkspace(std::uint32_t window);

}  // namespace roridud::privacy_pill
