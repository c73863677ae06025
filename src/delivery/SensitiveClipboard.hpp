#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/Crypto.hpp"
#include "base/async/Timer.hpp"
#include "delivery/PasteboardSnapshot.hpp"

namespace roridud {

// The pasteboard marker types of the public marker convention that keep a value out of clipboard history
// (concealed) and say it should not stay (transient), and the digest that recognises a written value later
// without keeping it. A marker's presence counts, not its value (an empty string).
// Threading: stateless.
class SensitiveClipboard {
 public:
  SensitiveClipboard() = delete;

  static constexpr std::string_view concealedType = Pasteboard::kConcealedType;
  static constexpr std::string_view transientType = "org.nspasteboard.TransientType";

  // SHA-256 over the exact UTF-8 bytes: no normalisation, no salt.
  [[nodiscard]] static crypto::Digest digest(std::string_view text);
};

struct SensitiveClipboardReceipt;

// The one place a secret goes on the clipboard: only over contents that could be captured whole, under the
// concealed and transient markers, verified after the write, and the earlier contents put back when it cannot be.
// Threading: synchronous; blocks its caller for at most the capture deadline plus the clipboard calls.
class SensitiveClipboardWriter {
 public:
  SensitiveClipboardWriter() = delete;

  static constexpr std::size_t kMaximumBytes = 4'096;

  // The receipt of a verified write; none when nothing was written, when the write was undone, or when another
  // writer took the clipboard meanwhile (its contents are left alone).
  [[nodiscard]] static std::optional<SensitiveClipboardReceipt> write(std::string_view text, Pasteboard& pasteboard,
                                                                      PasteboardSnapshotCapturing& snapshotCapturer,
                                                                      std::uint64_t deadlineUptimeNanoseconds);
  // Empties the clipboard while it still holds the written item: the same change count, and the plain text still
  // the one whose digest the receipt keeps. True when it did.
  static bool clearIfStillHeld(Pasteboard& pasteboard, const SensitiveClipboardReceipt& receipt);
};

// Takes a secret off the shared clipboard after a bound, unless someone else has written there since: X11 has no
// expiring clipboard item, and a copied key would otherwise stay readable by every client of the display.
// Threading: the executor's sequence; the timer dies with the object, so destroying it cancels the clear.
class SensitiveClipboardExpiry {
 public:
  static constexpr std::chrono::seconds kClearAfter{60};

  SensitiveClipboardExpiry(std::shared_ptr<Pasteboard> pasteboard, Clock& clock, Executor& executor)
      : pasteboard_(std::move(pasteboard)), timer_(clock, executor) {}

  // Replaces any earlier arming: only the latest secret is ours to clear.
  void arm(const SensitiveClipboardReceipt& receipt);

 private:
  std::shared_ptr<Pasteboard> pasteboard_;
  Timer timer_;
};

// What a sensitive write hands back: enough to tell later whether the clipboard still holds that value (by its
// digest, never the value itself) and to put the previous contents back.
struct SensitiveClipboardReceipt {
  std::int64_t changeCount = 0;  // right after the write
  crypto::Digest digest{};
  PasteboardSnapshot previousClipboard;
};

}  // namespace roridud
