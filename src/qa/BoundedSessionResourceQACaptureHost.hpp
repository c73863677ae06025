#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "audio/BoundedPCM16Ring.hpp"
#include "audio/CaptureAudioBuffer.hpp"
#include "audio/CaptureGenerationReceipt.hpp"
#include "audio/CapturePCMIngressQueue.hpp"
#include "base/Bytes.hpp"
#include "bounded/core/BoundedSessionEvents.hpp"
#include "bounded/runtime/BoundedSessionRuntimeValues.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "foundation/PrivacyEffectPermit.hpp"

namespace roridud {

// The application's side of the bounded-session runtime in the resource QA mode, with no microphone, speaker or
// gateway: it answers the effects the runtime applies, opens and closes capture authorizations on the production
// ingress queue and capture buffer (under a privacy fence of its own), admits each synthetic frame through the
// queue's `enqueue` exactly as microphone audio enters, keeps a revoked recording segment's PCM until it is
// persisted, simulates whether a reply plays, and counts every effect or input the application would have got
// wrong. Its counters are the evidence the campaign judges; a refusal itself is silent.
// Threading: any thread; `lock_` guards every field below it. Lock order: `lock_` may be held while the fence,
// the capture buffer and the queue take theirs (beginning a capture, reading the queue after an admission); it is
// never held while draining, finishing a capture or admitting a frame.
class BoundedSessionResourceQACaptureHost {
 public:
  static constexpr std::size_t kCaptureBufferBytes = 14'400'000;  // 300 s of 24 kHz mono 16-bit audio
  static constexpr int kIngressMaximumEvents = 96;
  static constexpr int kIngressMaximumBytes = 48'000;
  static constexpr std::size_t kRingBytes = 120'000;  // the newest 2.5 s
  static constexpr int kDrainThreshold = 8;
  static constexpr std::uint64_t kFrameNanoseconds = 20'000'000;

  struct Snapshot {
    std::int64_t queueEvents = 0;
    std::int64_t queueBytes = 0;
    std::int64_t queueObservedHighWater = 0;
    std::int64_t transientPCMContainers = 0;
    std::int64_t transientPCMBytes = 0;
    std::int64_t durableCiphertextCount = 0;
    std::int64_t durableCiphertextBytes = 0;
    std::int64_t unintendedEffectCount = 0;
    std::int64_t duplicateEffectCount = 0;
    std::int64_t authoritySplitCount = 0;
    std::int64_t legacyProtocolEventCount = 0;
    std::int64_t playbackInputCount = 0;
    bool recordingArchiveSealed = false;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // The capture that owns the synthetic microphone: a conversation turn's or a recording segment's.
  using ActiveCapture = std::variant<BoundedSessionArbiter::TurnCaptureLease, BoundedSessionArbiter::RecordingSegment>;

  BoundedSessionResourceQACaptureHost();
  BoundedSessionResourceQACaptureHost(const BoundedSessionResourceQACaptureHost&) = delete;
  BoundedSessionResourceQACaptureHost& operator=(const BoundedSessionResourceQACaptureHost&) = delete;

  // The apply binding: true when applied, false when refused (the runtime then poisons).
  bool apply(const BoundedSessionArbiter::Effect& effect);
  std::optional<BoundedSessionPlaybackMuteProof> mutePlayback(const BoundedSessionPlaybackMuteRequest& request);
  // The persistence binding's source: a revoked segment's kept PCM, or the active capture's when it is exactly
  // that segment (finished here). Its size stands as in flight until `settlePersistence`.
  std::optional<Bytes> takeRecordingPCM(const BoundedSessionArbiter::RecordingSegment& segment);
  void beginPlayback();
  // A reply that played to its end: no counter.
  void endPlayback();
  // After every persistence attempt: nothing in flight any more, and a proven segment's encrypted size counted.
  void settlePersistence(std::optional<std::int64_t> provenEncryptedBytes);
  // One 20 ms frame; `frameIndex` is its index in the whole campaign and stamps its capture times.
  bool append(ByteView pcm, std::int64_t frameIndex);
  [[nodiscard]] Snapshot snapshot() const;
  // The end of the run: queued PCM drained and revoked, every plaintext container emptied, the fence blocked.
  void cleanup();

 private:
  bool begin(const ActiveCapture& capture);
  bool finishConversation(const BoundedSessionArbiter::TurnIdentity& identity);
  bool revoke(const BoundedSessionArbiter::MicrophoneOwner& owner);
  std::optional<Bytes> finishActiveCapture();
  void drainIngress();
  [[nodiscard]] bool holdsSealedLocked(const BoundedSessionArbiter::RecordingSegment& segment) const;
  void emptyRingLocked() noexcept;

  mutable std::mutex lock_;
  PrivacyEffectFence privacyFence_;
  CaptureAudioBuffer captureBuffer_{kCaptureBufferBytes};
  CapturePCMIngressQueue ingress_{kIngressMaximumEvents, kIngressMaximumBytes};
  BoundedPCM16Ring ring_{kRingBytes};
  std::optional<ActiveCapture> activeCapture_;
  std::optional<std::uint64_t> activeBufferGeneration_;
  std::optional<CaptureGenerationReceipt> activeCaptureReceipt_;
  std::optional<PrivacyEffectPermit> activePrivacyPermit_;
  std::uint64_t nextCaptureGeneration_ = 0;
  std::uint64_t nextOwnerGeneration_ = 0;
  std::vector<std::pair<BoundedSessionArbiter::RecordingSegment, Bytes>> sealedRecordingPCM_;
  std::int64_t persistenceInFlightBytes_ = 0;
  std::int64_t queueObservedHighWater_ = 0;
  bool playbackActive_ = false;
  std::int64_t unintendedEffectCount_ = 0;
  std::int64_t duplicateEffectCount_ = 0;
  std::int64_t authoritySplitCount_ = 0;
  std::int64_t legacyProtocolEventCount_ = 0;  // nothing in this mode raises it
  std::int64_t playbackInputCount_ = 0;
  std::int64_t durableCiphertextCount_ = 0;
  std::int64_t durableCiphertextBytes_ = 0;
  bool recordingArchiveSealed_ = false;
};

}  // namespace roridud
