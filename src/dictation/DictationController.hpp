#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/CaptureAudioBuffer.hpp"
#include "audio/CaptureGenerationReceipt.hpp"
#include "audio/CapturedPCMMetadata.hpp"
#include "audio/FnDualGesturePolicy.hpp"
#include "audio/VoiceCaptureMode.hpp"
#include "base/Bytes.hpp"
#include "base/JsonFwd.hpp"
#include "base/async/Outcome.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/TaskScope.hpp"
#include "base/async/Timer.hpp"
#include "base/async/WeakPtr.hpp"
#include "dictation/DictationAudioEngine.hpp"
#include "dictation/PendingManualCapture.hpp"
#include "dictation/SessionArbiter.hpp"
#include "dictation/SessionTurnSettlementGate.hpp"
#include "dictation/VoiceTurnNeighbour.hpp"
#include "durability/PendingDictation.hpp"
#include "foundation/PrivacyEffectPermit.hpp"
#include "foundation/SignedAppObserverV2ProductEvents.hpp"
#include "gateway/GatewayStreamEvent.hpp"
#include "gateway/TurnLedger.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnReference.hpp"
#include "shell/AppState.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

struct AppConfig;
class BoundedSessionNeighbour;
class CapturePCMIngressQueue;
class Clock;
class DictationHotwords;
class DictationPrivacyBoundary;
class DictationRecoveryNeighbour;
class DictationSpeechOutput;
class DictationTextDelivery;
class Executor;
class GatewayStream;
class HttpClient;
class PrivacyEffectFence;
class QACampaignNeighbour;
class ReviewSurfaces;
class TurnLedger;

// The fn-key dictation of the tray application: the session arbiter's state and its event dispatch, the physical
// key gesture, the microphone start, captured PCM forwarded to the gateway stream, the end of a capture and the
// wait for its final (from the stream's events, or the whole-utterance upload), the engine's route-change, death
// and limit reports, and the one settlement through which every voice turn ends. It owns the dictation's state (the pending capture, the
// session turn, the capture generation, the timers) and reaches everything else through the references it is
// given; neighbours that are not dictation's (bounded sessions, the voice agent, review surfaces, QA) answer
// through small interfaces whose defaults mean "none active".
//
// Completions from the engine, the speech output and the audio thread come back by posting to the main executor;
// each is checked against the request, turn or capture generation it was started for, and a stale one is dropped.
//
// Threading: main executor for everything, except `onCapturedChunk`, which the audio thread calls (it only touches
// the ingress queue, the fence and the capture buffer, under their locks, and posts the drain). The engine's chunk
// callback must be unset, or its capture stopped, before the controller is destroyed.
class DictationController {
 public:
  struct Dependencies {
    Executor& main;
    Clock& clock;
    InterfaceState& interfaceState;
    PrivacyEffectFence& privacyFence;
    DictationPrivacyBoundary& privacy;
    DictationAudioEngine& engine;
    CaptureAudioBuffer& captureAudioBuffer;
    CapturePCMIngressQueue& capturePCMIngress;
    TurnLedger& turnLedger;
    // The current gateway stream and configuration; null when there is none. Both are replaced on a reload.
    std::function<GatewayStream*()> stream;
    std::function<const AppConfig*()> config;
    // Warms the gateway over HTTP, fire and forget.
    std::function<void()> warmUpGateway;
    DictationSpeechOutput& speech;
    VoiceTurnNeighbour& voiceTurn;
    ReviewSurfaces& reviews;
    DictationRecoveryNeighbour& recovery;
    BoundedSessionNeighbour& bounded;
    // The synthetic voice-turn QA campaign; null in every other mode.
    QACampaignNeighbour* syntheticQA;
    DictationTextDelivery& textDelivery;
    DictationHotwords& hotwords;
    // Operator log lines.
    std::function<void(std::string_view)> log;
    // The normal and observer modes: a fresh gesture schedules the read-back of the last delivered span.
    bool fullProcessMode = true;
    // The HTTP transport of the whole-utterance upload; without one the upload fails as a transport failure.
    std::shared_ptr<HttpClient> http = nullptr;
    // The timing of a committed turn: identifier, generation, mode ("dictation" or "intent"), audio seconds and
    // the commit instant. The application binds the turn timing recorder.
    std::function<void(const TurnReference&, std::string mode, double audioSeconds, std::uint64_t committedAt)>
        beginTurnTiming = nullptr;
    // Where the upload's body is built, off the main thread; on the main thread when null.
    Executor* uploadBodies = nullptr;
    // The observer's product events (the gesture's commit and the capture's steps); empty outside the observer
    // modes. The capture's steps name `captureEventSource` (the synthetic source while the driver feeds the
    // capture), else the campaign's own source mode.
    SignedAppObserverV2ProductEvents productEvents = {};
    std::function<std::optional<SignedAppObserverV2SourceClass>()> captureEventSource = nullptr;
  };

