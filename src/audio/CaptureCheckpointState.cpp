/*
 * Keeps PCM that currently has no owner to take it in arrival order, first in a sealed checkpoint
 * and then in a flush that hands it out batch by batch. seal opens the checkpoint, buffer adds to
 * it, and beginFlush moves its chunks to the flush queue, where later live chunks join the back.
 * takeFlushBatch is meant to be called with the same identifier until it answers nothing. A
 * checkpoint sealed meanwhile takes over what is still queued, and the flush ends.
 */
#include "audio/CaptureCheckpointState.hpp"

#include <utility>

namespace roridud {

void CaptureCheckpointState::seal(CaptureGenerationReceipt sealingReceipt,
                                  std::optional<BufferedCaptureCheckpointChunk> rest) {
  pending_ = Pending{sealingReceipt, {}, 0};
  if (rest && !rest->data.empty()) {
    pending_->bytes = rest->data.size();
    pending_->chunks.push_back(std::move(*rest));
  }
}

bool CaptureCheckpointState::buffer(BufferedCaptureCheckpointChunk chunk) {
  if (chunk.data.empty() || chunk.data.size() % 2 != 0) return false;
  // While a flush runs, a live chunk queues behind it even once a new limit sealed a checkpoint: the flush's
  // undelivered chunks are older and must reach the checkpoint first.
  if (flushID_) {
    // Comparing with the room left keeps the sum from wrapping: with a limit of 10 and 6 bytes
    // queued, 4 more fit and 6 do not.
    if (byteLimit_ < flushBytes_ || byteLimit_ - flushBytes_ < chunk.data.size()) return false;
    flushBytes_ += chunk.data.size();
    flushQueue_.push_back(std::move(chunk));
    return true;
  }
  return appendToPending(std::move(chunk));
}

bool CaptureCheckpointState::appendToPending(BufferedCaptureCheckpointChunk chunk) {
  if (!pending_ || chunk.data.empty() || chunk.data.size() % 2 != 0) return false;
  if (byteLimit_ < pending_->bytes || byteLimit_ - pending_->bytes < chunk.data.size()) return false;
  pending_->bytes += chunk.data.size();
  pending_->chunks.push_back(std::move(chunk));
  return true;
}

bool CaptureCheckpointState::noteOverflow() noexcept { return !std::exchange(overflowed_, true); }

void CaptureCheckpointState::clear() noexcept {
  pending_.reset();
  endFlush();
  flushQueue_.clear();
  flushBytes_ = 0;
  overflowed_ = false;
}

std::uint64_t CaptureCheckpointState::beginFlush() {
  std::vector<BufferedCaptureCheckpointChunk> chunks;
  std::size_t bytes = 0;
  if (pending_) {
    chunks = std::move(pending_->chunks);
    bytes = pending_->bytes;
    pending_.reset();
  }
  flushID_ = ++flushSequence_;
  flushQueue_ = std::move(chunks);
  flushBytes_ = bytes;
  return *flushID_;
}

std::optional<std::vector<BufferedCaptureCheckpointChunk>> CaptureCheckpointState::takeFlushBatch(std::uint64_t id) {
  if (flushID_ != id) return std::nullopt;
  // beginFlush empties pending_, so a checkpoint found here was sealed while this flush was
  // running.
  if (pending_) {
    mergeFlushQueueIntoPending();
    endFlush();
    return std::nullopt;
  }
  if (flushQueue_.empty()) {
    endFlush();
    flushBytes_ = 0;
    return std::nullopt;
  }
  // The batch's bytes leave the count with it, so the limit then covers only what queues during
  // its delivery. flushID_ stays set, so live chunks keep queueing until a later call finds the
  // queue empty.
  flushBytes_ = 0;
  return std::exchange(flushQueue_, {});
}

void CaptureCheckpointState::holdBackAfterNewLimit(std::uint64_t id,
                                                   std::vector<BufferedCaptureCheckpointChunk> undelivered) {
  for (auto& chunk : undelivered) {
    if (!appendToPending(std::move(chunk))) {
      overflowed_ = true;
      break;
    }
  }
  mergeFlushQueueIntoPending();
  if (flushID_ == id) endFlush();
}

void CaptureCheckpointState::mergeFlushQueueIntoPending() {
  auto queued = std::exchange(flushQueue_, {});
  flushBytes_ = 0;
  if (!pending_) return;
  for (auto& chunk : queued) {
    if (!appendToPending(std::move(chunk))) {
      overflowed_ = true;
      return;
    }
  }
}

void CaptureCheckpointState::endFlush() noexcept { flushID_.reset(); }

}  // namespace roridud
