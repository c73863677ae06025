#pragma once

#include <cstdint>

namespace roridud {

// Proof that a playback generation was stopped: the generation and the monotonic nanoseconds of the proof.
struct PlaybackMuteReceipt {
  std::uint64_t playbackGeneration = 0;
  std::uint64_t mutedAtNanoseconds = 0;

  friend bool operator==(const PlaybackMuteReceipt&, const PlaybackMuteReceipt&) = default;
};

}  // namespace roridud
