#pragma once

#include <cstdint>

namespace roridud {

// The identity of one capture owner: every chunk, capture-limit and capture-death report carries it, and
// consumers drop what carries another.
struct CaptureGenerationReceipt {
  std::uint64_t captureGeneration = 0;
  std::uint64_t ownerGeneration = 0;

  friend bool operator==(const CaptureGenerationReceipt&, const CaptureGenerationReceipt&) = default;
};

}  // namespace roridud
