#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/RawValueEnum.hpp"
#include "platform/Pasteboard.hpp"

namespace roridud {

// Every representation of every item of the clipboard at one moment, to be put back exactly.
// Threading: an immutable value.
struct PasteboardSnapshot {
  struct Restored {
    std::int64_t changeCount = 0;  // the change count that the restore's clear produced
    friend bool operator==(const Restored&, const Restored&) = default;
  };
  enum class RestoreFailure { itemAssemblyFailed, writeFailed, verificationFailed };
  using RestoreResult = std::variant<Restored, RestoreFailure>;
  using Writer = std::function<bool(Pasteboard&, const std::vector<Pasteboard::Item>&)>;

  std::vector<Pasteboard::Item> items;

  // Clears the clipboard, writes the items (through `writer` when given) and checks that exactly they are there.
  [[nodiscard]] RestoreResult restore(Pasteboard& pasteboard, const Writer& writer = nullptr) const;
};

enum class PasteboardSnapshotCaptureFailure {
  changedDuringCapture,
  tooManyItems,
  tooManyTypes,
  typeIdentifierTooLarge,
  potentiallyUnboundedRepresentation,
  representationUnavailable,
  representationTooLarge,
  totalSizeExceeded,
  helperUnavailable,
  helperTimedOut,
  helperResourceLimit,
  helperOutputExceeded,
  helperProtocolInvalid,
};

template <>
struct RawValues<PasteboardSnapshotCaptureFailure> {
  using F = PasteboardSnapshotCaptureFailure;
  static constexpr std::string_view typeName = "PasteboardSnapshot.CaptureFailure";
  static constexpr std::pair<F, std::string_view> entries[] = {
      {F::changedDuringCapture, "changedDuringCapture"},
      {F::tooManyItems, "tooManyItems"},
      {F::tooManyTypes, "tooManyTypes"},
      {F::typeIdentifierTooLarge, "typeIdentifierTooLarge"},
      {F::potentiallyUnboundedRepresentation, "potentiallyUnboundedRepresentation"},
      {F::representationUnavailable, "representationUnavailable"},
      {F::representationTooLarge, "representationTooLarge"},
      {F::totalSizeExceeded, "totalSizeExceeded"},
      {F::helperUnavailable, "helperUnavailable"},
      {F::helperTimedOut, "helperTimedOut"},
      {F::helperResourceLimit, "helperResourceLimit"},
      {F::helperOutputExceeded, "helperOutputExceeded"},
      {F::helperProtocolInvalid, "helperProtocolInvalid"},
  };
};

template <>
struct RawValues<PasteboardSnapshot::RestoreFailure> {
  using F = PasteboardSnapshot::RestoreFailure;
  static constexpr std::string_view typeName = "PasteboardSnapshot.RestoreResult";
  static constexpr std::pair<F, std::string_view> entries[] = {
      {F::itemAssemblyFailed, "itemAssemblyFailed"},
      {F::writeFailed, "writeFailed"},
      {F::verificationFailed, "verificationFailed"},
  };
};

struct CapturedPasteboardSnapshot {
  PasteboardSnapshot snapshot;
  std::int64_t changeCount = 0;  // the change count at which it was taken
};

// Takes a snapshot of the clipboard before it is overwritten, within an absolute uptime deadline.
// Threading: called on the delivery lane's queue.
class PasteboardSnapshotCapturing {
 public:
  virtual ~PasteboardSnapshotCapturing() = default;
  [[nodiscard]] virtual std::variant<CapturedPasteboardSnapshot, PasteboardSnapshotCaptureFailure> capture(
      Pasteboard& pasteboard, std::uint64_t deadlineUptimeNanoseconds) = 0;
};

}  // namespace roridud
