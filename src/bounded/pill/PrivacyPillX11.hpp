#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace roridud::privacy_pill {

// The stop chord of the privacy pill on the X display: Alt+Super+period grabbed on the root window, whatever
// window has the keyboard, in every state of Caps Lock, Num Lock and the other lock-like modifiers (Mod3, Mod5),
// never with Shift or Control held. A key's auto-repeat is not a new press. The grab lasts as long as this object.
// Threading: `onChord` runs on the grab's own listener thread, which the destructor joins.
class StopChordGrab {
 public:
  // Absent when there is no X display or the server refused the grab (another client holds the chord).
  [[nodiscard]] static std::unique_ptr<StopChordGrab> grab(std::function<void()> onChord);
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
