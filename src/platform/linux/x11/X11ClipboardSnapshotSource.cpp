/*
 * Turns what the selection reader finds into the snapshot envelope of the clipboard wire format.
 * Each call passes the reader a deadline counted from that call. A read gives either an envelope
 * or one of the source's failures, onto which the reader's finer ones are folded.
 */
#include "platform/linux/x11/X11ClipboardSnapshotSource.hpp"

#include <chrono>

#include "clipboard_ipc/ClipboardSnapshotWireLimits.hpp"
#include "platform/linux/x11/X11SelectionReader.hpp"

namespace roridud {

namespace {

// The client ends the helper long before this; it only keeps a helper that nobody polices from waiting forever
// on an owner that never answers.
X11SelectionReader::Deadline snapshotSourceDeadline(std::chrono::milliseconds patience) {
  return std::chrono::steady_clock::now() + patience;
}

}  // namespace

X11ClipboardSnapshotSource::X11ClipboardSnapshotSource(const std::string& selection,
                                                       std::chrono::milliseconds ownerPatience)
    : reader_(std::make_unique<X11SelectionReader>(std::string(), selection)), ownerPatience_(ownerPatience) {}

// Defined here because destroying the unique_ptr needs the complete X11SelectionReader, which the
// header just declares.
X11ClipboardSnapshotSource::~X11ClipboardSnapshotSource() = default;

std::int64_t X11ClipboardSnapshotSource::changeCount() { return reader_->changeCount(snapshotSourceDeadline(ownerPatience_)); }

std::variant<ClipboardSnapshotWireEnvelope, ClipboardSnapshotSource::Failure> X11ClipboardSnapshotSource::read() {
  // The reader gets the wire format's own bounds, so a selection too large to send already fails
  // in the reader.
  X11SelectionReader::Limits limits;
  limits.maximumTypes = ClipboardSnapshotWireLimits::maximumTypesPerItem;
  limits.maximumTypeNameBytes = ClipboardSnapshotWireLimits::maximumTypeIdentifierBytes;
  limits.maximumRepresentationBytes = ClipboardSnapshotWireLimits::maximumBytesPerRepresentation;
  limits.maximumTotalBytes = ClipboardSnapshotWireLimits::maximumTotalBytes;
  auto read = reader_->read(snapshotSourceDeadline(ownerPatience_), limits);
  if (const auto* failure = std::get_if<X11SelectionReadFailure>(&read)) {
    switch (*failure) {
      case X11SelectionReadFailure::displayUnavailable:
        return Failure::unreachable;
      case X11SelectionReadFailure::changedDuringRead:
        return Failure::changed;
      case X11SelectionReadFailure::tooManyTypes:
      case X11SelectionReadFailure::typeNameTooLarge:
      case X11SelectionReadFailure::representationTooLarge:
      case X11SelectionReadFailure::totalSizeExceeded:
        return Failure::boundsExceeded;
      // An owner that runs out the deadline is reported like one that cannot deliver a type.
      case X11SelectionReadFailure::representationUnavailable:
      case X11SelectionReadFailure::timedOut:
        return Failure::representationUnavailable;
    }
    // Reached for a value outside the listed cases; without it, std::get below would throw, as
    // `read` holds a failure.
    return Failure::representationUnavailable;
  }
  auto& contents = std::get<X11SelectionContents>(read);
  ClipboardSnapshotWireEnvelope envelope;
  // Set with or without an item, so an empty snapshot carries its count too.
  envelope.changeCount = contents.changeCount;
  if (contents.holdsItem()) {
    // All types go into one item: an owner offering three gives one item with three entries, in
    // the reader's order.
    auto& item = envelope.items.emplace_back();
    for (auto& [type, data] : contents.representations) item.push_back({std::move(type), std::move(data)});
  }
  return envelope;
}

}  // namespace roridud
