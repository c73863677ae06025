/*
 * Reads the clipboard once under an absolute deadline and yields either a snapshot or a capture
 * failure. A failed read is translated into the capture's own failure values; a successful one is
 * still measured against the wire limits before its items move into the snapshot. Nothing is kept
 * between calls.
 */
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"

#include <chrono>

#include "clipboard_ipc/ClipboardSnapshotWireLimits.hpp"

namespace roridud {

namespace {

using InProcessSnapshotLimits = ClipboardSnapshotWireLimits;

PasteboardSnapshotCaptureFailure inProcessCaptureFailureOf(PasteboardReadFailure failure) {
  using F = PasteboardSnapshotCaptureFailure;
  switch (failure) {
    case PasteboardReadFailure::changedDuringRead: return F::changedDuringCapture;
    case PasteboardReadFailure::tooManyTypes: return F::tooManyTypes;
    case PasteboardReadFailure::typeNameTooLarge: return F::typeIdentifierTooLarge;
    case PasteboardReadFailure::representationTooLarge: return F::representationTooLarge;
    case PasteboardReadFailure::totalSizeExceeded: return F::totalSizeExceeded;
    // An owner that never finishes rendering what it promised.
    case PasteboardReadFailure::timedOut: return F::potentiallyUnboundedRepresentation;
    case PasteboardReadFailure::unavailable:
    case PasteboardReadFailure::representationUnavailable: return F::representationUnavailable;
  }
  return F::representationUnavailable;
}

// The helper's frame bounds, for adapters that do not bound their reads themselves.
std::optional<PasteboardSnapshotCaptureFailure> inProcessSnapshotBoundsFailure(const std::vector<Pasteboard::Item>& items) {
  using F = PasteboardSnapshotCaptureFailure;
  if (items.size() > InProcessSnapshotLimits::maximumItemCount) return F::tooManyItems;
  std::size_t types = 0;
  // Both totals run across all items, so items that each pass their own limit can still fail
  // together.
  std::size_t bytes = 0;
  for (const auto& item : items) {
    types += item.size();
    if (item.size() > InProcessSnapshotLimits::maximumTypesPerItem ||
        types > InProcessSnapshotLimits::maximumTotalTypeCount) {
      return F::tooManyTypes;
    }
    for (const auto& [type, data] : item) {
      // An empty type name is refused under the same failure as an overlong one.
      if (type.empty() || type.size() > InProcessSnapshotLimits::maximumTypeIdentifierBytes) {
        return F::typeIdentifierTooLarge;
      }
      // Checked before the addition: the running total, already within its limit, then grows by at
      // most one permitted representation before it is checked again.
      if (data.size() > InProcessSnapshotLimits::maximumBytesPerRepresentation) return F::representationTooLarge;
      bytes += data.size();
      if (bytes > InProcessSnapshotLimits::maximumTotalBytes) return F::totalSizeExceeded;
    }
  }
  return std::nullopt;
}

}  // namespace

std::variant<CapturedPasteboardSnapshot, PasteboardSnapshotCaptureFailure> InProcessPasteboardSnapshotCapturer::capture(
    Pasteboard& pasteboard, std::uint64_t deadlineUptimeNanoseconds) {
  // The uptime clock is the steady clock here (CLOCK_MONOTONIC).
  const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineUptimeNanoseconds));
  // A deadline equal to now counts as passed; the clipboard is then not read, and the failure is
  // the one a timed-out read gives.
  if (deadline <= std::chrono::steady_clock::now()) return PasteboardSnapshotCaptureFailure::potentiallyUnboundedRepresentation;
  auto read = pasteboard.readContents(deadline);
  if (const auto* failure = std::get_if<PasteboardReadFailure>(&read)) return inProcessCaptureFailureOf(*failure);
  auto& contents = std::get<Pasteboard::Contents>(read);
  if (auto failure = inProcessSnapshotBoundsFailure(contents.items)) return *failure;
  // The change count comes from the same read as the items, so a caller can compare it with the
  // current one and notice a later change, as SensitiveClipboardWriter does before it clears.
  return CapturedPasteboardSnapshot{PasteboardSnapshot{std::move(contents.items)}, contents.changeCount};
}

}  // namespace roridud
