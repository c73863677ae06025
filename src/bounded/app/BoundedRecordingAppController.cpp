/*
 * Runs the application's side of a local recording session, between a voice turn that asks for one
 * and the bridge that carries it out. Controller state is touched on the main executor, while
 * bridge operations run on a separate lane; during an operation the lane calls back through the
 * ports and waits for main, so main must not wait for the lane. A fresh start presents the
 * session, then starts capture, and only then checks the bridge's result against the turn and
 * permit that were staged. The open microphone belongs either to a binding, for a running segment,
 * or to a continuation, between a checkpoint's seal and the next segment. Bridge results return
 * through one consuming step that mirrors authority, phase, session and segment.
 */
#include "bounded/app/BoundedRecordingAppController.hpp"
#include "bounded/app/BoundedSessionProductEvents.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <utility>

#include "base/DictationKeyName.hpp"
#include "base/Hex.hpp"
#include "base/Text.hpp"
#include "base/async/Executor.hpp"
#include "bounded/bridge/BoundedRecordingAppBridge.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

namespace {

using Kind = PendingBoundedSessionStart::Kind;
using Failure = BoundedRecordingBridgeFailure;

// Texts for the user, and two for the log. Those containing {key} go through withDictationKey
// where they are used, and the others are handed over as they stand, so a text that gains the
// placeholder needs that call at its use as well.
constexpr std::string_view kStartNotStaged = "录音权限仍在完成隐私边界同步；未启动，请重试";
constexpr std::string_view kResumeNotStaged = "录音权限仍在完成隐私边界同步；未继续，请重试";
constexpr std::string_view kPreparingDetail = "正在安全切换到本地加密录音…";
constexpr std::string_view kRecordingDetail = "本地加密录音中 · Privacy Pill 可停止";
constexpr std::string_view kFinishedDetail = "录音已结束 · 已写入本地加密分段";
constexpr std::string_view kPausedDetail = "录音已暂停 · 再按 {key} 说继续或结束录音";
constexpr std::string_view kSealedArchiveDetail = "录音媒体已完成本地加密与回读校验";
constexpr std::string_view kRollbackLog = "有界录音 authority generation 回退；拒绝投影视图";
constexpr std::string_view kRollbackDetail = "录音权限代际异常；请重新按 {key} 发起";
constexpr std::string_view kFailClosedLog = "有界录音 fail-closed：";
constexpr std::string_view kStoppedDetail = "录音已安全停止；已写入分段保持加密";
constexpr std::string_view kNotStartedDetail = "录音未启动：麦克风未取得物理就绪回执，请重试";
constexpr std::string_view kStartPrivacyMovedDetail = "录音未启动：隐私状态已变化，请重新按 {key}";
constexpr std::string_view kResumePrivacyMovedDetail = "录音未继续：隐私状态已变化，请重新按 {key}";
constexpr std::string_view kStartReceiptMovedDetail = "录音未启动：物理麦克风或隐私回执已变化，请重试";
constexpr std::string_view kResumeReceiptMovedDetail = "录音未继续：物理麦克风或隐私回执已变化，请重试";
constexpr std::string_view kNotExactSession = "会话指令未通过当前精确会话身份；未执行";
// A voice turn's resume or stop meeting the bridge busy with another operation asks again this often, at most this
// many more times; the last answer is used whatever it says.
constexpr auto kVoiceTurnBusyRetryDelay = std::chrono::milliseconds(50);
// Twenty retries mean up to 21 asks: the first is made with 20 left and the last with 0. The waits
// between them add up to 20 × 50 ms, about one second, plus the time the bridge itself takes.
constexpr int kVoiceTurnBusyRetries = 20;

// How much a failed capture start has to undo. The first value is for a start that never reached
// the engine, the second for an engine start that failed or outlived its permit, the third for a
// running capture that got no binding. failCapture compares the values one by one; they are not
// bit flags to combine.
enum CaptureExit { resumeOnly = 1, cancelPreparation = 2, stopUnbound = 3 };

// Samples are 16 bits wide, so a whole number of them takes an even byte count: 4 bytes pass, 3 do
// not. Empty audio is refused, and a buffer of exactly the maximum size is still accepted.
bool usablePCM(const Bytes& pcm) {
  return !pcm.empty() && pcm.size() <= BoundedRecordingAppController::maximumSealPCMBytes && pcm.size() % 2 == 0;
}

// Text for the log only. The captureSeal and runtime kinds dereference their optional detail, so a
// failure of either kind must carry it.
std::string failureText(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::poisoned: return "poisoned(" + failure.reasonCode + ")";
    case Failure::Kind::captureSeal: return "captureSeal(" + std::to_string(static_cast<int>(*failure.seal)) + ")";
    case Failure::Kind::runtime: return "runtime(" + BoundedRecordingAppBridge::runtimeFailureCode(*failure.runtime) + ")";
    case Failure::Kind::operationInFlight: return "operationInFlight";
    case Failure::Kind::invalidStartAuthority: return "invalidStartAuthority";
    case Failure::Kind::startAuthorityReplayed: return "startAuthorityReplayed";
    case Failure::Kind::sessionAlreadyActive: return "sessionAlreadyActive";
    case Failure::Kind::noActiveSession: return "noActiveSession";
    case Failure::Kind::sessionMismatch: return "sessionMismatch";
    case Failure::Kind::segmentMismatch: return "segmentMismatch";
    case Failure::Kind::phaseMismatch: return "phaseMismatch";
    case Failure::Kind::identityExhausted: return "identityExhausted";
    case Failure::Kind::invalidSTTEgressAuthority: return "invalidSTTEgressAuthority";
    case Failure::Kind::invalidAnalysisAuthority: return "invalidAnalysisAuthority";
    case Failure::Kind::analysisGrantReused: return "analysisGrantReused";
  }
  // Reached only by a kind that has no case above; a newly added kind logs as "unknown" until it
  // gets one.
  return "unknown";
}

// A refusal for want of the session, segment or phase it was asked for.
bool refusedForItsSegment(const BoundedRecordingBridgeResult& result) {
  if (!result.failure) return false;
  switch (result.failure->kind) {
    case Failure::Kind::noActiveSession:
    case Failure::Kind::sessionMismatch:
    case Failure::Kind::segmentMismatch:
    case Failure::Kind::phaseMismatch: return true;
    default: return false;
  }
}

}  // namespace

// The controller has to be owned by a shared_ptr, because its callbacks find it again through
// weak_from_this. Without such an owner that pointer is empty and callBridge would drop its
// operations.
std::shared_ptr<BoundedRecordingAppController> BoundedRecordingAppController::make(BoundedRecordingAppHost& host,
                                                                                 Executor& main,
                                                                                 Executor& bridgeLane) {
  return std::shared_ptr<BoundedRecordingAppController>(new BoundedRecordingAppController(host, main, bridgeLane));
}

BoundedRecordingAppController::BoundedRecordingAppController(BoundedRecordingAppHost& host, Executor& main,
                                                             Executor& bridgeLane)
    : host_(host), main_(main), bridgeLane_(bridgeLane) {}

BoundedRecordingAppController::~BoundedRecordingAppController() = default;

// The first bridge attached stays; further calls change nothing while it is set. The pointer is
// not owned, and jobs on the lane carry their own copy of it, so the bridge must outlive the jobs
// already posted, even after shutDown has cleared the member.
void BoundedRecordingAppController::attachBridge(BoundedRecordingAppBridge* bridge) {
  if (bridge_ == nullptr) bridge_ = bridge;
}

