#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/AudioCaptureControlLane.hpp"
#include "audio/AudioPlaybackControlLane.hpp"
#include "audio/CaptureCheckpointState.hpp"
#include "audio/CaptureGenerationReceipt.hpp"
#include "audio/CapturedPCMMetadata.hpp"
#include "audio/MicrophoneTapLifecycle.hpp"
#include "audio/PCMPlaying.hpp"
#include "audio/SyntheticCapture.hpp"
#include "base/Bytes.hpp"
#include "base/Uuid.hpp"
#include "platform/AudioCaptureStartupAuthorization.hpp"
#include "platform/TimedAudioCaptureBuffer.hpp"

namespace roridud {

class AudioCaptureBackend;
class CaptureLivenessWatchdog;
class Clock;
class Executor;
class MicrophoneCallbackDrainFence;
class MicrophoneCaptureCallback;
class RuntimeTrace;
class StartupConvertedPCMQueue;
class SyntheticCaptureSource;

// The one audio engine of the process. It owns the microphone capture and keeps it apart from the assistant's
// speech: a capture starts on a fresh audio graph through the capture lane under a revocable authorization that
// any playback revokes, every buffer is converted to 24 kHz mono 16-bit PCM and stamped with the receipt of the
// current capture owner, one owner receives at most `captureByteLimit` bytes (the rest is held for the next owner
// and handed over in order), and a stop is answered with a receipt that says whether the audio is whole and when
// the microphone was proven stopped. The QA modes replace the microphone with staged PCM (synthetic capture).
//
// Every completion and callback meant for the coordinator is posted to the main executor it was given, even when
// the lane or the synthetic feed answered on another thread; only `onChunk`/`onChunkWithMetadata` run on the
// thread that delivered the chunk (the backend's tap thread, or main for held-back PCM). A start is committed on
// main, and the PCM held during the start is flushed there right after the start's completion returned, so the
// caller can admit the new receipt before its first chunk arrives.
//
// Threading: `lock_` (a plain std::mutex) guards every field below it. The public operations are called on the
// main executor, except `deliverCapturedPCM` and the playback-side notes, which may come from any thread.
// Callbacks, the lane, the synthetic source and the commit hook are always called with `lock_` released. Lock
// order: `lock_`, then a capture authorization's lock, then the startup PCM queue's lock (or the startup gate a
// backend ties to the authorization); the drain fence and the converter are never taken under `lock_`. The liveness watchdog belongs to the main executor.
// Lifetime: made shared; every posted job and lane callback holds the engine weakly and does nothing once it is
// gone. Destroying it revokes the capture authorizations and cancels a pending lane start; it does not stop a
// running capture (its owner stops it first). The executors, the clock and the trace must outlive it.
class VoiceEngine : public std::enable_shared_from_this<VoiceEngine>, public PCMPlaying {
 public:
  using CaptureGenerationReceipt = roridud::CaptureGenerationReceipt;

  struct CaptureStartFailure {
    // The first five mirror the capture lane's start failures; `admissionFence` is the engine's own refusal.
    enum class Kind : std::uint8_t { backend, busy, restartRequired, timedOut, cancelled, admissionFence };
    Kind kind = Kind::backend;
    std::string reason;  // for `backend`

    friend bool operator==(const CaptureStartFailure&, const CaptureStartFailure&) = default;
  };

  // `started(adoptedExistingCapture:)` or `failed(CaptureStartFailure)`.
  struct CaptureStartResult {
    std::optional<CaptureStartFailure> failure;
    bool adoptedExistingCapture = false;

    [[nodiscard]] bool started() const noexcept { return !failure.has_value(); }
    [[nodiscard]] static CaptureStartResult startedWith(bool adopted) { return {std::nullopt, adopted}; }
    [[nodiscard]] static CaptureStartResult failed(CaptureStartFailure failure) { return {std::move(failure), false}; }

    friend bool operator==(const CaptureStartResult&, const CaptureStartResult&) = default;
  };

  enum class CaptureSealReadiness : std::uint8_t { complete, incompleteRecovery };

  struct CaptureStopReceipt {
    CaptureSealReadiness readiness = CaptureSealReadiness::incompleteRecovery;
    CaptureGenerationReceipt retiredCaptureReceipt;
    // Present only when the stop was proven and the microphone callbacks drained.
    std::optional<std::uint64_t> stoppedAndDrainedAtMonotonicNanoseconds;

