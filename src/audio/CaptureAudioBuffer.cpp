/*
 * Stores one capture generation in a single growing byte array and tracks with two offsets how far
 * it was claimed and handed out. An append returns a byte range, and a later claim with that range
 * moves the claimed offset and copies out what is due. Throughout, `forwardedThrough_` <=
 * `claimedThrough_` <= `pcm16_.size()`. Ending or rotating a generation moves the array into a
 * snapshot and resets both offsets, and calls that name another generation change nothing.
 */
#include "audio/CaptureAudioBuffer.hpp"

#include <algorithm>
#include <utility>

namespace roridud {

CaptureAudioBuffer::CaptureAudioBuffer(std::size_t maximumBytes) : maximumBytes_(maximumBytes) {}

// The single reset point for begin, rotate, finish and cancel. Without a generation the buffer is
// left inactive and nothing is reserved.
void CaptureAudioBuffer::startGenerationLocked(std::optional<std::uint64_t> generation) {
  activeGeneration_ = generation;
  pcm16_ = Bytes();
  // Reserved whole (pages are only committed as audio arrives) so that appends on the audio thread never
  // reallocate or copy what is already kept.
  if (generation) pcm16_.reserve(maximumBytes_);
  forwardedThrough_ = 0;
  claimedThrough_ = 0;
}

std::uint64_t CaptureAudioBuffer::begin() {
  std::lock_guard guard(lock_);
  ++nextGeneration_;  // wraps; 2^64 generations are never reached within a process
  startGenerationLocked(nextGeneration_);
  return nextGeneration_;
}

std::optional<CapturedAudioChunk> CaptureAudioBuffer::append(ByteView data, std::optional<std::uint64_t> generation) {
  if (data.empty()) return std::nullopt;
  std::lock_guard guard(lock_);
  if (!activeGeneration_ || (generation && *generation != *activeGeneration_)) return std::nullopt;
  if (pcm16_.size() >= maximumBytes_) return std::nullopt;
  std::size_t take = std::min(data.size(), maximumBytes_ - pcm16_.size());
  // Keeps the stored size even: 7 bytes with ample room store 6, and the odd last byte is dropped,
  // not carried into the next append.
  take -= take % 2;
  if (take < 1) return std::nullopt;
  const std::size_t start = pcm16_.size();
  pcm16_.insert(pcm16_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  return CapturedAudioChunk{*activeGeneration_, start, start + take};
}

Bytes CaptureAudioBuffer::handOutLocked(std::size_t maximumBytes) {
  // With 10 claimed, 4 forwarded and a limit of 5, the limit rounds down to 4: bytes 4 to 8 go out
  // and 2 stay held back.
  const std::size_t take = std::min(claimedThrough_ - forwardedThrough_, maximumBytes - maximumBytes % 2);
  Bytes out(pcm16_.begin() + static_cast<std::ptrdiff_t>(forwardedThrough_),
            pcm16_.begin() + static_cast<std::ptrdiff_t>(forwardedThrough_ + take));
  forwardedThrough_ += take;
  return out;
}

std::optional<Bytes> CaptureAudioBuffer::claim(const CapturedAudioChunk& chunk, std::size_t maximumBytes) {
  std::lock_guard guard(lock_);
  if (!isActiveLocked(chunk.generation)) return std::nullopt;
  // Claims must follow append order: with chunks 0-4 and 4-8, claiming the second first finds 0 <
  // 4 and gets nothing.
  if (claimedThrough_ < chunk.byteRangeLowerBound || pcm16_.size() < chunk.byteRangeUpperBound) {
    return std::nullopt;
  }
  // The maximum keeps a repeated or older receipt from moving the claim backwards.
  claimedThrough_ = std::max(claimedThrough_, chunk.byteRangeUpperBound);
  return handOutLocked(maximumBytes);
}

std::optional<Bytes> CaptureAudioBuffer::copy(const CapturedAudioChunk& chunk) const {
  std::lock_guard guard(lock_);
  if (!isActiveLocked(chunk.generation) || chunk.byteRangeLowerBound > chunk.byteRangeUpperBound ||
      pcm16_.size() < chunk.byteRangeUpperBound) {
    return std::nullopt;
  }
  return Bytes(pcm16_.begin() + static_cast<std::ptrdiff_t>(chunk.byteRangeLowerBound),
               pcm16_.begin() + static_cast<std::ptrdiff_t>(chunk.byteRangeUpperBound));
}

std::optional<Bytes> CaptureAudioBuffer::claimBuffered(std::uint64_t generation, bool restartFromBeginning,
                                                       std::size_t maximumBytes) {
  std::lock_guard guard(lock_);
  if (!isActiveLocked(generation)) return std::nullopt;
  // Rewinding makes bytes already handed out go out again, from the first one.
  if (restartFromBeginning) forwardedThrough_ = 0;
  claimedThrough_ = pcm16_.size();
  return handOutLocked(maximumBytes);
}

// The caller must have checked that a generation is active, and must call startGenerationLocked
// next, because the array is moved from and the offsets are stale.
CapturedAudioSnapshot CaptureAudioBuffer::takeSnapshotLocked() {
  CapturedAudioSnapshot snapshot;
  snapshot.generation = *activeGeneration_;
  snapshot.forwardedBytes = forwardedThrough_;
  // Moved, not copied nor shrunk: either would copy up to 14.4 MB while the audio thread waits for this lock.
  // Untouched room of the reservation was never resident.
  snapshot.pcm16 = std::move(pcm16_);
  return snapshot;
}

std::optional<CapturedAudioRotation> CaptureAudioBuffer::rotate(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  if (!isActiveLocked(generation)) return std::nullopt;
  // Snapshot and restart share one lock hold, so each append lands wholly in the old or the new
  // generation.
  CapturedAudioRotation rotation{takeSnapshotLocked(), 0};
  ++nextGeneration_;
  startGenerationLocked(nextGeneration_);
  rotation.nextGeneration = nextGeneration_;
  return rotation;
}

std::optional<CapturedAudioSnapshot> CaptureAudioBuffer::finish(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  if (!isActiveLocked(generation)) return std::nullopt;
  auto snapshot = takeSnapshotLocked();
  startGenerationLocked(std::nullopt);
  return snapshot;
}

void CaptureAudioBuffer::cancel(std::optional<std::uint64_t> generation) {
  std::lock_guard guard(lock_);
  // A late cancel for an ended generation leaves the current one running.
  if (generation && !isActiveLocked(*generation)) return;
  startGenerationLocked(std::nullopt);
}

std::optional<std::uint64_t> CaptureAudioBuffer::activeGeneration() const {
  std::lock_guard guard(lock_);
  return activeGeneration_;
}

std::size_t CaptureAudioBuffer::bufferedBytes() const {
  std::lock_guard guard(lock_);
  return pcm16_.size();
}

}  // namespace roridud
