#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "audio/LocalVoiceActivityDetector.hpp"
#include "bounded/app/BoundedRecordingAppHost.hpp"
#include "bounded/app/BoundedRecordingCaptureBinding.hpp"
#include "bounded/app/BoundedSessionStartPolicy.hpp"
#include "bounded/bridge/BoundedRecordingBridgeValues.hpp"

namespace roridud {

class BoundedRecordingAppBridge;
struct TurnFinalResult;
struct VoiceTurnSessionTransition;
class Executor;

// The application's side of a bounded recording: the staged start, the physical capture the runtime asks for
// (bound to the exact engine capture and input device), the seals of its segments' PCM, the revocation and end,
// the runtime's effects checked against this state, and every bridge answer projected onto the state, the
// status line and the privacy pill.
//
// The bridge is synchronous and waits on the application through its ports, so it is only ever called on
// `bridgeLane`; a port call hops to `main`, where the work runs (engine start and stop answer later), and the
// lane waits for the answer. Main never waits for the lane: a bridge answer is posted back to main and consumed
// there. Every operation refuses by answering nothing or false and logs nothing; the consumer decides what is
// logged and shown. After every wait the facts checked before it are checked again.
// Threading: main executor for every member; the ports may be called on any other thread.
// Lifetime: made shared; posted work and the ports hold it weakly and do nothing once it is gone. The bridge, the
// host and both executors must outlive it.
class BoundedRecordingAppController : public std::enable_shared_from_this<BoundedRecordingAppController> {
 public:
  using Result = BoundedRecordingBridgeResult;
  using Phase = BoundedRecordingBridgePhase;
  using PillStatus = BoundedSessionArbiter::PrivacyPillStatus;
  using BridgeOperation = std::function<Result(BoundedRecordingAppBridge&)>;

  static constexpr std::size_t maximumSealPCMBytes = 33'554'432;

  [[nodiscard]] static std::shared_ptr<BoundedRecordingAppController> make(BoundedRecordingAppHost& host,
                                                                         Executor& main, Executor& bridgeLane);
  ~BoundedRecordingAppController();

  // The bridge is built over these ports, then attached; without a bridge no recording operation runs.
  [[nodiscard]] BoundedRecordingAppPorts ports();
  void attachBridge(BoundedRecordingAppBridge* bridge);
  // From now on every port answers nothing at once, and a port already waiting for main stops waiting: the
  // lane's work ends without main, which is going. Nothing is asked of the bridge any more.
  void shutDown();
  [[nodiscard]] bool hasBridge() const { return bridge_ != nullptr; }

  // Runs `operation` on the bridge lane and hands its result to `done` on main (nothing runs without a bridge).
  void callBridge(BridgeOperation operation, std::function<void(Result)> done);

  // Staging and finalizing a start.
  bool beginPendingStart(PendingBoundedSessionStart::Kind kind, const TurnReference& sourceTurn,
                         PrivacyEffectPermit permit);
  bool finalizeRecordingStart(const Result& result, PendingBoundedSessionStart::Kind kind,
                              const TurnReference& sourceTurn, PrivacyEffectPermit permit,
                              const std::optional<Uuid>& expectedSessionID);
  // A voice turn's admitted `record` outcome: stages, asks the bridge to start (or resume the paused session),
  // finalizes and consumes; a start that cannot be accepted is closed at a privacy boundary. False when it could
  // not be staged (nothing was asked).
  bool startFromVoiceTurn(const TurnReference& sourceTurn, PrivacyEffectPermit permit, std::string resultID);
  // A voice turn whose outcome is `record`: a start (or the resumption of a paused recording) or an end, each
  // only when its final transcript is admitted. A start that cannot be staged says so on the result slip.
  void projectRecordTransition(const VoiceTurnSessionTransition& transition, const TurnFinalResult& final,
                               const TurnReference& sourceTurn, PrivacyEffectPermit permit);
  // A voice turn's end of the recording: refused to the result slip without a recording; otherwise the turn is
  // settled and the bridge asked to stop, while the stored permit still holds at the fence.
  void stopFromVoiceTurn(const TurnReference& sourceTurn, PrivacyEffectPermit permit);
  // Pill stop or a spoken stop: stops the running session explicitly.
  void stopExplicitly(BoundedSessionArbiter::ExplicitSessionControl source);
  // A privacy boundary (screen lock, sleep, secure input): the bridge seals and ends at once.
  void applyPrivacyBoundary(BoundedSessionArbiter::PrivacyBoundaryReason reason, std::function<void()> done = {});