    friend bool operator==(const CaptureStopReceipt&, const CaptureStopReceipt&) = default;
  };

  struct CaptureRouteChangeEvent {
    bool interrupted = false;
    std::optional<CaptureGenerationReceipt> previousCaptureReceipt;
    CaptureGenerationReceipt currentCaptureReceipt;

    friend bool operator==(const CaptureRouteChangeEvent&, const CaptureRouteChangeEvent&) = default;
  };

  using StartCompletion = std::function<void(CaptureStartResult)>;
  using StopCompletion = std::function<void(CaptureStopReceipt)>;

  // Where the engine's work runs. In the application: the main loop, serial queues
  // "com.internal.roridud.audio-control", "com.internal.roridud.input-converter-build" and
  // "com.internal.roridud.synthetic-capture", and a worker that may block up to the drain bound.
  struct Environment {
    Clock& clock;
    Executor& main;                // the coordinator's executor
    Executor& captureLaneQueue;    // the capture lane's serial queue
    Executor& laneTimeouts;        // the capture lane's timeouts
    Executor& converterBuilds;     // resampler builds for a new input format
    Executor& syntheticCapture;    // the synthetic feed's ticks
    Executor& stopDrainWaits;      // the physical stop's wait for microphone callbacks to drain
    RuntimeTrace* trace = nullptr;  // the latency trace; none in most tests
  };

  // The playback side as the capture side reads it. Until playback runs through the engine, the default answers
  // an idle, healthy playback lane.
  struct PlaybackLaneProbe {
    std::function<bool()> isIdle;      // not active, stopping or poisoned
    std::function<bool()> isPoisoned;  // a mute was never proven
  };

  struct Options {
    // How long the physical stop waits for microphone callbacks of the stopped tap to leave delivery; when it
    // runs out the stop is reported unproven.
    std::chrono::nanoseconds stopDrainBound = std::chrono::milliseconds(500);
    // Called once right after a runtime authorization commit succeeds, before the tap is marked installed.
    std::function<void()> captureRuntimeCommitHandoffHook;
    PlaybackLaneProbe playbackLane;
    // Speech playback through the engine: the playback lane's backend, its high-water mark (also the bound of the
    // chunks held behind a capture stop) and its serial queue ("com.internal.roridud.playback-control"). With a
    // backend the probe above is answered by the engine's own playback lane.
    std::shared_ptr<AudioPlaybackBackend> playbackBackend;
    std::size_t playbackHighWaterBytes = 2'097'152;
    Executor* playbackLaneQueue = nullptr;
  };

  static constexpr std::size_t kMinimumCaptureByteLimit = 48'000;
  // 300 s of 24 kHz mono 16-bit PCM: what the application gives.
  static constexpr std::size_t kApplicationCaptureByteLimit = 14'400'000;
  static constexpr std::chrono::milliseconds kAdoptionWindow{750};

  // `captureByteLimit` is raised to at least 48,000.
  [[nodiscard]] static std::shared_ptr<VoiceEngine> make(std::size_t captureByteLimit,
                                                         std::shared_ptr<AudioCaptureBackend> audioCaptureBackend,
                                                         Environment environment, Options options);
  [[nodiscard]] static std::shared_ptr<VoiceEngine> make(std::size_t captureByteLimit,
                                                         std::shared_ptr<AudioCaptureBackend> audioCaptureBackend,
                                                         Environment environment);
  ~VoiceEngine();
  VoiceEngine(const VoiceEngine&) = delete;
  VoiceEngine& operator=(const VoiceEngine&) = delete;

  // Callbacks to the application: set once, on main, before capture starts; read without the lock.
  // Every delivered chunk, only while `onChunkWithMetadata` is unset. Runs on the delivering thread.
  std::function<void(ByteView)> onChunk;
  // Every delivered chunk with its receipt and times. Runs on the delivering thread; must not call the engine.
  std::function<void(ByteView, const CapturedPCMMetadata&)> onChunkWithMetadata;
  // Once per capture owner when its byte limit is reached (main).
  std::function<void(CaptureGenerationReceipt)> onCaptureLimitReached;
  // The capture can no longer be trusted (main).
  std::function<void(const std::string& reason, CaptureGenerationReceipt)> onCaptureDied;
  std::function<void(bool interrupted)> onRouteChanged;
  std::function<void(const CaptureRouteChangeEvent&)> onCaptureRouteChanged;