// Raising the flag releases a lane that is waiting in a port call, and clearing the pointer stops
// new operations. The ports share ownership of the flag, so they can still read it once the
// controller is gone.
void BoundedRecordingAppController::shutDown() {
  closing_->store(true);
  bridge_ = nullptr;
}

// A port call waits on the lane for main's answer; main answers through the completion it was handed. A
// controller that is gone answers nothing at once.
BoundedRecordingAppPorts BoundedRecordingAppController::ports() {
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  Executor* main = &main_;
  // Turns an asynchronous answer on main into a blocking call for the lane. It must not be called
  // on main: main would then wait for a job queued behind itself, and nothing but closing would
  // end the wait.
  const auto hop = [weak, main, closing = closing_]<class Answer>(std::function<void(BoundedRecordingAppController&,
                                                                  std::function<void(Answer)>)> body,
                                              Answer none) -> Answer {
    if (closing->load()) return none;
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    main->post([weak, body = std::move(body), promise, none]() mutable {
      auto self = weak.lock();
      if (!self) {
        promise->set_value(none);
        return;
      }
      // A promise can be set once, and a second set_value throws. The shared flag makes a repeated
      // completion harmless by keeping the first answer and dropping later ones.
      auto answered = std::make_shared<bool>(false);
      body(*self, [promise, answered](Answer answer) {
        if (*answered) return;
        *answered = true;
        promise->set_value(std::move(answer));
      });
    });
    // Waits in 20 ms slices instead of blocking for good, so that shutDown frees the lane even if
    // main no longer runs the posted job. An answer arriving after that goes into a promise kept
    // alive by the completion and is read by nobody.
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (closing->load()) return none;
    }
    // Each path of a body has to call its completion. If the last copy of the promise were
    // destroyed unanswered, the future would become ready with a broken promise and this get would
    // throw.
    return future.get();
  };
  BoundedRecordingAppPorts ports;
  ports.apply = [hop](const BoundedRecordingAppEffectRequest& request) {
    using Answer = std::optional<BoundedRecordingAppEffectReceipt>;
    // The std::function type is spelled out because Answer cannot be deduced from a bare lambda.
    // The request is captured by value, since main may run the job after a closing lane has
    // already returned.
    return hop(std::function<void(BoundedRecordingAppController&, std::function<void(Answer)>)>(
                   [request](BoundedRecordingAppController& self, std::function<void(Answer)> done) {
                     self.applyEffect(request, std::move(done));
                   }),
               Answer{});
  };
  ports.sealCapture = [hop](const BoundedRecordingCaptureSealRequest& request) {
    using Answer = std::optional<BoundedRecordingCaptureSealReceipt>;
    return hop(std::function<void(BoundedRecordingAppController&, std::function<void(Answer)>)>(
                   [request](BoundedRecordingAppController& self, std::function<void(Answer)> done) {
                     self.seal(request, std::move(done));
                   }),
               Answer{});
  };
  // Recording segments are never sent to the gateway, and archives never submitted for analysis.
  ports.submitGatewaySTT = [](const BoundedRecordingGatewaySTTRequest&) {
    return std::optional<BoundedRecordingGatewaySTTReceipt>{};
  };
  ports.submitAnalysis = [](const BoundedRecordingAnalysisSubmissionRequest&) {
    return std::optional<BoundedRecordingAnalysisSubmissionReceipt>{};
  };
  // The answer is thrown away, but the call still holds the lane until revoke has completed, so
  // the operation that asked goes on only once the capture stop has been answered, unless the
  // application is closing.
  ports.bestEffortRevoke = [hop](const BoundedRecordingSegmentHandle& segment) {
    hop(std::function<void(BoundedRecordingAppController&, std::function<void(bool)>)>(
            [segment](BoundedRecordingAppController& self, std::function<void(bool)> done) {
              self.revoke(segment, [done] { done(true); });
            }),
        false);
  };
  return ports;
}

// Runs an operation on the lane and brings its result back to main. With no bridge attached,
// `done` is dropped without being called, so a caller whose own completion must run has to test
// for the bridge first, as applyPrivacyBoundary does.
void BoundedRecordingAppController::callBridge(BridgeOperation operation, std::function<void(Result)> done) {
  if (bridge_ == nullptr) return;
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  BoundedRecordingAppBridge* bridge = bridge_;
  Executor* main = &main_;
  bridgeLane_.post([weak, bridge, main, operation = std::move(operation), done = std::move(done)]() mutable {
    // Only tests whether the controller exists and does not lock it, so the lane never holds a
    // strong reference during a long operation and cannot become the thread that destroys the
    // controller.
    if (weak.expired()) return;
    Result result = operation(*bridge);
    main->post([weak, result = std::move(result), done = std::move(done)] {
      if (weak.lock()) done(result);
    });
  });
}

// ---- Staging ----

bool BoundedRecordingAppController::beginPendingStart(Kind kind, const TurnReference& sourceTurn,
                                                      PrivacyEffectPermit permit) {
  // Reserves the single pending start, which conversations and recordings share. An authority
  // refresh in flight holds back recordings only. The session, the voice permit and the pending
  // dictation must all still belong to the same turn, and a refusal leaves everything as it was.
  if (kind != Kind::conversation && authorityRefreshInFlight_) return false;
  if (pendingStart_) return false;
  if (host_.activeSessionTurn() != sourceTurn) return false;
  if (host_.activeVoiceTurnPrivacyPermit() != permit) return false;
  if (host_.pendingDictationTurn() != sourceTurn) return false;
  if (!host_.acceptsPrivacyEffect(permit, sourceTurn)) return false;
  pendingStart_ = PendingBoundedSessionStart{kind, sourceTurn, permit};
  return true;
}

// Decides whether a bridge result really is the start that was staged. The policy judges the
// result against the authority and the expected session; the checks after it need the capture
// bound to the started segment, the same permit, no capture block and the same pending start. Only
// then is the source turn settled as delivered.
bool BoundedRecordingAppController::finalizeRecordingStart(const Result& result, Kind kind,
                                                           const TurnReference& sourceTurn,
                                                           PrivacyEffectPermit permit,
                                                           const std::optional<Uuid>& expectedSessionID) {
  const bool current = host_.activeSessionTurn() == sourceTurn;
  const bool valid = host_.acceptsPrivacyEffect(permit, sourceTurn);
  if (!BoundedSessionStartReceiptPolicy::acceptsRecording(result, authority_.value, expectedSessionID, current,
                                                          valid)) {
    return false;
  }
  if (!binding_ || binding_->segment != result.startedSegment) return false;
  if (privacyPermit_ != permit || host_.captureBlocked()) return false;
  if (pendingStart_ != PendingBoundedSessionStart{kind, sourceTurn, permit}) return false;
  const bool settled = host_.settleSourceTurnDelivered(sourceTurn);
  // The pending start is cleared even when settling answered false. The caller then finds no
  // matching entry, does not abort the turn a second time, and goes on to close the recording.
  pendingStart_.reset();
  return settled;
}

