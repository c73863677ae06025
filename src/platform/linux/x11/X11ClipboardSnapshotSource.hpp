#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "clipboard_ipc/ClipboardSnapshotSource.hpp"

namespace roridud {

class X11SelectionReader;

// A selection of $DISPLAY, by atom name, read through the bounded selection reader. One selection has one owner,
// so the snapshot has no item while nobody owns it and exactly one (of every data target) otherwise.
// Threading: the helper's one thread.
class X11ClipboardSnapshotSource final : public ClipboardSnapshotSource {
 public:
  // `ownerPatience` bounds each wait for the owner's answer.
  X11ClipboardSnapshotSource(const std::string& selection, std::chrono::milliseconds ownerPatience);
  ~X11ClipboardSnapshotSource() override;

  std::int64_t changeCount() override;
  std::variant<ClipboardSnapshotWireEnvelope, Failure> read() override;

 private:
  std::unique_ptr<X11SelectionReader> reader_;
  std::chrono::milliseconds ownerPatience_;
};

}  // namespace roridud