  [[nodiscard]] std::size_t captureByteLimit() const noexcept { return captureByteLimit_; }

  // Starts capture (or adopts a running one that heard nonzero PCM within 0.75 s). The completion runs once, on
  // main, unless the start is cancelled with `cancelCapturePreparation` or the engine is released first.
  void startCaptureAsync(StartCompletion completion);
  // Cancels a lane start that has not committed yet; answers the lane's cancel.
  bool cancelCapturePreparation();
  // Hands the running physical capture to a new owner; the held-back PCM reaches the new receipt first, in order.
  // `beforeCheckpointFlush` (may be empty) prepares the application for the new receipt; false stops the capture
  // and reports "capture_checkpoint_publication_failed". Nothing when the capture cannot be adopted.
  std::optional<CaptureGenerationReceipt> adoptCaptureSessionForNewTurn(
      const std::function<bool(CaptureGenerationReceipt)>& beforeCheckpointFlush);
  // Stops the named owner (any when absent). The completion runs once: at once when the answer is known, else on
  // main when the physical stop ends.
  void stopCaptureAsync(std::optional<CaptureGenerationReceipt> expectedOwner, StopCompletion completion);
  // Never waits for the lane: a lane capture answers a provisional receipt and stops in the background.
  CaptureStopReceipt stopCapture();

  // Synthetic capture (QA). Throw Error<SyntheticCaptureError>.
  void armSyntheticCapture(Bytes pcm16, int chunkMilliseconds, double realTimeFactor,
                           std::function<void(SyntheticCaptureReceipt)> completion);
  std::size_t stageSyntheticCaptureQueue(std::vector<StagedSyntheticCapturePlan> plans);
  // Takes the armed recording back out while no capture runs, so that a later start does not feed it.
  void disarmSyntheticCapture();
  // Empties the staged series, so that no later start takes one of its recordings.
  void clearStagedSyntheticCaptures();
  // Set before any capture starts; never changed while one runs.
  void setPhysicalCaptureDisabled(bool disabled);
  [[nodiscard]] bool physicalCaptureDisabled() const;

  // The receipt current now (the application accepts terminal callbacks only for it).
  [[nodiscard]] CaptureGenerationReceipt currentCaptureReceipt() const;
  [[nodiscard]] bool isCapturing() const;

  // Converted PCM into delivery: answers the bytes handed to a callback or held back, 0 when dropped. Called by
  // the microphone callback and the startup flush (with peak and tap generation), by checkpoint flushes (with the
  // flush id) and by synthetic capture (neither).
  std::size_t deliverCapturedPCM(ByteView data, std::optional<std::int16_t> microphonePeak,
                                 MonotonicPCMSampleInterval sampleInterval,
                                 std::optional<std::uint64_t> requiredMicrophoneTapGeneration,
                                 std::optional<std::uint64_t> checkpointFlushID);

  // ---- Speech playback (the speech player contract) ----
  // Callbacks on main: the first audible sample, the drain, a refused chunk at the high-water mark (the queued
  // bytes), and a playback that will never finish (always both stall callbacks, in this order).
  FirstPlaybackSample onFirstPlaybackSample;
  PlaybackDrained onPlaybackDrained;
  std::function<void(std::size_t queuedBytes)> onPlaybackOverrun;
  PlaybackRenderStalled onPlaybackRenderStalled;
  PlaybackRenderStalled onAudioGraphStalled;
  void setOnFirstPlaybackSample(FirstPlaybackSample callback) override { onFirstPlaybackSample = std::move(callback); }
  void setOnPlaybackDrained(PlaybackDrained callback) override { onPlaybackDrained = std::move(callback); }
  void setOnPlaybackRenderStalled(PlaybackRenderStalled callback) override {
    onPlaybackRenderStalled = std::move(callback);
  }
  // Any thread. Refused while a lane-managed microphone capture runs with no stop in flight; held (up to the
  // high-water mark) while a physical capture stop is in flight, and played in order once it is proven.
  bool play(Bytes pcm16, std::optional<std::string> correlationID,
            std::optional<std::string> sampleReceiptID) override;
  void stopPlayback(std::function<void(std::optional<PlaybackMuteReceipt>)> completion) override;
  [[nodiscard]] bool playbackIdle() const override;
  [[nodiscard]] CurrentPlayback currentPlayback() const override;

