#pragma once

#include <cstdint>

namespace roridud {

// Posts the paste keystroke to the focused window of one process, and to no other: it answers false, posting
// nothing, when that process's window is not the active one right before posting.
// Threading: every method may be called from any thread.
class KeyInjector {
 public:
  virtual ~KeyInjector() = default;
  [[nodiscard]] virtual bool postPaste(std::int32_t pid) = 0;
};

}  // namespace roridud
