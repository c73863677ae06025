#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/PCMPlaying.hpp"
#include "speechout/AudioPolicyTransitionReceipt.hpp"
#include "base/Bytes.hpp"
#include "base/Date.hpp"
#include "base/Uuid.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Promise.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/Task.hpp"
#include "base/async/Timer.hpp"
#include "base/async/TimerHandle.hpp"
#include "base/async/WeakPtr.hpp"
#include "foundation/SpeechDeliveryTracking.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"
#include "speech/model/SpeechRenderSpec.hpp"
#include "speechout/SpeechAnnouncement.hpp"
#include "speechout/SpeechAuthorizationGate.hpp"
#include "speechout/SpeechOutputPorts.hpp"

namespace roridud {

class Clock;
class RuntimeTrace;

// What a caller holds while it waits for the physical fate of one utterance.
// Threading: `result` may be awaited from any task; `cancel` runs on the coordinator's executor.
class ExactSpeechOutcomeObservation {
 public:
  ExactSpeechOutcomeObservation(Future<ExactSpeechPhysicalOutcome> future, std::function<void()> cancelAction)
      : future_(std::move(future)), cancelAction_(std::move(cancelAction)) {}

  // The one outcome; `cancelled` when the coordinator went away before it had one. Awaited once.
  [[nodiscard]] Task<ExactSpeechPhysicalOutcome> result();
  // Ends the observation now (`cancelled`, or interrupted after a first sample) unless it already ended.
  void cancel() const { cancelAction_(); }

 private:
  std::optional<Future<ExactSpeechPhysicalOutcome>> future_;
  std::function<void()> cancelAction_;
};

// The observation's outcome, from a task that keeps the observation alive for as long as it is awaited: the
// coordinator may report it after whoever asked for it has ended.
[[nodiscard]] Task<ExactSpeechPhysicalOutcome> observedOutcome(std::shared_ptr<ExactSpeechOutcomeObservation> observation);

// The one speech queue of the process. Producers hand it announcements; it admits them into a priority queue,
// plays at most one at a time (rendered by the text-to-speech renderer, behind an optional cached lead-in),
// counts one as spoken only on the player's proof (first audible sample and an audible drain), records every
// attempt in the delivery ledger, and ends each announcement with exactly one outcome.
//
// Nothing is played that the gate, the turn's permit, the projection lease and the semantic authority do not
// accept at the moment of the physical effect; audio that cannot be proven stopped is reported uncertain and
// never retried.
//
// Threading: main executor only. The renderer and the player report on main; every handler holds the coordinator
// weakly and re-checks the attempt's sequence (and sample receipt), so a late callback does nothing.
class SpeechCoordinator {
 public:
  // The failure cause of a rendering while no text-to-speech service is configured (SpeechStreaming::hasService).
  static constexpr std::string_view kNoSpeechServiceCause = "no_speech_service";

  struct Settings {
    std::size_t maximumQueueDepth = 64;
    std::chrono::nanoseconds deliveryWatchdog = std::chrono::seconds(90);
    std::chrono::nanoseconds deliveryRetryDelay = std::chrono::milliseconds(500);
  };
  // (concrete language, requested voice) to the voice of one attempt.
  using VoiceSnapshotResolver = std::function<std::optional<ResolvedVoiceSnapshot>(
      const std::string& language, const std::optional<ResolvedVoiceSnapshot>& requested)>;

  struct Dependencies {
    SpeechStreaming& renderer;
    VoiceSnapshotResolver voiceSnapshotResolver;
    // The application's product audio policy; required.
    SpeechAuthorizationGate::SnapshotProvider audioPolicy;
    PCMPlaying& player;
    const SpeechLanguagePolicy& languages;
    Clock& clock;
    Executor& main;
    SpeechDeliveryTracking* ledger = nullptr;
    FixedSpeechPhrases* fixedPhrases = nullptr;
    SpeechPerformanceRecording* performance = nullptr;
    RuntimeTrace* trace = nullptr;
  };