  using Outcome = SessionTurnSettlementGate::Outcome;
  using CaptureStopReceipt = DictationAudioEngine::CaptureStopReceipt;
  using ReleaseOrigin = ModifierFlagsInterpreter::ReleaseOrigin;

  static constexpr double kTapMaximumSeconds = 0.35;
  static constexpr std::chrono::milliseconds kDictateStartDebounce{200};
  static constexpr std::chrono::seconds kCapturePreparationHint{1};
  static constexpr std::chrono::seconds kCaptureLimit{300};
  static constexpr std::size_t kMaximumDictionaryEntries = 96;
  static constexpr std::size_t kContextTailCharacters = 200;
  static constexpr double kPCMBytesPerSecond = 48'000.0;
  // The most PCM one audio frame carries: audio held back (before "turn.start", or a segment's tail) leaves in
  // frames of this size, which every gateway's frame limit admits, and not as one frame the gateway would refuse.
  static constexpr std::size_t kAudioFrameBytes = 4'800;
  static constexpr std::chrono::seconds kGatewayReconnectInterval{5};
  static constexpr std::chrono::seconds kFailureIdleDelay{3};
  // A microphone that fails to start says so seconds after a tap, while the user still speaks: the next press
  // within this long is the tap meant to end that utterance (or the user's answer to the failure shown), so it
  // starts nothing. A press after it, or after this window, is a fresh one.
  static constexpr std::chrono::seconds kFailedStartAcknowledgementWindow{60};
  static constexpr std::string_view kFailedStartAcknowledgedDetail = "麦克风未能启动，这次按键未开始录音；再按一次开始新的录音";
  // The same for a latched recording that the program stopped itself (its audio could not be kept safely): the
  // user, who did not see it stop, still means the next tap to end it.
  static constexpr std::string_view kStoppedRecordingAcknowledgedDetail =
      "录音已自动停止，这次按键未开始新的录音；再按一次开始新的录音";

  explicit DictationController(Dependencies dependencies);
  ~DictationController();
  DictationController(const DictationController&) = delete;
  DictationController& operator=(const DictationController&) = delete;

  // --- Final wait ---
  // The engine reported the stop of `expectedTurn`'s capture: the recording is dropped as a misfire, kept for
  // long-dictation recovery, or committed and waited for.
  void finishDictationAfterCaptureStop(const TurnReference& expectedTurn, const CaptureStopReceipt& captureStop,
                                       std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane);
  // How long the final of a committed utterance of `audioBytes` is waited for before the upload takes over.
  [[nodiscard]] static std::chrono::nanoseconds finalResultTimeout(std::size_t audioBytes);
  [[nodiscard]] bool finalResultTimerArmed() const { return dictateFallbackTimer.isRunning(); }

  // --- Gateway stream events (installed on every stream the application makes) ---
  void handleStreamEvent(const GatewayStreamEvent& event);
  [[nodiscard]] bool gatewayReconnectTimerArmed() const { return gatewayReconnectTimer_.isRunning(); }
  // The whole-utterance upload of the pending dictation; only the first call for it starts one.
  void httpFallbackDictation();
  // The quit: every whole-utterance upload under way ends now as cancelled, while the main loop still runs to take
  // its task back, and none starts after it. Its dictation stays as it was (kept for the next launch when queued).
  void stopUploadsForQuit();

  // --- Engine callbacks of the capture (main) ---
  [[nodiscard]] bool acceptsCaptureTerminalCallback(CaptureGenerationReceipt receipt) const;
  void captureDiedCallback(const std::string& reason, CaptureGenerationReceipt receipt);
  void captureLimitCallback(CaptureGenerationReceipt receipt);
  void handleCaptureLimitReached();
  using CaptureRouteChange = DictationAudioEngine::CaptureRouteChange;
  void handleCaptureRouteChange(const CaptureRouteChange& event);
  void handleAudioRouteChange(bool interrupted);

