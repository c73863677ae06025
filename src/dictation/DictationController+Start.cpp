// The dictation start: the pending capture, the speech hold, the microphone start, the turn, the ingress
// authorization and the "turn.start" message.

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "audio/CapturePCMIngressQueue.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/DictationHotwords.hpp"
#include "dictation/DictationPrivacyBoundary.hpp"
#include "dictation/DictationRecoveryNeighbour.hpp"
#include "dictation/DictationSpeechOutput.hpp"
#include "dictation/DictationTextDelivery.hpp"
#include "dictation/QACampaignNeighbour.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/TurnLedger.hpp"
#include "shell/AppConfig.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

namespace {

std::string captureStartFailureDetail(DictationAudioEngine::CaptureStartFailure failure) {
  using Failure = DictationAudioEngine::CaptureStartFailure;
  switch (failure) {
    case Failure::busy:
      return "麦克风仍在处理上一请求";
    case Failure::restartRequired:
      return "音频图未能安全退出；请重启 Roridud";
    case Failure::timedOut:
      return "麦克风启动超时；未并发重试";
    case Failure::cancelled:
      return "麦克风启动已取消";
    case Failure::admissionFence:
      return "麦克风回调隔离失败";
    case Failure::backend:
      return "麦克风直采启动失败";
  }
  return "麦克风直采启动失败";
}

// The kind, then the code of the step that failed: both are fixed names the log keeps, so a refused start says
// which step refused it (the connection, the source's lookup, the stream, the start's authorization).
std::string captureStartFailureLogText(const DictationAudioEngine::CaptureStartResult& result) {
  using Failure = DictationAudioEngine::CaptureStartFailure;
  std::string kind = "backend";
  switch (*result.failure) {
    case Failure::busy:
      kind = "busy";
      break;
    case Failure::restartRequired:
      kind = "restartRequired";
      break;
    case Failure::timedOut:
      kind = "timedOut";
      break;
    case Failure::cancelled:
      kind = "cancelled";
      break;
    case Failure::admissionFence:
      kind = "admissionFence";
      break;
    case Failure::backend:
      break;
  }
  return result.backendDetail.empty() ? kind : kind + "(" + result.backendDetail + ")";
}

}  // namespace

bool DictationController::startDictation() {
  if (deps_.privacy.secureEventInputEnabled()) {
    deps_.privacy.activateSecureInputPrivacyBoundary();
    return false;
  }
  if (!acceptsFnPrivacyPermit(sessionEffectPrivacyPermit_)) {
    log("拒绝开启听写：{key} 隐私 epoch 已失效");
    return false;
  }
  if (activeSessionTurn_) {
    log("拒绝开启听写：上一 turn 尚未结算");
    return false;
  }
  if (!deps_.config || deps_.config() == nullptr) {
    show(AppState::error, "配置不可用，无法开始听写");
    return false;
  }
  if (deps_.recovery.dropStaleDictationSegments()) log("新 {key} 丢弃上一轮易失长听写片段；同一手势继续");
  if (pendingManualCapture_) {
    show(AppState::error, "麦克风仍在准备；请用当前 {key} 结束手势取消");
    return false;
  }

  commitOnStart_.reset();
  PendingManualCapture capture;
  capture.id = Uuid::random();
  capture.kind = PendingManualCapture::Kind::dictation;
  capture.privacyPermit = *sessionEffectPrivacyPermit_;
  capture.requestedAtNanoseconds = uptimeNanoseconds();
  capture.hadActivePlaybackBeforeSuspend = !deps_.engine.playbackIdle() || deps_.speech.hasActiveAnnouncement();
  const bool stopsSpeech = capture.hadActivePlaybackBeforeSuspend;
  const Uuid id = capture.id;
  pendingManualCapture_ = std::move(capture);
  recordCaptureEvent(SignedAppObserverV2EventName::captureRequested);
  // Read while the key is down, alongside the speech hold and the microphone start rather than before them.
  deps_.textDelivery.captureGestureTarget([weak = weakFactory_.weakPtr(), id](GestureTarget target) {
    if (DictationController* self = weak.get()) self->gestureTargetCaptured(id, std::move(target));
  });

  captureMode_ = VoiceCaptureMode::dictation;
  // Only speech that plays is stopped first: with nothing to stop, saying so at every press only puzzles.
  show(AppState::preparing,
       stopsSpeech ? "正在安全停止播报并准备麦克风…轻点可持续录音" : "正在准备麦克风…轻点可持续录音");
  armCapturePreparationHint(id);

  auto weak = weakFactory_.weakPtr();
  deps_.speech.suspendForCapture(uptimeNanoseconds(), [weak, id,
                                                       &main = deps_.main](std::optional<std::uint64_t> stoppedAt) {
    main.post(weak.bind([id, stoppedAt](DictationController& self) { self.captureOutputSuspended(id, stoppedAt); }));
  });
  return true;
}

