#include "bounded/app/BoundedConversationAppController.hpp"
#include "bounded/app/BoundedSessionProductEvents.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <utility>

#include "base/DictationKeyName.hpp"
#include "base/Text.hpp"
#include "base/async/Executor.hpp"
#include "bounded/bridge/BoundedConversationAppBridge.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace roridud {

namespace {

constexpr std::string_view kConversationPreparingDetail = "正在安全切换到连续对话麦克风…";
constexpr std::string_view kConversationListeningDetail = "连续对话正在听 · {key} 可提交或抢话";
constexpr std::string_view kConversationClosingMicrophoneDetail = "正在安全关闭麦克风…";
constexpr std::string_view kConversationUnderstandingDetail = "连续对话正在理解…";
constexpr std::string_view kConversationEndedDetail = "连续对话已结束";
constexpr std::string_view kConversationStartNotStaged = "连续对话权限仍在完成隐私边界同步；未启动，请重试";
constexpr std::string_view kConversationRollbackLog = "有界对话 authority generation 回退；拒绝投影视图";
constexpr std::string_view kConversationRollbackDetail = "连续对话权限代际异常；请重新按 {key} 发起";
constexpr std::string_view kConversationFailClosedLog = "有界对话 fail-closed：";
constexpr std::string_view kConversationStoppedDetail = "连续对话已安全停止";
constexpr std::string_view kConversationNotStartedDetail = "连续对话未启动：麦克风未取得物理就绪回执，请重试";
constexpr std::string_view kConversationStartReceiptMovedDetail = "连续对话未启动：物理麦克风或隐私回执已变化，请重试";

bool conversationBusy(const BoundedConversationBridgeResult& result) {
  return result.failure && result.failure->kind == BoundedConversationBridgeFailure::Kind::operationInFlight;
}

std::string conversationFailureText(const BoundedConversationBridgeFailure& failure) {
  switch (failure.kind) {
    case BoundedConversationBridgeFailure::Kind::poisoned: return "poisoned(" + failure.reasonCode + ")";
    case BoundedConversationBridgeFailure::Kind::runtime:
      return "runtime(" + (failure.runtime ? BoundedConversationAppBridge::runtimeFailureCode(*failure.runtime) : "") +
             ")";
    case BoundedConversationBridgeFailure::Kind::operationInFlight: return "operationInFlight";
    case BoundedConversationBridgeFailure::Kind::invalidStartAuthority: return "invalidStartAuthority";
    case BoundedConversationBridgeFailure::Kind::startAuthorityReplayed: return "startAuthorityReplayed";
    case BoundedConversationBridgeFailure::Kind::sessionAlreadyActive: return "sessionAlreadyActive";
    case BoundedConversationBridgeFailure::Kind::noActiveSession: return "noActiveSession";
    case BoundedConversationBridgeFailure::Kind::turnMismatch: return "turnMismatch";
    case BoundedConversationBridgeFailure::Kind::phaseMismatch: return "phaseMismatch";
    case BoundedConversationBridgeFailure::Kind::playbackReceiptMismatch: return "playbackReceiptMismatch";
    case BoundedConversationBridgeFailure::Kind::semanticResponseUnsealed: return "semanticResponseUnsealed";
    case BoundedConversationBridgeFailure::Kind::identityExhausted: return "identityExhausted";
    case BoundedConversationBridgeFailure::Kind::schedulerInvariant: return "schedulerInvariant";
    case BoundedConversationBridgeFailure::Kind::invalidHistoryContext: return "invalidHistoryContext";
  }
  return "unknown";
}

// A transcript that may start a conversation: authoritative, complete, undegraded and unflagged, of exactly the
// source turn, with a usable result identifier; its outcome `converse` with a start naming no conversation.
bool admitsConverseStart(const TurnReference& sourceTurn, const TurnFinalResult& final,
                         const VoiceTurnSessionTransition& transition) {
  if (transition.outcome != AgentLoopOutcome::converse || !transition.transition) return false;
  if (transition.transition->action != AgentLoopSessionAction::start || transition.transition->conversationID) {
    return false;
  }
  if (final.turnID != sourceTurn.id || final.generation != sourceTurn.generation) return false;
  if (!final.authoritative || !final.complete || final.degraded || final.requiresConfirmation) return false;
  if (!final.transcriptSource || !final.riskFlags.empty()) return false;
  return !final.resultID.empty() && final.resultID.size() <= TurnFinalResult::maximumResultIDBytes;
}

}  // namespace

std::shared_ptr<BoundedConversationAppController> BoundedConversationAppController::make(
    BoundedConversationAppHost& host, Executor& main, Executor& bridgeLane) {
  return std::shared_ptr<BoundedConversationAppController>(
      new BoundedConversationAppController(host, main, bridgeLane));
}

BoundedConversationAppController::BoundedConversationAppController(BoundedConversationAppHost& host, Executor& main,
                                                                   Executor& bridgeLane)
    : host_(host), main_(main), bridgeLane_(bridgeLane) {}

BoundedConversationAppController::~BoundedConversationAppController() = default;

std::optional<TurnReference> BoundedConversationAppController::turnReference(
    const BoundedConversationTurnHandle& handle) {
  if (handle.generation == 0 || handle.generation > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return TurnReference{handle.turnID, static_cast<std::uint32_t>(handle.generation), TurnMode::dictate};
}

void BoundedConversationAppController::attachBridge(BoundedConversationAppBridge* bridge) {
  if (bridge_ == nullptr) bridge_ = bridge;
}

void BoundedConversationAppController::shutDown() {
  closing_->store(true);
  bridge_ = nullptr;
}

// A port call waits on the lane for main's answer; a controller that is gone, or going, answers nothing.
BoundedConversationAppPorts BoundedConversationAppController::ports() {
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  Executor* main = &main_;
  const auto hop = [weak, main, closing = closing_]<class Answer>(
                       std::function<void(BoundedConversationAppController&, std::function<void(Answer)>)> body)
      -> Answer {
    if (closing->load()) return Answer{};
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    main->post([weak, body = std::move(body), promise]() mutable {
      auto self = weak.lock();
      if (!self) return promise->set_value(Answer{});
      auto answered = std::make_shared<bool>(false);
      body(*self, [promise, answered](Answer answer) {
        if (std::exchange(*answered, true)) return;
        promise->set_value(std::move(answer));
      });
    });
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (closing->load()) return Answer{};
    }
    return future.get();
  };
  BoundedConversationAppPorts ports;
  ports.apply = [hop](const BoundedConversationAppEffectRequest& request) {
    using Answer = std::optional<BoundedConversationAppEffectReceipt>;
    return hop(std::function<void(BoundedConversationAppController&, std::function<void(Answer)>)>(
        [request](BoundedConversationAppController& self, std::function<void(Answer)> done) {
          self.applyEffect(request, std::move(done));
        }));
  };
  ports.mutePlayback = [hop](const BoundedConversationPlaybackMuteRequest& request) {
    using Answer = std::optional<BoundedConversationPlaybackMuteReceipt>;
    return hop(std::function<void(BoundedConversationAppController&, std::function<void(Answer)>)>(
        [request](BoundedConversationAppController& self, std::function<void(Answer)> done) {
          self.mutePlayback(request, std::move(done));
        }));
  };
  return ports;
}