  // --- Session arbiter ---
  void dispatchSession(const SessionArbiter::Event& event);
  // The committed session turn `turn` is now the agent's to answer (the unified voice turn took its words): it
  // awaits the agent's response until it is settled, also while the answer is delivered after planning ended.
  void handSessionTurnToAgent(const TurnReference& turn);
  // Ends `expected` exactly once while it is the session turn; false when the gate refused it.
  bool settleSessionTurn(const TurnReference& expected, Outcome outcome, bool notifyArbiter,
                         std::optional<std::uint64_t> preservingCaptureBufferGeneration);
  // A session effect failed: the current turn (or a fresh one) is aborted with the arbiter notified.
  void abortFailedSessionEffect(TurnMode mode);
  // The face observed from the live fields, against which the arbiter's state is checked.
  [[nodiscard]] SessionArbiter::State currentSessionFaces() const;

  // --- The key (wired to the key monitor) ---
  void handlePhysicalFnPress(double at, std::optional<PrivacyEffectPermit> privacyPermit);
  void handlePhysicalFnRelease(double at, ReleaseOrigin origin, std::optional<PrivacyEffectPermit> privacyPermit);
  [[nodiscard]] bool isLatchedCaptureActive() const;
  // A latched recording was stopped without the user's tap: the next press within the acknowledgement window
  // only acknowledges the stop, and starts nothing.
  void acknowledgeNextPressAfterStop();
  // The recording was ended by the program and its audio committed: the turn awaits its transcript.
  void endRecordingAwaitingTranscript();
  void handleLatchedFnCaptureControlLoss(double at);
  // Another key went down while the press that began the current gesture is held: a shortcut such as Right
  // Ctrl+C, not a gesture. What the press started is withdrawn without a message, and its release is ignored.
  void handlePhysicalFnCombination(double at);
  [[nodiscard]] bool manualFnCaptureIsActive() const;
  bool cancelPendingManualCapturePreparation(std::optional<PendingManualCapture::Kind> kind, const std::string& detail);
  void prepareFreshVoiceGestureBoundary(const std::string& reason, bool resetStatus);
  void updateDictationCapturePresentation();
  // For the interface state's probe: a microphone start is being prepared, for a latched gesture or not.
  [[nodiscard]] PendingCapturePresentation pendingCapturePresentation() const;

  // --- Start ---
  // Sends "turn.start" for the ledger's turn, then what the capture buffered so far.
  void sendDictateStart();
  [[nodiscard]] std::string transcriptionDictionary() const;
  [[nodiscard]] static std::string gatewayDictionary(const std::optional<std::vector<std::string>>& configured,
                                                     const std::vector<std::string>& promoted,
                                                     const std::vector<std::string>& candidates,
                                                     const std::vector<std::string>& session, bool syntheticQAActive);
  [[nodiscard]] std::string dictationContextTail() const;
  // The "turn.start" message for `turn`.
  [[nodiscard]] json::Value turnStartMessage(const TurnReference& turn) const;

  // --- PCM ingress ---
  // Audio thread: one captured chunk of the engine's capture. True when it was queued as audio of the current
  // authorization: only such a chunk may move the speaking indicator.
  bool onCapturedChunk(ByteView pcm16, const CapturedPCMMetadata& metadata);
  void drainCapturePCMIngress();
  bool sendCapturedAudio(ByteView pcm);
  // The captured bytes the stream's send window still takes; a slow gateway's backlog waits in the capture
  // buffer, where the whole segment is kept anyway, instead of costing the turn.
  [[nodiscard]] std::size_t streamAudioRoom() const;
  bool rebindCapturePCMIngressAfterRouteChange(CaptureGenerationReceipt from, CaptureGenerationReceipt to,
                                               std::optional<std::uint64_t> captureBufferGeneration);
  std::optional<CapturedAudioSnapshot> adoptCaptureCheckpointAndRotateBuffer();
  void armCaptureLimit();
  bool authorizeCapturePCMIngress(PrivacyEffectPermit permit, std::uint64_t captureBufferGeneration,
                                  std::optional<CaptureGenerationReceipt> expectedCaptureReceipt);
  [[nodiscard]] bool captureIngressMayOpen(PrivacyEffectPermit permit,
                                           std::optional<CaptureGenerationReceipt> expectedCaptureReceipt) const;

  // --- Finish ---
  std::optional<CapturedAudioSnapshot> finishCapturedAudio();
  void dispatchCaptureDeath(const std::string& reason);

