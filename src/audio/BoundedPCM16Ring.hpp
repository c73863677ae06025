#pragma once

#include <cstddef>
#include <deque>

#include "base/Bytes.hpp"

namespace roridud {

// Keeps only the newest audio, up to a fixed number of bytes, trimming by bytes (with even chunks and an even
// capacity it always holds whole samples).
// Threading: a plain value; its owner serializes the calls.
struct BoundedPCM16Ring {
  std::size_t byteCount = 0;
  std::size_t capacityBytes = 0;
  std::deque<Bytes> chunks;  // oldest first

  explicit BoundedPCM16Ring(std::size_t capacity) : capacityBytes(capacity) {}

  void append(ByteView chunk);
  // Everything held, oldest first.
  [[nodiscard]] Bytes joined() const;
};

}  // namespace roridud
