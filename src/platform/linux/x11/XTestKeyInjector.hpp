#pragma once

#include <memory>
#include <string>

#include "platform/KeyInjector.hpp"

namespace roridud {

// Ctrl+V through XTest (Ctrl+Shift+V into a terminal known by its WM_CLASS to paste the CLIPBOARD on it), posted
// only while the window named by the root's _NET_ACTIVE_WINDOW carries the target's _NET_WM_PID, checked again
// immediately before posting. Into a terminal with no such key (stock xterm, rxvt) or one it does not know, it
// posts nothing and answers false: a guessed chord would type a control character into the program there.
// Threading: `Impl::mutex` guards the one X connection; any thread.
class XTestKeyInjector final : public KeyInjector {
 public:
  // An empty display means $DISPLAY.
  explicit XTestKeyInjector(std::string display = {});
  ~XTestKeyInjector() override;

  bool postPaste(std::int32_t pid) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