void BoundedConversationAppController::callBridge(BridgeOperation operation, std::function<void(Result)> done) {
  if (bridge_ == nullptr) return;
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  BoundedConversationAppBridge* bridge = bridge_;
  Executor* main = &main_;
  bridgeLane_.post([weak, bridge, main, closing = closing_, operation = std::move(operation),
                    done = std::move(done)]() mutable {
    if (weak.expired() || closing->load()) return;
    Result result = operation(*bridge);
    main->post([weak, result = std::move(result), done = std::move(done)] {
      if (weak.lock()) done(result);
    });
  });
}

void BoundedConversationAppController::callAndConsume(BridgeOperation operation, std::function<void()> done) {
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  callBridge(std::move(operation), [weak, done = std::move(done)](Result result) mutable {
    if (auto self = weak.lock()) self->consume(result, std::move(done));
  });
}

// ---- Staging and the start ----

bool BoundedConversationAppController::beginPendingStart(const TurnReference& sourceTurn,
                                                         PrivacyEffectPermit permit) {
  if (authorityRefreshInFlight_ || pendingStart_ || staged_ || turn_ || phase_ != Phase::idle) return false;
  if (host_.activeSessionTurn() != sourceTurn || host_.activeVoiceTurnPrivacyPermit() != permit) return false;
  if (host_.pendingDictationTurn() != sourceTurn || !host_.acceptsPrivacyEffect(permit, sourceTurn)) return false;
  pendingStart_ = PendingBoundedSessionStart{PendingBoundedSessionStart::Kind::conversation, sourceTurn, permit};
  return true;
}

bool BoundedConversationAppController::startFromVoiceTurn(const TurnReference& sourceTurn,
                                                          PrivacyEffectPermit permit, std::string resultID) {
  if (bridge_ == nullptr || !beginPendingStart(sourceTurn, permit)) return false;
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  callBridge(
      [authority = BoundedConversationFnStartAuthority{sourceTurn.id, sourceTurn.generation, std::move(resultID),
                                                       authority_.value}](BoundedConversationAppBridge& bridge) {
        return bridge.startConversation(authority);
      },
      [weak, sourceTurn, permit](Result result) {
        if (auto self = weak.lock()) self->finishStartFromVoiceTurn(result, sourceTurn, permit);
      });
  return true;
}

void BoundedConversationAppController::finishStartFromVoiceTurn(const Result& result, const TurnReference& sourceTurn,
                                                                 PrivacyEffectPermit permit) {
  if (finalizeStagedStart(result, sourceTurn, permit)) return consume(result);
  if (pendingStart_ == PendingBoundedSessionStart{PendingBoundedSessionStart::Kind::conversation, sourceTurn, permit}) {
    (void)host_.settleTurnAborted(sourceTurn);
    pendingStart_.reset();
  }
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  // The staged capture is given up, and the user is told last that the microphone or the privacy receipt moved
  // under the start.
  auto abandon = [weak] {
    if (auto self = weak.lock()) {
      self->abandonStagedCapture(std::nullopt, [weak] {
        if (auto again = weak.lock()) again->host_.setStatus(AppState::error, kConversationStartReceiptMovedDetail);
      });
    }
  };
  // A start the bridge refused is shown as such; one it did start but this side cannot take is closed at a
  // privacy boundary, so that no conversation runs without an accepted start.
  if (result.failure || !result.snapshot.sessionID) return consume(result, abandon);
  const auto reason = host_.captureBlockReason();
  callAndConsume([reason](BoundedConversationAppBridge& bridge) { return bridge.applyPrivacyBoundary(reason); },
                 abandon);
}

bool BoundedConversationAppController::projectConverseTransition(const VoiceTurnSessionTransition& transition,
                                                                 const TurnFinalResult& final,
                                                                 const TurnReference& sourceTurn,
                                                                 PrivacyEffectPermit permit) {
  if (bridge_ == nullptr || !transition.transition || transition.outcome != AgentLoopOutcome::converse) return false;
  if (transition.transition->action == AgentLoopSessionAction::end) {
    // Only the running conversation's own turn ends it, naming this conversation or none: an end from any other
    // turn, or naming another conversation, is refused to the slip and leaves it running. Ending asks for no sound
    // start receipt: saying "stop" must work however the transcript was heard.
    const std::optional<std::string>& named = transition.transition->conversationID;
    if (!turn_ || turnReference(*turn_) != sourceTurn) return false;
    if (named && Uuid::parse(text::lowercased(*named)) != turn_->conversationID) return false;
    // The turn that asked is settled first; one settled already (by a privacy boundary, a barge-in) asks no more.
    if (!host_.settleTurnDelivered(sourceTurn, std::nullopt)) return true;
    stopFailSafe(Control::fnVoiceTurn);
    return true;
  }
  if (!admitsConverseStart(sourceTurn, final, transition)) return false;
  if (startFromVoiceTurn(sourceTurn, permit, final.resultID)) return true;
  // A start that could not be staged beside no conversation (another start pending, the authority being refreshed,
  // the turn or its permit moved) may be asked again; one beside a running conversation is refused as any other.
  if (turn_ || staged_ || phase_ != Phase::idle) return false;
  host_.showResultSlip(kConversationStartNotStaged);
  return true;
}

// ---- A turn's capture ----

bool BoundedConversationAppController::permitMatchesFence(std::optional<PrivacyEffectPermit> permit) const {
  const auto fence = host_.privacyFence();
  return permit && !fence.blocked && fence.epoch == permit->epoch;
}

void BoundedConversationAppController::clearTurnScratch() {
  observedVoice_ = false;
  commitInFlight_ = false;
  commitObservation_.reset();
  vad_.resetCounters();
}

// The first turn is admitted against the staged start of the voice turn that asked for the conversation. A later
// turn (the next one after a reply, or one a barge-in opens) is admitted while the conversation's first turn's
// permit still holds at the fence and nothing else owns the microphone; it becomes the gateway turn at once.
void BoundedConversationAppController::startCapture(const BoundedConversationTurnHandle& handle,
                                                    std::function<void(bool)> completion) {
  const auto refuse = [&] { completion(false); };
  if (!turnReference(handle) || !host_.configurationLoaded()) return refuse();
  if (host_.manualCapturePending() || staged_) return refuse();
  std::optional<PrivacyEffectPermit> permit;
  const bool later = !pendingStart_;
  if (!later) {
    if (pendingStart_->kind != PendingBoundedSessionStart::Kind::conversation) return refuse();
    const TurnReference& source = pendingStart_->sourceTurn;
    if (host_.activeSessionTurn() != source || host_.activeVoiceTurnPrivacyPermit() != pendingStart_->privacyPermit ||
        host_.pendingDictationTurn() != source) {
      return refuse();
    }
    if (host_.captureBlocked() || !host_.acceptsPrivacyEffect(pendingStart_->privacyPermit, source)) return refuse();
    permit = pendingStart_->privacyPermit;
  } else {
    if (!turn_ || turn_->conversationID != handle.conversationID || !conversationPermit_) return refuse();
    if (host_.captureModeIsDictation() || host_.captureAudioGeneration() || host_.engineCapturing()) return refuse();
    const auto active = host_.activeSessionTurn();
    if (active && active != turnReference(*turn_)) return refuse();
    if (host_.captureBlocked() || !permitMatchesFence(conversationPermit_)) return refuse();
    permit = conversationPermit_;
  }
  turn_ = handle;
  clearTurnScratch();
  host_.setStatus(AppState::preparing, kConversationPreparingDetail);
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  host_.suspendSpeechForCapture([weak, handle, permit = *permit, later,
                                 completion = std::move(completion)](std::optional<std::uint64_t> muted) mutable {
    auto self = weak.lock();
    if (!self) return completion(false);
    if (!muted) {
      if (self->turn_ == handle) self->turn_.reset();
      self->host_.resumeSpeechOutput();
      return completion(false);
    }
    self->startCaptureAfterSuspend(handle, permit, later, std::move(completion));
  });
}

