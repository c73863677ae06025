// The dictation's reactions to the gateway stream's events, the reconnect timer while the stream is down, and the
// whole-utterance upload that stands in for a final the stream cannot give.

#include <exception>

#include "base/Error.hpp"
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

Task<TurnFinalResult> refuseWholeUtteranceUpload() {
  throw GatewayError(GatewayErrorCode::badURL);
  co_return TurnFinalResult{};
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
    // A long dictation whose segment was committed records on while that segment's transcript is awaited: the
    // ledger's turn is the committed one, and the next turn starts only once that transcript is in.
    if (captureMode_ == VoiceCaptureMode::dictation && !wsStartSent_ && dictateDebouncePassed_ && !pendingDictation) {
      sendDictateStart();
    }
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
  const PendingDictation pending = *pendingDictation;  // the audio is shared, not copied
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
  if (!clientConfig || !deps_.http) return startWholeUtteranceUpload(pending, refuseWholeUtteranceUpload());
  // The request holds the audio twice over (the WAV, and the multipart body around it): up to 28.8 MB of fresh
  // memory written on a worker when there is one, since on the main thread it held up the microphone's ingress,
  // which may wait only a second, for as long as it took on a loaded machine.
  auto build = [client = GatewayClient(std::move(*clientConfig), deps_.http), audio = pending.audio.shared(), filename,
                appName = pending.appName, turn = pending.turn, dictionary, tail = *tail,
                token = uploads_.token()]() mutable {
    return client.dictate(dictationWav(audio ? ByteView(*audio) : ByteView()), std::move(filename), "audio/wav",
                          std::move(appName), turn, std::move(dictionary), std::move(tail), std::move(token));
  };
  if (deps_.uploadBodies == nullptr) return startWholeUtteranceUpload(pending, build());
  deps_.uploadBodies->post([build = std::move(build), &main = deps_.main, weak = weakFactory_.weakPtr(),
                            pending]() mutable {
    main.post(weak.bind([upload = build(), pending](DictationController& self) mutable {
      self.startWholeUtteranceUpload(pending, std::move(upload));
    }));
  });
}

void DictationController::stopUploadsForQuit() {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  uploadsStopped_ = true;
  uploads_.cancel();
}

void DictationController::startWholeUtteranceUpload(const PendingDictation& pending, Task<TurnFinalResult> upload) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // A body built while the quit came is dropped unsent: an upload begun now would outlive the main loop.
  if (uploadsStopped_) return;
  uploads_.spawn<TurnFinalResult>(std::move(upload), [this, pending](::roridud::Outcome<TurnFinalResult> outcome) {
    finishWholeUtteranceUpload(pending, std::move(outcome));
  });
}

void DictationController::finishWholeUtteranceUpload(const PendingDictation& pending,
                                                     ::roridud::Outcome<TurnFinalResult> outcome) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  if (outcome.hasError()) {
    // Only the quit cancels an upload: the dictation is not failed for it.
    if (uploadsStopped_) return;
    const std::string description = describeFailure(outcome.error());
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
