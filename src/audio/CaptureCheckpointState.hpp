#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/CaptureGenerationReceipt.hpp"
#include "base/Bytes.hpp"
#include "platform/TimedAudioCaptureBuffer.hpp"

namespace roridud {

// One chunk held back at the capture limit for the next owner.
struct BufferedCaptureCheckpointChunk {
  Bytes data;
  std::optional<std::int16_t> peak;
  MonotonicPCMSampleInterval sampleInterval;
};

// The PCM an owner could not take once it reached its byte limit, and the flush that hands it, in order and ahead
// of newer PCM, to the next owner. Live chunks that arrive while PCM is held back or a flush runs join the back of
// it, so nothing is lost or delivered twice across the seam while it fits.
// Threading: none of its own; the voice engine's lock guards it, and flush batches are delivered outside it.
class CaptureCheckpointState {
 public:
  struct Pending {
    CaptureGenerationReceipt sealingReceipt;
    std::vector<BufferedCaptureCheckpointChunk> chunks;
    std::size_t bytes = 0;
  };

  explicit CaptureCheckpointState(std::size_t byteLimit) : byteLimit_(byteLimit) {}

  // Seals a checkpoint under the owner that reached its limit, starting with the rest of the cut chunk, if any.
  void seal(CaptureGenerationReceipt sealingReceipt, std::optional<BufferedCaptureCheckpointChunk> rest);
  // True while live chunks must be held back instead of delivered.
  [[nodiscard]] bool holdsBackLiveChunks() const noexcept { return pending_.has_value() || flushID_.has_value(); }
  // Holds a live chunk back (behind a running flush, else in the pending checkpoint); false when it is empty or
  // odd, or does not fit.
  bool buffer(BufferedCaptureCheckpointChunk chunk);
  // Marks the overflow once; true the first time, when the caller declares the capture dead.
  bool noteOverflow() noexcept;
  void clear() noexcept;

  [[nodiscard]] const std::optional<Pending>& pending() const noexcept { return pending_; }
  [[nodiscard]] std::optional<std::uint64_t> flushID() const noexcept { return flushID_; }
  [[nodiscard]] bool overflowed() const noexcept { return overflowed_; }

  // Moves the pending checkpoint (if any) into a new flush and answers the flush's identifier.
  std::uint64_t beginFlush();
  // The next batch of flush `id` to deliver; nothing when the flush ended (no more PCM, another flush, or a new
  // limit reached during it, in which case the rest stays held for the owner after that).
  [[nodiscard]] std::optional<std::vector<BufferedCaptureCheckpointChunk>> takeFlushBatch(std::uint64_t id);
  // A new limit was reached while flush `id` delivered a batch: hold the batch's undelivered chunks back in order,
  // then everything that queued behind them, and end the flush.
  void holdBackAfterNewLimit(std::uint64_t id, std::vector<BufferedCaptureCheckpointChunk> undelivered);

 private:
  bool appendToPending(BufferedCaptureCheckpointChunk chunk);
  void mergeFlushQueueIntoPending();
  void endFlush() noexcept;

  const std::size_t byteLimit_;
  std::optional<Pending> pending_;
  std::optional<std::uint64_t> flushID_;
  std::uint64_t flushSequence_ = 0;
  std::vector<BufferedCaptureCheckpointChunk> flushQueue_;
  std::size_t flushBytes_ = 0;
  bool overflowed_ = false;
};

}  // namespace roridud
