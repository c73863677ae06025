#pragma once

#include <cstdint>
#include <span>

#include "base/RandomSource.hpp"

namespace roridud::crypto {

// A reproducible stream for tests: the same seed gives the same bytes. Not for keys or nonces in production.
// Threading: not synchronized; give each thread its own.
class DeterministicRandomSource final : public RandomSource {
 public:
  explicit DeterministicRandomSource(std::uint64_t seed) noexcept : state_(seed) {}

  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
};

}  // namespace roridud::crypto
