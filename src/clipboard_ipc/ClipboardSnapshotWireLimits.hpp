#pragma once

#include <cstdint>

namespace roridud {

// The bounds of one snapshot frame, shared by the writer and the reader.
struct ClipboardSnapshotWireLimits {
  static constexpr std::uint32_t maximumItemCount = 32;
  static constexpr std::uint32_t maximumTypesPerItem = 32;
  static constexpr std::uint32_t maximumTotalTypeCount = 128;
  static constexpr std::uint32_t maximumTypeIdentifierBytes = 4'096;
  static constexpr std::uint64_t maximumBytesPerRepresentation = 8'388'608;
  static constexpr std::uint64_t maximumTotalBytes = 33'554'432;
  // Within the other bounds a body cannot pass 34,080,402 bytes; this only stops malformed or hostile input.
  static constexpr std::uint32_t maximumFrameBytes = 34'603'008;
  // The most a helper may write: the largest body plus its 4-byte length prefix.
  static constexpr std::uint64_t maximumOutputBytes = std::uint64_t{maximumFrameBytes} + 4;
};

}  // namespace roridud