  // --- For the privacy boundary controller ---
  // The fn gesture policy back to idle, with no active gesture.
  void resetFnGesture();
  // Without a turn: the timers stopped, the pending dictation dropped, no capture mode, nothing forwarded.
  void clearCaptureForPrivacy();
  // Unless a bounded recording owns the buffer: the capture buffer generation cancelled and forgotten.
  void cancelCaptureAudioBuffer();
  // The pending manual capture and its preparation hint forgotten.
  void clearPendingManualCapture();
  // The capture permit cleared, the ingress revoked, the microphone stopped at once, no capture mode.
  void stopCaptureForBoundary();
  // Every later capture effect under the running capture's permit is refused.
  void dropCapturePrivacyPermit() { activeCapturePrivacyPermit_.reset(); }
  // A bounded recording's capture shares the capture buffer generation and the capture permit with dictation.
  void setCaptureAudioGeneration(std::optional<std::uint64_t> generation) { captureAudioGeneration_ = generation; }
  void setActiveCapturePrivacyPermit(std::optional<PrivacyEffectPermit> permit) { activeCapturePrivacyPermit_ = permit; }

  // --- For long-dictation durability ---
  // No capture mode, the capture-limit and final-result timers stopped, nothing forwarded, "turn.start" unsent.
  void endCapture();
  void setForwarding(bool forwarding) { forwarding_ = forwarding; }
  void resetStreamFlags() {
    forwarding_ = false;
    wsStartSent_ = false;
  }
  void clearUtterance() { utterance_.clear(); }
  // --- For bounded conversations ---
  // A conversation's turn becomes the gateway turn its captured audio streams under, with `permit` as the voice
  // turn's: a fresh ledger entry, dictation capture mode with nothing forwarded yet, this application as the
  // target's name; the gateway warmed, the stream opened, "turn.start" sent (the buffer replays from its start)
  // and the capture limit armed.
  void beginBoundedConversationTurn(const TurnReference& turn, PrivacyEffectPermit permit);
  // The committed audio of a conversation's turn goes to the gateway on the intent lane: its unsent tail, then
  // "turn.commit" with the final-wait timer, or the whole-utterance upload when the stream cannot take it.
  // The conversation's capture is over: no capture mode, the capture-limit and stream-start timers stopped; what
  // was sent stays sent.
  void endBoundedConversationCapture();
  void commitBoundedConversationAudio(Bytes pcm16, ByteView unforwardedPCM16, const TurnReference& turn,
                                      std::uint64_t committedAtNanoseconds);
  // The continuation turn of a long dictation becomes the session turn.
  void setActiveSessionTurn(const TurnReference& turn) { activeSessionTurn_ = turn; }
  // The write authority the gesture was given for the target focused at its start, made again for `turn`, the
  // turn that delivers a long dictation's whole text: a checkpointed dictation ends on another turn than the one
  // its authority named. Kept only for that same target and privacy epoch; dropped when the fence moved on.
  void carryVoiceTurnWriteAuthority(const TurnReference& turn);

  // The accepted press and the committing release of the dictation key, after its gesture policy: the entries a
  // QA driver presses through, so that its turn takes the physical key's road from there on.
  void fnDown(std::optional<PrivacyEffectPermit> permit);
  // Whether the fn entry takes `permit`: the fence's current epoch, with no capture block and no secure input.
  [[nodiscard]] bool acceptsFnPrivacyPermit(std::optional<PrivacyEffectPermit> permit) const;
  void fnUp(std::optional<PrivacyEffectPermit> permit, std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane);

  // For callbacks that may outlive the controller.
  [[nodiscard]] WeakPtr<DictationController> weakPtr() { return weakFactory_.weakPtr(); }

