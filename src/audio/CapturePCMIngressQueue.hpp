#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "audio/CaptureAudioBuffer.hpp"
#include "audio/CaptureGenerationReceipt.hpp"
#include "audio/CapturedPCMMetadata.hpp"
#include "base/Bytes.hpp"
#include "foundation/PrivacyEffectPermit.hpp"

namespace roridud {

class PrivacyEffectFence;

// The bounded hand-over of captured PCM from the audio delivery thread to the main thread. A chunk is admitted only
// while an authorization for exactly its capture (capture and owner generation) is open and the privacy fence still
// accepts the permit the authorization was opened with; each admitted chunk is stamped into the capture audio buffer
// and queued. Instead of growing, the queue fails closed: when its event or byte budget is exceeded, when the
// capture buffer refuses a chunk, or when secure keyboard input begins, it drops everything queued, poisons the
// capture receipt and queues one terminal event that the consumer must act on.
// The budget is for live audio, what the microphone delivers while the main thread is busy. Past it, audio the
// capture buffer keeps (every authorization that names a buffer generation) is not refused: a loaded machine's main
// thread may be held for seconds (the first press after a launch), and ending the capture then drops what the user
// said. The queue stops copying it instead: one event stands for every such chunk in a row, its receipt the range
// they fill in the buffer, and its bytes are read from the buffer when the consumer takes it. The buffer's own bound
// (the capture limit) still ends the capture. Audio held back at an
// owner's limit is handed over in one go by the checkpoint's flush, right before the main thread goes on with the
// checkpoint's own work; counted against the same budget it would leave the microphone a fraction of a second.
// It has a budget of its own instead (one capture buffer's worth, which the capture limit already bounds) and
// storage the flush allocates, off the audio thread; it keeps its place in the one queue, so nothing is reordered.
//
// Threading: `lock_` guards every field. Producers (`enqueue`, `failClosedForSecureInput`) run on the audio thread
// and never wait for the consumer or allocate: events and audio bytes go into one of two storage banks reserved at
// construction (held-back audio, `heldBack` in its metadata, never comes from the audio callback: the flush that
// admits it reserves the room live audio may still need). The consumer drains on the main thread: `takeEvents`
// swaps the banks under `lock_` and copies the taken bank out after releasing it (`takeLock_`, taken first, keeps
// two takers from sharing a bank).
// Lock order: the privacy fence, then `lock_`, then the capture buffer's lock (enqueue admits a chunk inside the
// fence's `withAcceptedPermit` and appends to or cancels the buffer under `lock_`). Nothing here calls out while
// `lock_` is held except into the capture buffer. `takeLock_` is the consumer's alone and comes before all of
// them: while it holds a batch it checks the fence, asks `isDrainable` and claims from the buffer.
class CapturePCMIngressQueue {
 public:
  struct Authorization {
    std::uint64_t id = 0;
    CaptureGenerationReceipt captureReceipt;
    std::optional<std::uint64_t> captureBufferGeneration;
    PrivacyEffectPermit privacyPermit;
    bool failedClosed = false;
  };

  struct AudioItem {
    std::uint64_t authorizationID = 0;
    // The PCM16 bytes, held in the queue's storage: valid while the DrainBatch that handed the item out lives.
    ByteView data;
    std::optional<CapturedAudioChunk> receipt;
    CapturedPCMMetadata metadata;
    PrivacyEffectPermit privacyPermit;
  };
  // Secure keyboard input began: the capture must end here.
  struct SecureInputBoundary {
    std::uint64_t authorizationID = 0;
    std::uint64_t captureGeneration = 0;
    friend bool operator==(const SecureInputBoundary&, const SecureInputBoundary&) = default;
  };
  // The budget or the capture buffer refused audio: the capture cannot be trusted.
  struct Overflow {
    std::uint64_t authorizationID = 0;
    std::uint64_t captureGeneration = 0;
    friend bool operator==(const Overflow&, const Overflow&) = default;
  };
  using Event = std::variant<AudioItem, SecureInputBoundary, Overflow>;

  struct EnqueueResult {
    bool accepted = false;     // queued as audio
    bool drainNeeded = false;  // no drain was scheduled before: the caller must schedule one now
    friend bool operator==(const EnqueueResult&, const EnqueueResult&) = default;
  };

  struct ResourceSnapshot {
    std::optional<std::uint64_t> captureGeneration;
    std::optional<std::uint64_t> ownerGeneration;
    int queuedEvents = 0;
    int pendingBytes = 0;
    int maximumEvents = 0;
    int maximumBytes = 0;
    bool failedClosed = false;
    bool drainScheduled = false;
    friend bool operator==(const ResourceSnapshot&, const ResourceSnapshot&) = default;
  };

  // The id that follows `id`: ids move forward only, and after the largest value comes 1, never 0.
  [[nodiscard]] static constexpr std::uint64_t authorizationIDAfter(std::uint64_t id) noexcept {
    return id == UINT64_MAX ? 1 : id + 1;
  }

  // Limits below 2 become 2. `maximumBytes` and `maximumEvents` bound live audio; `maximumHeldBackBytes` bounds
  // held-back audio queued at once.
  CapturePCMIngressQueue(int maximumEvents, int maximumBytes,
                         std::size_t maximumHeldBackBytes = CaptureAudioBuffer::kDefaultMaximumBytes);
  ~CapturePCMIngressQueue();
  CapturePCMIngressQueue(const CapturePCMIngressQueue&) = delete;
  CapturePCMIngressQueue& operator=(const CapturePCMIngressQueue&) = delete;

