#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/AppBoundedCaptureGate.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/Timer.hpp"
#include "base/async/TimerHandle.hpp"
#include "bounded/app/BoundedConversationAppHost.hpp"
#include "outcome/VoiceTurnOutcomeProjection.hpp"
#include "privacy/BoundedSessionPrivacyBridges.hpp"
#include "response/envelope/model/ResponseMode.hpp"

namespace roridud {

class AppBoundedRecording;
class AppBoundedSessionGate;
class BoundedConversationAppBridge;
class BoundedConversationAppController;
class BoundedSessionNeighbour;
class BoundedSessionPrivacyPillController;
class CaptureAudioBuffer;
class CapturePCMIngressQueue;
class Clock;
class DictationAudioEngine;
class DictationController;
class DictationSpeechOutput;
class Executor;
class InterfaceState;
class PrivacyBoundaryController;
class PrivacyEffectFence;
class SecureInputProbe;
class SpeechCoordinator;
class TurnLedger;

// Bounded conversations as this program runs them: the conversation controller over the application's dictation,
// engine, capture buffer, speech and interface (its host), the bridge over a conversation-only runtime (built once
// the owner is known), the once-a-second tick, the pill's stop of a conversation, and dictation's and the privacy
// boundary's view of both session kinds (the recording's side answered by the recording).
// Threading: main executor; the bridge runs on a lane of its own and waits for main through its ports.
// Lifetime: built after the recording and before the privacy boundary and dictation, which hold its faces; `stop`
// is called from the composition's teardown before either goes, and ends the lane.
class AppBoundedConversation final : public UnifiedSessionTransitionProjecting,
                                     private BoundedConversationAppHost,
                                     private BoundedSessionPrivacyBridges {
 public:
  struct Dependencies {
    Executor& main;
    Clock& clock;
    InterfaceState& interfaceState;
    PrivacyEffectFence& fence;
    DictationAudioEngine& engine;
    std::function<bool()> engineCapturing;
    CaptureAudioBuffer& captureBuffer;
    CapturePCMIngressQueue& ingress;
    TurnLedger& turnLedger;
    SecureInputProbe& secureInput;
    DictationSpeechOutput& speech;
    SpeechCoordinator& speechCoordinator;
    AppBoundedRecording& recording;
    std::function<bool()> configurationLoaded;
    std::function<void()> cancelPendingUnifiedVoiceTurn;
    // Both session kinds' gate: the other kind's hold keeps a start out, and the pill is its.
    AppBoundedSessionGate& sessions;
    std::function<void(std::string_view)> log;
    // The memory review looks again once a result of the session was handled: a review kept back while the
    // session ran may come up when it has ended.
    std::function<void()> reevaluateMemoryReviewSurface;
    // Ends the early speech of the answer in flight at once (a reply that cannot go on, a failed conversation).
    std::function<void()> revokeActiveSemanticResponse = {};
    // The session started or one of its turns completed (the observer driver's probe is told). Unset: nothing.
    std::function<void()> sessionTurnCompleted = {};
    // The observer's product events; empty outside the observer modes.
    SignedAppObserverV2ProductEvents productEvents = {};
  };
  explicit AppBoundedConversation(Dependencies dependencies);
  ~AppBoundedConversation() override;
  AppBoundedConversation(const AppBoundedConversation&) = delete;
  AppBoundedConversation& operator=(const AppBoundedConversation&) = delete;

  [[nodiscard]] BoundedSessionNeighbour& dictationNeighbour();
  [[nodiscard]] BoundedSessionPrivacyBridges& privacyBridges() { return *this; }
  void setDictation(DictationController* dictation) { dictation_ = dictation; }
  void setBoundary(PrivacyBoundaryController* boundary) { boundary_ = boundary; }

  // Once the owner is known: the bridge and the tick, and the pill's stop of a conversation. Nothing when built.
  void configure(const std::string& ownerID);
  [[nodiscard]] bool configured() const { return bridge_ != nullptr; }

  // A voice turn's `converse` request is the conversation's, but for a start while a recording holds the gate;
  // every other one goes to `others`. A start that cannot be staged yet keeps its transcript on `resultSlip`.
  void setSessionTransitions(UnifiedSessionTransitionProjecting* others, TurnOutcomeProjecting* resultSlip = nullptr) {
    others_ = others;
    resultSlip_ = resultSlip;
  }
  void projectUnifiedSessionTransition(const VoiceTurnSessionTransition& transition, const TurnFinalResult& final,
                                       const TurnReference& sourceTurn, PrivacyEffectPermit permit) override;

  [[nodiscard]] BoundedConversationAppController& controller() { return *controller_; }
  [[nodiscard]] std::shared_ptr<BoundedConversationAppController> controllerShared() { return controller_; }

  // No tick, no pill stop, no port waits on main any more, and the lane's work is done.
  void stop();

 private:
  // BoundedConversationAppHost
  [[nodiscard]] std::optional<TurnReference> activeSessionTurn() const override;
  [[nodiscard]] std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const override;
  [[nodiscard]] std::optional<TurnReference> pendingDictationTurn() const override;
  [[nodiscard]] bool acceptsPrivacyEffect(PrivacyEffectPermit permit, const TurnReference& turn) const override;
  [[nodiscard]] bool configurationLoaded() const override { return d_.configurationLoaded(); }
  [[nodiscard]] bool manualCapturePending() const override;
  [[nodiscard]] bool captureModeIsDictation() const override;
  bool settleTurnDelivered(const TurnReference& turn, std::optional<std::uint64_t> preservingGeneration) override;
  bool settleTurnAborted(const TurnReference& turn) override;
  void beginBoundedGatewayTurn(const TurnReference& turn, PrivacyEffectPermit permit) override;
  void endCaptureMode() override;
  std::optional<CapturedAudio> finishCapturedAudio() override;
  void handOffCommittedAudio(CapturedAudio audio, const TurnReference& turn,
                             std::uint64_t committedAtNanoseconds) override;
  void clearDictationUtterance() override;
  void clearForwarding() override;
  [[nodiscard]] FenceState privacyFence() const override;
  [[nodiscard]] bool captureBlocked() const override;
  [[nodiscard]] BoundedSessionArbiter::PrivacyBoundaryReason captureBlockReason() const override;
  [[nodiscard]] std::optional<std::uint64_t> captureAudioGeneration() const override;
  void setCaptureAudioGeneration(std::optional<std::uint64_t> generation) override;
  void setActiveCapturePrivacyPermit(std::optional<PrivacyEffectPermit> permit) override;
  std::uint64_t beginCaptureBuffer() override;
  void cancelCaptureBuffer(std::uint64_t generation) override;
  bool authorizeIngress(std::uint64_t bufferGeneration, PrivacyEffectPermit permit) override;
  void revokeIngress() override;
  [[nodiscard]] bool engineCapturing() const override { return d_.engineCapturing(); }
  void startEngineCapture(std::function<void(EngineStart)> completion) override;
  void cancelCapturePreparation() override;
  void adoptCaptureForNewTurn() override;
  void stopEngineCapture(std::function<void(bool)> completion) override;
  void suspendSpeechForCapture(std::function<void(std::optional<std::uint64_t>)> completion) override;
  void releaseDelegatedVoiceItem() override;
  void resumeSpeechOutput() override;
  void resumeAudioSurfaces() override;
  void stopPlaybackForBargeIn(std::function<void(std::optional<std::uint64_t>)> completion) override;
  void cancelPendingUnifiedVoiceTurn() override { d_.cancelPendingUnifiedVoiceTurn(); }
  void resetFnGesture() override;
  void revokeActiveSemanticResponse() override {
    if (d_.revokeActiveSemanticResponse) d_.revokeActiveSemanticResponse();
  }
  [[nodiscard]] std::uint64_t uptimeNanoseconds() const override;
  void after(std::chrono::milliseconds delay, std::function<void()> job) override;
  void setStatus(AppState state, std::string_view detail) override;
  void applyPrivacyPill(const std::optional<BoundedSessionArbiter::PrivacyPillProjection>& projection) override;
  void dismissPrivacyPill() override;
  void log(std::string_view line) override { d_.log(line); }
  [[nodiscard]] const SignedAppObserverV2ProductEvents& productEvents() const override { return d_.productEvents; }
  void reevaluateMemoryReviewSurface() override { d_.reevaluateMemoryReviewSurface(); }
  void showResultSlip(std::string_view line) override;
  void noteSessionTurnCompleted() override {
    if (d_.sessionTurnCompleted) d_.sessionTurnCompleted();
  }

  // BoundedSessionPrivacyBridges: the conversation's side here, the recording's answered by the recording.
  [[nodiscard]] bool hasConversationBridge() const override;
  [[nodiscard]] bool hasBoundedConversationTurn() const override;
  void applyConversationPrivacyBoundary(std::optional<BoundedSessionPrivacyBoundaryReason> reason,
                                        std::function<void()> done) override;
  [[nodiscard]] bool hasRecordingBridge() const override { return recordingBridges().hasRecordingBridge(); }
  [[nodiscard]] std::optional<Uuid> boundedRecordingSessionID() const override {
    return recordingBridges().boundedRecordingSessionID();
  }
  [[nodiscard]] std::uint64_t boundedRecordingAuthority() const override {
    return recordingBridges().boundedRecordingAuthority();
  }
  void applyRecordingPrivacyBoundary(const Uuid& sessionID, std::optional<BoundedSessionPrivacyBoundaryReason> reason,
                                     std::uint64_t authorityGeneration,
                                     std::function<void(RecordingResult)> completion) override {
    recordingBridges().applyRecordingPrivacyBoundary(sessionID, reason, authorityGeneration, std::move(completion));
  }
  void consumeBoundedRecordingBridgeResult(const RecordingResult& result) override {
    recordingBridges().consumeBoundedRecordingBridgeResult(result);
  }
  [[nodiscard]] bool boundedRecordingOwnsMicrophone() const override {
    return recordingBridges().boundedRecordingOwnsMicrophone();
  }
  void stopBoundedRecordingCaptureForPrivacy() override { recordingBridges().stopBoundedRecordingCaptureForPrivacy(); }
  [[nodiscard]] bool boundedRecordingSessionExists() const override {
    return recordingBridges().boundedRecordingSessionExists();
  }
  [[nodiscard]] bool boundedRecordingStartInFlight() const override {
    return recordingBridges().boundedRecordingStartInFlight();
  }
  void clearBoundedRecordingSwallowNextFnUp() override { recordingBridges().clearBoundedRecordingSwallowNextFnUp(); }
  [[nodiscard]] BoundedSessionPrivacyBridges& recordingBridges() const;

  Dependencies d_;
  AppBoundedCaptureGate gate_{d_.fence, d_.secureInput};
  DictationController* dictation_ = nullptr;
  PrivacyBoundaryController* boundary_ = nullptr;
  // The bridge waits on its ports here; it is never main.
  SerialQueue lane_{"com.internal.roridud.bounded-conversation"};
  std::shared_ptr<BoundedConversationAppController> controller_;
  std::unique_ptr<BoundedSessionNeighbour> neighbour_;
  std::unique_ptr<BoundedConversationAppBridge> bridge_;
  Timer tick_;
  std::vector<TimerHandle> retries_;
  UnifiedSessionTransitionProjecting* others_ = nullptr;
  TurnOutcomeProjecting* resultSlip_ = nullptr;
  const TurnFinalResult* slipFinal_ = nullptr;
  const TurnReference* slipTurn_ = nullptr;
  bool stopped_ = false;
};

}  // namespace roridud
