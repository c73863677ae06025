#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/Crypto.hpp"

namespace roridud {

// The keys of the initial projections already made: a Bloom filter of 2^25 bits, so an answer delivered once under
// a mode generation is never delivered again as new, for the life of the process, in bounded memory. A recorded key
// is always reported seen; a key never recorded can, rarely, be reported seen too (seven positions in 2^25 bits keep
// that negligible for one run's answers). Never cleared, never persisted.
// The set bits are kept as a sorted list of their positions until that list would reach a quarter of the 4 MiB
// buffer, and in the buffer from then on. Held in the buffer from the start, each key's seven bits fell on seven
// pages of their own, each made resident as it was first written: the program's resident set grew by some 28 KB
// with every answer, toward the whole 4 MiB, over its first several hundred dictations.
// Threading: none of its own; one owner (the delivery coordinator, on the main thread).
class ResponseProjectionTombstoneFilter {
 public:
  static constexpr std::size_t byteCount = 4'194'304;
  static constexpr int positionsPerKey = 7;
  // Set bits kept as positions before the buffer takes them over: 1 MiB of positions.
  static constexpr std::size_t listedPositionsLimit = byteCount / 4 / sizeof(std::uint32_t);

  // All bits clear.
  ResponseProjectionTombstoneFilter();
  ResponseProjectionTombstoneFilter(ResponseProjectionTombstoneFilter&&) noexcept = default;
  ResponseProjectionTombstoneFilter& operator=(ResponseProjectionTombstoneFilter&&) noexcept = default;

  // The key's bytes are each text's UTF-8 length as 8 big-endian bytes followed by its bytes, so ["ab", "c"] and
  // ["a", "bc"] differ; SHA-256 of them gives seven positions (the first 28 digest bytes as seven big-endian
  // 32-bit words, each kept to its low 25 bits). True (and all seven set) when any was clear; false when all
  // were set already. The empty list is a key of its own.
  bool recordIfNew(std::span<const std::string_view> key);
  bool recordIfNew(std::initializer_list<std::string_view> key) { return recordIfNew(std::span(key.begin(), key.size())); }

  // Whether bit `position` (byte position / 8, bit position % 8 from the least significant) is set.
  [[nodiscard]] bool bit(std::uint32_t position) const noexcept;
  // Whether the set bits have moved into the buffer.
  [[nodiscard]] bool dense() const noexcept { return bits_ != nullptr; }

 private:
  struct Free {
    void operator()(std::uint8_t* bytes) const noexcept { std::free(bytes); }
  };
  void set(std::uint32_t position);
  // The buffer, once made: every listed position moved into it.
  std::unique_ptr<std::uint8_t, Free> bits_;
  // Before it: the set positions, sorted, each once.
  std::vector<std::uint32_t> positions_;
  // One hashing context for every key, rather than one made and freed per check.
  crypto::Sha256Hasher hasher_;
};

}  // namespace roridud