  // What the playback side tells the capture side. Any thread.
  // A chunk was admitted for playback (`beganGeneration`: it opened a new physical generation): capture
  // authorizations are revoked until playback is proven muted.
  void noteAssistantPlaybackScheduled(bool beganGeneration);
  // Playback was proven muted at `muteMonotonicNanoseconds`: earlier capture is dropped, and a running capture's
  // authorization is renewed when nothing else moved.
  void noteAssistantPlaybackMuted(std::uint64_t muteMonotonicNanoseconds);
  // The mute could not be proven: capture needs a restart of the process.
  void noteAssistantPlaybackMuteUnproven();

 private:
  struct PhysicalCaptureStopInFlight {
    std::uint64_t id = 0;
    CaptureStopReceipt receipt;
    std::vector<StopCompletion> waiters;
  };
  struct PendingCaptureRouteChange {
    std::uint64_t continuityGeneration = 0;
    CaptureGenerationReceipt previous;
    CaptureGenerationReceipt current;
    std::uint64_t flushID = 0;
  };
  struct PhysicalStart;
  struct JoinResult {
    bool handled = false;
    std::optional<CaptureStopReceipt> immediate;
  };
  struct Reservation {
    std::uint64_t id = 0;
    CaptureStopReceipt receipt;
    bool ownsRetirement = false;
    bool waiterRegistered = false;
  };
  using Authorization = std::shared_ptr<AudioCaptureStartupAuthorization>;
  using Lane = AudioCaptureControlLane;

  VoiceEngine(std::size_t captureByteLimit, std::shared_ptr<AudioCaptureBackend> backend, Environment environment,
              Options options);
  void wireLane();

  // Posts to main, holding the engine weakly.
  void postToMain(std::function<void(VoiceEngine&)> job);
  void complete(const StartCompletion& completion, CaptureStartResult result);
  [[nodiscard]] std::uint64_t nowNanoseconds() const;

  // Authorization.
  [[nodiscard]] bool playbackQuietLocked() const;
  Authorization beginCaptureStartupAuthorization();
  void clearCaptureStartupAuthorization(const Authorization& authorization, bool revoke);
  void revokeAndClearCaptureAuthorizations();
  void revokeCaptureAuthorizationsLocked();
  [[nodiscard]] bool captureCallbackIsAuthorized(const Authorization& startup, std::uint64_t tapGeneration);
  [[nodiscard]] bool commitCaptureRuntimeAuthorization(const Authorization& authorization,
                                                       std::uint64_t tapGeneration);
  void renewCaptureRuntimeAuthorizationAfterMute();

  // Start.
  void startPhysicalCapture(const Authorization& authorization, StartCompletion completion);
  void adoptRunningCapture(const Authorization& authorization, StartCompletion completion);
  void handleStartResult(const std::shared_ptr<PhysicalStart>& start, Lane::StartResult result);
  void handleActivation(const std::shared_ptr<PhysicalStart>& start, Lane::Token token, bool activated);
  void failActivation(const std::shared_ptr<PhysicalStart>& start, Lane::Token token, CaptureStartFailure failure);
  void rollBackTapGeneration(std::uint64_t generation);
  void flushStartupQueue(const std::shared_ptr<PhysicalStart>& start);
  void startSyntheticCapture(SyntheticCapture capture, const StartCompletion& completion);

  // Delivery and checkpoints. `syntheticGeneration`: the synthetic feed the chunk comes from; `startupFlush`: the
  // chunk was held while the start completed and is handed over with the rest of them, marked held back.
  std::size_t deliver(ByteView data, std::optional<std::int16_t> microphonePeak,
                      MonotonicPCMSampleInterval sampleInterval,
                      std::optional<std::uint64_t> requiredMicrophoneTapGeneration,
                      std::optional<std::uint64_t> checkpointFlushID,
                      std::optional<std::uint64_t> syntheticGeneration, bool startupFlush = false);
  void flushCaptureCheckpoint(std::uint64_t id);
  void scheduleCaptureLimit(CaptureGenerationReceipt receipt);
  void scheduleCaptureDeath(std::string reason, CaptureGenerationReceipt receipt);
  void resetTapLocked();
  void beginCaptureOwnerLocked();
  [[nodiscard]] bool endCaptureOwnerLocked();

