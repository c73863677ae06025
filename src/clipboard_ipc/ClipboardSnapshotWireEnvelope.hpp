#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Bytes.hpp"

namespace roridud {

// One representation of one clipboard item: its type and the exact bytes.
// Threading: a value.
struct ClipboardSnapshotWireRepresentation {
  std::string typeIdentifier;
  Bytes data;
  friend bool operator==(const ClipboardSnapshotWireRepresentation&,
                         const ClipboardSnapshotWireRepresentation&) = default;
};

// A whole clipboard as the helper hands it over: the change count it belongs to and every item in order.
// Threading: a value.
struct ClipboardSnapshotWireEnvelope {
  std::int64_t changeCount = 0;
  std::vector<std::vector<ClipboardSnapshotWireRepresentation>> items;
  friend bool operator==(const ClipboardSnapshotWireEnvelope&, const ClipboardSnapshotWireEnvelope&) = default;
};

}  // namespace roridud