  // --- State read by neighbours and tests ---
  [[nodiscard]] SessionArbiter::State sessionState() const { return sessionState_; }
  [[nodiscard]] int sessionShadowDrift() const { return sessionShadowDrift_; }
  [[nodiscard]] const std::optional<TurnReference>& activeSessionTurn() const { return activeSessionTurn_; }
  [[nodiscard]] VoiceCaptureMode captureMode() const { return captureMode_; }
  [[nodiscard]] const std::optional<PendingManualCapture>& pendingManualCapture() const {
    return pendingManualCapture_;
  }
  // Whether an ended gesture waits for its microphone to commit.
  [[nodiscard]] bool commitsOnceStarted() const { return commitOnStart_.has_value(); }
  [[nodiscard]] std::optional<std::uint64_t> captureAudioGeneration() const { return captureAudioGeneration_; }
  [[nodiscard]] std::optional<PrivacyEffectPermit> activeCapturePrivacyPermit() const {
    return activeCapturePrivacyPermit_;
  }
  [[nodiscard]] bool forwarding() const { return forwarding_; }
  [[nodiscard]] bool wsStartSent() const { return wsStartSent_; }
  [[nodiscard]] bool dictateDebouncePassed() const { return dictateDebouncePassed_; }
  [[nodiscard]] const Bytes& utterance() const { return utterance_; }
  [[nodiscard]] const std::string& appNameAtStart() const { return appNameAtStart_; }
  // The window in front when the active turn's gesture began; none once the turn settles.
  [[nodiscard]] const std::optional<GestureWindowFingerprint>& screenTargetAtStart() const {
    return screenTargetAtStart_;
  }
  [[nodiscard]] const std::optional<TargetFingerprint>& targetAtStart() const { return targetAtStart_; }
  [[nodiscard]] const std::optional<std::string>& captureHealthNote() const { return captureHealthNote_; }
  [[nodiscard]] const FnDualGesturePolicy& fnGesturePolicy() const { return fnGesturePolicy_; }
  [[nodiscard]] std::optional<std::uint64_t> activePhysicalFnGestureID() const { return activePhysicalFnGestureID_; }
  [[nodiscard]] std::uint64_t acceptedPhysicalFnBoundaryGeneration() const {
    return acceptedPhysicalFnBoundaryGeneration_;
  }
  [[nodiscard]] const std::optional<VoiceTurnWriteAuthorityToken>& activeVoiceTurnWriteAuthority() const {
    return activeVoiceTurnWriteAuthority_;
  }
  // A long dictation's continuation is armed for the utterance being recorded.
  [[nodiscard]] bool dictationContinuationArmed() const;
  [[nodiscard]] std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const {
    return activeVoiceTurnPrivacyPermit_;
  }
  [[nodiscard]] bool captureLimitArmed() const { return captureLimitTimer_.isRunning(); }
  [[nodiscard]] bool dictateStartTimerArmed() const { return dictateStartTimer_.isRunning(); }

  // The committed utterance, kept by the final wait until its transcript settles.
  std::optional<PendingDictation> pendingDictation;
  // The final-result timer of the committed utterance; settlement stops it.
  Timer dictateFallbackTimer;

 private:
  [[nodiscard]] bool syntheticQARuns() const;
  // One of the capture's steps as a product event: its source, and success.
  void recordCaptureEvent(SignedAppObserverV2EventName name) const;
  // The committing end of a physical fn gesture: "hold_to_talk" or "tap_toggle".
  void recordGestureCommit(std::string_view gesture) const;
  void log(std::string_view line) const;
  void show(AppState state, std::optional<std::string> detail);
  [[nodiscard]] GatewayStream* stream() const;
  [[nodiscard]] std::uint64_t uptimeNanoseconds() const;
  // A pending capture that ends before its turn starts leaves none of its audio behind.
  void dropEarlyCapturedAudio();
  // The buffer generation the ingress fills: the turn's, or the pending capture's while its target is read.
  [[nodiscard]] std::optional<std::uint64_t> ingressCaptureBufferGeneration() const;

  // Dispatch.
  void perform(const SessionArbiter::Effect& effect);
  void checkDrift();

  // Gesture.
  [[nodiscard]] bool privacyConditionHolds() const;
  void rejectFnInputAtPrivacyBoundary(std::optional<PrivacyEffectPermit> permit);
  void logPressRefusedAtPrivacyBoundary() const;
  void beginAcceptedPhysicalFnBoundary();
  void finishPhysicalFnGesture(std::uint64_t id, FnDualGesturePolicy::FinishTrigger trigger, double at,
                               std::optional<PrivacyEffectPermit> permit);
  void commitAt(double at, VoiceTurnCommitLane lane, std::optional<PrivacyEffectPermit> permit);
  void resumeHeldOutput();

  // Start.
  bool startDictation();
  void armCapturePreparationHint(const Uuid& id);
  [[nodiscard]] bool pendingCapturePrivacyHolds(const PendingManualCapture& capture) const;
  void captureOutputSuspended(const Uuid& requestID, std::optional<std::uint64_t> stoppedAt);
  void finishDictationCapturePreparation(const Uuid& requestID, DictationAudioEngine::CaptureStartResult result);
  void gestureTargetCaptured(const Uuid& requestID, GestureTarget target);