// Starts a recording, or resumes the paused one. False means that nothing was staged and the
// caller has to tell the user; once staged, the answer is true even if the start fails later,
// because the failure is then reported from here.
bool BoundedRecordingAppController::startFromVoiceTurn(const TurnReference& sourceTurn, PrivacyEffectPermit permit,
                                                       std::string resultID) {
  const Kind kind = phase_ == Phase::paused ? Kind::recordingResume : Kind::recording;
  if (bridge_ == nullptr || !beginPendingStart(kind, sourceTurn, permit)) return false;
  privacyPermit_ = permit;
  startInFlight_ = true;
  const std::optional<Uuid> expected = kind == Kind::recordingResume ? sessionID_ : std::nullopt;
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  auto finish = [weak, kind, sourceTurn, permit, expected](Result result) {
    if (auto self = weak.lock()) self->finishStartFromVoiceTurn(result, kind, sourceTurn, permit, expected);
  };
  // Whatever moved since the start was staged (a lock, another epoch, the start taken back) starts nothing.
  auto proven = [weak, kind, sourceTurn, permit] {
    auto self = weak.lock();
    if (!self) return false;
    // A fresh start also needs its in-flight flag, which consume, finish and abandonVoiceTurnStart
    // clear. A resume may wait through many busy retries while other results are consumed and
    // clear that flag, so for it the permit alone decides.
    if (self->permitStillValid(permit) && (kind == Kind::recordingResume || self->startInFlight_)) return true;
    self->abandonVoiceTurnStart(kind, sourceTurn, permit);
    return false;
  };
  if (expected) {
    callBridgeWhileBusy(
        [session = *expected](std::uint64_t generation) -> BridgeOperation {
          return [session, generation](BoundedRecordingAppBridge& bridge) {
            return bridge.resume(session, generation, BoundedSessionArbiter::ExplicitSessionControl::fnVoiceTurn);
          };
        },
        std::move(proven), kVoiceTurnBusyRetries, std::move(finish));
    return true;
  }
  // When this fails, the turn has already been aborted and the error shown. Answering true keeps
  // projectRecordTransition from putting the not-staged slip on top of it.
  if (!proven()) return true;
  callBridge([authority = BoundedRecordingFnStartAuthority{sourceTurn.id, sourceTurn.generation, std::move(resultID),
                                                           authority_.value}](BoundedRecordingAppBridge& bridge) {
    return bridge.startRecording(authority);
  }, std::move(finish));
  return true;
}

// Takes back a staged start before the bridge is asked, or between two busy retries. The turn is
// aborted only if the pending entry is exactly this start, so an entry staged for another turn
// survives.
void BoundedRecordingAppController::abandonVoiceTurnStart(Kind kind, const TurnReference& sourceTurn,
                                                          PrivacyEffectPermit permit) {
  if (pendingStart_ == PendingBoundedSessionStart{kind, sourceTurn, permit}) {
    host_.settleSourceTurnAborted(sourceTurn);
    pendingStart_.reset();
  }
  startInFlight_ = false;
  privacyPermit_.reset();
  host_.setStatus(AppState::error, withDictationKey(kind == Kind::recordingResume ? kResumePrivacyMovedDetail
                                                                                    : kStartPrivacyMovedDetail));
}

// Asks the bridge, and asks again while it is busy. `proven` runs on main before each attempt, and
// when it answers false the chain ends without calling `done`, so it must do any reporting itself.
// `make` builds a new operation each time, so a retry carries the authority generation current at
// that moment and not the one of the first attempt.
void BoundedRecordingAppController::callBridgeWhileBusy(std::function<BridgeOperation(std::uint64_t)> make,
                                                        std::function<bool()> proven, int retriesLeft,
                                                        std::function<void(Result)> done) {
  if (!proven()) return;
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  callBridge(make(authority_.value), [weak, make, proven, retriesLeft, done](Result result) {
    auto self = weak.lock();
    if (!self) return;
    const bool busy = result.failure && result.failure->kind == Failure::Kind::operationInFlight;
    if (!busy || retriesLeft <= 0) return done(result);
    self->bridgeLane_.post([weak, main = &self->main_, make, proven, retriesLeft, done] {
      // The wait is spent on the lane because main has to stay free to answer port calls. The next
      // attempt is posted by way of main, so operations already queued on the lane run before it.
      std::this_thread::sleep_for(kVoiceTurnBusyRetryDelay);
      main->post([weak, make, proven, retriesLeft, done] {
        if (auto again = weak.lock()) again->callBridgeWhileBusy(make, proven, retriesLeft - 1, done);
      });
    });
  });
}

void BoundedRecordingAppController::finishStartFromVoiceTurn(const Result& result, Kind kind,
                                                             const TurnReference& sourceTurn,
                                                             PrivacyEffectPermit permit,
                                                             const std::optional<Uuid>& expectedSessionID) {
  // Checked before the result is consumed, since consume advances the authority generation that
  // the result is compared with here.
  if (finalizeRecordingStart(result, kind, sourceTurn, permit, expectedSessionID)) return consume(result);
  if (pendingStart_ == PendingBoundedSessionStart{kind, sourceTurn, permit}) {
    host_.settleSourceTurnAborted(sourceTurn);
    pendingStart_.reset();
  }
  // No recording runs without an accepted start: one the bridge did start is closed at a privacy boundary. Either
  // way the user is told last that the microphone or the privacy receipt moved under the start.
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  auto told = [weak, kind] {
    if (auto self = weak.lock()) {
      self->host_.setStatus(AppState::error,
                            kind == Kind::recordingResume ? kResumeReceiptMovedDetail : kStartReceiptMovedDetail);
    }
  };
  // With a failure, or without a session in the snapshot, there is no started recording to close,
  // so the result is only consumed. The receipt message is passed as the completion because
  // consume may set a status of its own, which would otherwise be the last one shown.
  if (result.failure || !result.snapshot.sessionID) return consume(result, std::move(told));
  // The result is consumed first so that authority_ matches the bridge when the boundary is
  // applied. applyPrivacyBoundary sends that generation along, and the value from before the start
  // could be out of date.
  consume(result, [weak, told = std::move(told)]() mutable {
    if (auto self = weak.lock()) self->applyPrivacyBoundary(self->host_.captureBlockReason(), std::move(told));
  });
}

// Carries a voice turn's decision over to the recording. Whatever the admission policy refuses has
// no effect; an admitted end stops the session, and any other admitted action starts a recording
// or resumes the paused one.
void BoundedRecordingAppController::projectRecordTransition(const VoiceTurnSessionTransition& transition,
                                                            const TurnFinalResult& final,
                                                            const TurnReference& sourceTurn,
                                                            PrivacyEffectPermit permit) {
  if (!transition.transition) return;
  const AgentLoopSessionAction action = transition.transition->action;
  if (!BoundedRecordingAppTransitionAdmissionPolicy::admits(action, sourceTurn, final, transition)) return;
  if (action == AgentLoopSessionAction::end) return stopFromVoiceTurn(sourceTurn, permit);
  const bool resume = phase_ == Phase::paused;
  if (!startFromVoiceTurn(sourceTurn, permit, final.resultID)) {
    host_.showResultSlip(resume ? kResumeNotStaged : kStartNotStaged);
  }
}

// The turn asking is settled before the bridge is; by the time the bridge is asked the stored permit may have
// moved, and then nothing more is done: the recording's own boundary handling ends it.
void BoundedRecordingAppController::stopFromVoiceTurn(const TurnReference& sourceTurn, PrivacyEffectPermit permit) {
  // The phase can still be idle while a session is set: PresentSession stores the ID during a
  // start, and the phase follows when a result is consumed. A stop in that gap is answered with
  // the slip and does not reach the bridge.
  if (bridge_ == nullptr || !sessionID_ || phase_ == Phase::idle) return host_.showResultSlip(kNotExactSession);
  // The stopping turn's permit replaces the stored one, because permitStillValid compares against
  // the stored permit and would otherwise refuse each attempt of this stop.
  privacyPermit_ = permit;
  if (!host_.settleSourceTurnDelivered(sourceTurn)) return;
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  const Uuid session = *sessionID_;
  callBridgeWhileBusy(
      [session](std::uint64_t generation) -> BridgeOperation {
        return [session, generation](BoundedRecordingAppBridge& bridge) {
          return bridge.stopExplicitly(session, generation, BoundedSessionArbiter::ExplicitSessionControl::fnVoiceTurn);
        };
      },
      [weak, permit] {
        auto self = weak.lock();
        return self && self->permitStillValid(permit);
      },
      kVoiceTurnBusyRetries,
      [weak, session](Result result) {
        if (auto self = weak.lock()) self->consumeStop(result, session);
      });
}

