#pragma once

#include "delivery/PasteboardSnapshot.hpp"

namespace roridud {

// Takes the snapshot by reading the clipboard in this process, within the bounds the snapshot helper keeps. It
// stands in until the helper process takes the reading of other applications' contents out of this process.
// Threading: stateless; any thread (the pasteboard serializes its own reads).
class InProcessPasteboardSnapshotCapturer final : public PasteboardSnapshotCapturing {
 public:
  std::variant<CapturedPasteboardSnapshot, PasteboardSnapshotCaptureFailure> capture(
      Pasteboard& pasteboard, std::uint64_t deadlineUptimeNanoseconds) override;
};

}  // namespace roridud
