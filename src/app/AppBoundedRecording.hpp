#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/AppBoundedCaptureGate.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/Timer.hpp"
#include "base/async/TimerHandle.hpp"
#include "bounded/app/BoundedRecordingAppHost.hpp"
#include "bounded/bridge/BoundedRecordingBridgeValues.hpp"
#include "outcome/VoiceTurnOutcomeProjection.hpp"
#include "privacy/BoundedSessionPrivacyBridges.hpp"
#include "response/envelope/model/ResponseMode.hpp"

namespace roridud {

class AppBoundedSessionGate;
class BoundedRecordingAppBridge;
class BoundedRecordingAppController;
class BoundedRecordingDictationNeighbour;
class BoundedRecordingEncryptedSegmentStore;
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
class TurnLedger;
class TurnOutcomeProjecting;
struct TurnFinalResult;
struct VoiceTurnSessionTransition;

// Bounded recordings as this program runs them: the recording controller over the application's dictation,
// engine, capture buffer, ingress, speech and interface (its host), the bridge over the encrypted segment store
// (built once the owner is known), the once-a-second tick, the privacy pill and its stop, dictation's view of the
// recording and the privacy boundary's. Without the owner or the store no bridge exists and every recording
// start fails closed. The conversation's side of both views is the conversation's, which wraps them; here it
// answers "none active". A conversation that is not idle or holds a turn keeps the microphone and the session's
// presentation from the recording.
// Threading: main executor; the bridge runs on a lane of its own and waits for main through its ports.
// Lifetime: built before the privacy boundary and dictation, which hold its two faces; `stop` is called from the
// composition's teardown before either goes, and ends the lane.
class AppBoundedRecording final : public UnifiedSessionTransitionProjecting,
                                  private BoundedRecordingAppHost,
                                  private BoundedSessionPrivacyBridges {
 public:
  struct Dependencies {
    Executor& main;
    Clock& clock;
    InterfaceState& interfaceState;
    PrivacyEffectFence& fence;
    DictationAudioEngine& engine;
    // Whether the engine's microphone runs now.
    std::function<bool()> engineCapturing;
    CaptureAudioBuffer& captureBuffer;
    CapturePCMIngressQueue& ingress;
    SecureInputProbe& secureInput;
    DictationSpeechOutput& speech;
    TurnLedger& turnLedger;
    // The default input device's identifier; nothing: none can be named and no capture is bound.
    std::function<std::optional<std::string>()> inputDeviceUID;
    // Both session kinds' gate: the other kind's hold keeps a start out, and the pill is its.
    AppBoundedSessionGate& sessions;
    std::function<void(std::string_view)> log;
    // The memory review looks again once a result of the session was handled: a review kept back while the
    // session ran may come up when it has ended.
    std::function<void()> reevaluateMemoryReviewSurface;
    // The bounded conversation is idle and holds no turn (true without one).
    std::function<bool()> conversationIdleWithoutTurn;
    // A result the session went on from was consumed (the observer driver's probe is told). Unset: nothing.
    std::function<void()> sessionResultConsumed = {};
    // The observer's product events; empty outside the observer modes.
    SignedAppObserverV2ProductEvents productEvents = {};
  };
  explicit AppBoundedRecording(Dependencies dependencies);
  ~AppBoundedRecording() override;
  AppBoundedRecording(const AppBoundedRecording&) = delete;
  AppBoundedRecording& operator=(const AppBoundedRecording&) = delete;

  [[nodiscard]] BoundedSessionNeighbour& dictationNeighbour();
  [[nodiscard]] BoundedSessionPrivacyBridges& privacyBridges() { return *this; }
  void setDictation(DictationController* dictation) { dictation_ = dictation; }
  void setBoundary(PrivacyBoundaryController* boundary) { boundary_ = boundary; }

  // Where the segments live, under the data folder.
  [[nodiscard]] static std::filesystem::path segmentFolder();
  // Once the owner is known: the bridge over `store` (which it takes) and the tick. Nothing when already built.
  void configure(const std::string& ownerID, std::unique_ptr<BoundedRecordingEncryptedSegmentStore> store);
  [[nodiscard]] bool configured() const { return bridge_ != nullptr; }

  // A voice turn's session request: an admitted `record` start (or resumption) or end is the recording's; a
  // start that cannot be staged goes to the result slip with its reason, an admitted end stops the recording and
  // settles the turn (an end with no recording is refused to the slip). A start while a conversation holds the gate, and every other request, goes to `others`,
  // which refuses it.
  void setSessionTransitions(UnifiedSessionTransitionProjecting* others, TurnOutcomeProjecting* resultSlip) {
    others_ = others;
    resultSlip_ = resultSlip;
  }
  void projectUnifiedSessionTransition(const VoiceTurnSessionTransition& transition, const TurnFinalResult& final,
                                       const TurnReference& sourceTurn, PrivacyEffectPermit permit) override;

  // The recording's state, for the application's checks and tests.
  [[nodiscard]] BoundedRecordingAppController& controller() { return *controller_; }
  [[nodiscard]] BoundedSessionPrivacyPillController* pill();

  // The quit: a running recording is stopped and its last segment sealed before the process may end. True when
  // a closeout was started (or is under way): `done` is then called on main once the stop's result was consumed,
  // however it ended; false (nothing started, `done` not called) without a bridge or a session. Past six seconds
  // the microphone is shut and no new audio admitted, and the closeout goes on waiting for the sealed read-back.
  bool closeOutForQuit(std::function<void()> done);

  // No tick, no pill, no port waits on main any more, and the lane's work is done.
  void stop();

 private:
  // BoundedRecordingAppHost
  [[nodiscard]] std::optional<TurnReference> activeSessionTurn() const override;
  [[nodiscard]] std::optional<PrivacyEffectPermit> activeVoiceTurnPrivacyPermit() const override;
  [[nodiscard]] std::optional<TurnReference> pendingDictationTurn() const override;
  [[nodiscard]] bool acceptsPrivacyEffect(PrivacyEffectPermit permit, const TurnReference& turn) const override;
  bool settleSourceTurnDelivered(const TurnReference& turn) override;
  void settleSourceTurnAborted(const TurnReference& turn) override;
  [[nodiscard]] FenceState privacyFence() const override;
  [[nodiscard]] bool captureBlocked() const override;
  [[nodiscard]] BoundedSessionArbiter::PrivacyBoundaryReason captureBlockReason() const override;
  [[nodiscard]] bool microphoneOwnedElsewhere() const override;
  [[nodiscard]] bool conversationIdleWithoutTurn() const override { return d_.conversationIdleWithoutTurn(); }
  [[nodiscard]] std::optional<std::uint64_t> captureAudioGeneration() const override;
  void setCaptureAudioGeneration(std::optional<std::uint64_t> generation) override;
  void setActiveCapturePrivacyPermit(std::optional<PrivacyEffectPermit> permit) override;
  void clearDictationUtterance() override;
  [[nodiscard]] bool engineCapturing() const override { return d_.engineCapturing(); }
  [[nodiscard]] CaptureGenerationReceipt engineReceipt() const override;
  void startEngineCapture(std::function<void(EngineStart)> completion) override;
  void cancelCapturePreparation() override;
  void stopEngineCapture(std::optional<CaptureGenerationReceipt> expectedOwner,
                         std::function<void(StopReceipt)> completion) override;
  std::optional<CaptureGenerationReceipt> adoptCaptureForCheckpoint(
      const std::function<bool(CaptureGenerationReceipt)>& beforeFlush) override;
  std::uint64_t beginCaptureBuffer() override;
  std::optional<Rotation> rotateCaptureBuffer(std::uint64_t generation) override;
  std::optional<Bytes> finishCaptureBuffer(std::uint64_t generation) override;
  void cancelCaptureBuffer(std::optional<std::uint64_t> generation) override;
  bool authorizeIngress(CaptureGenerationReceipt receipt, std::optional<std::uint64_t> bufferGeneration,
                        PrivacyEffectPermit permit) override;
  void revokeIngress() override;
  void suspendSpeechForCapture(std::function<void(std::optional<std::uint64_t>)> completion) override;
  void releaseDelegatedVoiceItem() override;
  void resumeAudioSurfaces() override;
  [[nodiscard]] std::optional<std::string> inputDeviceUID() override { return d_.inputDeviceUID(); }
  [[nodiscard]] std::uint64_t uptimeNanoseconds() const override;
  void setStatus(AppState state, std::string_view detail) override;
  void applyPrivacyPill(const std::optional<BoundedSessionArbiter::PrivacyPillProjection>& projection) override;
  void dismissPrivacyPill() override;
  void showPrivacyPillStopped(const BoundedSessionArbiter::PrivacyPillProjection& last, std::string_view why) override;
  void log(std::string_view line) override { d_.log(line); }
  [[nodiscard]] const SignedAppObserverV2ProductEvents& productEvents() const override { return d_.productEvents; }
  void showResultSlip(std::string_view line) override;
  void reevaluateMemoryReviewSurface() override { d_.reevaluateMemoryReviewSurface(); }
  void noteSessionResultConsumed() override {
    if (d_.sessionResultConsumed) d_.sessionResultConsumed();
  }

  // BoundedSessionPrivacyBridges: the recording's side; the conversation's answers "none active" here.
  [[nodiscard]] bool hasConversationBridge() const override { return false; }
  [[nodiscard]] bool hasBoundedConversationTurn() const override { return false; }
  void applyConversationPrivacyBoundary(std::optional<BoundedSessionPrivacyBoundaryReason> /*reason*/,
                                        std::function<void()> done) override {
    done();
  }
  [[nodiscard]] bool hasRecordingBridge() const override;
  [[nodiscard]] std::optional<Uuid> boundedRecordingSessionID() const override;
  [[nodiscard]] std::uint64_t boundedRecordingAuthority() const override;
  void applyRecordingPrivacyBoundary(const Uuid& sessionID, std::optional<BoundedSessionPrivacyBoundaryReason> reason,
                                     std::uint64_t authorityGeneration,
                                     std::function<void(RecordingResult)> completion) override;
  void consumeBoundedRecordingBridgeResult(const RecordingResult& result) override;
  [[nodiscard]] bool boundedRecordingOwnsMicrophone() const override;
  void stopBoundedRecordingCaptureForPrivacy() override;
  [[nodiscard]] bool boundedRecordingSessionExists() const override;
  [[nodiscard]] bool boundedRecordingStartInFlight() const override;
  void clearBoundedRecordingSwallowNextFnUp() override;

  void stopFromPill(const BoundedSessionArbiter::SessionID& sessionID);
  void stopWithRetries(const Uuid& sessionID, BoundedSessionArbiter::ExplicitSessionControl source, int retriesLeft,
                       TimerHandle& retry, std::function<void(const std::optional<BoundedRecordingBridgeResult>&)> last);
  void askToCloseOut(const Uuid& sessionID, int retriesLeft);
  void closeOutOverdue();

  Dependencies d_;
  AppBoundedCaptureGate gate_{d_.fence, d_.secureInput};
  DictationController* dictation_ = nullptr;
  PrivacyBoundaryController* boundary_ = nullptr;
  // The bridge waits on its ports here; it is never main.
  SerialQueue lane_{"com.internal.roridud.bounded-recording"};
  std::shared_ptr<BoundedRecordingAppController> controller_;
  std::unique_ptr<BoundedRecordingDictationNeighbour> neighbour_;
  std::unique_ptr<BoundedRecordingEncryptedSegmentStore> store_;
  std::unique_ptr<BoundedRecordingAppBridge> bridge_;
  Timer tick_;
  TimerHandle pillRetry_;
  // Takes down the pill that says a failure stopped the recording.
  TimerHandle stoppedPillHold_;
  // The quit's closeout: who waits for it, its retry and its watchdog.
  std::vector<std::function<void()>> closeOutWaiting_;
  bool closeOutInFlight_ = false;
  bool closeOutResolved_ = false;
  TimerHandle closeOutRetry_;
  TimerHandle closeOutWatchdog_;
  // The receipt the running checkpoint's adoption handed over, for the buffer's rotation inside it.
  std::optional<CaptureGenerationReceipt> adoptedReceipt_;
  // The last exact stop of a capture: a second stop of that same capture (the boundary stopped it, then the
  // seal asks) answers with the proof the engine gave, as the capture cannot be stopped twice.
  std::optional<StopReceipt> lastStop_;
  // The exact stop under way, and who else asked for it meanwhile.
  struct Stopping {
    CaptureGenerationReceipt owner;
    std::vector<std::function<void(StopReceipt)>> waiting;
  };
  std::optional<Stopping> stopping_;
  UnifiedSessionTransitionProjecting* others_ = nullptr;
  TurnOutcomeProjecting* resultSlip_ = nullptr;
  const TurnFinalResult* slipFinal_ = nullptr;
  const TurnReference* slipTurn_ = nullptr;
  bool stopped_ = false;
};

}  // namespace roridud