bool DictationController::pendingCapturePrivacyHolds(const PendingManualCapture& capture) const {
  return deps_.privacyFence.acceptedEpoch(capture.privacyPermit).has_value() && !deps_.privacy.anyCaptureBlocked() &&
         !deps_.privacy.secureEventInputEnabled();
}

void DictationController::captureOutputSuspended(const Uuid& requestID, std::optional<std::uint64_t> stoppedAt) {
  if (!pendingManualCapture_ || pendingManualCapture_->id != requestID) {
    log("忽略旧请求的播报暂停回调");
    return;
  }
  if (!pendingCapturePrivacyHolds(*pendingManualCapture_)) {
    return deps_.privacy.rejectPendingManualCaptureForPrivacy(requestID, TurnMode::dictate);
  }
  if (!stoppedAt) {
    const auto kind = pendingManualCapture_->kind;
    pendingManualCapture_.reset();
    capturePreparationHintTimer_.stop();
    captureMode_ = VoiceCaptureMode::none;
    show(AppState::error, "音频输出未能安全停止；麦克风未启动");
    abortFailedSessionEffect(kind == PendingManualCapture::Kind::agent ? TurnMode::agent : TurnMode::dictate);
    resumeHeldOutput();
    return;
  }
  if (pendingManualCapture_->hadActivePlaybackBeforeSuspend) {
    SignedAppObserverV2Attributes muted;
    muted.action = "barge";
    muted.success = true;
    deps_.productEvents.record(SignedAppObserverV2EventName::renderMuted, SignedAppObserverV2SourceClass::render, muted);
  }
  deps_.speech.cancelAgentVoiceCurrent(false);
  // The engine answers on main, before the first chunk of the new capture can be emitted: the completion
  // authorizes the ingress in time to admit that chunk, so it must not be posted once more.
  deps_.engine.startCaptureAsync(weakFactory_.weakPtr().bind(
      [requestID](DictationController& self, DictationAudioEngine::CaptureStartResult result) {
        self.finishDictationCapturePreparation(requestID, std::move(result));
      }));
}

void DictationController::gestureTargetCaptured(const Uuid& requestID, GestureTarget target) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // A target read for a gesture that was cancelled or replaced meanwhile belongs to nothing.
  if (!pendingManualCapture_ || pendingManualCapture_->id != requestID || pendingManualCapture_->targetKnown) return;
  pendingManualCapture_->appName = std::move(target.appName);
  pendingManualCapture_->target = std::move(target.target);
  pendingManualCapture_->screenTarget = std::move(target.screenTarget);
  pendingManualCapture_->targetKnown = true;
  if (auto started = std::exchange(pendingManualCapture_->startedBeforeTarget, std::nullopt)) {
    finishDictationCapturePreparation(requestID, std::move(*started));
  }
}