void BoundedConversationAppController::startCaptureAfterSuspend(BoundedConversationTurnHandle handle,
                                                                PrivacyEffectPermit permit, bool later,
                                                                std::function<void(bool)> completion) {
  const auto stillCurrent = [this, &handle, permit, later] {
    const auto held = later ? conversationPermit_ : host_.activeVoiceTurnPrivacyPermit();
    return turn_ == handle && held == permit && permitMatchesFence(held) && !host_.captureBlocked();
  };
  if (!stillCurrent()) {
    if (turn_ == handle) turn_.reset();
    host_.resumeSpeechOutput();
    return completion(false);
  }
  host_.releaseDelegatedVoiceItem();
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  host_.startEngineCapture([weak, handle, permit, later, completion = std::move(completion)](BoundedConversationAppHost::EngineStart started) mutable {
    auto self = weak.lock();
    if (!self) return completion(false);
    self->startCaptureAfterEngine(handle, permit, later, started, std::move(completion));
  });
}

void BoundedConversationAppController::startCaptureAfterEngine(BoundedConversationTurnHandle handle,
                                                               PrivacyEffectPermit permit, bool later,
                                                               BoundedConversationAppHost::EngineStart started,
                                                               std::function<void(bool)> completion) {
  const auto held = later ? conversationPermit_ : host_.activeVoiceTurnPrivacyPermit();
  if (started == BoundedConversationAppHost::EngineStart::failed || turn_ != handle || held != permit || !permitMatchesFence(held) ||
      host_.captureBlocked()) {
    host_.cancelCapturePreparation();
    if (turn_ == handle) turn_.reset();
    host_.resumeSpeechOutput();
    return completion(false);
  }
  if (started == BoundedConversationAppHost::EngineStart::adoptedExisting) host_.adoptCaptureForNewTurn();
  const std::uint64_t generation = host_.beginCaptureBuffer();
  host_.setCaptureAudioGeneration(generation);
  if (!host_.authorizeIngress(generation, permit)) {
    host_.setActiveCapturePrivacyPermit(std::nullopt);
    host_.revokeIngress();
    host_.cancelCaptureBuffer(generation);
    host_.setCaptureAudioGeneration(std::nullopt);
    std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
    return host_.stopEngineCapture([weak, handle, completion = std::move(completion)](bool) {
      if (auto self = weak.lock()) {
        if (self->turn_ == handle) self->turn_.reset();
        if (!self->host_.captureBlocked()) self->host_.resumeAudioSurfaces();
      }
      completion(false);
    });
  }
  if (!later) {
    // Nothing reaches the gateway until the finalize sends the stream's start, which replays the buffer.
    staged_ = StagedCapture{handle, permit, generation};
    return completion(true);
  }
  // The turn before this one (cut by a barge-in while it still waited for its answer) is done.
  const TurnReference reference = *turnReference(handle);
  if (const auto active = host_.activeSessionTurn(); active && *active != reference) {
    (void)host_.settleTurnAborted(*active);
  }
  host_.beginBoundedGatewayTurn(reference, permit);
  host_.setStatus(AppState::conversing, withDictationKey(kConversationListeningDetail));
  completion(true);
}

bool BoundedConversationAppController::finalizeStagedStart(const Result& result, const TurnReference& sourceTurn,
                                                           PrivacyEffectPermit permit) {
  const bool current = host_.activeSessionTurn() == sourceTurn;
  const bool valid = host_.acceptsPrivacyEffect(permit, sourceTurn);
  if (!BoundedSessionStartReceiptPolicy::acceptsConversation(result, authority_.value, current, valid)) return false;
  if (!result.nextCapture || !staged_ || staged_->handle != *result.nextCapture || staged_->privacyPermit != permit) {
    return false;
  }
  const auto reference = turnReference(staged_->handle);
  if (host_.captureAudioGeneration() != staged_->captureBufferGeneration || turn_ != staged_->handle ||
      !host_.engineCapturing() || !reference || host_.captureBlocked()) {
    return false;
  }
  if (pendingStart_ != PendingBoundedSessionStart{PendingBoundedSessionStart::Kind::conversation, sourceTurn, permit}) return false;
  const bool settled = host_.settleTurnDelivered(sourceTurn, staged_->captureBufferGeneration);
  pendingStart_.reset();
  if (!settled) return false;
  staged_.reset();
  conversationPermit_ = permit;
  host_.beginBoundedGatewayTurn(*reference, permit);
  host_.setStatus(AppState::conversing, withDictationKey(kConversationListeningDetail));
  return true;
}

void BoundedConversationAppController::abandonStagedCapture(const std::optional<BoundedConversationTurnHandle>& handle,
                                                            std::function<void()> done) {
  if (!staged_ || (handle && *handle != staged_->handle)) return done();
  const StagedCapture abandoned = *staged_;
  staged_.reset();
  host_.setActiveCapturePrivacyPermit(std::nullopt);
  host_.revokeIngress();
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  host_.stopEngineCapture([weak, abandoned, done = std::move(done)](bool) {
    if (auto self = weak.lock()) {
      auto& host = self->host_;
      host.cancelCaptureBuffer(abandoned.captureBufferGeneration);
      if (host.captureAudioGeneration() == abandoned.captureBufferGeneration) host.setCaptureAudioGeneration(std::nullopt);
      self->turn_.reset();
      self->clearTurnScratch();
      if (!host.captureBlocked()) host.resumeAudioSurfaces();
    }
    done();
  });
}

void BoundedConversationAppController::commitCapture(const BoundedConversationTurnHandle& handle,
                                                     std::function<void(bool)> completion) {
  const auto reference = turnReference(handle);
  if (!reference || turn_ != handle || host_.activeSessionTurn() != reference) return completion(false);
  if (!host_.captureModeIsDictation() || !observedVoice_) return completion(false);
  if (!commitObservation_ || commitObservation_->handle != handle) return completion(false);
  const std::uint64_t committedAt = commitObservation_->committedAtNanoseconds;
  commitObservation_.reset();
  host_.endCaptureMode();
  host_.setStatus(AppState::processing, kConversationClosingMicrophoneDetail);
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  host_.stopEngineCapture([weak, reference = *reference, committedAt,
                           completion = std::move(completion)](bool complete) {
    auto self = weak.lock();
    if (!self) return completion(false);
    auto& host = self->host_;
    if (host.activeSessionTurn() != reference) return completion(false);
    host.setActiveCapturePrivacyPermit(std::nullopt);
    host.revokeIngress();
    auto audio = complete ? host.finishCapturedAudio() : std::nullopt;
    if (!audio || audio->pcm16.size() <= kMinimumCommitPCMBytes) {
      host.clearForwarding();
      if (!host.captureBlocked()) host.resumeAudioSurfaces();
      return completion(false);
    }
    if (!host.captureBlocked()) host.resumeAudioSurfaces();
    host.clearForwarding();
    host.handOffCommittedAudio(std::move(*audio), reference, committedAt);
    host.setStatus(AppState::processing, kConversationUnderstandingDetail);
    completion(true);
  });
}

