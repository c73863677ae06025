// The final wait after a dictation capture stopped: misfire, long-dictation hand-over or commit, and the
// final-result timer that hands a silent stream's utterance to the whole-utterance upload.

#include <algorithm>
#include <cstdio>

#include "audio/CapturePCMIngressQueue.hpp"
#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "dictation/DictationController.hpp"
#include "dictation/DictationRecoveryNeighbour.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/TurnLedger.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

namespace {

// Seconds of audio up to and including which a finished capture counts as an accidental key press.
constexpr double kFinalWaitMisfireSeconds = 0.35;

std::string finalWaitSecondsText(const char* format, double seconds) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, format, seconds);
  return buffer;
}

}  // namespace

// A tenth of the audio's length, capped at 30 s, plus 32 s fixed. A minute of audio waits 6 + 12 +
// 20 = 38 s, no audio waits 32 s, and anything from 300 s up waits 62 s.
std::chrono::nanoseconds DictationController::finalResultTimeout(std::size_t audioBytes) {
  const double seconds = static_cast<double>(audioBytes) / kPCMBytesPerSecond;
  const double interval = (std::min(seconds * 0.1, 30.0) + 12.0) + 20.0;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(interval * 1e9));
}

void DictationController::sendTurnCancel(const TurnReference& turn) {
  if (GatewayStream* s = stream()) {
    s->sendJSON(json::Value{{"type", "turn.cancel"}, {"turn_id", turn.idString()}, {"generation", turn.generation}});
  }
}

// The old timer is stopped first, so one deadline runs at a time. Its expiry uploads
// pendingDictation over HTTP, so that has to be set before arming.
void DictationController::armFinalResultTimer(std::size_t audioBytes) {
  dictateFallbackTimer.stop();
  dictateFallbackTimer.start(finalResultTimeout(audioBytes), [this] {
    log("WS 转写超时，转 HTTP 兜底");
    httpFallbackDictation();
  });
}

void DictationController::finishDictationAfterCaptureStop(const TurnReference& expectedTurn,
                                                          const CaptureStopReceipt& captureStop,
                                                          std::uint64_t committedAtNanoseconds,
                                                          VoiceTurnCommitLane lane) {
  RORIDUD_CHECK_SEQUENCE(sequence_);
  // The stop's completion was posted to the main executor, so the turn may have been settled or
  // replaced meanwhile. A late completion must not touch the newer turn's permit, ingress or
  // buffer.
  if (activeSessionTurn_ != expectedTurn) return;
  activeCapturePrivacyPermit_.reset();
  // The ingress is closed before the buffer is finished, so the snapshot below is the whole
  // utterance and no later chunk is admitted behind it.
  deps_.capturePCMIngress.revoke();
  const auto snapshot = finishCapturedAudio();
  if (!snapshot) {
    forwarding_ = false;
    resumeHeldOutput();
    show(AppState::error, "录音缓冲状态不一致；未提交");
    settleSessionTurn(expectedTurn, Outcome::aborted, true, std::nullopt);
    return;
  }
  resumeHeldOutput();
  auto& recovery = deps_.recovery;
  const bool recoveryUsable = recovery.usable();

  // The engine could not confirm a complete stop. The audio is put aside when the recovery store
  // is usable, but the turn is aborted either way and nothing is committed.
  if (captureStop.readiness == CaptureStopReceipt::Readiness::incompleteRecovery) {
    if (wsStartSent_) sendTurnCancel(expectedTurn);
    forwarding_ = false;
    wsStartSent_ = false;
    if (!snapshot->pcm16.empty() && recoveryUsable && !recovery.appendCaptureSalvage(snapshot->pcm16, appNameAtStart_)) {
      log("音频恢复中止时无法追加加密 salvage；本轮未提交");
    }
    utterance_.clear();
    show(AppState::error, "麦克风恢复尚未验证；本轮未提交，请重新说一遍");
    settleSessionTurn(expectedTurn, Outcome::aborted, true, std::nullopt);
    deps_.interfaceState.scheduleIdle(kFailureIdleDelay);
    return;
  }

  const double seconds = static_cast<double>(snapshot->pcm16.size()) / kPCMBytesPerSecond;
  if (deps_.beginTurnTiming) {
    deps_.beginTurnTiming(expectedTurn, lane == VoiceTurnCommitLane::dictation ? "dictation" : "intent", seconds,
                          committedAtNanoseconds);
  }

  std::optional<Uuid> finalTailID;
  // The queue could not take the tail (a full disk): it is transcribed from memory, and even a short one ends the
  // dictation whose kept segments it delivers.
  bool tailInMemory = false;
  // The comparison includes the limit: 0.35 s is still too short, 0.36 s is not.
  const bool tailTooShort = seconds <= kFinalWaitMisfireSeconds;
  // Kept segments need a final mark even when the last words are too short to transcribe. A 0.2 s
  // tail is therefore passed as an empty view, which ends the long dictation without adding audio
  // to it.
  if (recoveryUsable && recovery.hasSegments()) {
    const ByteView tail = tailTooShort ? ByteView() : ByteView(snapshot->pcm16);
    const auto placement = recovery.appendFinalTail(tail, committedAtNanoseconds, lane);
    if (!placement.queued && !placement.inMemory) return;
    finalTailID = placement.queued;
    tailInMemory = placement.inMemory;
  }

  // An armed continuation takes over the ending: no pending dictation is built and no commit is
  // sent from here.
  if (recovery.continuationArmed()) {
    forwarding_ = false;
    // Words too short to transcribe are not kept anywhere, and nothing of them waits to be transcribed.
    show(AppState::processing, tailInMemory && !tailTooShort ? "长听写收尾中（最后一段在内存中等待转写）…"
                                                             : "长听写收尾中（音频已加密保留）…");
    return;
  }

  // Committing the tail now could deliver it ahead of an earlier segment that is still incomplete.
  // The streamed turn is cancelled and recovery works through the segments in order.
  if (finalTailID && recoveryUsable && recovery.earlierSegmentIncomplete(*finalTailID)) {
    if (wsStartSent_) sendTurnCancel(expectedTurn);
    deps_.turnLedger.cancel();
    forwarding_ = false;
    wsStartSent_ = false;
    show(AppState::processing, "按原顺序恢复长听写（全部音频已加密保留）…");
    recovery.scheduleDictationRecoveryRetry();
    return;
  }

  forwarding_ = false;
  // The tail is sent before the ledger is read for the commit, because the frame and byte totals
  // announced there come from that reading.
  const bool flushed = snapshot->unforwardedPCM16().empty() || sendCapturedAudio(snapshot->unforwardedPCM16());

  if (tailTooShort && !tailInMemory) {
    const auto& ledger = deps_.turnLedger.current();
    if (wsStartSent_ && ledger) sendTurnCancel(ledger->turn);
    utterance_.clear();
    // A too short tail can still be the end of a long dictation. Its earlier segments are
    // delivered instead of the whole being dropped as a misfire.
    if (recoveryUsable && recovery.finalRequested()) {
      recovery.maybeDeliverDurableDictationAssembly();
      return;
    }
    log(finalWaitSecondsText("录音 %.2f 秒，视为误触丢弃", seconds));
    show(AppState::idle, std::nullopt);
    settleSessionTurn(expectedTurn, Outcome::aborted, true, std::nullopt);
    return;
  }

  log(finalWaitSecondsText("{key} 结束手势，录音 %.1f 秒，转写中", seconds));
  show(AppState::processing, "转写中…");
  const auto ledger = deps_.turnLedger.current();
  if (!ledger) {
    utterance_.clear();
    show(AppState::error, "Turn 状态丢失");
    settleSessionTurn(expectedTurn, Outcome::aborted, true, std::nullopt);
    return;
  }
  PendingDictation pending;
  // finishCapturedAudio left the full utterance in utterance_. It moves into the pending record,
  // which both the commit's hash and the HTTP upload need, and the clear below gives the
  // moved-from buffer a definite empty state.
  pending.audio = std::move(utterance_);
  pending.appName = appNameAtStart_;
  pending.turn = ledger->turn;
  pending.committedAtNanoseconds = committedAtNanoseconds;
  pending.commitLane = lane;
  pending.recoverySegmentID = finalTailID;
  pendingDictation = std::move(pending);
  if (finalTailID && recoveryUsable) recovery.claimExternalAttempt(*finalTailID);
  utterance_.clear();

  commitPendingDictation(*ledger, flushed);
}