// A stop that comes without a voice turn: no turn is settled, no permit is checked, and a busy
// bridge is not asked again. The session is copied so that consumeStop can tell whether this stop
// was overtaken.
void BoundedRecordingAppController::stopExplicitly(BoundedSessionArbiter::ExplicitSessionControl source) {
  if (!sessionID_) return;
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  callBridge([session = *sessionID_, generation = authority_.value, source](BoundedRecordingAppBridge& bridge) {
    return bridge.stopExplicitly(session, generation, source);
  }, [weak, session = *sessionID_](Result result) {
    if (auto self = weak.lock()) self->consumeStop(result, session);
  });
}

// Closes the session for a privacy reason. `done` also runs when no bridge is attached, so a
// caller may chain on it. The pill turns to ending at once but keeps the microphone on, as nothing
// has been proven stopped yet.
void BoundedRecordingAppController::applyPrivacyBoundary(BoundedSessionArbiter::PrivacyBoundaryReason reason,
                                                         std::function<void()> done) {
  if (bridge_ == nullptr) {
    if (done) done();
    return;
  }
  showPill(PillStatus::ending, true);
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  callBridge([reason, generation = authority_.value](BoundedRecordingAppBridge& bridge) {
    return bridge.applyPrivacyBoundary(reason, generation);
  }, [weak, done = std::move(done)](Result result) {
    if (auto self = weak.lock()) self->consume(result, done);
  });
}

// ---- Capture start and run ----

bool BoundedRecordingAppController::permitStillValid(PrivacyEffectPermit permit) const {
  const auto fence = host_.privacyFence();
  return privacyPermit_ == permit && !fence.blocked && fence.epoch == permit.epoch && !host_.captureBlocked();
}

// Gives a segment a clean start. Clearing the in-flight flag lets the new segment report voice
// straight away, even if the answer to an earlier segment's note is still on its way.
void BoundedRecordingAppController::resetRecordingScratch() {
  voiceNoteInFlight_ = false;
  vad_.resetCounters();
  host_.clearDictationUtterance();
}

// Opens the microphone for a segment in steps: mute speech, start the engine, open a buffer,
// authorize the ingress, bind. The refusals up to the first pill change leave nothing to undo.
// PresentSession must have been applied before, since the segment is compared with the session
// stored there.
void BoundedRecordingAppController::startCapture(
    const BoundedRecordingSegmentHandle& segment,
    std::function<void(std::optional<BoundedRecordingCaptureReadiness>)> completion) {
  const auto refuse = [&] { completion(std::nullopt); };
  if (!pendingStart_ || pendingStart_->kind == Kind::conversation) return refuse();
  if (host_.activeSessionTurn() != pendingStart_->sourceTurn) return refuse();
  if (host_.activeVoiceTurnPrivacyPermit() != pendingStart_->privacyPermit) return refuse();
  if (host_.pendingDictationTurn() != pendingStart_->sourceTurn) return refuse();
  if (sessionID_ != segment.sessionID || segment.authorityGeneration != authority_.value) return refuse();
  if (binding_ || continuation_) return refuse();
  if (host_.microphoneOwnedElsewhere() || host_.engineCapturing()) return refuse();
  if (host_.captureBlocked() || !privacyPermit_) return refuse();
  const PrivacyEffectPermit permit = *privacyPermit_;
  if (!permitStillValid(permit)) return refuse();

  showPill(PillStatus::preparing, false);
  host_.setStatus(AppState::preparing, kPreparingDetail);
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  host_.suspendSpeechForCapture([weak, segment, permit, completion = std::move(completion)](
                                    std::optional<std::uint64_t> mutedAt) mutable {
    auto self = weak.lock();
    if (!self) return completion(std::nullopt);
    // The permit is tested again after each asynchronous step, because a lock or a new fence epoch
    // can arrive while main waits. Without a proven mute the engine is not started, so that speech
    // output cannot end up in the recording.
    if (!mutedAt || !self->permitStillValid(permit)) return self->failCapture(resumeOnly, std::move(completion));
    self->startCaptureAfterSuspend(segment, permit, std::move(completion));
  });
}

void BoundedRecordingAppController::startCaptureAfterSuspend(
    BoundedRecordingSegmentHandle segment, PrivacyEffectPermit permit,
    std::function<void(std::optional<BoundedRecordingCaptureReadiness>)> completion) {
  host_.releaseDelegatedVoiceItem();
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  host_.startEngineCapture([weak, segment, permit, completion = std::move(completion)](
                               BoundedRecordingAppHost::EngineStart started) mutable {
    auto self = weak.lock();
    if (!self) return completion(std::nullopt);
    auto& host = self->host_;
    if (started == BoundedRecordingAppHost::EngineStart::failed || !self->permitStillValid(permit)) {
      return self->failCapture(cancelPreparation, std::move(completion));
    }
    // A recording needs a fresh physical capture of its own, never one adopted from another owner.
    if (started == BoundedRecordingAppHost::EngineStart::adoptedExisting) {
      return self->failCapture(stopUnbound, std::move(completion));
    }
    const CaptureGenerationReceipt receipt = host.engineReceipt();
    const auto uid = host.inputDeviceUID();
    if (!uid) return self->failCapture(stopUnbound, std::move(completion));
    // The buffer and its generation are in place before the ingress is authorized, so admitted
    // audio has a generation to belong to. Passing the receipt makes authorization fail if the
    // engine's capture has changed since it was read.
    const std::uint64_t generation = host.beginCaptureBuffer();
    host.setCaptureAudioGeneration(generation);
    if (!self->authorizeCaptureIngress(permit, generation, receipt)) {
      host.cancelCaptureBuffer(generation);
      host.setCaptureAudioGeneration(std::nullopt);
      return self->failCapture(stopUnbound, std::move(completion));
    }
    auto binding = BoundedRecordingPhysicalCaptureBinding::make(segment, receipt, host.uptimeNanoseconds(), *uid);
    // By now the ingress is open, so this exit also withdraws the permit and revokes the ingress
    // before the buffer is cancelled. The exit above did not need to, because
    // authorizeCaptureIngress takes its permit back itself when refused.
    if (!binding) {
      host.setActiveCapturePrivacyPermit(std::nullopt);
      host.revokeIngress();
      host.cancelCaptureBuffer(generation);
      host.setCaptureAudioGeneration(std::nullopt);
      return self->failCapture(stopUnbound, std::move(completion));
    }
    // Binding and segment are stored before the completion runs: the bridge's result is checked
    // against the binding, and consumeOwnedChunk needs both to accept audio that arrives before
    // that result.
    self->binding_ = *binding;
    self->segment_ = segment;
    self->resetRecordingScratch();
    host.setStatus(AppState::recording, kRecordingDetail);
    self->showPill(PillStatus::recording, true);
    completion(binding->readiness());
  });
}

// Ends a failed start with an empty answer, after undoing as much as `exit` says. For a capture
// already running, both the answer and the return of the audio surfaces wait for the engine's
// stop, so speech does not come back while that stop is still pending.
void BoundedRecordingAppController::failCapture(
    int exit, std::function<void(std::optional<BoundedRecordingCaptureReadiness>)> completion) {
  if (exit == cancelPreparation) host_.cancelCapturePreparation();
  if (exit == stopUnbound) {
    std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
    stopUnboundCapture([weak, completion = std::move(completion)] {
      if (auto self = weak.lock()) self->resumeAudioSurfacesIfSafe();
      completion(std::nullopt);
    });
    return;
  }
  resumeAudioSurfacesIfSafe();
  completion(std::nullopt);
}