void BoundedConversationAppController::cancelTurn(const BoundedConversationTurnHandle& handle,
                                                  std::function<void(bool)> completion) {
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  revokeCapture(handle, [weak, handle, completion = std::move(completion)](bool revoked) {
    auto self = weak.lock();
    if (!self || !revoked) return completion(false);
    const auto reference = turnReference(handle);
    if (!reference || self->host_.activeSessionTurn() != reference) return completion(true);
    completion(self->host_.settleTurnAborted(*reference));
  });
}

void BoundedConversationAppController::revokeCapture(const BoundedConversationTurnHandle& handle,
                                                     std::function<void(bool)> completion) {
  if (turn_ != handle) return completion(false);
  host_.endCaptureMode();
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  host_.stopEngineCapture([weak, completion = std::move(completion)](bool complete) {
    auto self = weak.lock();
    if (!self) return completion(false);
    auto& host = self->host_;
    host.setActiveCapturePrivacyPermit(std::nullopt);
    host.revokeIngress();
    (void)host.finishCapturedAudio();
    host.clearDictationUtterance();
    // Under a privacy block speech stays suspended: the boundary silenced it.
    if (!host.captureBlocked()) host.resumeAudioSurfaces();
    // A revoked capture keeps nothing, so what must be proven is that the microphone is off: a stop that joined
    // the privacy boundary's own stop answers that one's readiness, which may be short of a complete seal.
    completion(complete || !host.engineCapturing());
  });
}

bool BoundedConversationAppController::finishSession(const BoundedConversationSessionEnd& end) {
  if (!turn_ || turn_->conversationID != end.sessionID) return false;
  if (const auto active = host_.activeSessionTurn()) (void)host_.settleTurnAborted(*active);
  const bool observed = sessionStartObserved_;
  teardown();
  if (observed) {
    recordBoundedSessionEvent(host_.productEvents(), SignedAppObserverV2EventName::sessionStopped,
                              BoundedSessionArbiter::SessionKind::conversation, end.reason);
  }
  if (std::exchange(stoppingForCaptureDeath_, false)) {
    host_.setStatus(AppState::error, kConversationStoppedDetail);
  } else {
    host_.setStatus(AppState::idle, kConversationEndedDetail);
  }
  return true;
}

void BoundedConversationAppController::teardown() {
  retirePlayback();
  phase_ = Phase::idle;
  turn_.reset();
  historyTurn_.reset();
  history_.clear();
  clearTurnScratch();
  swallowNextFnUp = false;
  conversationPermit_.reset();
  sessionStartObserved_ = false;
  pillShown_ = false;
  host_.dismissPrivacyPill();
}

// ---- Effects ----

void BoundedConversationAppController::applyEffect(
    const BoundedConversationAppEffectRequest& request,
    std::function<void(std::optional<BoundedConversationAppEffectReceipt>)> completion) {
  const auto answer = [request, completion = std::move(completion)](bool done) {
    if (!done) return completion(std::nullopt);
    completion(BoundedConversationAppEffectReceipt{request.applicationID, request.authorityGeneration, request.effect,
                                                   "app-" + request.applicationID.lowercaseString()});
  };
  const auto& effect = request.effect.value;
  using Effect = BoundedConversationAppEffect;
  if (std::holds_alternative<Effect::PresentSession>(effect)) return answer(true);
  if (const auto* start = std::get_if<Effect::StartStandardVoiceTurnCapture>(&effect)) return startCapture(start->turn, answer);
  if (const auto* commit = std::get_if<Effect::CommitStandardVoiceTurn>(&effect)) return commitCapture(commit->turn, answer);
  if (const auto* cancel = std::get_if<Effect::CancelStandardVoiceTurn>(&effect)) return cancelTurn(cancel->turn, answer);
  if (const auto* revoke = std::get_if<Effect::RevokeStandardVoiceTurnCapture>(&effect)) {
    return revokeCapture(revoke->turn, answer);
  }
  answer(finishSession(std::get<Effect::EndSession>(effect).end));
}

void BoundedConversationAppController::mutePlayback(
    const BoundedConversationPlaybackMuteRequest& request,
    std::function<void(std::optional<BoundedConversationPlaybackMuteReceipt>)> completion) {
  if (!pendingVoice_ || pendingVoice_->turn != request.playback.turn ||
      pendingVoice_->correlationID != request.playback.leaseID) {
    return completion(std::nullopt);
  }
  if (const auto ended = pendingVoice_->endedAtNanoseconds) {
    const std::uint64_t at = std::max(*ended, request.playback.firstSampleAtMonotonicNanoseconds);
    retirePlayback();
    return completion(BoundedConversationPlaybackMuteReceipt{
        request.applicationID, request.authorityGeneration, request.playback.leaseID,
        request.playback.playbackGeneration, at, "mute-" + request.applicationID.lowercaseString()});
  }
  muteInFlight_ = true;
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  host_.stopPlaybackForBargeIn([weak, request, completion = std::move(completion)](std::optional<std::uint64_t> at) {
    auto self = weak.lock();
    if (!self) return completion(std::nullopt);
    self->muteInFlight_ = false;
    // A mute that cannot be shown to follow the audible start proves nothing.
    if (!at || *at < request.playback.firstSampleAtMonotonicNanoseconds) return completion(std::nullopt);
    self->retirePlayback();
    completion(BoundedConversationPlaybackMuteReceipt{request.applicationID, request.authorityGeneration,
                                                      request.playback.leaseID, request.playback.playbackGeneration,
                                                      *at, "mute-" + request.applicationID.lowercaseString()});
  });
}

// ---- Results ----

