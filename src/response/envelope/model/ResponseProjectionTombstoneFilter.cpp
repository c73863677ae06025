#include "response/envelope/model/ResponseProjectionTombstoneFilter.hpp"

#include <array>
#include <new>

#include "base/Crypto.hpp"

namespace roridud {

ResponseProjectionTombstoneFilter::ResponseProjectionTombstoneFilter()
    : bits_(static_cast<std::uint8_t*>(std::calloc(byteCount, 1))) {
  if (!bits_) throw std::bad_alloc();
}

bool ResponseProjectionTombstoneFilter::bit(std::uint32_t position) const noexcept {
  return (bits_.get()[position / 8] >> (position % 8) & 1U) != 0;
}

bool ResponseProjectionTombstoneFilter::recordIfNew(std::span<const std::string_view> key) {
  for (const auto text : key) {
    const std::uint64_t length = text.size();
    std::array<std::uint8_t, 8> prefix{};
    for (std::size_t i = 0; i < prefix.size(); ++i) prefix[i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    hasher_.update(prefix);
    hasher_.update(asBytes(text));
  }
  const crypto::Digest digest = hasher_.finish();
  std::array<std::uint32_t, positionsPerKey> positions{};
  for (std::size_t i = 0; i < positions.size(); ++i) {
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < 4; ++b) word = word << 8 | digest[4 * i + b];
    positions[i] = word & ((1U << 25) - 1);
  }
  bool allSet = true;
  for (const auto position : positions) allSet = allSet && bit(position);
  if (allSet) return false;
  for (const auto position : positions) bits_.get()[position / 8] |= static_cast<std::uint8_t>(1U << (position % 8));
  return true;
}

}  // namespace roridud
