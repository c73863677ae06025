#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/PlaybackMuteReceipt.hpp"
#include "base/Bytes.hpp"
#include "base/async/Executor.hpp"
#include "base/async/TimerHandle.hpp"
#include "base/async/UniqueFunction.hpp"
#include "platform/AudioPlaybackBackend.hpp"

namespace roridud {

class Clock;

// The one lane through which assistant speech reaches the loudspeaker. Consecutive buffers of one sample receipt
// form a playback generation; the lane refuses to hide more than `highWaterBytes` of a generation in the player,
// runs every backend operation on its serial queue, and turns what the backend proves into receipts: the first
// audible sample, a drained generation (played back, then stopped with proof), a failed generation, and the mute
// receipt of a requested stop. Every generation ends exactly once: drained, failed, or answered to stop waiters.
// A stop that cannot be proven, or a graph that had to be quarantined, poisons the lane: every later enqueue and
// stop is refused (the voice engine then refuses the microphone as well). The poison lasts for the rest of the
// process unless the backend proves the quarantined output silent later (a frozen sound server killed and
// replaced): the lane is then idle again and the owner gets a mute receipt for the poisoned generation.
//
// Threading: `lock_` guards every field below it; it is never held across a backend call, an owner callback or a
// post. Owners call enqueue, stop and the queries from any thread. Every backend call runs on `queue` (the engine
// gives it the serial queue "com.internal.roridud.playback-control"); backend callbacks only post to it. Timers
// (render-stall watchdog, idle suspend, retired-graph reap) run on `queue` against `clock`. Owner callbacks and
// stop completions leave through `callbackScheduler`, in the order they were produced.
// Lifetime: made shared; posted work, timers and backend callbacks hold the lane weakly (a backend callback hands
// the reference it takes to `queue`, so the lane is never destroyed on a backend's thread); the destructor cancels
// the timers. `queue` and `clock` must outlive the lane.
class AudioPlaybackControlLane : public std::enable_shared_from_this<AudioPlaybackControlLane> {
 public:
  struct Generation {
    std::uint64_t rawValue = 0;
    friend auto operator<=>(const Generation&, const Generation&) = default;
  };

  struct StopResult {
    bool muted = false;
    PlaybackMuteReceipt receipt;  // when muted
    std::uint64_t generation = 0;  // when failed
    std::string reason;            // when failed

    [[nodiscard]] static StopResult mutedWith(PlaybackMuteReceipt receipt) { return {true, receipt, 0, {}}; }
    [[nodiscard]] static StopResult failed(std::uint64_t generation, std::string reason) {
      return {false, {}, generation, std::move(reason)};
    }
    friend bool operator==(const StopResult&, const StopResult&) = default;
  };

  struct EnqueueReceipt {
    Generation generation;
    bool beganGeneration = false;
    std::size_t queuedBytes = 0;  // the generation's queued bytes, this buffer included
    friend bool operator==(const EnqueueReceipt&, const EnqueueReceipt&) = default;
  };

  struct EnqueueFailure {
    enum class Kind : std::uint8_t { invalidPCM, stopInProgress, poisoned, sampleReceiptMismatch, highWater };
    Kind kind = Kind::invalidPCM;
    std::size_t queuedBytes = 0;  // highWater: the generation's queued bytes before the refused buffer
    friend bool operator==(const EnqueueFailure&, const EnqueueFailure&) = default;
  };

  using EnqueueResult = std::variant<EnqueueReceipt, EnqueueFailure>;
  using CallbackScheduler = std::function<void(Job)>;
  using StopCompletion = UniqueFunction<void(StopResult)>;
  using FirstAudibleSampleCallback =
      std::function<void(Generation, std::optional<std::string> sampleReceiptID, std::uint64_t uptimeNanoseconds)>;
  using DrainedCallback = std::function<void(Generation, std::optional<std::string> sampleReceiptID,
                                             bool renderedAudibleSample, PlaybackMuteReceipt)>;
  using FailedCallback = std::function<void(Generation, std::optional<std::string> sampleReceiptID,
                                            std::string reason, std::optional<PlaybackMuteReceipt>)>;
  using MuteProvenLateCallback = std::function<void(PlaybackMuteReceipt)>;

  static constexpr std::size_t kMinimumHighWaterBytes = 32'768;
  // A generation whose output shows no sign of life for this long (nothing consumed, no answer) has stalled.
  static constexpr std::chrono::milliseconds kRenderStallTimeout{2500};
  static constexpr std::chrono::milliseconds kIdleSuspendDelay{2000};
  // Backends release a cleanly retired graph 5 s after its retirement; the reap runs just after that.
  static constexpr std::chrono::milliseconds kRetiredGraphReapDelay{5100};

  // Keeps the larger of `highWaterBytes` and 32,768 bytes.
  [[nodiscard]] static std::shared_ptr<AudioPlaybackControlLane> make(std::shared_ptr<AudioPlaybackBackend> backend,
                                                                      std::size_t highWaterBytes, Executor& queue,
                                                                      Clock& clock,
                                                                      CallbackScheduler callbackScheduler);
  ~AudioPlaybackControlLane();
  AudioPlaybackControlLane(const AudioPlaybackControlLane&) = delete;
  AudioPlaybackControlLane& operator=(const AudioPlaybackControlLane&) = delete;

  // Owner callbacks, set right after construction; each is called at most once per generation.
  void setOnFirstAudibleSample(FirstAudibleSampleCallback callback);
  void setOnDrained(DrainedCallback callback);
  void setOnFailed(FailedCallback callback);
  // The poisoned lane's mute was proven after all; the lane takes buffers again.
  void setOnMuteProvenLate(MuteProvenLateCallback callback);
  // Has the backend make ready, on the queue, what the first buffer would otherwise wait for.
  void prepare();

