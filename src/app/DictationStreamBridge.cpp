/*
 * Takes a stopped recording to a transcript by one of two routes, the gateway stream or a whole
 * HTTP upload. The stop turns the capture into the controller's pendingDictation, then commits it
 * on the stream and arms a timer, or goes straight to the upload. Stream events deliver the
 * matching final or start that same upload after a disconnect, retry or error. The pending entry
 * is the shared state: its turn id and generation decide which results count, and its
 * fallbackStarted flag keeps several triggers from starting a second upload.
 */
#include "app/DictationStreamBridge.hpp"

#include <algorithm>
#include <cstdio>

#include "audio/CapturePCMIngressQueue.hpp"
#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/Json.hpp"
#include "durability/DictationDelivery.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"
#include "durability/DictationRecoveryUploading.hpp"
#include "durability/DictationWavContainer.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/TurnLedger.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

namespace {

// Converts a byte count into recording length: 480,000 bytes count as 10 s.
constexpr double kStreamBridgeBytesPerSecond = 48'000.0;

// The format must take exactly one double. Text beyond the 96-byte buffer is cut, still
// null-terminated.
std::string streamBridgeSeconds(const char* format, double seconds) {
  char text[96];
  std::snprintf(text, sizeof text, format, seconds);
  return text;
}

// The pointer must not be null, since rethrowing a null exception_ptr is undefined. Anything not
// derived from std::exception becomes a fixed text.
std::string streamBridgeErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// uploads_ is built from deps_, so deps_ must stay declared first in the class; the scope is then
// also destroyed before the dependencies.
DictationStreamBridge::DictationStreamBridge(Dependencies dependencies)
    : deps_(std::move(dependencies)), uploads_(deps_.main) {}

void DictationStreamBridge::log(std::string_view line) const {
  if (deps_.log) deps_.log(line);
}

std::chrono::nanoseconds DictationStreamBridge::finalResultTimeout(std::size_t audioBytes) {
  const double seconds = static_cast<double>(audioBytes) / kStreamBridgeBytesPerSecond;
  // A tenth of the recording's length, capped at 30 s, on top of a fixed 32 s. For 10 s of audio
  // that is 1 + 32 = 33 s; from 300 s upward it stays at 62 s.
  const double wait = (std::min(seconds * 0.1, 30.0) + 12.0) + 20.0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait));
}

void DictationStreamBridge::abortTurn(const TurnReference& turn, AppState state, const std::string& detail) {
  deps_.interfaceState.set(state, detail);
  (void)deps_.dictation.settleSessionTurn(turn, DictationController::Outcome::aborted, true, std::nullopt);
}

