#pragma once

#include <cstdint>
#include <variant>

#include "clipboard_ipc/ClipboardSnapshotWireEnvelope.hpp"

namespace roridud {

// One named clipboard as the snapshot helper reads it: every item with every representation, within the
// frame's bounds (counts and type names checked before any data is asked for, each representation's size and
// the running total as soon as it arrives), all at one change count.
// Threading: the helper's one thread.
class ClipboardSnapshotSource {
 public:
  enum class Failure {
    unreachable,                // the clipboard's server cannot be reached
    representationUnavailable,  // an owner refused, or never finished, a representation it offers
    changed,                    // the owner or the contents changed while they were read
    boundsExceeded,             // a count, a type name or a size is over the frame's bounds
  };

  virtual ~ClipboardSnapshotSource() = default;
  // Negative when the clipboard cannot be reached.
  [[nodiscard]] virtual std::int64_t changeCount() = 0;
  [[nodiscard]] virtual std::variant<ClipboardSnapshotWireEnvelope, Failure> read() = 0;
};

}  // namespace roridud