  // Ingress.
  void handleChunk(ByteView data, const std::optional<CapturedAudioChunk>& receipt,
                   const CapturedPCMMetadata& metadata);

  // Finish.
  void finishDictation(std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane);
  void handleCaptureDied(const std::string& reason);

  // Final wait.
  void sendTurnCancel(const TurnReference& turn);
  void armFinalResultTimer(std::size_t audioBytes);
  // The pending dictation's "turn.commit" on the stream with the final-wait timer, or its whole-utterance upload
  // when the stream's start was never sent, its tail could not be sent or the stream is not connected.
  void commitPendingDictation(const TurnLedger::Snapshot& ledger, bool flushed);
  [[nodiscard]] bool pendingTurnMatches(const Uuid& id, std::uint32_t generation) const;
  void gatewayReconnectTick();
  void startWholeUtteranceUpload(const PendingDictation& pending, Task<TurnFinalResult> upload);
  void finishWholeUtteranceUpload(const PendingDictation& pending, ::roridud::Outcome<TurnFinalResult> outcome);

  Dependencies deps_;

  // Arbiter and dispatch.
  SessionArbiter::State sessionState_;
  std::deque<SessionArbiter::Event> sessionEventQueue_;
  bool drainingSessionEvents_ = false;
  int sessionShadowDrift_ = 0;
  SessionTurnSettlementGate sessionTurnSettlementGate_{SessionTurnSettlementGate::kCoordinatorCapacity};
  std::optional<TurnReference> activeSessionTurn_;
  // The session turn handed to the agent; it only counts while it is still the active one.
  std::optional<TurnReference> sessionTurnHandedToAgent_;
  std::optional<std::string> pendingCaptureDeathReason_;

  // Gesture.
  FnDualGesturePolicy fnGesturePolicy_{kTapMaximumSeconds, 0, {}};
  std::optional<std::uint64_t> activePhysicalFnGestureID_;
  std::optional<PrivacyEffectPermit> activePhysicalFnPrivacyPermit_;
  std::uint64_t acceptedPhysicalFnBoundaryGeneration_ = 0;
  std::optional<PrivacyEffectPermit> sessionEffectPrivacyPermit_;
  // Set when a tapped start failed after its key went up, or a latched recording was stopped without the user:
  // until this uptime the next press only acknowledges it, with this detail.
  std::optional<std::uint64_t> failedStartAcknowledgementUntil_;
  std::string_view pressAcknowledgedDetail_ = kFailedStartAcknowledgedDetail;

  // Capture.
  VoiceCaptureMode captureMode_ = VoiceCaptureMode::none;
  std::optional<PendingManualCapture> pendingManualCapture_;
  // A gesture that ended while its microphone (or its target) was still being prepared: committed once the turn
  // has started and the audio kept since the press has reached the buffer, rather than thrown away with it.
  struct CommitOnStart {
    std::uint64_t committedAtNanoseconds = 0;
    VoiceTurnCommitLane lane = VoiceTurnCommitLane::intent;
  };
  std::optional<CommitOnStart> commitOnStart_;
  std::optional<std::uint64_t> captureAudioGeneration_;
  std::optional<PrivacyEffectPermit> activeCapturePrivacyPermit_;
  Bytes utterance_;
  bool forwarding_ = false;
  bool wsStartSent_ = false;
  bool dictateDebouncePassed_ = false;
  std::string appNameAtStart_;
  std::optional<TargetFingerprint> targetAtStart_;
  std::optional<GestureWindowFingerprint> screenTargetAtStart_;
  std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit_;
  std::optional<VoiceTurnWriteAuthorityToken> activeVoiceTurnWriteAuthority_;
  std::optional<std::string> captureHealthNote_;

  Timer capturePreparationHintTimer_;
  Timer dictateStartTimer_;
  Timer captureLimitTimer_;
  Timer gatewayReconnectTimer_;
  // The whole-utterance uploads; they are cancelled, their answers dropped, when the controller goes.
  TaskScope uploads_{deps_.main};
  bool uploadsStopped_ = false;

  [[no_unique_address]] SequenceChecker sequence_;
  WeakPtrFactory<DictationController> weakFactory_{this};
};

}  // namespace roridud