void BoundedConversationAppController::consume(const Result& result, std::function<void()> done) {
  const auto finished = [&done] {
    if (done) done();
  };
  // The bridge was busy with another operation, whose own answer will come: this one says nothing about the
  // conversation, and taking its snapshot (or its failure) would tear down a healthy session.
  if (conversationBusy(result)) return finished();
  if (!authority_.advance(result.snapshot.authorityGeneration)) {
    host_.log(kConversationRollbackLog);
    host_.setStatus(AppState::error, withDictationKey(kConversationRollbackDetail));
    return finished();
  }
  // A stop that reached the bridge after the session ended (a reply cut off by the boundary that ended it asks
  // for one) finds none: the conversation is over here as well, so nothing failed and there is nothing to tell.
  if (result.failure && result.failure->kind == BoundedConversationBridgeFailure::Kind::noActiveSession &&
      phase_ == Phase::idle && !turn_ && !staged_ && !pendingStart_) {
    return finished();
  }
  const Phase previous = phase_;
  const std::optional<BoundedConversationTurnHandle> previousTurn = turn_;
  phase_ = result.snapshot.phase;
  turn_ = result.snapshot.currentTurn;
  bool startedNow = false;
  if (!result.failure && previous == Phase::idle && phase_ == Phase::capturing && result.nextCapture &&
      result.nextCapture == result.snapshot.currentTurn && turnReference(*result.nextCapture) &&
      turnReference(*result.nextCapture) == host_.activeSessionTurn() && host_.captureModeIsDictation() &&
      host_.engineCapturing() && permitMatchesFence(host_.activeVoiceTurnPrivacyPermit()) && !host_.captureBlocked() &&
      !sessionStartObserved_) {
    sessionStartObserved_ = true;
    startedNow = true;
    recordBoundedSessionEvent(host_.productEvents(), SignedAppObserverV2EventName::sessionStarted,
                              BoundedSessionArbiter::SessionKind::conversation);
  }
  if (result.nextCapture && bridge_ != nullptr) {
    try {
      auto snapshot = bridge_->historyForCurrentTurn(*result.nextCapture);
      historyTurn_ = result.nextCapture;
      history_ = std::move(snapshot.entries);
    } catch (...) {
      // The bridge has moved past that turn; the history stays as it was.
    }
  }
  // The pill is shared with recordings: a conversation hides it only when it was the one showing it.
  const auto projection = bridge_ != nullptr ? bridge_->privacyPill() : std::nullopt;
  if (projection || pillShown_) host_.applyPrivacyPill(projection);
  pillShown_ = projection.has_value();
  if (result.snapshot.phase == Phase::poisoned || result.snapshot.poisonedReasonCode ||
      (result.failure && result.failure->kind == BoundedConversationBridgeFailure::Kind::poisoned)) {
    bridgePoisoned_ = true;
  }
  if (result.failure) {
    host_.log(std::string(kConversationFailClosedLog) + conversationFailureText(*result.failure));
    host_.revokeActiveSemanticResponse();
    // The gateway turn of the conversation's turn ends with it: no end-of-session effect will settle it, and a
    // turn left active would hold off the next dictation.
    for (const auto& held : {previousTurn, result.snapshot.currentTurn}) {
      const auto reference = held ? turnReference(*held) : std::nullopt;
      if (reference && host_.activeSessionTurn() == reference) (void)host_.settleTurnAborted(*reference);
    }
    teardown();
    host_.setStatus(AppState::error, previous != Phase::idle ? kConversationStoppedDetail : kConversationNotStartedDetail);
  } else {
    if (previous != Phase::idle && result.nextCapture) {
      recordBoundedSessionEvent(host_.productEvents(), SignedAppObserverV2EventName::sessionTurnCompleted,
                                BoundedSessionArbiter::SessionKind::conversation);
    }
    if (result.ended || phase_ == Phase::poisoned) teardown();
    if ((previous != Phase::idle && result.nextCapture) || startedNow) {
      host_.noteSessionTurnCompleted();
    }
  }
  host_.reevaluateMemoryReviewSurface();
  finished();
}

// A poisoned bridge is not ticked: it would answer every second with its poison, and nothing moves it again.
void BoundedConversationAppController::tick() {
  if (bridge_ == nullptr || tickInFlight_ || bridgePoisoned_) return;
  tickInFlight_ = true;
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  callBridge([](BoundedConversationAppBridge& bridge) { return bridge.tick(); }, [weak](Result result) {
    auto self = weak.lock();
    if (!self) return;
    self->tickInFlight_ = false;
    self->consume(result);
  });
}

void BoundedConversationAppController::stopFromPill(const std::string& sessionID) {
  const std::string requested = text::lowercased(sessionID);
  if (!turn_ || turn_->conversationID.lowercaseString() != requested || bridge_ == nullptr) return;
  stopFromPill(turn_->conversationID, kBusyRetries);
}

void BoundedConversationAppController::stopFromPill(const Uuid& sessionID, int retriesLeft) {
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  // The session the pill showed has ended meanwhile: nothing is left to stop.
  callUntilTaken([](BoundedConversationAppBridge& bridge) { return bridge.stopExplicitly(Control::privacyPillStop); },
                 retriesLeft,
                 [weak, sessionID] {
                   auto self = weak.lock();
                   return self && self->turn_ && self->turn_->conversationID == sessionID;
                 },
                 {});
}

void BoundedConversationAppController::applyPrivacyBoundary(
    std::optional<BoundedSessionArbiter::PrivacyBoundaryReason> reason, std::function<void()> done) {
  if (bridge_ == nullptr) {
    if (done) done();
    return;
  }
  authorityRefreshInFlight_ = true;
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  callUntilTaken(
      [reason](BoundedConversationAppBridge& bridge) {
        return reason ? bridge.applyPrivacyBoundary(*reason) : bridge.stopExplicitly(Control::fnVoiceTurn);
      },
      kBusyRetries, [] { return true; },
      [weak, done = std::move(done)] {
        if (auto self = weak.lock()) self->authorityRefreshInFlight_ = false;
        if (done) done();
      });
}

void BoundedConversationAppController::callUntilTaken(BridgeOperation operation, int retriesLeft,
                                                      std::function<bool()> stillWanted, std::function<void()> done) {
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  callRetryingBusy(std::move(operation), retriesLeft, std::move(stillWanted),
                   [weak, done = std::move(done)](Result result) mutable {
                     if (auto self = weak.lock()) self->consume(result, std::move(done));
                   });
}

void BoundedConversationAppController::callRetryingBusy(BridgeOperation operation, int retriesLeft,
                                                        std::function<bool()> stillWanted,
                                                        std::function<void(Result)> done) {
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  callBridge(operation, [weak, operation, retriesLeft, stillWanted = std::move(stillWanted),
                         done = std::move(done)](Result result) mutable {
    auto self = weak.lock();
    if (!self) return;
    if (conversationBusy(result) && retriesLeft > 0) {
      return self->host_.after(kBusyRetryDelay, [weak, operation = std::move(operation), retriesLeft,
                                                     stillWanted = std::move(stillWanted), done = std::move(done),
                                                     result = std::move(result)]() mutable {
        auto again = weak.lock();
        if (!again) return;
        // Nothing is left to ask for: the busy answer says nothing, and is handed on as such.
        if (!stillWanted()) return done(result);
        again->callRetryingBusy(std::move(operation), retriesLeft - 1, std::move(stillWanted), std::move(done));
      });
    }
    done(result);
  });
}

void BoundedConversationAppController::callRetryingAndConsume(BridgeOperation operation, std::function<void()> done) {
  callUntilTaken(std::move(operation), kBusyRetries, [] { return true; }, std::move(done));
}

// ---- The voice and the fn key ----

void BoundedConversationAppController::requestCommit(std::uint64_t committedAtNanoseconds) {
  if (commitInFlight_ || !turn_ || bridge_ == nullptr) return;
  if (!observedVoice_) return stopFailSafe(Control::fnVoiceTurn);
  const BoundedConversationTurnHandle handle = *turn_;
  commitObservation_ = CommitObservation{handle, committedAtNanoseconds};
  commitInFlight_ = true;
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  callRetryingBusy([handle](BoundedConversationAppBridge& bridge) { return bridge.commitCapture(handle, true); },
                   kBusyRetries, [] { return true; }, [weak, handle](Result result) {
               auto self = weak.lock();
               if (!self) return;
               self->commitInFlight_ = false;
               if (self->commitObservation_ && self->commitObservation_->handle == handle) {
                 self->commitObservation_.reset();
               }
               self->consume(result);
             });
}

