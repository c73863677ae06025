#include "response/envelope/model/ResponseProjectionTombstoneFilter.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "base/Crypto.hpp"

namespace roridud {

ResponseProjectionTombstoneFilter::ResponseProjectionTombstoneFilter() = default;

bool ResponseProjectionTombstoneFilter::bit(std::uint32_t position) const noexcept {
  if (bits_) return (bits_.get()[position / 8] >> (position % 8) & 1U) != 0;
  return std::binary_search(positions_.begin(), positions_.end(), position);
}

void ResponseProjectionTombstoneFilter::set(std::uint32_t position) {
  if (bits_) {
    bits_.get()[position / 8] |= static_cast<std::uint8_t>(1U << (position % 8));
    return;
  }
  const auto at = std::lower_bound(positions_.begin(), positions_.end(), position);
  if (at != positions_.end() && *at == position) return;
  if (positions_.size() + 1 < listedPositionsLimit) {
    positions_.insert(at, position);
    return;
  }
  std::unique_ptr<std::uint8_t, Free> buffer(static_cast<std::uint8_t*>(std::calloc(byteCount, 1)));
  if (!buffer) throw std::bad_alloc();
  bits_ = std::move(buffer);
  for (const std::uint32_t listed : positions_) bits_.get()[listed / 8] |= static_cast<std::uint8_t>(1U << (listed % 8));
  std::vector<std::uint32_t>().swap(positions_);
  set(position);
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
  for (const auto position : positions) set(position);
  return true;
}

}  // namespace roridud