  // Main thread, when a capture starts: the new authorization id, nothing for the receipt that failed closed.
  std::optional<std::uint64_t> authorize(CaptureGenerationReceipt captureReceipt,
                                         std::optional<std::uint64_t> captureBufferGeneration,
                                         PrivacyEffectPermit privacyPermit);
  // Main thread, at a checkpoint: the capture buffer's generation `fromBufferGeneration` is rotated and the
  // authorization moves to the capture's new receipt in one step under the queue's lock. Done as two steps, a chunk
  // stamped with the old receipt in between would meet a buffer generation that is gone and fail the capture as an
  // overflow; now such a chunk is refused like any other of a receipt no longer authorized. Nothing when the
  // buffer generation is not the active one or the receipt failed closed; the buffer is then left as it was.
  std::optional<CapturedAudioRotation> rotateCaptureBuffer(CaptureGenerationReceipt captureReceipt,
                                                           std::uint64_t fromBufferGeneration,
                                                           PrivacyEffectPermit privacyPermit,
                                                           CaptureAudioBuffer& captureBuffer);
  // Audio thread, for every chunk; the thread running a flush, for held-back chunks.
  EnqueueResult enqueue(ByteView data, const CapturedPCMMetadata& metadata, PrivacyEffectFence& privacyFence,
                        CaptureAudioBuffer& captureBuffer);
  // Main thread, after an input route change: the same capture under a new owner; queued audio is kept.
  std::optional<std::uint64_t> rebindAfterRouteChange(CaptureGenerationReceipt from, CaptureGenerationReceipt to,
                                                      std::optional<std::uint64_t> captureBufferGeneration,
                                                      PrivacyEffectPermit privacyPermit);
  void revoke();
  // Audio thread: never `accepted`.
  EnqueueResult failClosedForSecureInput();
  [[nodiscard]] ResourceSnapshot resourceSnapshot() const;

  // Events taken by one drain step, oldest first. The batch lends the storage they were queued in (producers fill
  // the other bank meanwhile) and gives it back when destroyed; the consumer drops it before taking the next, and
  // copies out whatever bytes it keeps. Taking blocks while another batch is alive.
  class DrainBatch {
   public:
    DrainBatch(DrainBatch&& other) noexcept;
    DrainBatch& operator=(DrainBatch&&) = delete;
    DrainBatch(const DrainBatch&) = delete;
    ~DrainBatch();
    [[nodiscard]] const std::vector<Event>& events() const noexcept;
    [[nodiscard]] bool empty() const noexcept { return events().empty(); }

   private:
    friend class CapturePCMIngressQueue;
    DrainBatch(std::unique_lock<std::mutex> takeGuard, CapturePCMIngressQueue& queue, std::size_t bank) noexcept;
    std::unique_lock<std::mutex> takeGuard_;
    CapturePCMIngressQueue* queue_;
    std::size_t bank_;
  };

  // The drain, on the main thread: take, hand over the drainable events, and finish when nothing came meanwhile.
  [[nodiscard]] DrainBatch takeEvents();
  [[nodiscard]] bool isDrainable(std::uint64_t authorizationID) const;
  bool finishDrainIfEmpty();

 private:
  // Events and their audio bytes; one bank receives while the consumer holds the other.
  struct Bank {
    std::vector<Event> events;
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t usedBytes = 0;
    std::vector<Bytes> heldBack;  // the bytes of held-back and past-budget audio events, one buffer each
    // The past-budget audio events, by index, whose bytes are read from `buffer` when the bank is taken.
    std::vector<std::size_t> pastBudget;
    const CaptureAudioBuffer* buffer = nullptr;
  };

  std::uint64_t takeAuthorizationIDLocked() noexcept;
  std::uint64_t authorizeLocked(CaptureGenerationReceipt captureReceipt,
                                std::optional<std::uint64_t> captureBufferGeneration,
                                PrivacyEffectPermit privacyPermit);
  void clearQueuedLocked() noexcept;
  template <class Boundary>
  EnqueueResult failClosedLocked(bool cancelBufferGeneration, CaptureAudioBuffer* captureBuffer);
  EnqueueResult admitLocked(ByteView data, const CapturedPCMMetadata& metadata, CaptureAudioBuffer& captureBuffer);
  [[nodiscard]] bool fitsLocked(const CapturedPCMMetadata& metadata, std::size_t length) const noexcept;
  ByteView storeLocked(ByteView data, const CapturedPCMMetadata& metadata);
  EnqueueResult admitPastBudgetLocked(const CapturedAudioChunk& receipt, const CapturedPCMMetadata& metadata,
                                      CaptureAudioBuffer& captureBuffer);
  static void readPastBudgetAudio(Bank& bank);
  [[nodiscard]] Bank& producingLocked() noexcept { return banks_[producingBank_]; }

  mutable std::mutex takeLock_;
  mutable std::mutex lock_;
  const int maximumEvents_;
  const int maximumBytes_;
  const std::size_t maximumHeldBackBytes_;
  std::uint64_t nextAuthorizationID_ = 0;
  std::optional<Authorization> authorization_;
  std::optional<CaptureGenerationReceipt> poisonedCaptureReceipt_;
  Bank banks_[2];
  std::size_t producingBank_ = 0;
  int pendingBytes_ = 0;  // live audio only, as is `liveEvents_`
  int liveEvents_ = 0;
  std::size_t heldBackBytes_ = 0;
  bool drainScheduled_ = false;
  std::vector<std::uint64_t> drainablePredecessorAuthorizationIDs_;
};

}  // namespace roridud