  // One waiting announcement.
  struct Queued {
    std::uint64_t sequence = 0;
    SpeechAnnouncement announcement;
    ProductAudioAuthorization audioAuthorization;
    int attemptNumber = 1;
    Date firstQueuedAt;
  };

  // The announcement being delivered.
  struct Active {
    Queued queued;
    SpeechRenderSpec renderSpec;
    std::optional<std::string> attemptID;
    std::optional<std::string> leadInSampleReceiptID;
    std::string dynamicSampleReceiptID;
    bool networkFinished = false;
    bool leadInPending = false;
    bool dynamicPCMQueued = false;
    bool dynamicPlaybackStarted = false;
    bool playbackStarted = false;
    bool latencyFirstSamplePlayed = false;
    bool dynamicFirstSamplePlayed = false;
    bool dynamicDrainObserved = false;
    bool dynamicDrainRenderedAudible = false;
    bool dynamicGenerationAdvancePending = false;
    bool pcmAdmissionOpen = true;
    bool settlementPending = false;
    std::vector<Bytes> bufferedDynamicPCM;
    std::int64_t bufferedDynamicBytes = 0;
  };

  static constexpr std::int64_t leadBufferLimitBytes = 384'000;
  static constexpr std::uint64_t contentPolicyRevision = 2;
  static constexpr std::string_view playbackRoute = "system-default-output";

  // Throws std::invalid_argument without an audio policy provider: the coordinator never runs on a gate that
  // cannot say no.
  SpeechCoordinator(Dependencies dependencies, Settings settings);
  explicit SpeechCoordinator(Dependencies dependencies) : SpeechCoordinator(std::move(dependencies), Settings{}) {}
  ~SpeechCoordinator();
  SpeechCoordinator(const SpeechCoordinator&) = delete;
  SpeechCoordinator& operator=(const SpeechCoordinator&) = delete;

  // Observers, all called on main.
  std::function<void(const SpeechAnnouncement&, SpeechCoordinatorOutcome)> onOutcome;
  std::function<void(bool)> onSpeakingChange;
  std::function<void()> onPlaybackDrained;
  std::function<void(const std::string& correlationID)> onQueueAttempt;
  std::function<void(const std::string& correlationID, std::uint64_t hostTime)> onFirstPlayedSample;

  // ---- Admission and outcomes ----
  void enqueueInternal(SpeechAnnouncement announcement);
  // `cause` names, in the log, why an announcement was not spoken.
  void settleDropped(const Queued& entry, std::optional<SemanticResponseStreamRevocation> semanticCancellation,
                     std::string_view cause);
  void settleWithoutSpeech(const SpeechAnnouncement& announcement, bool visiblyDelivered);
  void settleQueuedAnnouncementsWaitingFor(const FixedSpeechAsset& asset);
  [[nodiscard]] std::optional<ExactSpeechOutcomeObservation> prepareExactSpeechOutcomeObservation(
      const std::string& correlationID, double timeoutSeconds);

  // ---- The playback loop ----
  void startNextIfNeeded();
  void didPlayFirstSample(const std::optional<std::string>& sampleReceiptID, std::uint64_t timestamp);
  void didDrainPlayback(const std::optional<std::string>& sampleReceiptID, bool renderedAudibleSample);
  void failActive(const std::string& code, std::optional<std::uint64_t> expectedSequence,
                  const std::optional<std::string>& matchingSampleReceiptID,
                  std::optional<std::uint64_t> exactPlaybackGeneration);
  // The one physical stop of the player: requests while one is in flight join it, and every requester receives
  // the same mute receipt (nothing when the mute is unproven), in request order.
  void requestPhysicalStop(std::function<void(std::optional<PlaybackMuteReceipt>)> completion);