// The barge-in revokes the reply's voice before the bridge is asked, so the reply's announcement may end (or play
// its first sample) before the bridge's exact mute of it reaches this side. Such a report, sent at once, reached
// the bridge behind the barge-in and stopped (or failed) the turn the barge-in opened. It waits for the barge-in's
// answer instead: an accepted barge-in has retired the reply, so the report finds nothing to tell; a refused one
// has failed the conversation closed, or, refused as busy, left the reply to its report.
void BoundedConversationAppController::beginBargeIn() {
  if (bridge_ == nullptr) return;
  ++bargeInsInFlight_;
  host_.cancelPendingUnifiedVoiceTurn();
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  const auto ask = [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->callRetryingBusy([](BoundedConversationAppBridge& bridge) { return bridge.fnBargeIn(); }, kBusyRetries,
                           [] { return true; }, [weak](Result result) {
      auto self = weak.lock();
      if (!self) return;
      --self->bargeInsInFlight_;
      if (!result.failure) {
        self->retirePlayback();
        return self->consume(result, [weak] {
          if (auto again = weak.lock()) again->releaseHeldReplyReports();
        });
      }
      // The press's release must not be taken as a new gesture.
      self->consume(result, [weak] {
        if (auto again = weak.lock()) {
          again->host_.resetFnGesture();
          again->releaseHeldReplyReports();
        }
      });
    });
  };
  // A reply whose first sample is still being reported completes its turn first: the bridge learns of the
  // playback before it is cut.
  if (voiceStartTask_ && !voiceStartTask_->done) return voiceStartTask_->waiters.push_back(ask);
  ask();
}

bool BoundedConversationAppController::holdDuringBargeIn(std::function<void()> report) {
  if (bargeInsInFlight_ == 0) return false;
  heldReplyReports_.push_back(std::move(report));
  return true;
}

void BoundedConversationAppController::releaseHeldReplyReports() {
  if (bargeInsInFlight_ > 0) return;
  for (auto& report : std::exchange(heldReplyReports_, {})) report();
}

void BoundedConversationAppController::stopFailSafe(Control source) {
  if (bridge_ == nullptr) return;
  callRetryingAndConsume([source](BoundedConversationAppBridge& bridge) { return bridge.stopExplicitly(source); });
}

void BoundedConversationAppController::stopForCaptureDeath(const std::string& reason) {
  if (bridge_ == nullptr || phase_ != Phase::capturing || !turn_) return;
  host_.log("有界对话采集终态：" + reason + "；连续对话安全停止");
  stoppingForCaptureDeath_ = true;
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  callRetryingAndConsume([](BoundedConversationAppBridge& bridge) { return bridge.stopExplicitly(Control::fnVoiceTurn); },
                         [weak] {
                           if (auto self = weak.lock()) self->stoppingForCaptureDeath_ = false;
                         });
}

bool BoundedConversationAppController::ownsChunk(const std::optional<TurnReference>& activeSessionTurn,
                                                 std::optional<std::uint64_t> chunkGeneration,
                                                 std::optional<std::uint64_t> captureGeneration) const {
  if (phase_ != Phase::capturing || !turn_ || !activeSessionTurn) return false;
  if (turnReference(*turn_) != activeSessionTurn) return false;
  if (chunkGeneration) return chunkGeneration == captureGeneration;
  return !captureGeneration;
}

void BoundedConversationAppController::consumeChunk(ByteView pcm) {
  switch (vad_.consume(pcm)) {
    case LocalVADEvent::none: return;
    case LocalVADEvent::speechStarted: observedVoice_ = true; return;
    case LocalVADEvent::endpointReached:
      observedVoice_ = true;
      return requestCommit(host_.uptimeNanoseconds());
    case LocalVADEvent::maximumSegmentReached:
      if (observedVoice_) return requestCommit(host_.uptimeNanoseconds());
      vad_.resetCounters();
      return;
  }
}

// ---- The reply's playback ----

bool BoundedConversationAppController::beginStandardReply(const BoundedConversationTurnHandle& turn,
                                                          std::string userText, std::string assistantText,
                                                          std::optional<std::string> correlationID) {
  if (bridge_ == nullptr || turn_ != turn || phase_ == Phase::idle || phase_ == Phase::poisoned) return false;
  retirePlayback();
  if (!correlationID) {
    BoundedConversationTurnCompletion completion{turn, std::move(userText), std::move(assistantText),
                                                 BoundedConversationTurnSurface::textOrSilent()};
    callRetryingAndConsume(
        [completion](BoundedConversationAppBridge& bridge) { return bridge.completeTurn(completion); });
    return true;
  }
  if (playbackGeneration_ == std::numeric_limits<std::uint64_t>::max()) {
    stopFailSafe(Control::fnVoiceTurn);
    return false;
  }
  ++playbackGeneration_;
  pendingVoice_ = PendingVoice{turn,        std::move(userText), std::move(assistantText), std::move(*correlationID),
                               playbackGeneration_, std::nullopt, std::nullopt};
  return true;
}

void BoundedConversationAppController::handleFirstSample(const std::string& correlationID, std::uint64_t timestamp) {
  if (timestamp == 0) return;
  if (holdDuringBargeIn([this, correlationID, timestamp] { handleFirstSample(correlationID, timestamp); })) return;
  if (semanticPlayback_ && (correlationID == semanticPlayback_->earlyCorrelationID() ||
                            correlationID == semanticPlayback_->continuationCorrelationID())) {
    return updateSemanticPlayback(
        [&](SemanticPlayback& playback) { return playback.recordFirstSample(correlationID, timestamp); });
  }
  if (!pendingVoice_ || !pendingVoice_->canonicalAssistantText ||
      pendingVoice_->correlationID != correlationID || voiceStartTask_ || bridge_ == nullptr) {
    return;
  }
  const std::string lease(text::trimmed(correlationID));
  const std::string receipt = "first-" + lease;
  if (lease.empty() || lease.size() > 128 || receipt.size() > 256 || pendingVoice_->playbackGeneration == 0) return;
  const PendingVoice& voice = *pendingVoice_;
  BoundedConversationTurnCompletion completion{
      voice.turn, voice.authoritativeUserText, *voice.canonicalAssistantText,
      BoundedConversationTurnSurface::semanticVoice(
          BoundedConversationPlaybackCorrelation{voice.turn, lease, voice.playbackGeneration, timestamp, receipt})};
  auto task = std::make_shared<VoiceStartTask>();
  voiceStartTask_ = task;
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  callRetryingBusy([completion](BoundedConversationAppBridge& bridge) { return bridge.completeTurn(completion); },
                   kBusyRetries, [] { return true; }, [weak, task](Result result) {
                     const auto release = [task] { task->finish(); };
                     auto self = weak.lock();
                     if (!self) return release();
                     self->consume(result, release);
                   });
}

void BoundedConversationAppController::handleSpeechOutcome(const std::string& correlationID, SpeechOutcome outcome) {
  if (muteInFlight_) return;
  if (holdDuringBargeIn([this, correlationID, outcome] { handleSpeechOutcome(correlationID, outcome); })) return;
  if (semanticPlayback_ && (correlationID == semanticPlayback_->earlyCorrelationID() ||
                            correlationID == semanticPlayback_->continuationCorrelationID())) {
    using SegmentOutcome = BoundedConversationSemanticSegmentOutcome;
    // A dropped segment was heard in part only when audio of the reply had already come out.
    const bool possiblyHeard =
        outcome != SpeechOutcome::dropped ||
        (!semanticPlayback_->isTerminal() && semanticPlayback_->mayHaveBeenHeard());
    const SegmentOutcome segment = outcome == SpeechOutcome::spoken
                                       ? SegmentOutcome::completed(host_.uptimeNanoseconds())
                                       : SegmentOutcome::interrupted(possiblyHeard);
    return updateSemanticPlayback(
        [&](SemanticPlayback& playback) { return playback.recordSegmentOutcome(correlationID, segment); });
  }
  if (!pendingVoice_ || pendingVoice_->correlationID != correlationID || bridge_ == nullptr) return;
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  auto report = [weak, correlationID, outcome] {
    if (auto self = weak.lock()) self->reportStandardOutcome(correlationID, outcome);
  };
  // The turn completion of the reply's first sample reaches the bridge before its drain.
  if (voiceStartTask_ && !voiceStartTask_->done) return voiceStartTask_->waiters.push_back(std::move(report));
  report();
}