void DictationStreamBridge::finishDictationAfterCaptureStop(const TurnReference& expectedTurn,
                                                            const DictationController::CaptureStopReceipt& captureStop,
                                                            std::uint64_t committedAtNanoseconds,
                                                            VoiceTurnCommitLane lane) {
  auto& dictation = deps_.dictation;
  // Checked before anything is touched, so a stop that arrives for a turn no longer active cannot
  // disturb the current one.
  if (dictation.activeSessionTurn() != expectedTurn) return;
  deps_.ingress.revoke();
  const auto snapshot = dictation.finishCapturedAudio();
  if (!snapshot) return abortTurn(expectedTurn, AppState::error, "录音缓冲状态不一致；未提交");
  if (captureStop.readiness != DictationController::CaptureStopReceipt::Readiness::complete) {
    abortTurn(expectedTurn, AppState::error, "麦克风恢复尚未验证；本轮未提交，请重新说一遍");
    deps_.interfaceState.scheduleIdle(std::chrono::seconds(3));
    return;
  }
  GatewayStream* stream = deps_.stream();
  const bool startSent = dictation.wsStartSent();
  dictation.setForwarding(false);
  // Nothing left to forward counts as flushed; a failed send rules out the commit below and leads
  // to the upload. The ledger is read after this, so the commit's totals are taken once the tail
  // has been handed over.
  const bool flushed = snapshot->unforwardedPCM16.empty() || dictation.sendCapturedAudio(snapshot->unforwardedPCM16);

  const double seconds = static_cast<double>(snapshot->pcm16.size()) / kStreamBridgeBytesPerSecond;
  const auto& ledger = deps_.ledger.current();
  // The limit itself is still a misfire: 16,800 bytes are exactly 0.35 s and are dropped. By now
  // audio may have gone out, so a started stream turn is cancelled by id and generation.
  if (seconds <= kMisfireSeconds) {
    if (startSent && ledger && stream != nullptr) {
      stream->sendJSON(json::Value{{"type", "turn.cancel"},
                                   {"turn_id", ledger->turn.idString()},
                                   {"generation", ledger->turn.generation}});
    }
    dictation.clearUtterance();
    log(streamBridgeSeconds("录音 %.2f 秒，视为误触丢弃", seconds));
    deps_.interfaceState.set(AppState::idle);
    (void)dictation.settleSessionTurn(expectedTurn, DictationController::Outcome::aborted, true, std::nullopt);
    return;
  }
  log(streamBridgeSeconds("fn 结束手势，录音 %.1f 秒，转写中", seconds));
  deps_.interfaceState.set(AppState::processing, "转写中…");
  if (!ledger) {
    dictation.clearUtterance();
    return abortTurn(expectedTurn, AppState::error, "Turn 状态丢失");
  }
  // Must be stored before clearUtterance(), while the start's app name is still at hand, and
  // before the fallback, which returns at once when nothing is pending.
  dictation.pendingDictation = PendingDictation{snapshot->pcm16,  dictation.appNameAtStart(), ledger->turn,
                                                committedAtNanoseconds, lane, false, std::nullopt};
  dictation.clearUtterance();
  // The commit needs a start already sent, a complete flush and a live connection; if one is
  // lacking, waiting for a final would be pointless and the upload starts now.
  if (startSent && flushed && stream != nullptr && stream->isConnected()) {
    stream->sendJSON(json::Value{{"type", "turn.commit"},
                                 {"turn_id", ledger->turn.idString()},
                                 {"generation", ledger->turn.generation},
                                 {"total_frames", ledger->nextAudioSequence},
                                 {"total_bytes", ledger->audioBytes},
                                 {"sha256", hex::encode(crypto::sha256(snapshot->pcm16))}});
    // Bounds the wait for the final, as a stream that stays connected but silent raises no event
    // that would start the upload.
    dictation.dictateFallbackTimer.start(finalResultTimeout(snapshot->pcm16.size()), [this] {
      log("WS 转写超时，转 HTTP 兜底");
      httpFallbackDictation();
    });
    return;
  }
  httpFallbackDictation();
}