// Opens the ingress for the engine's current capture. The capture permit is set before the host is
// asked and taken back if it refuses. An empty expected receipt skips the comparison with the
// capture the caller saw.
bool BoundedRecordingAppController::authorizeCaptureIngress(PrivacyEffectPermit permit,
                                                            std::optional<std::uint64_t> bufferGeneration,
                                                            std::optional<CaptureGenerationReceipt> expectedReceipt) {
  const auto fence = host_.privacyFence();
  if (fence.blocked || fence.epoch != permit.epoch || host_.captureBlocked()) return false;
  const CaptureGenerationReceipt current = host_.engineReceipt();
  if (expectedReceipt && *expectedReceipt != current) return false;
  host_.setActiveCapturePrivacyPermit(permit);
  if (host_.authorizeIngress(current, bufferGeneration, permit)) return true;
  host_.setActiveCapturePrivacyPermit(std::nullopt);
  return false;
}

void BoundedRecordingAppController::stopUnboundCapture(std::function<void()> completion) {
  host_.setActiveCapturePrivacyPermit(std::nullopt);
  host_.revokeIngress();
  host_.stopEngineCapture(std::nullopt, [completion = std::move(completion)](BoundedRecordingAppHost::StopReceipt) {
    completion();
  });
}

// Tells the bridge that a segment contains speech. One note is in flight at a time, so voiced
// chunks arriving in between cost nothing. A busy bridge is asked again after 100 ms, but only
// while the segment is still the current one.
void BoundedRecordingAppController::noteVoice(const BoundedRecordingSegmentHandle& segment) {
  if (voiceNoteInFlight_ || bridge_ == nullptr) return;
  voiceNoteInFlight_ = true;
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  callBridge([segment](BoundedRecordingAppBridge& bridge) { return bridge.noteVoicedAudio(segment); },
             [weak, segment](Result result) {
               auto self = weak.lock();
               if (!self) return;
               self->voiceNoteInFlight_ = false;
               if (self->overtaken(result, segment)) return;
               self->consume(result, [weak, segment, result] {
                 auto again = weak.lock();
                 if (!again || !result.failure || result.failure->kind != Failure::Kind::operationInFlight) return;
                 if (again->segment_ != segment) return;
                 // The bridge is busy with another operation: ask again shortly while the segment is current.
                 again->bridgeLane_.post([weak, segment, main = &again->main_] {
                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                   main->post([weak, segment] {
                     if (auto self = weak.lock()) self->noteVoice(segment);
                   });
                 });
               });
             });
}

void BoundedRecordingAppController::checkpoint() {
  if (bridge_ == nullptr || !segment_) return;
  const BoundedRecordingSegmentHandle segment = *segment_;
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  callBridge([segment](BoundedRecordingAppBridge& bridge) { return bridge.checkpointNow(segment); },
             [weak, segment](Result result) {
               auto self = weak.lock();
               if (self && !self->overtaken(result, segment)) self->consume(result);
             });
}

// Operations wait their turn on the lane, where the bridge would have refused them at once as in flight: one that
// finds its segment gone (a stop, pause, boundary or checkpoint ran first) was overtaken, and says nothing.
bool BoundedRecordingAppController::overtaken(const Result& result, const BoundedRecordingSegmentHandle& segment) const {
  return refusedForItsSegment(result) && segment_ != segment;
}

// Lets the bridge do its periodic work, one tick at a time. The flag is cleared in consume's
// completion, not on arrival of the result, so a poisoned capture is revoked before a further tick
// could be sent.
void BoundedRecordingAppController::tick() {
  // A poisoned bridge answers every tick with its poison: nothing to move forward, and nothing new to say.
  if (bridge_ == nullptr || tickInFlight_ || phase_ == Phase::idle || phase_ == Phase::poisoned) return;
  tickInFlight_ = true;
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  callBridge([](BoundedRecordingAppBridge& bridge) { return bridge.tick(); }, [weak](Result result) {
    auto self = weak.lock();
    if (!self) return;
    self->consume(result, [weak] {
      if (auto self = weak.lock()) self->tickInFlight_ = false;
    });
  });
}

// Decides whether an audio chunk belongs to this recording. Both the engine receipt and the buffer
// generation must match: with generation 5 active, a late chunk of generation 4 is not owned, and
// neither is a chunk without a generation.
bool BoundedRecordingAppController::ownsChunk(CaptureGenerationReceipt receipt,
                                              std::optional<std::uint64_t> chunkGeneration,
                                              std::optional<std::uint64_t> activeGeneration) const {
  if (binding_) {
    return receipt == binding_->engineReceipt && chunkGeneration && chunkGeneration == activeGeneration;
  }
  return continuation_ && continuation_->owns(receipt, chunkGeneration, activeGeneration);
}

bool BoundedRecordingAppController::consumeOwnedChunk(ByteView pcm) {
  // Between a checkpoint's seal and the rotation the chunk is owned but belongs to a segment not
  // yet named, so voice detection skips it. rotate resets the detector before the next segment
  // listens.
  if (continuation_) return true;
  if (!segment_ || !binding_) return false;
  const LocalVADEvent event = vad_.consume(pcm);
  // Voice is reported when speech starts and again on later eventless chunks as long as the
  // detector holds speech, so a long utterance keeps being noted. The flag in noteVoice limits how
  // often the bridge is really asked.
  if (event == LocalVADEvent::speechStarted || (event == LocalVADEvent::none && vad_.hasSpeech)) noteVoice(*segment_);
  return true;
}

void BoundedRecordingAppController::pauseForFnVoiceTurn() {
  if (bridge_ == nullptr || !sessionID_) return;
  // A press while this session's pause is on its way adds nothing: asked again, the pause found the session
  // paused and its refusal was taken for a stopped recording.
  if (pauseAsked_ == sessionID_) return;
  // Set before the bridge is asked, because sealStop reads it while the pause is being carried
  // out, to show the pill as pausing instead of ending.
  pauseAsked_ = sessionID_;
  askPause(*sessionID_);
}

// Asks for the pause and repeats the request about every 100 ms while the bridge is busy. It stops
// at any other answer, or once the session is no longer the one to be paused; either way the
// marker is cleared, so a later press can ask again.
void BoundedRecordingAppController::askPause(const Uuid& session) {
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  callBridge([session, generation = authority_.value](BoundedRecordingAppBridge& bridge) {
    return bridge.pause(session, generation, BoundedSessionArbiter::ExplicitSessionControl::fnVoiceTurn);
  }, [weak, session](Result result) {
    auto self = weak.lock();
    if (!self) return;
    const bool busy = result.failure && result.failure->kind == Failure::Kind::operationInFlight;
    if (!busy) self->pauseAsked_.reset();
    self->consume(result, [weak, session, result, busy] {
      auto again = weak.lock();
      if (!again) return;
      if (!result.failure) {
        // Checked after consume has mirrored the snapshot: the paused hint is shown only if this
        // session is still the current one and really stands at paused.
        if (again->sessionID_ == session && again->phase_ == Phase::paused) {
          again->host_.setStatus(AppState::idle, withDictationKey(kPausedDetail));
        }
        return;
      }
      if (!busy) return;
      if (again->sessionID_ != session) {
        again->pauseAsked_.reset();
        return;
      }
      again->bridgeLane_.post([weak, session, main = &again->main_] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        main->post([weak, session] {
          auto self = weak.lock();
          if (!self) return;
          if (self->sessionID_ != session) {
            self->pauseAsked_.reset();
            return;
          }
          self->askPause(session);
        });
      });
    });
  });
}