void BoundedConversationAppController::reportStandardOutcome(std::string correlationID, SpeechOutcome outcome) {
  if (!pendingVoice_ || pendingVoice_->correlationID != correlationID || bridge_ == nullptr) return;
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  if (outcome != SpeechOutcome::spoken) {
    // The stop asks for an exact mute of this playback, which its ended announcement proves: the reply is kept
    // until then, or the mute could not be answered and the stop would fail the conversation closed.
    pendingVoice_->endedAtNanoseconds = host_.uptimeNanoseconds();
    voiceStartTask_.reset();
    return callRetryingAndConsume(
        [](BoundedConversationAppBridge& bridge) { return bridge.stopExplicitly(Control::fnVoiceTurn); },
        [weak, correlationID] {
          auto self = weak.lock();
          if (self && self->pendingVoice_ && self->pendingVoice_->correlationID == correlationID) {
            self->pendingVoice_.reset();
          }
        });
  }
  const PendingVoice voice = *pendingVoice_;
  auto receipt = BoundedConversationPlaybackDrainReceipt::make(voice.correlationID, voice.playbackGeneration,
                                                               host_.uptimeNanoseconds(), "drain-" + correlationID);
  if (!receipt) return stopFailSafe(Control::fnVoiceTurn);
  callRetryingBusy([receipt = *receipt](BoundedConversationAppBridge& bridge) { return bridge.playbackDrained(receipt); },
                   kBusyRetries, [] { return true; }, [weak, correlationID](Result result) {
               auto self = weak.lock();
               if (!self) return;
               if (self->pendingVoice_ && self->pendingVoice_->correlationID == correlationID) {
                 self->pendingVoice_.reset();
                 self->voiceStartTask_.reset();
               }
               self->consume(result);
             });
}

void BoundedConversationAppController::clearPlayback() {
  semanticPlayback_.reset();
  pendingContinuation_.reset();
  if (voiceStartTask_) voiceStartTask_->cancelled = true;
  voiceStartTask_.reset();
  pendingVoice_.reset();
}

void BoundedConversationAppController::retirePlayback() { clearPlayback(); }

void BoundedConversationAppController::cancelPlaybackForFailure() {
  if (semanticPlayback_) {
    host_.revokeActiveSemanticResponse();
    return updateSemanticPlayback([](SemanticPlayback& playback) { return playback.cancel(); });
  }
  pendingContinuation_.reset();
  pendingVoice_.reset();
  if (bridge_ != nullptr) stopFailSafe(Control::fnVoiceTurn);
}

// ---- Semantic playback ----

BoundedConversationAppController::EarlyClause BoundedConversationAppController::openSemanticPlayback(
    const BoundedConversationTurnHandle& handle, std::string_view responseID, std::string_view earlyCorrelationID,
    std::string authoritativeUserText) {
  if (turn_ != handle || phase_ != Phase::thinking || semanticPlayback_ || pendingVoice_) return EarlyClause::drop;
  auto playback = playbackGeneration_ == std::numeric_limits<std::uint64_t>::max()
                      ? std::nullopt
                      : SemanticPlayback::make(handle, responseID, earlyCorrelationID, playbackGeneration_ + 1);
  if (!playback) {
    stopFailSafe(Control::fnVoiceTurn);
    return EarlyClause::dropAndStop;
  }
  ++playbackGeneration_;
  pendingVoice_ = PendingVoice{handle,       std::move(authoritativeUserText), std::nullopt, playback->logicalLeaseID(),
                               playbackGeneration_, std::nullopt,        std::nullopt};
  semanticPlayback_ = std::move(playback);
  return EarlyClause::speak;
}

bool BoundedConversationAppController::semanticPlaybackMatches(const BoundedConversationTurnHandle& handle,
                                                               std::string_view responseID) const {
  return turn_ == handle && semanticPlayback_ && semanticPlayback_->turn() == handle &&
         semanticPlayback_->responseID() == responseID;
}

bool BoundedConversationAppController::sealSemanticReply(const BoundedConversationTurnHandle& handle,
                                                         std::string_view responseID, std::string canonicalText,
                                                         const FinalProjection& projection, bool sealedSpeechPlanned,
                                                         std::optional<PendingContinuation> continuation) {
  const auto refuse = [this] {
    stopFailSafe(Control::fnVoiceTurn);
    return false;
  };
  if (!pendingVoice_ || pendingVoice_->turn != handle || !semanticPlayback_ || semanticPlayback_->turn() != handle ||
      semanticPlayback_->responseID() != responseID) {
    return refuse();
  }
  if (const auto* fallback = std::get_if<FinalProjection::FullFallback>(&projection.value)) {
    if (!sealedSpeechPlanned) return refuse();
    // The whole sealed answer is spoken the standard way under its own correlation; nothing was registered.
    pendingVoice_->correlationID = fallback->correlationID;
    pendingVoice_->semanticPlaybackCorrelation.reset();
  } else if (std::holds_alternative<FinalProjection::Continuation>(projection.value)) {
    if (!continuation) return refuse();
    pendingContinuation_ = std::move(continuation);
  }
  pendingVoice_->canonicalAssistantText = std::move(canonicalText);
  return true;
}

void BoundedConversationAppController::recordSemanticFinalProjection(const FinalProjection& projection,
                                                                     std::string_view responseID) {
  if (!semanticPlayback_ || semanticPlayback_->responseID() != responseID) return cancelPlaybackForFailure();
  updateSemanticPlayback([&](SemanticPlayback& playback) { return playback.recordFinalProjection(projection, true); });
}

void BoundedConversationAppController::updateSemanticPlayback(
    const std::function<SemanticPlayback::Actions(SemanticPlayback&)>& step) {
  if (!semanticPlayback_) return;
  SemanticPlayback playback = *semanticPlayback_;
  SemanticPlayback::Actions actions = step(playback);
  semanticPlayback_ = std::move(playback);
  performSemanticPlaybackActions(actions);
}

void BoundedConversationAppController::performSemanticPlaybackActions(const SemanticPlayback::Actions& actions) {
  using Action = BoundedConversationSemanticPlaybackAction;
  for (const Action& action : actions) {
    if (const auto* begin = std::get_if<Action::BeginLogicalPlayback>(&action.value)) {
      beginSemanticLogicalPlayback(begin->playback);
    } else if (const auto* next = std::get_if<Action::EnqueueContinuation>(&action.value)) {
      enqueueSemanticContinuation(next->correlationID);
    } else if (std::holds_alternative<Action::UseStandardSealedPlayback>(action.value)) {
      // From here the pending voice alone carries the reply, as a standard one; a registration still with the
      // bridge finds no playback when it returns.
      semanticPlayback_.reset();
      pendingContinuation_.reset();
      voiceStartTask_.reset();
    } else if (const auto* drain = std::get_if<Action::DrainLogicalPlayback>(&action.value)) {
      drainSemanticPlayback(drain->receipt);
    } else {
      switch (std::get<Action::Plain>(action.value)) {
        case Action::Plain::waitForLogicalPlaybackRegistration: break;
        case Action::Plain::sealLogicalHistory: sealSemanticHistory(); break;
        case Action::Plain::completeTextOnly: completeSemanticTextOnly(); break;
        case Action::Plain::requireExactMuteBeforeDrain:
        case Action::Plain::failClosedRequiresExactMute: requestSemanticExactMute(); break;
        case Action::Plain::stopSessionAfterExactMute:
        case Action::Plain::failClosed: stopAfterSemanticFailure(); break;
      }
    }
  }
}

