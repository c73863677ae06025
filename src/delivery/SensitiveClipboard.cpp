#include "delivery/SensitiveClipboard.hpp"

#include <variant>

#include "base/Bytes.hpp"

namespace roridud {

crypto::Digest SensitiveClipboard::digest(std::string_view text) { return crypto::sha256(asBytes(text)); }

std::optional<SensitiveClipboardReceipt> SensitiveClipboardWriter::write(std::string_view text, Pasteboard& pasteboard,
                                                                         PasteboardSnapshotCapturing& snapshotCapturer,
                                                                         std::uint64_t deadlineUptimeNanoseconds) {
  if (text.empty() || text.size() > kMaximumBytes) return std::nullopt;
  auto captured = snapshotCapturer.capture(pasteboard, deadlineUptimeNanoseconds);
  auto* snapshot = std::get_if<CapturedPasteboardSnapshot>(&captured);
  if (snapshot == nullptr || snapshot->changeCount != pasteboard.changeCount()) return std::nullopt;

  // Written as a text, then marked, into the one item: a platform offers a text under every name its clients ask
  // for one by (an X clipboard: UTF8_STRING, STRING, TEXT), which items written whole, as a restore writes them,
  // keep exactly as given; the key was otherwise offered to no terminal or toolkit that asks for UTF8_STRING.
  const std::int64_t cleared = pasteboard.clearContents();
  const bool written = pasteboard.setString(text, Pasteboard::kPlainTextType) &&
                       pasteboard.setString("", SensitiveClipboard::concealedType) &&
                       pasteboard.setString("", SensitiveClipboard::transientType);
  const auto markersPresent = [&] {
    const auto items = pasteboard.items();
    return items.size() == 1 && items.front().contains(std::string(SensitiveClipboard::concealedType)) &&
           items.front().contains(std::string(SensitiveClipboard::transientType));
  };
  if (written && pasteboard.changeCount() == cleared && pasteboard.string(Pasteboard::kPlainTextType) == text &&
      markersPresent()) {
    return SensitiveClipboardReceipt{pasteboard.changeCount(), SensitiveClipboard::digest(text),
                                     std::move(snapshot->snapshot)};
  }
  // Another writer took the clipboard after our clear: its contents are not ours to replace.
  if (pasteboard.changeCount() != cleared) return std::nullopt;
  (void)snapshot->snapshot.restore(pasteboard);
  return std::nullopt;
}

bool SensitiveClipboardWriter::clearIfStillHeld(Pasteboard& pasteboard, const SensitiveClipboardReceipt& receipt) {
  if (pasteboard.changeCount() != receipt.changeCount) return false;
  const auto text = pasteboard.string(Pasteboard::kPlainTextType);
  if (!text || SensitiveClipboard::digest(*text) != receipt.digest) return false;
  (void)pasteboard.clearContents();
  return true;
}

void SensitiveClipboardExpiry::arm(const SensitiveClipboardReceipt& receipt) {
  timer_.start(kClearAfter, [pasteboard = pasteboard_, changeCount = receipt.changeCount, digest = receipt.digest] {
    (void)SensitiveClipboardWriter::clearIfStillHeld(*pasteboard, {changeCount, digest, {}});
  });
}

}  // namespace roridud
