// The dictation's reactions to the gateway stream's events, the reconnect timer while the stream is down, and the
// whole-utterance upload that stands in for a final the stream cannot give.

#include <exception>

#include "base/async/Executor.hpp"
#include "base/async/Task.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/DictationRecoveryNeighbour.hpp"
#include "dictation/VoiceTurnNeighbour.hpp"
#include "durability/DictationWavContainer.hpp"
#include "gateway/GatewayClient.hpp"
#include "gateway/GatewayError.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/TurnLedger.hpp"
#include "shell/AppConfig.hpp"

namespace roridud {

namespace {

Task<TurnFinalResult> uploadWholeUtterance(GatewayClient client, Bytes wav, std::string filename, std::string appName,
                                           TurnReference turn, std::optional<std::string> dictionary,
                                           std::string contextTail, CancellationToken cancellation) {
  co_return co_await client.dictate(std::move(wav), std::move(filename), "audio/wav", std::move(appName), turn,
                                    std::move(dictionary), std::move(contextTail), std::move(cancellation));
}

Task<TurnFinalResult> refuseWholeUtteranceUpload() {
  throw GatewayError(GatewayErrorCode::badURL);
  co_return TurnFinalResult{};
}

std::string uploadFailureDescription(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

bool DictationController::pendingTurnMatches(const Uuid& id, std::uint32_t generation) const {
  return pendingDictation && pendingDictation->turn.id == id && pendingDictation->turn.generation == generation;
}

void DictationController::handleStreamEvent(const GatewayStreamEvent& event) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (event.as<GatewayStreamEvent::Connected>() != nullptr) {
    gatewayReconnectTimer_.stop();
    if (!deps_.recovery.cleanupQuarantined()) deps_.recovery.noteStreamConnected();
    if (captureMode_ == VoiceCaptureMode::dictation && !wsStartSent_ && dictateDebouncePassed_) sendDictateStart();
  } else if (const auto* disconnected = event.as<GatewayStreamEvent::Disconnected>()) {
    log("网关 WS 断开：" + disconnected->reason);
    deps_.voiceTurn.cancelPendingUnifiedVoiceTurnPreparation(std::nullopt);
    forwarding_ = false;
    wsStartSent_ = false;
    if (pendingDictation) httpFallbackDictation();
    if (!gatewayReconnectTimer_.isRunning()) {
      gatewayReconnectTimer_.startRepeating(kGatewayReconnectInterval, [this] { gatewayReconnectTick(); });
    }
  } else if (const auto* speculative = event.as<GatewayStreamEvent::TranscriptSpeculative>()) {
    deps_.voiceTurn.beginUnifiedVoiceTurnPreparation(speculative->transcript);
  } else if (const auto* final = event.as<GatewayStreamEvent::DictateFinal>()) {
    const TurnFinalResult& result = final->result;
    if (!pendingTurnMatches(result.turnID, result.generation)) {
      log("忽略旧 generation 的转写结果");
    } else if (result.authoritative && result.complete) {
      deps_.recovery.deliverDictation(result, std::nullopt);
    } else if (result.retryable) {
      log("WS 未获得 authoritative final（reason=" + (result.reason.empty() ? std::string("unknown") : result.reason) +
          "），转整段 HTTP 兜底");
      httpFallbackDictation();
    }
  } else if (const auto* retry = event.as<GatewayStreamEvent::TurnRetry>()) {
    if (retry->turn.mode == TurnMode::dictate && pendingTurnMatches(retry->turn.id, retry->turn.generation) &&
        pendingDictation->turn.mode == TurnMode::dictate) {
      log("Turn 需要整段重跑（" + retry->reason + "）");
      httpFallbackDictation();
    }
  } else if (const auto* error = event.as<GatewayStreamEvent::ServerError>()) {
    log("网关报错 [" + error->scope + "] " + error->message);
    if (error->scope != "dictate") return;
    if (pendingDictation) {
      httpFallbackDictation();
    } else if (captureMode_ == VoiceCaptureMode::dictation) {
      wsStartSent_ = false;
      forwarding_ = false;
    }
  }
}

void DictationController::gatewayReconnectTick() {
  GatewayStream* s = stream();
  if (s == nullptr) return;
  if (s->isConnected()) {
    gatewayReconnectTimer_.stop();
    return;
  }
  if (!s->hasTask()) (void)s->openConnection();
}

void DictationController::httpFallbackDictation() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (!pendingDictation || pendingDictation->fallbackStarted) return;
  if (!deps_.turnLedger.canFallback(pendingDictation->turn)) return;
  deps_.voiceTurn.cancelPendingUnifiedVoiceTurnPreparation(pendingDictation->turn);
  pendingDictation->fallbackStarted = true;
  const PendingDictation pending = *pendingDictation;
  const AppConfig* config = deps_.config ? deps_.config() : nullptr;
  if (config == nullptr) {
    deps_.recovery.failDictationTurnAfterFallback(pending.turn, "配置不可用，转写未执行");
    return;
  }
  dictateFallbackTimer.stop();
  log("整段上传转写（HTTP 兜底）");
  const std::string dictionary = transcriptionDictionary();
  std::optional<std::string> tail;
  if (pending.recoverySegmentID && deps_.recovery.usable()) {
    tail = deps_.recovery.contextTailBefore(*pending.recoverySegmentID);
  }
  if (!tail) tail = dictationContextTail();
  const std::string filename = pending.recoverySegmentID
                                   ? "dictation-checkpoint-" + pending.recoverySegmentID->lowercaseString() + ".wav"
                                   : std::string("audio.wav");

  auto clientConfig = GatewayClientConfig::load(config->gatewayURL, config->token.copy(), config->dictionary);
  Task<TurnFinalResult> upload = refuseWholeUtteranceUpload();
  if (clientConfig && deps_.http) {
    upload = uploadWholeUtterance(GatewayClient(std::move(*clientConfig), deps_.http), dictationWav(pending.audio),
                                  filename, pending.appName, pending.turn, dictionary, *tail, uploads_.token());
  }
  uploads_.spawn<TurnFinalResult>(std::move(upload), [this, pending](::roridud::Outcome<TurnFinalResult> outcome) {
    finishWholeUtteranceUpload(pending, std::move(outcome));
  });
}

void DictationController::finishWholeUtteranceUpload(const PendingDictation& pending,
                                                     ::roridud::Outcome<TurnFinalResult> outcome) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (outcome.hasError()) {
    const std::string description = uploadFailureDescription(outcome.error());
    log("转写失败 " + description);
    deps_.recovery.failDictationTurnAfterFallback(pending.turn, "转写失败：" + description);
    return;
  }
  const TurnFinalResult result = std::move(outcome).value();
  if (result.authoritative && result.complete) {
    deps_.recovery.deliverDictation(result, pending.turn);
  } else if (result.reason == "silent_audio") {
    deps_.recovery.failDictationTurnAfterFallback(pending.turn,
                                                  "没有录到任何声音——请检查麦克风（输入设备/权限/重启后重试）");
  } else {
    deps_.recovery.failDictationTurnAfterFallback(pending.turn, "未获得完整转写，请重试");
  }
}

}  // namespace roridud