// The reason text goes to the log only. The bridge is given the microphone-permission boundary
// whatever the text says.
void BoundedRecordingAppController::closeOutForCaptureDeath(const std::string& reason) {
  if (bridge_ == nullptr || !sessionID_) return;
  host_.log("有界录音采集终态：" + reason + "；尝试精确封存后收口");
  // The microphone is gone: the bridge's privacy boundary seals what it can prove and ends the session.
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  callBridge([generation = authority_.value](BoundedRecordingAppBridge& bridge) {
    return bridge.applyPrivacyBoundary(BoundedSessionArbiter::PrivacyBoundaryReason::microphonePermissionRevoked,
                                       generation);
  }, [weak](Result result) {
    if (auto self = weak.lock()) self->consume(result);
  });
}

// Answers whether the capture limit falls to this recording. A bound segment is checkpointed;
// during a continuation a checkpoint has just been taken, so the limit is claimed and nothing more
// is done.
bool BoundedRecordingAppController::takeCaptureLimit() {
  if (binding_) {
    checkpoint();
    return true;
  }
  return continuation_.has_value();
}

// Moves ownership when the engine replaces one capture with another. The answer is 1 for a moved
// binding, 2 for a moved continuation and 0 for neither. A refused move leaves the old owner in
// place.
int BoundedRecordingAppController::rebindCapture(CaptureGenerationReceipt from, CaptureGenerationReceipt to,
                                                 PrivacyEffectPermit capturePermit) {
  if (privacyPermit_ != capturePermit) return 0;
  const auto uid = host_.inputDeviceUID();
  if (!uid) return 0;
  if (binding_) {
    auto moved = binding_->rebound(from, to, *uid);
    if (!moved) return 0;
    binding_ = std::move(moved);
    return 1;
  }
  if (continuation_) {
    auto moved = continuation_->rebound(from, to, *uid);
    if (!moved) return 0;
    continuation_ = std::move(moved);
    return 2;
  }
  return 0;
}

// ---- Seal, revoke and finish ----

void BoundedRecordingAppController::seal(
    const BoundedRecordingCaptureSealRequest& request,
    std::function<void(std::optional<BoundedRecordingCaptureSealReceipt>)> completion) {
  if (request.authorityGeneration != authority_.value || sessionID_ != request.segment.sessionID ||
      !binding_ || binding_->segment != request.segment || !host_.captureAudioGeneration()) {
    return completion(std::nullopt);
  }
  // A copy, not a reference: both seals clear binding_ on their way but still need the old values
  // for the receipt, and they compare the copy with the member to notice a capture that changed
  // meanwhile.
  const auto held = *binding_;
  const std::uint64_t generation = *host_.captureAudioGeneration();
  if (request.purpose == BoundedRecordingCaptureSealPurpose::checkpoint) {
    sealCheckpoint(request, held, generation, std::move(completion));
  } else {
    sealStop(request, held, generation, std::move(completion));
  }
}

// Cuts the audio of the current segment off without closing the microphone. The buffer is rotated,
// the completed part goes into the receipt, and a continuation holds the running capture until
// rotate names the next segment.
void BoundedRecordingAppController::sealCheckpoint(
    const BoundedRecordingCaptureSealRequest& request, const BoundedRecordingPhysicalCaptureBinding& held,
    std::uint64_t generation, std::function<void(std::optional<BoundedRecordingCaptureSealReceipt>)> completion) {
  if (!privacyPermit_ || !permitStillValid(*privacyPermit_)) return completion(std::nullopt);
  const PrivacyEffectPermit permit = *privacyPermit_;
  showPill(PillStatus::checkpointing, true);
  std::optional<Bytes> completed;
  std::optional<BoundedRecordingCheckpointContinuation> kept;
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  // The callback writes to local variables by reference, and these are read right after the call.
  // The host must therefore run it before returning and must not keep it for later.
  const auto receipt = host_.adoptCaptureForCheckpoint([&](CaptureGenerationReceipt next) {
    auto self = weak.lock();
    if (!self || self->binding_ != held || self->host_.captureAudioGeneration() != generation ||
        !self->permitStillValid(permit)) {
      return false;
    }
    auto& host = self->host_;
    auto rotation = host.rotateCaptureBuffer(generation);
    if (!rotation) return false;
    const auto uid = host.inputDeviceUID();
    if (!uid) return false;
    host.setCaptureAudioGeneration(rotation->nextGeneration);
    if (!self->authorizeCaptureIngress(permit, rotation->nextGeneration, next)) {
      host.cancelCaptureBuffer(rotation->nextGeneration);
      host.setCaptureAudioGeneration(std::nullopt);
      return false;
    }
    // The new ready time is never earlier than that of the segment being sealed: with a held time
    // of 900 and a clock reading of 880, the result is 900.
    kept = BoundedRecordingCheckpointContinuation{
        request.segment, next, std::max(host.uptimeNanoseconds(), held.captureReadyAtMonotonicNanoseconds),
        boundedRecordingDeviceUIDDigest(*uid), rotation->nextGeneration};
    completed = std::move(rotation->completedPCM16);
    self->continuation_ = kept;
    self->binding_.reset();
    return true;
  });
  // The swap counts only if the capture the host reports is the one the callback authorized and
  // the continuation is still the one stored there. Any other outcome yields no seal.
  if (!receipt || !completed || !kept || kept->engineReceipt != *receipt || continuation_ != kept) {
    return completion(std::nullopt);
  }
  // The swap has already happened at this point. lastSealedSegment_ stays unset, so rotate will
  // refuse, and the open capture can still be found by revoke through the continuation's sealed
  // segment.
  if (!usablePCM(*completed)) return completion(std::nullopt);
  lastSealedSegment_ = request.segment;
  resetRecordingScratch();
  // The stop time is left empty, since the microphone kept running; the boundary says the same.
  completion(BoundedRecordingCaptureSealReceipt{
      request.applicationID, request.authorityGeneration, request.segment,
      BoundedRecordingCaptureSealPurpose::checkpoint, BoundedRecordingCaptureSealBoundary::checkpointContinuation,
      held.startReceiptID, std::max(host_.uptimeNanoseconds(), held.captureReadyAtMonotonicNanoseconds),
      std::nullopt, held.physicalDeviceUIDDigest, "recording-seal-" + request.applicationID.lowercaseString(),
      std::move(*completed)});
}

