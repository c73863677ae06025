#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "memoryreview/MemoryCardPhase.hpp"

namespace roridud {

// The Memory Card's chords on the X display while a card is up: Alt+Super with Return, keypad Enter, Escape, R
// and period, grabbed on the root window whatever window has the keyboard, in every state of Caps Lock and Num
// Lock. Shift and Control are not grabbed, so a chord with them reaches the focused window. A key's auto-repeat
// is reported as such. A chord another client holds is let go of whole (a grab kept in some lock states only
// would swallow the key there) and named in `refusedChords`; the other chords are kept. The grab lasts as long as
// this object.
// Threading: `onKey` runs on the grab's own listener thread, which the destructor joins.
class MemoryCardChordGrab {
 public:
  // Absent when there is no X display or no chord could be grabbed; `refusedChords` then names every chord.
  [[nodiscard]] static std::unique_ptr<MemoryCardChordGrab> grab(std::function<void(const MemoryCardKeyEvent&)> onKey,
                                                                 std::vector<std::string>& refusedChords);
  ~MemoryCardChordGrab();
  MemoryCardChordGrab(const MemoryCardChordGrab&) = delete;
  MemoryCardChordGrab& operator=(const MemoryCardChordGrab&) = delete;

  struct State;

 private:
  explicit MemoryCardChordGrab(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace roridud
