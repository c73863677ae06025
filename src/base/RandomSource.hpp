#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/Bytes.hpp"

namespace roridud::crypto {

// Where random bytes come from. Code that needs randomness takes a `RandomSource&` parameter defaulting to
// `systemRandomSource()`, so production draws from the operating system while a test passes a
// `DeterministicRandomSource` and gets the same nonces and identifiers on every run.
// Threading: the system source is safe from any thread (the kernel's generator); a test source says its own
// rule.
class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // Fills `out` completely, or throws `Error<CryptoError>` (randomUnavailable): a short or failed read never
  // leaves predictable bytes behind for a caller to use as a key or nonce.
  virtual void fill(std::span<std::uint8_t> out) = 0;

  [[nodiscard]] Bytes bytes(std::size_t count);
};

// The process-wide source over the kernel's CSPRNG (getrandom); safe to use from any thread.
[[nodiscard]] RandomSource& systemRandomSource();

}  // namespace roridud::crypto