// Seals the last audio of a segment by stopping the microphone. The ingress is revoked first, then
// the engine stopped, and the buffer is closed only once the stop is known to be complete and
// drained.
void BoundedRecordingAppController::sealStop(
    const BoundedRecordingCaptureSealRequest& request, const BoundedRecordingPhysicalCaptureBinding& held,
    std::uint64_t generation, std::function<void(std::optional<BoundedRecordingCaptureSealReceipt>)> completion) {
  // The seal of a pause is the pause's own phase, not an ending: the session goes on, paused, and can be stopped.
  const PillStatus sealing = pauseAsked_ == sessionID_ ? PillStatus::pausing : PillStatus::ending;
  showPill(sealing, true);
  host_.setActiveCapturePrivacyPermit(std::nullopt);
  host_.revokeIngress();
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  host_.stopEngineCapture(held.engineReceipt, [weak, request, held, generation, sealing,
                                               completion = std::move(completion)](
                                                  BoundedRecordingAppHost::StopReceipt stop) {
    auto self = weak.lock();
    if (!self) return completion(std::nullopt);
    auto& host = self->host_;
    // Discards the buffer but leaves binding_ as it is, so a later revoke of the same segment
    // still finds the capture and its engine receipt.
    const auto exitF = [&] {
      host.cancelCaptureBuffer(generation);
      host.setCaptureAudioGeneration(std::nullopt);
      completion(std::nullopt);
    };
    // The stop must be complete, must have retired exactly the capture that was held, and must
    // carry the time of the drain. If the binding changed during the wait, the audio can no longer
    // be attributed to this segment and is not sealed.
    if (stop.readiness != BoundedRecordingAppHost::StopReadiness::complete ||
        stop.retiredCaptureReceipt != held.engineReceipt || !stop.stoppedAndDrainedAtMonotonicNanoseconds ||
        self->binding_ != held) {
      return exitF();
    }
    auto pcm = host.finishCaptureBuffer(generation);
    if (!pcm || !usablePCM(*pcm)) return exitF();
    host.setCaptureAudioGeneration(std::nullopt);
    // Cleared before the completion runs, because finish refuses to end a session that still has a
    // capture owner.
    self->binding_.reset();
    self->continuation_.reset();
    self->lastSealedSegment_ = request.segment;
    self->resetRecordingScratch();
    self->showPill(sealing, false);
    const std::uint64_t drained = *stop.stoppedAndDrainedAtMonotonicNanoseconds;
    // The seal time is never earlier than the drain: drained at 5000 with the clock at 4990 gives
    // 5000.
    completion(BoundedRecordingCaptureSealReceipt{
        request.applicationID, request.authorityGeneration, request.segment, request.purpose,
        BoundedRecordingCaptureSealBoundary::physicalStopAndCallbackDrain, held.startReceiptID,
        std::max(host.uptimeNanoseconds(), drained), drained, held.physicalDeviceUIDDigest,
        "recording-seal-" + request.applicationID.lowercaseString(), std::move(*pcm)});
  });
}

// Stops a segment's capture and drops its unsealed audio. The owner is looked up in the binding,
// then the continuation; a segment that is neither owned nor current completes at once, so a late
// revoke for an old segment cannot stop a newer capture.
void BoundedRecordingAppController::revoke(const BoundedRecordingSegmentHandle& segment,
                                           std::function<void()> completion) {
  std::optional<CaptureGenerationReceipt> expectedOwner;
  if (binding_ && binding_->segment == segment) {
    expectedOwner = binding_->engineReceipt;
  } else if (continuation_ && continuation_->sealedSegment == segment) {
    expectedOwner = continuation_->engineReceipt;
  } else if (segment_ != segment) {
    return completion();
  }
  host_.setActiveCapturePrivacyPermit(std::nullopt);
  host_.revokeIngress();
  std::weak_ptr<BoundedRecordingAppController> weak = weak_from_this();
  host_.stopEngineCapture(expectedOwner, [weak, completion = std::move(completion)](BoundedRecordingAppHost::StopReceipt) {
    if (auto self = weak.lock()) {
      self->host_.cancelCaptureBuffer(self->host_.captureAudioGeneration());
      self->host_.setCaptureAudioGeneration(std::nullopt);
      self->binding_.reset();
      self->continuation_.reset();
      self->resetRecordingScratch();
      self->resumeAudioSurfacesIfSafe();
    }
    // Runs even when the controller is gone, because the lane may be waiting for it in
    // bestEffortRevoke.
    completion();
  });
}

// Ends the session for the EndSession effect. It refuses while a binding or continuation exists,
// so the capture must have been sealed or revoked first. The phase is left alone here and follows
// from the snapshot once the bridge's result is consumed.
bool BoundedRecordingAppController::finish(const BoundedRecordingSessionEnd& end) {
  if (sessionID_ != end.sessionID || end.authorityGeneration != authority_.value || binding_ || continuation_) {
    return false;
  }
  sessionID_.reset();
  segment_.reset();
  lastSealedSegment_.reset();
  continuation_.reset();
  privacyPermit_.reset();
  startInFlight_ = false;
  voiceNoteInFlight_ = false;
  vad_.resetCounters();
  resumeAudioSurfacesIfSafe();
  // A stop event is recorded only if a start event was, and the exchange makes sure that it
  // happens once.
  if (std::exchange(sessionStartObserved_, false)) {
    recordBoundedSessionEvent(host_.productEvents(), SignedAppObserverV2EventName::sessionStopped,
                              BoundedSessionArbiter::SessionKind::recording, end.reason);
  }
  host_.setStatus(AppState::idle, kFinishedDetail);
  return true;
}

void BoundedRecordingAppController::showPill(PillStatus status, bool microphoneOn) {
  if (!sessionID_) return;
  host_.applyPrivacyPill(BoundedSessionArbiter::PrivacyPillProjection{
      BoundedSessionArbiter::SessionID{sessionID_->lowercaseString()}, BoundedSessionArbiter::SessionKind::recording,
      status, microphoneOn, true, false, false, true});
}

// While capture is blocked, by a locked screen for instance, the surfaces stay suspended; this
// call does not try again later.
void BoundedRecordingAppController::resumeAudioSurfacesIfSafe() {
  if (host_.captureBlocked()) return;
  host_.resumeAudioSurfaces();
}

// ---- Effects ----

void BoundedRecordingAppController::applyEffect(
    const BoundedRecordingAppEffectRequest& request,
    std::function<void(std::optional<BoundedRecordingAppEffectReceipt>)> completion) {
  // The receipt repeats the request's application ID, authority generation and effect, and derives
  // its own ID from the application ID, so the answer can be matched to the request it belongs to.
  const auto receipt = [request](std::optional<BoundedRecordingCaptureReadiness> readiness) {
    return BoundedRecordingAppEffectReceipt{request.applicationID, request.authorityGeneration, request.effect,
                                            "recording-app-" + request.applicationID.lowercaseString(),
                                            std::move(readiness)};
  };
  const auto& effect = request.effect.value;
  if (const auto* present = std::get_if<BoundedRecordingAppEffect::PresentSession>(&effect)) {
    // A recording may not be presented while a conversation or another session is in place.
    // Storing the ID here is what lets the StartCapture effect that follows pass its session
    // check.
    if (!host_.conversationIdleWithoutTurn() || sessionID_ ||
        present->presentation.authorityGeneration != authority_.value) {
      return completion(std::nullopt);
    }
    sessionID_ = present->presentation.sessionID;
    showPill(PillStatus::preparing, false);
    return completion(receipt(std::nullopt));
  }
  if (const auto* start = std::get_if<BoundedRecordingAppEffect::StartCapture>(&effect)) {
    if (sessionID_ != start->segment.sessionID || start->segment.authorityGeneration != authority_.value) {
      return completion(std::nullopt);
    }
    return startCapture(start->segment, [completion, receipt](std::optional<BoundedRecordingCaptureReadiness> ready) {
      completion(ready ? std::optional(receipt(std::move(ready))) : std::nullopt);
    });
  }
  if (const auto* rotation = std::get_if<BoundedRecordingAppEffect::RotateCapture>(&effect)) {
    return completion(rotate(request, rotation->from, rotation->to));
  }
  if (const auto* archive = std::get_if<BoundedRecordingAppEffect::PresentSealedArchive>(&effect)) {
    if (sessionID_ != archive->archive.sessionID || binding_ || continuation_) return completion(std::nullopt);
    host_.setStatus(AppState::processing, kSealedArchiveDetail);
    return completion(receipt(std::nullopt));
  }
  // EndSession is the last alternative and is taken without a test. std::get throws for any other,
  // so a newly added effect needs its own branch above.
  const auto& end = std::get<BoundedRecordingAppEffect::EndSession>(effect);
  completion(finish(end.end) ? std::optional(receipt(std::nullopt)) : std::nullopt);
}