  // The capture, its run and its end.
  void startCapture(const BoundedRecordingSegmentHandle& segment,
                    std::function<void(std::optional<BoundedRecordingCaptureReadiness>)> completion);
  bool authorizeCaptureIngress(PrivacyEffectPermit permit, std::optional<std::uint64_t> bufferGeneration,
                               std::optional<CaptureGenerationReceipt> expectedReceipt);
  void stopUnboundCapture(std::function<void()> completion);
  void noteVoice(const BoundedRecordingSegmentHandle& segment);
  void checkpoint();
  void tick();
  void seal(const BoundedRecordingCaptureSealRequest& request,
            std::function<void(std::optional<BoundedRecordingCaptureSealReceipt>)> completion);
  void revoke(const BoundedRecordingSegmentHandle& segment, std::function<void()> completion);
  bool finish(const BoundedRecordingSessionEnd& end);
  void showPill(PillStatus status, bool microphoneOn);
  void resumeAudioSurfacesIfSafe();
  void applyEffect(const BoundedRecordingAppEffectRequest& request,
                   std::function<void(std::optional<BoundedRecordingAppEffectReceipt>)> completion);
  void consume(const Result& result, std::function<void()> done = {});
  // The answer to a stop (or privacy boundary) asked for `sessionID`: one that finds the session already ended by
  // another stop was overtaken, which is no failure; its snapshot is taken and nothing is logged or shown.
  void consumeStop(const Result& result, const Uuid& sessionID, std::function<void()> done = {});

  // Chunks: whether a chunk with this receipt and buffer generation belongs to the recording while the capture
  // buffer's active generation is `activeGeneration`, and a chunk it owns: held back while a checkpoint's
  // continuation waits for the next segment, else analysed by the detector (voice sends a note). True when the
  // chunk was the recording's and must not go further.
  [[nodiscard]] bool ownsChunk(CaptureGenerationReceipt receipt, std::optional<std::uint64_t> chunkGeneration,
                               std::optional<std::uint64_t> activeGeneration) const;
  bool consumeOwnedChunk(ByteView pcm);

  // What the fn key and the capture's own events do to a recording.
  // An fn press during a recording pauses it; the bridge busy with another operation is asked again after 100 ms
  // while the session is unchanged. Paused, the status line says how to go on; a press while the pause is on its
  // way asks nothing more.
  void pauseForFnVoiceTurn();
  // The capture died under a running session: the bridge seals exactly what it can and closes the session.
  void closeOutForCaptureDeath(const std::string& reason);
  // The engine's capture limit: a bound segment checkpoints; a continuation between segments waits. False when
  // the recording owns no capture.
  bool takeCaptureLimit();
  // A route change moved the capture from `from` to `to` under `capturePermit`: the binding (or continuation)
  // follows it when the permit is the recording's and the device can be named. 0: refused, 1: the binding moved,
  // 2: the continuation moved.
  int rebindCapture(CaptureGenerationReceipt from, CaptureGenerationReceipt to, PrivacyEffectPermit capturePermit);
  bool swallowNextFnUp = false;

  // State, for the application and tests.
  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] const std::optional<Uuid>& sessionID() const { return sessionID_; }
  [[nodiscard]] const std::optional<BoundedRecordingSegmentHandle>& segment() const { return segment_; }
  [[nodiscard]] const std::optional<BoundedRecordingPhysicalCaptureBinding>& binding() const { return binding_; }
  [[nodiscard]] const std::optional<BoundedRecordingCheckpointContinuation>& continuation() const {
    return continuation_;
  }
  [[nodiscard]] const std::optional<BoundedRecordingSegmentHandle>& lastSealedSegment() const {
    return lastSealedSegment_;
  }
  [[nodiscard]] const std::optional<PendingBoundedSessionStart>& pendingStart() const { return pendingStart_; }
  [[nodiscard]] const std::optional<PrivacyEffectPermit>& privacyPermit() const { return privacyPermit_; }
  [[nodiscard]] std::uint64_t authority() const { return authority_.value; }
  [[nodiscard]] bool startInFlight() const { return startInFlight_; }
  [[nodiscard]] bool sessionStartObserved() const { return sessionStartObserved_; }
  [[nodiscard]] bool voiceNoteInFlight() const { return voiceNoteInFlight_; }
  [[nodiscard]] bool authorityRefreshInFlight() const { return authorityRefreshInFlight_; }
  void setAuthorityRefreshInFlight(bool inFlight) { authorityRefreshInFlight_ = inFlight; }
  void setPrivacyPermit(std::optional<PrivacyEffectPermit> permit) { privacyPermit_ = permit; }
  void setStartInFlight(bool inFlight) { startInFlight_ = inFlight; }
  [[nodiscard]] const LocalVoiceActivityDetector& detector() const { return vad_; }

