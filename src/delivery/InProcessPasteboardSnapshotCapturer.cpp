#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"

#include <chrono>

namespace roridud {

namespace {

constexpr std::size_t kInProcessSnapshotMostItems = 32;
constexpr std::size_t kInProcessSnapshotMostTypesPerItem = 32;
constexpr std::size_t kInProcessSnapshotMostTypes = 128;
constexpr std::size_t kInProcessSnapshotMostTypeNameBytes = 4096;
constexpr std::size_t kInProcessSnapshotMostBytesPerRepresentation = 8u * 1024 * 1024;
constexpr std::size_t kInProcessSnapshotMostBytes = 32u * 1024 * 1024;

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

// The same bounds for adapters that do not bound their reads themselves.
std::optional<PasteboardSnapshotCaptureFailure> inProcessSnapshotBoundsFailure(const std::vector<Pasteboard::Item>& items) {
  using F = PasteboardSnapshotCaptureFailure;
  if (items.size() > kInProcessSnapshotMostItems) return F::tooManyItems;
  std::size_t types = 0;
  std::size_t bytes = 0;
  for (const auto& item : items) {
    types += item.size();
    if (item.size() > kInProcessSnapshotMostTypesPerItem || types > kInProcessSnapshotMostTypes) return F::tooManyTypes;
    for (const auto& [type, data] : item) {
      if (type.empty() || type.size() > kInProcessSnapshotMostTypeNameBytes) return F::typeIdentifierTooLarge;
      if (data.size() > kInProcessSnapshotMostBytesPerRepresentation) return F::representationTooLarge;
      bytes += data.size();
      if (bytes > kInProcessSnapshotMostBytes) return F::totalSizeExceeded;
    }
  }
  return std::nullopt;
}

}  // namespace

std::variant<CapturedPasteboardSnapshot, PasteboardSnapshotCaptureFailure> InProcessPasteboardSnapshotCapturer::capture(
    Pasteboard& pasteboard, std::uint64_t deadlineUptimeNanoseconds) {
  // The uptime clock is the steady clock here (CLOCK_MONOTONIC).
  const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineUptimeNanoseconds));
  if (deadline <= std::chrono::steady_clock::now()) return PasteboardSnapshotCaptureFailure::potentiallyUnboundedRepresentation;
  auto read = pasteboard.readContents(deadline);
  if (const auto* failure = std::get_if<PasteboardReadFailure>(&read)) return inProcessCaptureFailureOf(*failure);
  auto& contents = std::get<Pasteboard::Contents>(read);
  if (auto failure = inProcessSnapshotBoundsFailure(contents.items)) return *failure;
  return CapturedPasteboardSnapshot{PasteboardSnapshot{std::move(contents.items)}, contents.changeCount};
}

}  // namespace roridud