  // Playback.
  struct DeferredPlaybackChunk {
    Bytes pcm16;
    std::optional<std::string> correlationID;
    std::optional<std::string> sampleReceiptID;
  };
  void wirePlayback();
  bool playChunk(Bytes pcm16, std::optional<std::string> correlationID, std::optional<std::string> sampleReceiptID,
                 std::optional<std::uint64_t> deferredFlushID);
  bool enqueuePlaybackNow(Bytes pcm16, std::optional<std::string> correlationID,
                          std::optional<std::string> sampleReceiptID);
  void notePlaybackScheduledLocked(bool beganGeneration);
  void clearPlaybackGenerationLocked();
  void acceptPlaybackFirstSample(AudioPlaybackControlLane::Generation generation,
                                 std::optional<std::string> sampleReceiptID, std::uint64_t timestamp);
  void acceptPlaybackDrain(AudioPlaybackControlLane::Generation generation,
                           std::optional<std::string> sampleReceiptID, bool renderedAudibleSample,
                           PlaybackMuteReceipt muteReceipt);
  void acceptPlaybackFailure(AudioPlaybackControlLane::Generation generation,
                             std::optional<std::string> sampleReceiptID, const std::string& reason,
                             std::optional<PlaybackMuteReceipt> muteReceipt);
  void publishPlaybackTerminal(std::uint64_t generation, std::function<void()> body);
  void acceptLateMuteProof(PlaybackMuteReceipt receipt);
  void reportPlaybackStall(const PlaybackStallReceipt& receipt);
  // Main only (called when a physical capture stop ends).
  void failDeferredPlayback(const std::vector<DeferredPlaybackChunk>& chunks, const std::string& reason);
  void flushDeferredPlaybackAfterCaptureStop(std::uint64_t id);
  // Holds a chunk of the utterance whose generation is ending because it ran dry; false when it is not that
  // utterance's or the hold is full (`overrun` then carries the held bytes).
  bool holdAcrossUnderrunLocked(DeferredPlaybackChunk& chunk, std::optional<std::size_t>& overrun);
  // Main only: plays what was held across the drain of an underrun, in order, as the utterance's next generation.
  void replayHeldAcrossUnderrun();
  void dropHeldAcrossUnderrunLocked();

  // Stop.
  void deliverMicrophoneTail();
  bool closeControlLaneCaptureAdmission();
  JoinResult joinPhysicalCaptureStopIfPresentLocked(std::optional<CaptureGenerationReceipt> expectedOwner,
                                                    StopCompletion& waiter);
  Reservation reservePhysicalCaptureStopLocked(CaptureStopReceipt provisional,
                                               std::optional<CaptureGenerationReceipt> expectedOwner,
                                               StopCompletion waiter);
  [[nodiscard]] bool laneIsIdle() const;
  void askLaneToStop(std::uint64_t id);
  void finishPhysicalCaptureStop(std::uint64_t id, Lane::StopResult result, bool drained);
  void markCaptureStopInTrace();
  void stopThenReportDeath(std::string reason);

  // Liveness and lane events.
  void armCaptureLivenessWatchdog(int stage);
  void handleControlLaneCaptureFailure(const std::string& reason, std::uint64_t expectedMicrophoneTapGeneration);
  bool acceptControlLaneCaptureConfigurationChange(const Lane::ConfigurationChangeReceipt& receipt);
  void acceptControlLaneCaptureConfigurationResume(const Lane::ConfigurationChangeReceipt& receipt);
  void acceptControlLaneCaptureConfigurationFailure(const Lane::ConfigurationChangeReceipt& receipt);

  const std::size_t captureByteLimit_;
  Environment environment_;
  Options options_;
  std::shared_ptr<Lane> audioCaptureControl_;
  std::shared_ptr<SyntheticCaptureSource> synthetic_;
  std::shared_ptr<MicrophoneCallbackDrainFence> microphoneCallbackDrainFence_;
  std::unique_ptr<CaptureLivenessWatchdog> captureWatchdog_;  // main only

