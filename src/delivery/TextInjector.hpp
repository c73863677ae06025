#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "delivery/AnchoredTextInjecting.hpp"

#include "delivery/PasteboardSnapshot.hpp"
#include "delivery/TargetFingerprint.hpp"

namespace roridud {

class Clock;
class Executor;
class TextDeliveryTransactionContext;

// Posts the paste keystroke to one process; false when its key-down and key-up could not be created or posted.
// Threading: called on the delivery lane's queue.
class TextPasteEventPosting {
 public:
  virtual ~TextPasteEventPosting() = default;
  [[nodiscard]] virtual bool postPaste(std::int32_t pid) = 0;
};

// Pastes text into the focused application through the clipboard and puts the previous clipboard back. Every
// write and every restore is conditioned on the change count being exactly the one this paste produced, so
// contents that another application wrote in between are never overwritten.
// Threading: stateless; paste() blocks its caller (the delivery lane's queue) for at most the restore wait.
class TextInjector {
 public:
  TextInjector() = delete;

  using Result = TextInjectorResult;

  struct PasteArguments {
    std::optional<TargetFingerprint> target;
    Pasteboard* pasteboard = nullptr;
    TextPasteEventPosting* eventPoster = nullptr;
    std::function<bool()> accessibilityTrusted;
    std::function<bool(const TargetFingerprint&)> targetValidator;
    std::function<bool()> secureInputActive;
    // Defaults to writing the string as the one plain-text type.
    std::function<bool(Pasteboard&, std::string_view)> injectedStringWriter;
    PasteboardSnapshotCapturing* snapshotCapturer = nullptr;
    std::uint64_t deadlineUptimeNanoseconds = 0;
    TextDeliveryTransactionContext* transaction = nullptr;
    // Seconds; not finite means the longest wait, which is never more than half a second. A clipboard that reports
    // the target's read ends the wait at that read instead, by the deadline at the latest.
    double restoreDelay = 0.5;
    // Whether the target's field shows the pasted text, when the target can be read back. With a clipboard that
    // reports the target's read, the wait lasts past that read until the text shows, and at the latest until
    // `kReadBackReserve` before the deadline: a browser fetches the clipboard as the keystroke arrives and again
    // when it pastes, and contents put back after the first fetch are what the second one pastes.
    std::function<bool()> textLanded;
    // The restore wait's timer runs on this clock and posts to this executor.
    Clock* clock = nullptr;
    Executor* timerExecutor = nullptr;
  };

  [[nodiscard]] static Result paste(std::string_view text, const PasteArguments& arguments);

  static constexpr std::chrono::milliseconds kLongestRestoreWait{500};
  // The restore's longest wait for a target whose read the clipboard reports: the lane's longest deadline.
  static constexpr std::chrono::seconds kLongestTargetReadWait{3};
  // What the wait for the text to show leaves of the deadline: the read-back after the paste needs it (its own
  // polls last at most 0.35 s, with the target's capture around them), or a loaded machine's paste that landed late
  // would be called unverified for want of time rather than of text.
  static constexpr std::chrono::milliseconds kReadBackReserve{500};
};


}  // namespace roridud
