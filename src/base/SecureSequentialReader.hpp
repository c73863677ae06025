#pragma once

#include <cstdint>

#include "base/Bytes.hpp"

namespace roridud {

// Reads exact counts from a descriptor it does not own, never more than the bytes still allowed.
struct SecureSequentialReader {
  int descriptor = -1;
  std::int64_t remainingBytes = 0;

  // Exactly `count` bytes; tooLarge for a negative count or one past the bound, changedDuringRead when the
  // file ends early or a read fails.
  [[nodiscard]] Bytes read(std::int64_t count);
};

}  // namespace roridud
