/*
 * Provides tracing doubles for the neighbours of PrivacyBoundaryController and a rig that wires
 * them to a real controller, with a manual clock and executor. Calls that act on a traced
 * neighbour append a label to one shared Trace, so a test can compare the order across neighbours,
 * while queries such as captureMode answer from public fields that the test sets. Some actions
 * change those fields too, so later queries agree with what was done. The dictation double also
 * calls back into the controller, which is why the two are joined only after both exist.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/CapturePCMIngressQueue.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "platform/sim/ToggledSecureInputProbe.hpp"
#include "privacy/BoundedSessionPrivacyBridges.hpp"
#include "privacy/NoBoundedSessionPrivacyBridges.hpp"
#include "privacy/DictationPrivacyParticipant.hpp"
#include "privacy/DictationRecoveryPrivacyParticipant.hpp"
#include "privacy/PrivacyBoundaryController.hpp"
#include "privacy/PrivacyBoundaryServices.hpp"
#include "response/model/ResponsePrivacyEpoch.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud::testing {

using Trace = std::vector<std::string>;

// Durable recovery that holds nothing: every purge and clean-up is finished at once.
class NoDurableRecovery final : public DictationRecoveryPrivacyParticipant {
 public:
  [[nodiscard]] bool holdsDurableMaterial() const override { return false; }
  [[nodiscard]] bool secureCleanupBlocked() const override { return false; }
  bool purgeDurableDictationRecoveryForSecureInput() override { return true; }
  bool discardPreviousTurnArtifacts(const std::string&) override { return true; }
};

// Every neighbour of the boundary writes what it was asked into one trace, so a test reads the order.
class TracingServices final : public PrivacyBoundaryServices {
 public:
  explicit TracingServices(Trace& trace) : trace_(trace) {}
  void cancelActiveMemoryReviewForBoundary() override { trace_.push_back("memoryReview.cancel"); }
  void reevaluateMemoryReviewSurfaceAfterInteraction() override { trace_.push_back("memoryReview.reevaluate"); }
  void cancelPendingTranscriptReview(const std::string& detail) override {
    trace_.push_back("transcriptReview.cancel:" + detail);
  }
  void revokeAllResponseDeliveries() override { trace_.push_back("responses.revokeAll"); }
  void clearPendingSealedWriteInsertion() override { trace_.push_back("sealedWrite.clear"); }
  // The label goes in before the throw, so a test sees the attempt even when it fails. Epoch 4
  // while blocked reads "lastResponse.rotate:privacy-4-blocked".
  void rotateLastResponseBuffer(const ResponsePrivacyEpoch& epoch) override {
    trace_.push_back("lastResponse.rotate:" + epoch.value());
    if (failRotation) throw std::runtime_error("disk full");
  }
  void updateRecentResultMenu() override { trace_.push_back("recentResultMenu"); }
  void revokeActiveContextRetrievals() override { trace_.push_back("contextHub.revoke"); }
  void resumeContextRetrievals() override { trace_.push_back("contextHub.resume"); }
  void clearLastContextEvidenceSnapshot() override { trace_.push_back("contextEvidence.clear"); }
  void cancelPendingUnifiedVoiceTurn() override { trace_.push_back("unifiedVoiceTurn.cancel"); }
  void revokePendingPromptWork() override { trace_.push_back("promptWork.revoke"); }
  void cancelAllSpeech() override { trace_.push_back("speech.cancelAll"); }
  void suspendSpeechForCapture(std::uint64_t) override { trace_.push_back("speech.suspend"); }
  void resumeSpeechAfterCapture() override { trace_.push_back("speech.resume"); }
  void resumeAgentVoiceMonitor() override { trace_.push_back("agentVoice.resume"); }
  void playInterruptionAlarm(const std::string& name) override { trace_.push_back("alarm:" + name); }
  ScreenContextState screenContextState() const override { return screenContext; }
  void closeScreenContextRetrievalGate() override { trace_.push_back("screen.closeGate"); }
  void openScreenContextRetrievalGate() override { trace_.push_back("screen.openGate"); }
  // Updates the state as well as the trace, so a controller that asks afterwards sees paused.
  // Closing or opening the retrieval gate leaves the state alone.
  void pauseScreenContext() override {
    trace_.push_back("screen.pause");
    screenContext = ScreenContextState::paused;
  }
  // Goes to active from any state, off included, so deciding whether to resume is left to the
  // caller.
  void resumeScreenContext() override {
    trace_.push_back("screen.resume");
    screenContext = ScreenContextState::active;
  }
  void revokeVisibleScreenCapsule(const std::string& reason) override { trace_.push_back("screen.capsule:" + reason); }
  void cancelPendingPromptScreenCapture() override { trace_.push_back("screen.cancelCapture"); }
  void clearScreenContextRepository() override {
    trace_.push_back("screen.clear");
    if (failScreenClear) throw std::runtime_error("locked");
  }
  bool prepareScreenContextRetrievalForEnable(const std::string&) override {
    trace_.push_back("screen.prepareEnable");
    return true;
  }
  void updateScreenContextMenu() override { trace_.push_back("screen.menu"); }
  bool syntheticQAActive() const override { return false; }

  ScreenContextState screenContext = ScreenContextState::off;
  bool failRotation = false;
  bool failScreenClear = false;

 private:
  Trace& trace_;
};

class TracingBoundedSessions final : public NoBoundedSessionPrivacyBridges {
 public:
  explicit TracingBoundedSessions(Trace& trace) : trace_(trace) {}
  bool hasConversationBridge() const override { return conversationBridge; }
  bool hasBoundedConversationTurn() const override { return conversationTurn; }
  void applyConversationPrivacyBoundary(std::optional<BoundedSessionPrivacyBoundaryReason> reason,
                                        std::function<void()> done) override {
    trace_.push_back(reason ? "bounded.conversation.boundary" : "bounded.conversation.stop");
    // Stored and not called, so the request stays unfinished until the test runs the callback.
    // Entries are in request order, which lets a test finish them late or out of turn.
    conversationDone.push_back(std::move(done));
  }
  bool hasRecordingBridge() const override { return recordingBridge; }
  std::optional<Uuid> boundedRecordingSessionID() const override { return recordingSession; }
  // Every read hands out a new number, 1, 2, 3 and so on, although the method is const, hence the
  // mutable counter. The number passed on ends up in the label below, so
  // "bounded.recording.stop@2" points to the second read.
  std::uint64_t boundedRecordingAuthority() const override { return ++authorityReads; }
  void applyRecordingPrivacyBoundary(const Uuid&, std::optional<BoundedSessionPrivacyBoundaryReason> reason,
                                     std::uint64_t authority, std::function<void(RecordingResult)> completion) override {
    trace_.push_back(std::string(reason ? "bounded.recording.boundary@" : "bounded.recording.stop@") +
                     std::to_string(authority));
    RecordingResult result;
    // With busyAnswers at 2, the first two calls report an operation in flight and the third does
    // not. The counter drops before the completion runs, because the completion is called
    // synchronously and a retry from inside it has to see the lowered count.
    result.operationInFlight = busyAnswers > 0;
    if (busyAnswers > 0) --busyAnswers;
    completion(result);
  }
  void consumeBoundedRecordingBridgeResult(const RecordingResult& result) override {
    trace_.push_back(result.operationInFlight ? "bounded.recording.consume:busy" : "bounded.recording.consume");
  }
  bool boundedRecordingOwnsMicrophone() const override { return recordingOwnsMicrophone; }
  void stopBoundedRecordingCaptureForPrivacy() override { trace_.push_back("bounded.recording.stopCaptureAsync"); }
  bool boundedRecordingSessionExists() const override { return recordingSession.has_value(); }
  void clearBoundedRecordingSwallowNextFnUp() override { trace_.push_back("bounded.swallowFnUp.clear"); }

  bool conversationBridge = false;
  bool conversationTurn = false;
  bool recordingBridge = false;
  bool recordingOwnsMicrophone = false;
  std::optional<Uuid> recordingSession;
  int busyAnswers = 0;
  mutable std::uint64_t authorityReads = 0;
  std::vector<std::function<void()>> conversationDone;

 private:
  Trace& trace_;
};

// The dictation as the boundary sees it. A busy arbiter answers the boundary with its cancellation effect.
class TracingDictation final : public DictationPrivacyParticipant {
 public:
  TracingDictation(Trace& trace, PrivacyBoundaryController& boundary) : trace_(trace), boundary_(boundary) {}
  void dispatchPrivacyBoundary(PrivacyReason reason) override {
    trace_.push_back("arbiter.privacyBoundary:" + std::string(privacyReasonName(reason)));
    // The flag is cleared before the call back into the controller, so a second dispatch during
    // the cancellation adds only its label and cannot recurse. The cancellation runs inside the
    // dispatch, so its labels come straight after the arbiter's.
    if (arbiterBusy) {
      arbiterBusy = false;
      boundary_.cancelCaptureAndTurnForPrivacyBoundary(PrivacyBoundaryController::kCancelCaptureReason);
    }
  }
  void resetFnGesture() override {
    trace_.push_back("fnGesture.idle");
    gesturePermit.reset();
  }
  void dropCapturePrivacyPermit() override {
    trace_.push_back("capturePermit.drop");
    capturePermit.reset();
  }
  // Leaves pendingManualCapture in place; clearPendingManualCapture is what removes it.
  void cancelPendingManualCapturePreparation(const std::string& detail) override {
    trace_.push_back("manualCapture.cancelPreparation:" + detail);
  }
  std::optional<TurnReference> activeSessionTurn() const override { return turn; }
  // The turn is dropped along with the label, so a later activeSessionTurn finds none. "quiet"
  // stands for a settlement that does not notify the arbiter.
  void settleActiveSessionTurnAborted(bool notifyArbiter) override {
    trace_.push_back(std::string("turn.settleAborted:") + (notifyArbiter ? "notify" : "quiet"));
    turn.reset();
  }
  // Ends the mode and the pending dictation but keeps the turn, the permits and a pending manual
  // capture, which have their own calls.
  void clearCaptureForPrivacy() override {
    trace_.push_back("capture.clear");
    mode = VoiceCaptureMode::none;
    pendingDictation = false;
  }
  void cancelCaptureAudioBuffer() override { trace_.push_back("captureBuffer.cancel"); }
  VoiceCaptureMode captureMode() const override { return mode; }
  std::optional<Uuid> pendingManualCaptureID() const override { return pendingManualCapture; }
  void clearPendingManualCapture() override {
    trace_.push_back("manualCapture.clear");
    pendingManualCapture.reset();
  }
  bool hasPendingDictation() const override { return pendingDictation; }
  void abortFailedSessionEffect(TurnMode) override { trace_.push_back("sessionEffect.abortFailed"); }
  void cancelCapturePreparation() override { trace_.push_back("engine.cancelPreparation"); }
  // Unlike clearCaptureForPrivacy, this drops the capture permit and leaves pendingDictation as it
  // was.
  void stopCaptureForBoundary() override {
    trace_.push_back("capture.stopForBoundary");
    capturePermit.reset();
    mode = VoiceCaptureMode::none;
  }

  bool arbiterBusy = false;
  std::optional<PrivacyEffectPermit> gesturePermit;
  std::optional<PrivacyEffectPermit> capturePermit;
  std::optional<TurnReference> turn;
  VoiceCaptureMode mode = VoiceCaptureMode::none;
  std::optional<Uuid> pendingManualCapture;
  bool pendingDictation = false;

 private:
  Trace& trace_;
  PrivacyBoundaryController& boundary_;
};

// One boundary controller with every neighbour traced; the login session starts available (block lifted).
struct PrivacyBoundaryRig {
  // `probeReportsChanges`: the secure-input probe calls its change handler on every switch, as the desktop adapter
  // that follows focus events does.
  explicit PrivacyBoundaryRig(bool probeReportsChanges = false) : secureInput(probeReportsChanges) {
    // Done in the body because the dictation is built after the boundary, from a reference to it.
    boundary.setDictation(&dictation);
    boundary.setScreenLockCaptureBlocked(false);
  }

  [[nodiscard]] std::uint64_t epoch() const {
    // The label names the epoch: "privacy-<epoch>-open|blocked".
    const std::string label = fence->responsePrivacyEpoch().value();
    // "privacy-" is 8 characters long, so parsing starts at the digits, and stoull stops at the
    // next hyphen: "privacy-12-open" gives 12. A change in the label format has to be followed
    // here.
    return std::stoull(label.substr(8));
  }

  // Declaration order is construction order: the trace comes first because the doubles keep
  // references to it, and the boundary follows everything it is given. Destruction runs the other
  // way, so the trace goes last.
  Trace trace;
  ManualExecutor main;
  // Uptime starts at 9900 ms, so a first step of 100 ms lands on 10.0 s, the round figure used in
  // the debounce timelines.
  ManualClock clock{Date{}, std::chrono::milliseconds(9900)};
  std::shared_ptr<PrivacyEffectFence> fence = std::make_shared<PrivacyEffectFence>();
  InterfaceState interfaceState{main, clock};
  ToggledSecureInputProbe secureInput;
  TracingServices services{trace};
  TracingBoundedSessions bounded{trace};
  CapturePCMIngressQueue ingress{96, 48'000};
  std::vector<TextDeliveryControlLane*> lanes;
  PrivacyBoundaryController boundary{{main, clock, fence, interfaceState, secureInput, services, bounded, &ingress,
                                      [this] {
                                        // The label marks the request for the lanes, not work on
                                        // any one of them. The vector is returned as a copy of raw
                                        // pointers, so a test that fills it keeps the lanes alive.
                                        trace.push_back("deliveryLanes.revokeActive");
                                        return lanes;
                                      },
                                      [this](std::string_view line) { trace.push_back("log:" + std::string(line)); }}};
  TracingDictation dictation{trace, boundary};
};

// Sets the last of the 16 id bytes and leaves the others zero, so the same number gives the same
// id every time and different numbers give different ids. The generation varies separately.
inline TurnReference turnNumbered(std::uint8_t byte, std::uint32_t generation = 1, TurnMode mode = TurnMode::dictate) {
  Uuid::ByteArray bytes{};
  bytes[15] = byte;
  return TurnReference{Uuid(bytes), generation, mode};
}

}  // namespace roridud::testing
