#include "delivery/PasteboardSnapshot.hpp"

namespace roridud {

PasteboardSnapshot::RestoreResult PasteboardSnapshot::restore(Pasteboard& pasteboard, const Writer& writer) const {
  const std::int64_t cleared = pasteboard.clearContents();
  if (!items.empty()) {
    const bool written = writer ? writer(pasteboard, items) : pasteboard.writeItems(items);
    if (!written || pasteboard.changeCount() != cleared) return RestoreFailure::writeFailed;
  }
  if (pasteboard.changeCount() != cleared || pasteboard.items() != items) return RestoreFailure::verificationFailed;
  // The user's contents are ours now: where a clipboard manager runs, it keeps them should this process end.
  if (!items.empty()) (void)pasteboard.handOverToClipboardManager();
  return Restored{cleared};
}

}  // namespace roridud