  mutable std::mutex lock_;
  // Taken before `lock_` by every delivery and held until its chunk has been handed on: a chunk's fate is decided
  // under `lock_`, but the tap thread and main (flushing held-back or startup PCM) hand chunks on after releasing
  // it, and without this the rest of a chunk cut at an owner's limit, flushed on main after an adoption, could
  // reach the handler before the chunk's own first part still on its way from the tap thread.
  std::mutex deliveryOrder_;
  bool capturing_ = false;
  bool captureUsesSyntheticSource_ = false;
  bool physicalCaptureManagedByControlLane_ = false;
  std::optional<Lane::Token> physicalCaptureStartToken_;
  // The microphone callback of the latest physical start; a stop hands over its converter's tail.
  std::shared_ptr<MicrophoneCaptureCallback> microphoneCallback_;
  Authorization captureStartupAuthorization_;
  Authorization captureRuntimeAuthorization_;
  std::optional<std::uint64_t> captureRuntimeAuthorizationTapGeneration_;
  std::uint64_t physicalCaptureStopSequence_ = 0;
  std::optional<PhysicalCaptureStopInFlight> physicalCaptureStopInFlight_;
  std::optional<CaptureStopReceipt> lastPhysicalCaptureStopReceipt_;
  CaptureGenerationReceipt captureGenerationState_;
  MicrophoneTapLifecycle microphoneTapLifecycle_;
  bool microphoneCaptureActive_ = false;
  std::size_t captureBytesDelivered_ = 0;
  bool captureLimitSignalled_ = false;
  CaptureCheckpointState checkpoint_;
  std::int64_t captureChunksSeen_ = 0;
  std::int16_t captureSignalPeak_ = 0;
  bool currentCaptureOwnerHasNonzeroPCM_ = false;
  std::optional<std::chrono::nanoseconds> lastNonzeroMicrophonePCMAtUptime_;
  bool captureContinuityPending_ = false;
  std::uint64_t captureConfigurationContinuityGeneration_ = 0;
  std::optional<PendingCaptureRouteChange> pendingCaptureRouteChange_;
  std::optional<std::string> captureTraceID_;
  // Advanced by every synthetic start and stop, so that a feed whose start was overtaken by a stop never begins.
  std::uint64_t syntheticStartGeneration_ = 0;
  // Playback as the capture side sees it.
  int scheduled_ = 0;
  bool playbackStopping_ = false;
  bool playbackMuteUnproven_ = false;
  std::optional<std::uint64_t> playbackTerminalPendingGeneration_;
  bool deferredPlaybackFlushPending_ = false;
  std::optional<std::uint64_t> deferredPlaybackFlushID_;
  std::uint64_t deferredPlaybackFlushSequence_ = 0;
  std::vector<DeferredPlaybackChunk> deferredPlaybackUntilCaptureStop_;
  std::size_t deferredPlaybackBytes_ = 0;
  // A renderer slower than the loudspeaker lets a generation run dry mid-utterance; the utterance's chunks that
  // arrive while that generation's end is being proven wait here and start its next generation once the drain is
  // published. `underrunReceiptID_` names the utterance whose generation is ending that way.
  std::optional<std::string> underrunReceiptID_;
  std::vector<DeferredPlaybackChunk> heldAcrossUnderrun_;
  std::size_t heldAcrossUnderrunBytes_ = 0;
  // The playback lane and the current physical generation's bookkeeping (guarded by `lock_`, the lane's own
  // lock is taken inside it when a chunk is enqueued: engine lock first).
  std::shared_ptr<AudioPlaybackControlLane> playbackControl_;
  std::uint64_t playbackSchedulingGeneration_ = 0;  // advanced by every stop of playback
  std::size_t scheduledBytes_ = 0;
  std::optional<AudioPlaybackControlLane::Generation> playbackControlGeneration_;
  bool awaitingFirstSample_ = false;
  std::optional<std::string> playbackCorrelationID_;
  std::optional<std::string> playbackSampleReceiptID_;
  std::optional<std::uint64_t> latestPlaybackMuteAuthorizationNanoseconds_;
  std::uint64_t playbackEpoch_ = 0;
};

}  // namespace roridud
