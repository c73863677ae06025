#pragma once

#include <string_view>

#include "base/Error.hpp"

namespace roridud {

// Why a snapshot frame could not be written or read. A caller treats every case alike; the cases exist so that
// the codec's order of checks can be pinned down.
enum class ClipboardSnapshotWireError {
  frameTooLarge,
  malformed,
  unsupportedVersion,
  boundsExceeded,
};

std::string_view describe(ClipboardSnapshotWireError error);

}  // namespace roridud