void DictationStreamBridge::handleStreamEvent(const GatewayStreamEvent& event) {
  auto& dictation = deps_.dictation;
  const auto& pending = dictation.pendingDictation;
  // Both parts must agree: a final for generation 1 is ignored once generation 2 of the same turn
  // id is pending. With nothing pending, nothing matches.
  const auto pendingMatches = [&](const Uuid& id, std::uint32_t generation) {
    return pending && pending->turn.id == id && pending->turn.generation == generation;
  };
  if (event.as<GatewayStreamEvent::Connected>() != nullptr) {
    // A connection that comes up during a recording sends the start that could not go out before,
    // but only once the debounce has passed.
    if (dictation.captureMode() == VoiceCaptureMode::dictation && !dictation.wsStartSent() &&
        dictation.dictateDebouncePassed()) {
      dictation.sendDictateStart();
    }
  } else if (const auto* disconnected = event.as<GatewayStreamEvent::Disconnected>()) {
    log("网关 WS 断开：" + disconnected->reason);
    dictation.resetStreamFlags();
    // Does nothing more if the upload is already running, as fallbackStarted is set.
    if (pending) httpFallbackDictation();
  } else if (const auto* final = event.as<GatewayStreamEvent::DictateFinal>()) {
    const TurnFinalResult& result = final->result;
    if (!pendingMatches(result.turnID, result.generation)) {
      log("忽略旧 generation 的转写结果");
    } else if (result.authoritative && result.complete) {
      deps_.delivery.deliverDictation(result);
    } else if (result.retryable) {
      log("WS 未获得 authoritative final（reason=" + (result.reason.empty() ? std::string("unknown") : result.reason) +
          "），转整段 HTTP 兜底");
      httpFallbackDictation();
    }
  } else if (const auto* retry = event.as<GatewayStreamEvent::TurnRetry>()) {
    if (retry->turn.mode == TurnMode::dictate && pendingMatches(retry->turn.id, retry->turn.generation)) {
      log("Turn 需要整段重跑（" + retry->reason + "）");
      httpFallbackDictation();
    }
  } else if (const auto* error = event.as<GatewayStreamEvent::ServerError>()) {
    log("网关报错 [" + error->scope + "] " + error->message);
    // Errors of other scopes are only logged; they must not push a pending dictation onto the
    // upload.
    if (error->scope != "dictate") return;
    if (pending) {
      // With a pending dictation the audio is complete and can be uploaded; while still recording
      // there is nothing to upload yet, so only the stream flags are reset.
      httpFallbackDictation();
    } else if (dictation.captureMode() == VoiceCaptureMode::dictation) {
      dictation.resetStreamFlags();
    }
  }
}

void DictationStreamBridge::httpFallbackDictation() {
  auto& pending = deps_.dictation.pendingDictation;
  if (!pending || pending->fallbackStarted) return;
  // Comes before the flag is set, so a refusal by the ledger does not use up the single attempt.
  if (!deps_.ledger.canFallback(pending->turn)) return;
  pending->fallbackStarted = true;
  // A copy, because pending refers to the controller's live entry, which the calls below could
  // change or clear.
  const PendingDictation started = *pending;
  if (!deps_.uploader.configured()) {
    deps_.recovery.failDictationTurnAfterFallback(started.turn, "配置不可用，转写未执行");
    return;
  }
  // The upload now decides the outcome, so the wait for the stream's final ends.
  deps_.dictation.dictateFallbackTimer.stop();
  log("整段上传转写（HTTP 兜底）");
  const std::string dictionary = deps_.dictation.transcriptionDictionary();
  DictationRecoveryUpload upload{
      .wav = dictationWav(started.audio),
      .filename = "audio.wav",
      .appName = started.appName,
      .turn = started.turn,
      .dictionary = dictionary.empty() ? std::nullopt : std::optional<std::string>(dictionary),
      .contextTail = deps_.dictation.dictationContextTail(),
  };
  // The turn is captured by value: by the time the result arrives, pendingDictation may be empty
  // or belong to another turn.
  uploads_.spawn(deps_.uploader.dictate(std::move(upload)), [this, turn = started.turn](Outcome<TurnFinalResult> outcome) {
    if (outcome.hasError()) {
      const std::string description = streamBridgeErrorText(outcome.error());
      log("转写失败 " + description);
      deps_.delivery.wholeUtteranceUploadFailed(turn, description);
      return;
    }
    TurnFinalResult result = std::move(outcome).value();
    // The last route, so no result is retried here: it is either delivered or fails the turn, with
    // a microphone hint when the reason is silent_audio.
    if (result.authoritative && result.complete) {
      deps_.delivery.deliverDictation(result, turn);
    } else if (result.reason == "silent_audio") {
      deps_.recovery.failDictationTurnAfterFallback(turn, "没有录到任何声音——请检查麦克风（输入设备/权限/重启后重试）");
    } else {
      deps_.recovery.failDictationTurnAfterFallback(turn, "未获得完整转写，请重试");
    }
  });
}

}  // namespace roridud