  // ---- Stops (SpeechCoordinator+Interruption.cpp) ----
  // Barge-in: the attempt playing is settled interrupted once the stop completes; the completion gets the
  // muted-at time, nothing when the mute is unproven. Queued speech is untouched and starts after a proven mute.
  void interruptForBargeIn(std::uint64_t atNanoseconds, std::function<void(std::optional<std::uint64_t>)> completion = {});
  // Everything queued, retrying and playing ends; nothing starts afterwards.
  void interruptForExplicitStop(std::function<void(AudioPolicyTransitionReceipt)> completion = {});
  // Dictation starts: queued speech that is neither preserved nor first-talk is dropped, playback is stopped and
  // output stays held until the capture ends.
  void suspendForCapture(std::uint64_t atNanoseconds, std::function<void(std::optional<std::uint64_t>)> completion);
  // Everything queued and retrying ends and playback stops; a capture hold is released.
  void cancelAll();
  // Another process took the voice: everything ends and output stays held until ownership returns.
  void suspendForOwnershipLoss();
  void resumeAfterOwnershipRegained();
  // Speech the new policy refuses ends; an attempt it still accepts plays on.
  void audioPolicyDidChange(std::function<void(AudioPolicyTransitionReceipt)> completion);

  // The held-output flags the capture and ownership stops set; while either is set nothing new starts.
  void setOutputSuspendedForCapture(bool suspended) { outputSuspendedForCapture_ = suspended; }
  [[nodiscard]] bool outputSuspendedForCapture() const { return outputSuspendedForCapture_; }
  void setOutputSuspendedForOwnership(bool suspended) { outputSuspendedForOwnership_ = suspended; }

  [[nodiscard]] bool syntheticSpeechLaneIsFullyDrained() const;
  [[nodiscard]] const std::vector<Queued>& queue() const { return queue_; }
  [[nodiscard]] const std::optional<Active>& active() const { return active_; }
  [[nodiscard]] std::uint64_t lastSequence() const { return sequence_; }
  [[nodiscard]] bool actualSpeechOutputActive() const { return actualSpeechOutputActive_; }
  [[nodiscard]] bool physicalStopPending() const { return physicalStopPending_; }
  [[nodiscard]] std::size_t scheduledRetryCount() const { return scheduledRetries_.size(); }
  [[nodiscard]] const SpeechAuthorizationGate& authorizationGate() const { return gate_; }

  // ---- Decisions used by the loop (public for the stop and fixed-phrase work built on them) ----
  [[nodiscard]] bool acceptsProjection(const Queued& entry,
                                       const std::optional<ResolvedVoiceSnapshot>& selectedVoice) const;
  [[nodiscard]] std::optional<SpeechRenderSpec> resolveRenderSpec(const Queued& entry,
                                                                  const std::string& attemptID) const;
  bool bindSemanticPlaybackAttemptIfAvailable(Active& active, std::optional<std::uint64_t> exactPlaybackGeneration,
                                              bool requireGeneration);
  // Queue order: higher priority first, then the lower (earlier) sequence.
  [[nodiscard]] static bool standsBefore(const Queued& a, const Queued& b);
  static void sortQueue(std::vector<Queued>& queue);

 private:
  struct ExactSpeechOutcomeWaiter {
    std::string correlationID;
    std::optional<std::uint64_t> firstSampleAtNanoseconds;
    Promise<ExactSpeechPhysicalOutcome> continuation;
    TimerHandle timeout;
  };
  struct ScheduledRetry {
    Queued entry;
    TimerHandle timer;
  };

  void publishOutcome(const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome,
                      std::string_view cause = {});
  void recordExactSpeechFirstSample(const std::string& correlationID, std::uint64_t timestamp);
  void resolveExactSpeechOutcome(const Uuid& id, const ExactSpeechPhysicalOutcome& outcome);
  void timeoutExactSpeechOutcome(const Uuid& id);
  void cancelExactSpeechOutcome(const Uuid& id);

  void refuseAdmission(const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome,
                       std::string_view cause);
  void refuseByPolicy(const SpeechAnnouncement& announcement, std::string_view cause);
  void completeDeferredIfPreserved(const SpeechAnnouncement& announcement);