void DictationController::finishDictationCapturePreparation(const Uuid& requestID,
                                                            DictationAudioEngine::CaptureStartResult result) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!pendingManualCapture_ || pendingManualCapture_->id != requestID ||
      pendingManualCapture_->kind != PendingManualCapture::Kind::dictation) {
    log("忽略旧请求的麦克风启动回调");
    return;
  }
  if (!pendingManualCapture_->targetKnown && !result.failure) {
    // The turn is bound to its target: it starts when the target's read answers. The microphone runs already and
    // the user speaks: what it captures meanwhile is kept for that turn rather than refused at the ingress.
    PendingManualCapture& pending = *pendingManualCapture_;
    if (!result.adoptedExistingCapture && pendingCapturePrivacyHolds(pending)) {
      const std::uint64_t generation = deps_.captureAudioBuffer.begin();
      if (authorizeCapturePCMIngress(pending.privacyPermit, generation, std::nullopt)) {
        pending.earlyCaptureBufferGeneration = generation;
      } else {
        deps_.captureAudioBuffer.cancel(generation);
      }
    }
    pending.startedBeforeTarget = std::move(result);
    return;
  }
  if (!pendingCapturePrivacyHolds(*pendingManualCapture_)) {
    return deps_.privacy.rejectPendingManualCaptureForPrivacy(requestID, TurnMode::dictate);
  }
  capturePreparationHintTimer_.stop();
  const PendingManualCapture capture = std::move(*pendingManualCapture_);
  pendingManualCapture_.reset();

  if (result.failure) {
    captureMode_ = VoiceCaptureMode::none;
    log("听写麦克风准备失败：" + captureStartFailureLogText(result));
    // A key still held ends with its own release, which finds nothing to end; a tap that latched is followed by
    // the press meant to stop it, which must not start another recording. A gesture that already ended waits
    // for no press: the next one starts anew.
    const bool gestureEnded = std::exchange(commitOnStart_, std::nullopt).has_value();
    if (!gestureEnded && fnGesturePolicy_.phase.kind != FnDualGesturePolicy::Phase::Kind::pressed) {
      failedStartAcknowledgementUntil_ =
          uptimeNanoseconds() +
          static_cast<std::uint64_t>(std::chrono::nanoseconds(kFailedStartAcknowledgementWindow).count());
      pressAcknowledgedDetail_ = kFailedStartAcknowledgedDetail;
    }
    show(AppState::error, captureStartFailureDetail(*result.failure));
    abortFailedSessionEffect(TurnMode::dictate);
    resumeHeldOutput();
    return;
  }
  const std::uint64_t now = uptimeNanoseconds();
  const std::uint64_t elapsed = now > capture.requestedAtNanoseconds ? now - capture.requestedAtNanoseconds : 0;
  log("麦克风直采确认完成（" + std::to_string(elapsed / 1'000'000) + "ms）");
  if (result.adoptedExistingCapture) (void)deps_.engine.adoptCaptureSessionForNewTurn(nullptr);

  const TurnReference turn{Uuid::random(), 1, TurnMode::dictate};
  deps_.turnLedger.startTurn(turn);
  activeSessionTurn_ = turn;
  activeVoiceTurnPrivacyPermit_ = capture.privacyPermit;
  activeVoiceTurnWriteAuthority_ =
      deps_.voiceTurn.makeVoiceTurnWriteAuthority(turn, capture.target, capture.privacyPermit);
  if (syntheticQARuns()) deps_.syntheticQA->expectSyntheticTurn(turn.idString());
  deps_.speech.cancelAgentVoiceCurrent(false);

  deps_.recovery.resetForNewDictation();
  utterance_.clear();

  // Authorized again over the audio kept while the target was read, which the buffer holds from its first byte:
  // the privacy checks are made once more here, and a fail-closed ingress refuses the turn.
  captureAudioGeneration_ = capture.earlyCaptureBufferGeneration ? *capture.earlyCaptureBufferGeneration
                                                                  : deps_.captureAudioBuffer.begin();
  if (!authorizeCapturePCMIngress(capture.privacyPermit, *captureAudioGeneration_, std::nullopt)) {
    activeCapturePrivacyPermit_.reset();
    deps_.capturePCMIngress.revoke();
    (void)deps_.engine.stopCapture();
    show(AppState::error, "隐私边界已撤销麦克风准入；本轮未启动");
    settleSessionTurn(turn, Outcome::aborted, true, std::nullopt);
    return;
  }

  recordCaptureEvent(SignedAppObserverV2EventName::captureStarted);
  forwarding_ = false;
  wsStartSent_ = false;
  appNameAtStart_ = capture.appName;
  targetAtStart_ = capture.target;
  screenTargetAtStart_ = capture.screenTarget;

  if (deps_.warmUpGateway) deps_.warmUpGateway();
  if (GatewayStream* s = stream(); s != nullptr && !s->hasTask()) (void)s->openConnection();
  armCaptureLimit();

  dictateDebouncePassed_ = false;
  // "turn.start" never leaves before the debounce, so a tap that ends at once sends nothing to the gateway.
  dictateStartTimer_.start(kDictateStartDebounce, [this] {
    dictateDebouncePassed_ = true;
    GatewayStream* s = stream();
    if (captureMode_ == VoiceCaptureMode::dictation && !wsStartSent_ && s != nullptr && s->isConnected()) {
      sendDictateStart();
    }
    // The gesture ended before the microphone ran: what it kept from the press on has reached the buffer by now
    // (it is handed over right after the start), and the turn commits.
    if (const auto commit = std::exchange(commitOnStart_, std::nullopt)) {
      finishDictation(commit->committedAtNanoseconds, commit->lane);
    }
  });
  log("{key} 按下，开始听写录音（前台：" + appNameAtStart_ + "）");
  if (!targetAtStart_) {
    log("未找到可访问的输入目标（前台：" + appNameAtStart_ + "）；辅助功能未开启、该应用在开启前已启动（需重启它）或不提供文本接口，结果不会写入输入框");
  }
  if (commitOnStart_) {
    show(AppState::processing, "麦克风已就绪；正在提交录到的声音…");
  } else {
    updateDictationCapturePresentation();
  }
}

void DictationController::armCapturePreparationHint(const Uuid& id) {
  capturePreparationHintTimer_.start(kCapturePreparationHint, [this, id] {
    if (!pendingManualCapture_ || pendingManualCapture_->id != id) return;
    const bool latched = fnGesturePolicy_.phase.kind == FnDualGesturePolicy::Phase::Kind::latched;
    if (commitOnStart_) return;  // the gesture ended: the status says the commit waits for the microphone
    show(AppState::preparing, latched ? "持续录音已锁定 · 麦克风仍在准备…就绪后开始收音"
                                      : "麦克风仍在准备（串行稳定性重试）…就绪后开始收音");
  });
}

