#pragma once

#include <cstdint>
#include <optional>

namespace roridud {

// The generation of the microphone tap: a start reserves the next generation, commits it as installed, or rolls it
// back so that callbacks of the abandoned tap can never match again. At most one of "install in flight" and
// "installed" holds at a time.
// Threading: none of its own; the voice engine's lock guards it.
struct MicrophoneTapLifecycle {
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> installInFlightGeneration;
  bool tapInstalled = false;

  // The reserved generation N, or nothing (busy) while a tap is installed or an install is in flight.
  [[nodiscard]] std::optional<std::uint64_t> reserve() noexcept {
    if (tapInstalled || installInFlightGeneration) return std::nullopt;
    generation += 1;
    installInFlightGeneration = generation;
    return generation;
  }

  // Commits the reserved generation N; false when N is no longer the one in flight.
  [[nodiscard]] bool markInstalled(std::uint64_t reserved) noexcept {
    if (tapInstalled || generation != reserved || installInFlightGeneration != reserved) return false;
    tapInstalled = true;
    installInFlightGeneration.reset();
    return true;
  }

  // Abandons generation g when it is still the reserved or installed one; otherwise does nothing.
  void rollBack(std::uint64_t abandoned) noexcept {
    if (generation != abandoned || (installInFlightGeneration != abandoned && !tapInstalled)) return;
    tapInstalled = false;
    installInFlightGeneration.reset();
    generation = abandoned + 1;
  }
};

}  // namespace roridud