 private:
  BoundedRecordingAppController(BoundedRecordingAppHost& host, Executor& main, Executor& bridgeLane);

  [[nodiscard]] bool permitStillValid(PrivacyEffectPermit permit) const;
  void resetRecordingScratch();  // the note flag, the detector's counters and dictation's utterance
  void startCaptureAfterSuspend(BoundedRecordingSegmentHandle segment, PrivacyEffectPermit permit,
                                std::function<void(std::optional<BoundedRecordingCaptureReadiness>)> completion);
  void failCapture(int exit, std::function<void(std::optional<BoundedRecordingCaptureReadiness>)> completion);
  void sealCheckpoint(const BoundedRecordingCaptureSealRequest& request, const BoundedRecordingPhysicalCaptureBinding& held,
                      std::uint64_t generation,
                      std::function<void(std::optional<BoundedRecordingCaptureSealReceipt>)> completion);
  void sealStop(const BoundedRecordingCaptureSealRequest& request, const BoundedRecordingPhysicalCaptureBinding& held,
                std::uint64_t generation,
                std::function<void(std::optional<BoundedRecordingCaptureSealReceipt>)> completion);
  std::optional<BoundedRecordingAppEffectReceipt> rotate(const BoundedRecordingAppEffectRequest& request,
                                                         const BoundedRecordingSegmentHandle& from,
                                                         const BoundedRecordingSegmentHandle& to);
  void askPause(const Uuid& session);
  void cleanUpSession();
  [[nodiscard]] bool overtaken(const Result& result, const BoundedRecordingSegmentHandle& segment) const;
  // A staged start or resume whose permit moved before the bridge was asked: taken back, and said.
  void abandonVoiceTurnStart(PendingBoundedSessionStart::Kind kind, const TurnReference& sourceTurn,
                             PrivacyEffectPermit permit);
  // Asks the bridge with the authority of the moment, while `proven` holds, and again 50 ms later while it is busy
  // with another operation, at most `retriesLeft` more times; `done` gets the last answer.
  void callBridgeWhileBusy(std::function<BridgeOperation(std::uint64_t)> make, std::function<bool()> proven,
                           int retriesLeft, std::function<void(Result)> done);
  void finishStartFromVoiceTurn(const Result& result, PendingBoundedSessionStart::Kind kind,
                                const TurnReference& sourceTurn, PrivacyEffectPermit permit,
                                const std::optional<Uuid>& expectedSessionID);

  BoundedRecordingAppHost& host_;
  Executor& main_;
  Executor& bridgeLane_;
  BoundedRecordingAppBridge* bridge_ = nullptr;
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);

  BoundedSessionAuthorityGenerationMirror authority_;
  std::optional<PendingBoundedSessionStart> pendingStart_;
  Phase phase_ = Phase::idle;
  bool tickInFlight_ = false;
  bool sessionStartObserved_ = false;
  bool authorityRefreshInFlight_ = false;
  std::optional<Uuid> sessionID_;
  std::optional<BoundedRecordingSegmentHandle> segment_;
  std::optional<BoundedRecordingPhysicalCaptureBinding> binding_;
  std::optional<BoundedRecordingCheckpointContinuation> continuation_;
  std::optional<BoundedRecordingSegmentHandle> lastSealedSegment_;
  std::optional<PrivacyEffectPermit> privacyPermit_;
  bool startInFlight_ = false;
  LocalVoiceActivityDetector vad_;
  bool voiceNoteInFlight_ = false;
  // The session whose pause was asked and not yet answered: its seal shows the pill pausing.
  std::optional<Uuid> pauseAsked_;
};

}  // namespace roridud
