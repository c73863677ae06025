#pragma once

#include <cstdint>

namespace roridud {

// The privacy fence as a bounded session's host reads it: blocked (or without a permit), and the permit's epoch.
struct BoundedSessionFenceState {
  bool blocked = false;
  std::uint64_t epoch = 0;
};

}  // namespace roridud
