#pragma once

#include <array>
#include <cstdint>

#include "base/Bytes.hpp"
#include "clipboard_ipc/ClipboardSnapshotWireEnvelope.hpp"
#include "clipboard_ipc/ClipboardSnapshotWireError.hpp"
#include "clipboard_ipc/ClipboardSnapshotWireLimits.hpp"

namespace roridud {

// The helper's one frame: a big-endian length prefix, "VLPB", version 1, the change count, then the items with
// their representations. Strict both ways: the writer checks every bound before it writes, the reader checks
// every field as it reads, compares each length with its bound and with the bytes left before it trusts it (so
// a hostile frame cannot make it allocate more than it was given), and validates the result once more.
// Throws Error<ClipboardSnapshotWireError> at the first violation; nothing partial comes back.
// Threading: stateless.
class ClipboardSnapshotWireCodec {
 public:
  static constexpr std::array<std::uint8_t, 4> magic{'V', 'L', 'P', 'B'};
  static constexpr std::uint16_t version = 1;

  [[nodiscard]] static Bytes encode(const ClipboardSnapshotWireEnvelope& envelope);
  // `frame` is the helper's whole output.
  [[nodiscard]] static ClipboardSnapshotWireEnvelope decode(ByteView frame);
};

}  // namespace roridud