  // 24 kHz mono little-endian signed 16-bit PCM. Never waits for the backend.
  EnqueueResult enqueue(Bytes pcm16, std::optional<std::string> correlationID,
                        std::optional<std::string> sampleReceiptID);
  // The completion runs exactly once, through the callback scheduler.
  void stop(StopCompletion completion);

  [[nodiscard]] bool isIdle() const;
  [[nodiscard]] bool isPoisoned() const;
  [[nodiscard]] std::size_t activeQueuedBytes() const;
  [[nodiscard]] std::size_t highWaterBytes() const noexcept { return highWaterBytes_; }

 private:
  struct Session {
    Generation generation;
    std::optional<std::string> correlationID;
    std::optional<std::string> sampleReceiptID;
    std::size_t queuedBytes = 0;
    std::map<std::uint64_t, std::size_t> pendingBufferBytes;
    bool firstSampleSeen = false;
    std::optional<PlaybackRenderIdentity> renderIdentity;
    // When the output last showed it is alive for this generation (the watchdog counts from here).
    std::chrono::nanoseconds lastProgressAt{0};
  };
  enum class PhaseKind : std::uint8_t { idle, active, stopping, poisoned };
  struct Phase {
    PhaseKind kind = PhaseKind::idle;
    std::unique_ptr<Session> session;       // active
    std::uint64_t stopID = 0;               // stopping
    std::optional<Generation> stopGeneration;  // stopping
    std::vector<StopCompletion> waiters;    // stopping
    std::uint64_t poisonGeneration = 0;     // poisoned
    std::string poisonReason;               // poisoned
  };

  AudioPlaybackControlLane(std::shared_ptr<AudioPlaybackBackend> backend, std::size_t highWaterBytes,
                           Executor& queue, Clock& clock, CallbackScheduler callbackScheduler);

  [[nodiscard]] bool isActiveForLocked(Generation generation) const noexcept;
  [[nodiscard]] bool isStoppingWithLocked(std::uint64_t stopID) const noexcept;
  // Idle, and the route event concerns the graph that rendered the last generation, not yet retired.
  [[nodiscard]] bool isIdleRouteLocked(Generation expected, const PlaybackRenderIdentity& identity) const;
  // Leaves `active` or `idle` for `stopping`; returns the new stop id.
  std::uint64_t enterStoppingLocked(std::optional<Generation> generation, std::vector<StopCompletion> waiters);
  void enterPoisonedLocked(std::uint64_t generation, std::string reason);

  void scheduleStep(Generation generation, std::uint64_t bufferID, std::shared_ptr<const Bytes> pcm,
                    bool beginsGeneration);
  void handleFirstSample(Generation generation, PlaybackRenderIdentity identity, std::uint64_t timestamp);
  void handleRenderProgress(Generation generation, PlaybackRenderIdentity identity);
  void handlePlayedBack(Generation generation, std::uint64_t bufferID);
  void handleRouteChanged(Generation expected, const PlaybackConfigurationChangeEvent& event);
  void failGeneration(Generation generation, const std::string& reason, bool forceQuarantine);
  void handleLateMuteProof();
  void performStop(std::uint64_t stopID);

  // What a backend stop gave: the moment the output went silent, or why that is not proved.
  struct BackendStopAttempt {
    std::optional<std::uint64_t> stoppedAt;
    std::optional<std::string> error;
  };
  // Backend calls; an exception from a faulty adapter becomes a failure named after the exception.
  BackendStopAttempt backendStop();
  // A stop that is not proved quarantines the graph at once; `retiredGeneration` is then recorded as retired.
  BackendStopAttempt backendStopQuarantiningOnFailure(std::optional<Generation> retiredGeneration);
  PlaybackGraphRetirementResult backendRetire(bool quarantine);

  void armLivenessWatchdog(Generation generation, std::chrono::nanoseconds delay);
  void armIdleSuspend(std::uint64_t expected);
  void scheduleRetiredGraphReap();
  void keepTimer(TimerHandle timer);
  void postToQueue(UniqueFunction<void(AudioPlaybackControlLane&)> step);
  // `step` on the lane's queue, for a callback the backend makes on a thread of its own.
  static void forwardFromBackend(const std::weak_ptr<AudioPlaybackControlLane>& weak,
                                 UniqueFunction<void(AudioPlaybackControlLane&)> step);
  void answerWaiters(std::vector<StopCompletion> waiters, const StopResult& result);
  void schedule(Job job);

  const std::shared_ptr<AudioPlaybackBackend> backend_;
  const std::size_t highWaterBytes_;
  Executor& queue_;
  Clock& clock_;
  const CallbackScheduler callbackScheduler_;

  mutable std::mutex lock_;
  std::uint64_t generationSequence_ = 0;
  std::uint64_t stopSequence_ = 0;
  std::uint64_t bufferSequence_ = 0;
  Phase phase_;
  std::uint64_t idleSuspendSequence_ = 0;
  std::optional<Generation> lastBackendRetiredGeneration_;
  std::optional<PlaybackRenderIdentity> lastScheduledRenderIdentity_;
  FirstAudibleSampleCallback onFirstAudibleSample_;
  DrainedCallback onDrained_;
  FailedCallback onFailed_;
  MuteProvenLateCallback onMuteProvenLate_;
  std::vector<TimerHandle> timers_;
};

}  // namespace roridud