  void startRendering(const Queued& entry, const SpeechRenderSpec& spec);
  void onRenderedPCM(std::uint64_t sequence, Bytes chunk);
  void onRenderingFinished(std::uint64_t sequence, bool succeeded);
  void acceptDynamicPCM(Bytes chunk, const Queued& entry);
  void startBufferedDynamicPlaybackIfReady();
  // Hands one chunk of the attempt's own audio to the player; false when the attempt ended on the way.
  bool playDynamicChunk(Bytes chunk, const Queued& entry);
  void markPlaybackStartedIfNeeded();
  void finishIfReady();
  void armDeliveryWatchdog(std::uint64_t sequence);
  void clearDeliveryWatchdog();
  void failAttempt(const std::string& code, std::optional<std::uint64_t> expectedSequence);
  void stopAndFail(const std::string& code, std::uint64_t sequence);
  void settleFailedAttempt(const std::string& code, std::uint64_t sequence,
                           std::optional<PlaybackMuteReceipt> muteReceipt);
  void recordFailedAttemptOnTracker(const Active& failed, const std::string& code,
                                    const std::optional<PlaybackMuteReceipt>& muteReceipt);
  [[nodiscard]] bool shouldRetry(const Queued& entry, const std::string& code) const;
  void scheduleDeliveryRetry(const Queued& entry);
  void settleExhaustedFailure(const Queued& entry, std::string_view code);
  void setSpeaking(bool speaking);
  void settleInterrupted(const Active& interrupted);
  // Stops the attempt under way for a newer state of its run, then goes on with the queue once the mute is proven.
  void stopOutdatedActive();
  void settlePolicyRevoked(const Active& revoked);
  void settleStoppedActive(const std::string& code, SemanticResponseStreamRevocation cancellation,
                           const Active& stopped);
  // Settles the queued announcements as cancelled (all, or all but the preserved and first-talk ones) and, when
  // none is kept, the scheduled retries too.
  void settleQueuedAndRetries(bool keepPreservedAndFirstTalk, std::string_view cause);
  // Ends the active attempt after a stop: renderer, watchdog and pending performance sample included.
  [[nodiscard]] std::optional<Active> takeActiveForSettlement(std::optional<std::uint64_t> sequence);
  [[nodiscard]] std::optional<std::uint64_t> activeSequence() const {
    return active_ ? std::optional(active_->queued.sequence) : std::nullopt;
  }
  [[nodiscard]] std::string confirmationFallbackLanguage() const;
  [[nodiscard]] std::uint64_t monotonicNow() const;
  [[nodiscard]] Date now() const;

  SpeechStreaming& renderer_;
  VoiceSnapshotResolver voiceSnapshotResolver_;
  SpeechAuthorizationGate gate_;
  PCMPlaying& player_;
  const SpeechLanguagePolicy& languages_;
  Clock& clock_;
  Executor& main_;
  SpeechDeliveryTracking* ledger_;
  FixedSpeechPhrases* fixedPhrases_;
  SpeechPerformanceRecording* performance_;
  RuntimeTrace* trace_;
  Settings settings_;

  std::vector<Queued> queue_;
  std::optional<Active> active_;
  Timer deliveryWatchdog_;
  std::uint64_t sequence_ = 0;
  bool outputSuspendedForCapture_ = false;
  bool outputSuspendedForOwnership_ = false;
  std::vector<std::function<void(std::optional<PlaybackMuteReceipt>)>> physicalStopWaiters_;
  std::map<Uuid, ExactSpeechOutcomeWaiter> exactSpeechOutcomeWaiters_;
  std::map<Uuid, ScheduledRetry> scheduledRetries_;
  bool physicalStopPending_ = false;
  // What last held the queue back, so that the log says each cause once when it starts holding.
  std::string_view lastWaitCause_;
  bool actualSpeechOutputActive_ = false;
  [[no_unique_address]] SequenceChecker sequence_checker_;
  WeakPtrFactory<SpeechCoordinator> weakFactory_{this};
};

}  // namespace roridud