// Requires pendingDictation to be set. The stream is used when the start was sent, the tail went
// out and the connection is up; if one of these fails, the whole utterance goes by HTTP. The
// totals describe the frames sent, while the hash is taken over the pending audio.
void DictationController::commitPendingDictation(const TurnLedger::Snapshot& ledger, bool flushed) {
  GatewayStream* s = stream();
  if (!wsStartSent_ || !flushed || s == nullptr || !s->isConnected()) return httpFallbackDictation();
  const auto& committed = pendingDictation->audio;
  s->sendJSON(json::Value{{"type", "turn.commit"},
                          {"turn_id", ledger.turn.idString()},
                          {"generation", ledger.turn.generation},
                          {"total_frames", ledger.nextAudioSequence},
                          {"total_bytes", ledger.audioBytes},
                          {"sha256", crypto::sha256Hex(committed.view())}});
  armFinalResultTimer(committed.size());
}

}  // namespace roridud

namespace roridud {

bool DictationController::dictationContinuationArmed() const { return deps_.recovery.continuationArmed(); }

// The new turn's authority replaces the old one when target digest and privacy epoch both match. A
// different target, a different epoch or a failed creation leaves no authority at all, so
// permission given for one field does not pass to another.
void DictationController::carryVoiceTurnWriteAuthority(const TurnReference& turn) {
  if (!activeVoiceTurnWriteAuthority_ || !activeVoiceTurnPrivacyPermit_) return;
  const auto carried =
      deps_.voiceTurn.makeVoiceTurnWriteAuthority(turn, targetAtStart_, *activeVoiceTurnPrivacyPermit_);
  const bool sameTarget = carried && carried->targetDigest == activeVoiceTurnWriteAuthority_->targetDigest &&
                          carried->privacyEpoch == activeVoiceTurnWriteAuthority_->privacyEpoch;
  if (sameTarget) {
    activeVoiceTurnWriteAuthority_ = carried;
  } else {
    activeVoiceTurnWriteAuthority_.reset();
  }
}

}  // namespace roridud
