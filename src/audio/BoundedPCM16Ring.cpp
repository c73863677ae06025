/*
 * Holds the newest bytes as a queue of chunks, where append drops or trims from the front until
 * the total fits the capacity.
 */
#include "audio/BoundedPCM16Ring.hpp"

namespace roridud {

void BoundedPCM16Ring::append(ByteView chunk) {
  const std::size_t n = chunk.size();
  if (n == 0) return;
  // The chunk alone fills the ring, so only its last `capacityBytes` bytes stay.
  if (n >= capacityBytes) {
    chunks.clear();
    chunks.emplace_back(chunk.end() - static_cast<std::ptrdiff_t>(capacityBytes), chunk.end());
    byteCount = capacityBytes;
    return;
  }
  chunks.emplace_back(chunk.begin(), chunk.end());
  std::size_t total = byteCount + n;
  // With capacity 10 and chunks of 6 and 2, appending 4 gives 12, so the oldest loses 2 bytes.
  while (total > capacityBytes && !chunks.empty()) {
    const std::size_t excess = total - capacityBytes;
    Bytes& oldest = chunks.front();
    if (excess < oldest.size()) {
      oldest.erase(oldest.begin(), oldest.begin() + static_cast<std::ptrdiff_t>(excess));
      total -= excess;
    } else {
      total -= oldest.size();
      chunks.pop_front();
    }
  }
  byteCount = total;
}

Bytes BoundedPCM16Ring::joined() const {
  Bytes out;
  out.reserve(byteCount);
  for (const auto& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

}  // namespace roridud
