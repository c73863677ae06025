#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/Bytes.hpp"

namespace roridud {

// The receipt of one append: the generation and the byte range (end exclusive) the piece occupies. The bytes
// themselves stay in the buffer (a generation only grows, so the range always names the same bytes); claiming
// the receipt reads them from there, which keeps the audio thread's append free of copies and allocations.
struct CapturedAudioChunk {
  std::uint64_t generation = 0;
  std::size_t byteRangeLowerBound = 0;
  std::size_t byteRangeUpperBound = 0;

  [[nodiscard]] std::size_t size() const noexcept { return byteRangeUpperBound - byteRangeLowerBound; }
  friend bool operator==(const CapturedAudioChunk&, const CapturedAudioChunk&) = default;
};

struct CapturedAudioSnapshot {
  std::uint64_t generation = 0;
  Bytes pcm16;                    // every byte of the generation
  std::size_t forwardedBytes = 0;  // how many of them, from the start, were claimed for forwarding

  // The bytes not yet claimed: a view into `pcm16`, so that taking a snapshot under the buffer's lock never copies
  // audio while the audio thread waits for that lock.
  [[nodiscard]] ByteView unforwardedPCM16() const noexcept {
    return ByteView(pcm16).subspan(std::min(forwardedBytes, pcm16.size()));
  }

  friend bool operator==(const CapturedAudioSnapshot&, const CapturedAudioSnapshot&) = default;
};

struct CapturedAudioRotation {
  CapturedAudioSnapshot completed;
  std::uint64_t nextGeneration = 0;

  friend bool operator==(const CapturedAudioRotation&, const CapturedAudioRotation&) = default;
};

// Every byte of 16-bit PCM captured in the current capture generation (one utterance, one checkpoint segment or
// one bounded capture), and how much of it has been forwarded. Whoever sends audio claims receipts in order and
// gets exactly the bytes not yet forwarded, so no byte is sent twice and a receipt of an ended generation sends
// nothing. A generation stops growing at `maximumBytes`; later audio is dropped.
//
// Threading: one mutex guards everything; every operation holds it for its whole body (an empty append returns
// at once). Appends come from the capture ingress path on the audio thread and never allocate (the storage of a
// generation is reserved when the generation begins, on the main thread); everything else runs on the main thread.
// Lock order: the privacy fence, then the ingress queue, then this buffer; nothing is called while it is held.
class CaptureAudioBuffer {
 public:
  static constexpr std::size_t kDefaultMaximumBytes = 14'400'000;  // 300 s of 24 kHz mono 16-bit audio

  explicit CaptureAudioBuffer(std::size_t maximumBytes = kDefaultMaximumBytes);
  CaptureAudioBuffer(const CaptureAudioBuffer&) = delete;
  CaptureAudioBuffer& operator=(const CaptureAudioBuffer&) = delete;

  [[nodiscard]] std::size_t maximumBytes() const noexcept { return maximumBytes_; }

  // A new active generation; one that was active is dropped without a snapshot.
  std::uint64_t begin();
  // Nothing when nothing was appended: no active generation, another generation named, the limit reached, or less
  // than one whole sample to keep. `generation` nothing means the active one, whatever it is.
  std::optional<CapturedAudioChunk> append(ByteView data, std::optional<std::uint64_t> generation);
  // The chunk's bytes not yet forwarded: nothing for a stale generation or when an earlier chunk is unclaimed;
  // empty when already forwarded. At most `maximumBytes` (whole samples) are handed out: the rest of what was
  // claimed is held back, in order, and handed out first by the next claim of the generation.
  std::optional<Bytes> claim(const CapturedAudioChunk& chunk, std::size_t maximumBytes = SIZE_MAX);
  std::optional<Bytes> claimBuffered(std::uint64_t generation, bool restartFromBeginning,
                                     std::size_t maximumBytes = SIZE_MAX);
  // A copy of the chunk's bytes, claimed or not, and claiming nothing: nothing for a generation no longer active.
  std::optional<Bytes> copy(const CapturedAudioChunk& chunk) const;
  std::optional<CapturedAudioRotation> rotate(std::uint64_t generation);
  std::optional<CapturedAudioSnapshot> finish(std::uint64_t generation);
  // Nothing given: cancels whatever is active.
  void cancel(std::optional<std::uint64_t> generation);

  [[nodiscard]] std::optional<std::uint64_t> activeGeneration() const;
  [[nodiscard]] std::size_t bufferedBytes() const;

 private:
  [[nodiscard]] bool isActiveLocked(std::uint64_t generation) const noexcept {
    return activeGeneration_ && *activeGeneration_ == generation;
  }
  CapturedAudioSnapshot takeSnapshotLocked();
  // The claimed bytes from `forwardedThrough_`, at most `maximumBytes` of them; they count as forwarded.
  Bytes handOutLocked(std::size_t maximumBytes);
  void startGenerationLocked(std::optional<std::uint64_t> generation);

  mutable std::mutex lock_;
  const std::size_t maximumBytes_;
  std::uint64_t nextGeneration_ = 0;
  std::optional<std::uint64_t> activeGeneration_;
  Bytes pcm16_;
  std::size_t forwardedThrough_ = 0;
  // The end of what was claimed; past `forwardedThrough_` while claimed bytes are held back.
  std::size_t claimedThrough_ = 0;
};

}  // namespace roridud