// Gives the running capture to the next segment after a checkpoint. Nothing is started or stopped:
// a new binding is built from the continuation, once the sealed segment, buffer generation and
// engine receipt all prove to be those the checkpoint left behind.
std::optional<BoundedRecordingAppEffectReceipt> BoundedRecordingAppController::rotate(
    const BoundedRecordingAppEffectRequest& request, const BoundedRecordingSegmentHandle& from,
    const BoundedRecordingSegmentHandle& to) {
  if (lastSealedSegment_ != from || sessionID_ != from.sessionID) return std::nullopt;
  if (from.sessionID != to.sessionID || from.authorityGeneration != to.authorityGeneration) return std::nullopt;
  if (binding_ || !continuation_ || continuation_->sealedSegment != from) return std::nullopt;
  if (host_.captureAudioGeneration() != continuation_->captureBufferGeneration) return std::nullopt;
  const CaptureGenerationReceipt engine = host_.engineReceipt();
  if (engine != continuation_->engineReceipt || continuation_->captureReadyAtMonotonicNanoseconds == 0) {
    return std::nullopt;
  }
  // The digest is trimmed and lowercased before the test for 64 hex digits, and the same
  // normalized text goes into the binding and its start receipt ID, so differences in case or
  // spacing cannot produce a different ID.
  const std::string digest = text::lowercased(text::trimmed(continuation_->physicalDeviceUIDDigest));
  if (!hex::isLowercase(digest, 64)) return std::nullopt;
  const std::uint64_t ready = continuation_->captureReadyAtMonotonicNanoseconds;
  binding_ = BoundedRecordingPhysicalCaptureBinding{to, engine, ready, digest, digest,
                                                    boundedRecordingStartReceiptID(to, engine, ready, digest)};
  continuation_.reset();
  // Moved ahead of the bridge's result, so audio arriving in between is already noted for the new
  // segment.
  segment_ = to;
  lastSealedSegment_.reset();
  vad_.resetCounters();
  voiceNoteInFlight_ = false;
  showPill(PillStatus::recording, true);
  return BoundedRecordingAppEffectReceipt{request.applicationID, request.authorityGeneration, request.effect,
                                          "recording-app-" + request.applicationID.lowercaseString(),
                                          binding_->readiness()};
}

// ---- Results ----

void BoundedRecordingAppController::consume(const Result& result, std::function<void()> done) {
  const auto finished = [&done] {
    if (done) done();
  };
  // A snapshot whose authority is refused changes neither phase, session nor segment. The user
  // gets an error, and `done` still runs, so that flags such as tickInFlight_ are released.
  if (!authority_.advance(result.snapshot.authorityGeneration)) {
    host_.log(kRollbackLog);
    host_.setStatus(AppState::error, withDictationKey(kRollbackDetail));
    return finished();
  }
  // Kept from before the snapshot is applied: it tells a first start from a resume, and it chooses
  // between the stopped and the not-started message on failure.
  const Phase previous = phase_;
  const bool inFlight = result.failure && result.failure->kind == Failure::Kind::operationInFlight;
  // An in-flight refusal describes the bridge as it was before the operation that holds it, which may since have
  // rotated into a newer segment: it changes nothing here, and that operation delivers its own result.
  if (inFlight) return finished();
  startInFlight_ = false;
  phase_ = result.snapshot.phase;
  sessionID_ = result.snapshot.sessionID;
  segment_ = result.snapshot.currentSegment;
  // The start event is recorded once per session, when a bound capture with a valid permit takes
  // the phase from idle to recording. A resume comes from paused and records none.
  if (!result.failure && previous == Phase::idle && phase_ == Phase::recording && result.startedSegment &&
      binding_ && binding_->segment == *result.startedSegment && privacyPermit_ &&
      permitStillValid(*privacyPermit_) && !sessionStartObserved_) {
    sessionStartObserved_ = true;
    recordBoundedSessionEvent(host_.productEvents(), SignedAppObserverV2EventName::sessionStarted,
                              BoundedSessionArbiter::SessionKind::recording);
  }
  if (result.resetLocalVoiceDetector) vad_.resetCounters();
  if (bridge_ != nullptr) {
    host_.applyPrivacyPill(bridge_->privacyPill());
  } else {
    host_.applyPrivacyPill(std::nullopt);
  }
  if (!result.failure) {
    // A rotation into the next segment is the checkpoint, whether the tick or a stop-gap asked for it.
    if (result.rotatedFrom) {
      recordBoundedSessionEvent(host_.productEvents(), SignedAppObserverV2EventName::recordingCheckpoint,
                                BoundedSessionArbiter::SessionKind::recording);
    }
    // Runs after the bridge's pill has been applied, so the dismissal inside it has the last word.
    if (result.ended) cleanUpSession();
    host_.reevaluateMemoryReviewSurface();
    host_.noteSessionResultConsumed();
    return finished();
  }
  host_.log(std::string(kFailClosedLog) + failureText(*result.failure));
  // A poisoned bridge may leave the microphone with its last owner. That segment is noted now,
  // because the error report clears binding and continuation when the session has ended, and
  // revoke could then no longer find the engine receipt.
  std::optional<BoundedRecordingSegmentHandle> poisonedCapture;
  if (phase_ == Phase::poisoned) {
    if (binding_) {
      poisonedCapture = binding_->segment;
    } else if (continuation_) {
      poisonedCapture = continuation_->sealedSegment;
    }
  }
  auto report = [weak = std::weak_ptr<BoundedRecordingAppController>(weak_from_this()), ended = result.ended,
                 previous, done = std::move(done)] {
    if (auto self = weak.lock()) {
      if (ended) self->cleanUpSession();
      self->host_.setStatus(AppState::error, previous != Phase::idle ? kStoppedDetail : kNotStartedDetail);
      self->host_.reevaluateMemoryReviewSurface();
    }
    if (done) done();
  };
  // The report waits until the capture has been revoked, so the user is not told that the
  // recording stopped while the engine's stop is still pending.
  if (poisonedCapture) return revoke(*poisonedCapture, std::move(report));
  report();
}

void BoundedRecordingAppController::consumeStop(const Result& result, const Uuid& sessionID,
                                                std::function<void()> done) {
  // Counts as overtaken only if the bridge's snapshot and the controller's own session have both
  // moved on from the session to be stopped. If either still names it, the refusal is consumed as
  // an ordinary failure.
  const bool overtaken = result.failure &&
                         (result.failure->kind == Failure::Kind::noActiveSession ||
                          result.failure->kind == Failure::Kind::sessionMismatch) &&
                         result.snapshot.sessionID != sessionID && sessionID_ != sessionID;
  if (!overtaken) return consume(result, std::move(done));
  // The stop that came first ended the session and said so; this one has nothing left to do.
  (void)authority_.advance(result.snapshot.authorityGeneration);
  if (done) done();
}

// Clears only the controller's record of the session and its pill. It stops no engine and cancels
// no buffer, so a capture still running has to be sealed or revoked beforehand.
void BoundedRecordingAppController::cleanUpSession() {
  phase_ = Phase::idle;
  sessionID_.reset();
  segment_.reset();
  binding_.reset();
  continuation_.reset();
  lastSealedSegment_.reset();
  privacyPermit_.reset();
  sessionStartObserved_ = false;
  host_.dismissPrivacyPill();
}

}  // namespace roridud
