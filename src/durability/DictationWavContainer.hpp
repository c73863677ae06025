#pragma once

#include "base/Bytes.hpp"

namespace roridud {

// The container around dictation PCM that leaves the capture path as a file or an upload: a 44-byte
// little-endian RIFF/WAVE header (linear PCM, one channel, 24,000 samples a second, 16 bits) and the PCM
// unchanged. The capture limits keep the PCM far below the 32-bit size fields; a larger body saturates them.
[[nodiscard]] Bytes dictationWav(ByteView pcm16);

inline constexpr std::size_t dictationWavHeaderBytes = 44;

}  // namespace roridud