void BoundedConversationAppController::enqueueSemanticContinuation(const std::string& correlationID) {
  if (!pendingContinuation_ || pendingContinuation_->correlationID != correlationID || !semanticPlayback_ ||
      (correlationID != semanticPlayback_->earlyCorrelationID() &&
       correlationID != semanticPlayback_->continuationCorrelationID())) {
    return cancelPlaybackForFailure();
  }
  const PendingContinuation continuation = std::move(*pendingContinuation_);
  pendingContinuation_.reset();
  if (continuation.speak) continuation.speak();
}

void BoundedConversationAppController::beginSemanticLogicalPlayback(
    const BoundedConversationPlaybackCorrelation& correlation) {
  if (voiceStartTask_ || !semanticPlayback_ || !pendingVoice_ || bridge_ == nullptr ||
      semanticPlayback_->turn() != correlation.turn || semanticPlayback_->logicalLeaseID() != correlation.leaseID ||
      semanticPlayback_->playbackGeneration() != correlation.playbackGeneration ||
      pendingVoice_->turn != correlation.turn || pendingVoice_->correlationID != correlation.leaseID ||
      pendingVoice_->playbackGeneration != semanticPlayback_->playbackGeneration()) {
    return cancelPlaybackForFailure();
  }
  pendingVoice_->semanticPlaybackCorrelation = correlation;
  const BoundedConversationSemanticPlaybackStart start{pendingVoice_->turn, pendingVoice_->authoritativeUserText,
                                                       correlation};
  const std::string responseID = semanticPlayback_->responseID();
  auto task = std::make_shared<VoiceStartTask>();
  voiceStartTask_ = task;
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  callRetryingBusy(
      [start](BoundedConversationAppBridge& bridge) { return bridge.beginSemanticPlayback(start); }, kBusyRetries,
      [] { return true; },
      [weak, task, responseID, correlation](Result result) {
        const auto release = [task] { task->finish(); };
        auto self = weak.lock();
        if (!self) return release();
        const bool accepted = !result.failure;
        self->consume(result, [weak, release, responseID, correlation, accepted] {
          if (auto again = weak.lock();
              again && again->semanticPlayback_ && again->semanticPlayback_->responseID() == responseID &&
              again->pendingVoice_ && again->pendingVoice_->semanticPlaybackCorrelation == correlation) {
            again->updateSemanticPlayback(
                [accepted](SemanticPlayback& playback) { return playback.recordBridgeRegistration(accepted); });
          }
          release();
        });
      });
}

void BoundedConversationAppController::sealSemanticHistory() {
  if (bridge_ == nullptr || !semanticPlayback_ || !pendingVoice_ || pendingVoice_->turn != semanticPlayback_->turn() ||
      pendingVoice_->correlationID != semanticPlayback_->logicalLeaseID() ||
      !pendingVoice_->semanticPlaybackCorrelation || !pendingVoice_->canonicalAssistantText) {
    return cancelPlaybackForFailure();
  }
  const BoundedConversationTurnCompletion completion{
      pendingVoice_->turn, pendingVoice_->authoritativeUserText, *pendingVoice_->canonicalAssistantText,
      BoundedConversationTurnSurface::semanticVoice(*pendingVoice_->semanticPlaybackCorrelation)};
  const std::string responseID = semanticPlayback_->responseID();
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  callRetryingBusy(
      [completion](BoundedConversationAppBridge& bridge) { return bridge.sealSemanticPlayback(completion); },
      kBusyRetries, [] { return true; },
      [weak, responseID](Result result) {
        auto self = weak.lock();
        if (!self) return;
        const bool accepted = !result.failure;
        self->consume(result, [weak, responseID, accepted] {
          auto again = weak.lock();
          if (!again || !again->semanticPlayback_ || again->semanticPlayback_->responseID() != responseID) return;
          again->updateSemanticPlayback(
              [accepted](SemanticPlayback& playback) { return playback.recordHistorySeal(accepted); });
        });
      });
}

void BoundedConversationAppController::completeSemanticTextOnly() {
  if (bridge_ == nullptr) return;
  if (!pendingVoice_ || !pendingVoice_->canonicalAssistantText) return stopAfterSemanticFailure();
  const PendingVoice voice = *pendingVoice_;
  clearPlayback();
  const BoundedConversationTurnCompletion completion{voice.turn, voice.authoritativeUserText,
                                                     *voice.canonicalAssistantText,
                                                     BoundedConversationTurnSurface::textOrSilent()};
  callRetryingAndConsume(
      [completion](BoundedConversationAppBridge& bridge) { return bridge.completeTurn(completion); });
}

void BoundedConversationAppController::drainSemanticPlayback(const BoundedConversationPlaybackDrainReceipt& receipt) {
  if (bridge_ == nullptr) return;
  if (!pendingVoice_ || pendingVoice_->correlationID != receipt.leaseID() ||
      pendingVoice_->playbackGeneration != receipt.playbackGeneration()) {
    return stopAfterSemanticFailure();
  }
  clearPlayback();
  callRetryingAndConsume([receipt](BoundedConversationAppBridge& bridge) { return bridge.playbackDrained(receipt); });
}

// The reply's output is suspended as for a capture, which answers when its silence was proven; only the stop after
// a failure lifts that suspension again.
void BoundedConversationAppController::requestSemanticExactMute() {
  if (muteInFlight_ || !semanticPlayback_) return;
  muteInFlight_ = true;
  const std::string responseID = semanticPlayback_->responseID();
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  host_.suspendSpeechForCapture([weak, responseID](std::optional<std::uint64_t> mutedAt) {
    auto self = weak.lock();
    if (!self) return;
    self->muteInFlight_ = false;
    if (!mutedAt || !self->semanticPlayback_ || self->semanticPlayback_->responseID() != responseID) {
      return self->stopAfterSemanticFailure();
    }
    // The reply is silent from here: a stop that follows asks the port for an exact mute of this very playback,
    // and only this proof can answer it (nothing is left playing to be stopped again).
    if (self->pendingVoice_) self->pendingVoice_->endedAtNanoseconds = *mutedAt;
    SemanticPlayback playback = *self->semanticPlayback_;
    const SemanticPlayback::Actions actions = playback.recordExactMute(*mutedAt);
    self->semanticPlayback_ = std::move(playback);
    if (actions.empty()) return self->stopAfterSemanticFailure();
    self->performSemanticPlaybackActions(actions);
  });
}

void BoundedConversationAppController::stopAfterSemanticFailure() {
  if (bridge_ == nullptr) return;
  std::weak_ptr<BoundedConversationAppController> weak = weak_from_this();
  callRetryingBusy(
      [](BoundedConversationAppBridge& bridge) { return bridge.stopExplicitly(Control::fnVoiceTurn); },
      kBusyRetries, [] { return true; },
      [weak](Result result) {
        auto self = weak.lock();
        if (!self) return;
        self->retirePlayback();
        self->consume(result, [weak] {
          if (auto again = weak.lock()) again->host_.resumeSpeechOutput();
        });
      });
}

}  // namespace roridud