bool DictationController::captureIngressMayOpen(PrivacyEffectPermit permit,
                                                std::optional<CaptureGenerationReceipt> expectedCaptureReceipt) const {
  if (!deps_.privacyFence.acceptedEpoch(permit) || deps_.privacy.anyCaptureBlocked() ||
      deps_.privacy.secureEventInputEnabled()) {
    return false;
  }
  const auto receipt = deps_.engine.currentCaptureReceipt();
  return receipt && (!expectedCaptureReceipt || *expectedCaptureReceipt == *receipt);
}

bool DictationController::authorizeCapturePCMIngress(PrivacyEffectPermit permit, std::uint64_t captureBufferGeneration,
                                                     std::optional<CaptureGenerationReceipt> expectedCaptureReceipt) {
  if (!captureIngressMayOpen(permit, expectedCaptureReceipt)) return false;
  const auto receipt = deps_.engine.currentCaptureReceipt();
  activeCapturePrivacyPermit_ = permit;
  if (!deps_.capturePCMIngress.authorize(*receipt, captureBufferGeneration, permit)) {
    activeCapturePrivacyPermit_.reset();
    return false;
  }
  return true;
}

json::Value DictationController::turnStartMessage(const TurnReference& turn) const {
  return json::Value{{"type", "turn.start"},
                     {"protocol", 2},
                     {"turn_id", turn.idString()},
                     {"generation", turn.generation},
                     {"mode", "dictate"},
                     {"language", "auto"},
                     {"dictionary", transcriptionDictionary()},
                     {"app_name", appNameAtStart_},
                     {"context_tail", dictationContextTail()}};
}

void DictationController::sendDictateStart() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  GatewayStream* s = stream();
  const auto& ledger = deps_.turnLedger.current();
  if (!deps_.config || deps_.config() == nullptr || s == nullptr || !ledger || !captureAudioGeneration_) return;
  s->sendJSON(turnStartMessage(ledger->turn));
  deps_.turnLedger.restartAudioNumbering();
  forwarding_ = true;
  wsStartSent_ = true;
  // What was captured before "turn.start" leaves now, from its first byte, as far as the send window holds it:
  // after a reconnection that is minutes of audio, and the rest follows with the next chunks.
  const auto buffered = deps_.captureAudioBuffer.claimBuffered(*captureAudioGeneration_, true, streamAudioRoom());
  if (buffered && !buffered->empty() && !sendCapturedAudio(*buffered)) {
    forwarding_ = false;
    wsStartSent_ = false;
  }
}

std::string DictationController::transcriptionDictionary() const {
  const AppConfig* config = deps_.config ? deps_.config() : nullptr;
  std::optional<std::vector<std::string>> configured;
  if (config != nullptr) configured = config->dictionary.value_or(std::vector<std::string>{});
  auto promoted = deps_.hotwords.promoted();
  if (promoted.size() > 48) promoted.resize(48);
  auto candidates = deps_.hotwords.candidates();
  if (candidates.size() > 16) candidates.resize(16);
  return gatewayDictionary(configured, promoted, candidates, deps_.hotwords.session(), syntheticQARuns());
}

std::string DictationController::gatewayDictionary(const std::optional<std::vector<std::string>>& configured,
                                                   const std::vector<std::string>& promoted,
                                                   const std::vector<std::string>& candidates,
                                                   const std::vector<std::string>& session, bool syntheticQAActive) {
  if (syntheticQAActive) return {};
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  const auto consider = [&](const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
      if (kept.size() == kMaximumDictionaryEntries) return;
      const std::string_view trimmed = text::trimmed(entry);
      if (trimmed.empty()) continue;
      // The same word in another case or another normalization is the same hot-word; the first spelling wins.
      if (!seen.insert(text::nfc(text::lowercased(trimmed))).second) continue;
      kept.emplace_back(trimmed);
    }
  };
  consider(session);
  consider(promoted);
  consider(candidates);
  if (configured) consider(*configured);
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += "\u3001";
    joined += kept[i];
  }
  return joined;
}

std::string DictationController::dictationContextTail() const {
  std::optional<std::string> chosen;
  if (!deps_.recovery.cleanupQuarantined()) chosen = deps_.recovery.lastCompleteSegmentText();
  if (!chosen) chosen = deps_.recovery.lastDictationSegmentText();
  if (!chosen || chosen->empty()) return {};
  std::string tail(text::graphemeSuffix(*chosen, kContextTailCharacters));
  std::replace(tail.begin(), tail.end(), '\n', ' ');
  std::replace(tail.begin(), tail.end(), '\r', ' ');
  return tail;
}

}  // namespace roridud
