#pragma once

#include <cstdint>

#include "base/Bytes.hpp"

namespace roridud {

// Appends to a descriptor it does not own, refusing anything past the bytes still allowed.
struct SecureSequentialWriter {
  int descriptor = -1;
  std::int64_t remainingBytes = 0;

  // Throws tooLarge (nothing written) past the bound, writeFailed when a write fails or writes nothing.
  void append(ByteView data);
};

}  // namespace roridud
