#include "durability/DictationRecoveryCoordinator.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <utility>

#include "base/Crypto.hpp"
#include "base/DictationKeyName.hpp"
#include "base/Json.hpp"
#include "base/SecretBytes.hpp"
#include "base/Sha256Hex.hpp"
#include "base/async/Clock.hpp"
#include "durability/DictationRecoveryDirectory.hpp"
#include "durability/EmergencyDictationAudio.hpp"
#include "foundation/Log.hpp"
#include "gateway/TurnMode.hpp"

namespace roridud {
namespace {

using CheckpointKind = DictationCheckpointSegmentKind;
using CheckpointState = DictationCheckpointSegmentState;

constexpr double checkpointDebounceSeconds = 3.0;

// 12 s, plus a tenth of the audio's length up to 30 s, plus 20 s: 62 s for a full 300-second segment.
std::chrono::nanoseconds checkpointFallbackWait(std::size_t pcmBytes) {
  const double seconds = 12.0 + std::min(static_cast<double>(pcmBytes) / 48'000.0 * 0.1, 30.0) + 20.0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

// A stop that says the audio is kept is true only once the emergency file holds it; when that write failed too,
// the same stop says the audio is not kept.
std::string unkeptVariant(std::string detail) {
  static constexpr std::pair<std::string_view, std::string_view> claims[] = {
      {"旧交付恢复仍在隔离；新长听写已停止且当前音频已安全保留", "旧交付恢复仍在隔离；新长听写已停止，当前音频未能保留"},
      {"长离线恢复队列已满；已停止录音且保留可恢复音频", "长离线恢复队列已满；已停止录音，当前音频未能保留"},
      {"加密恢复存储不可用；已停止长听写，未丢弃当前音频", "加密恢复存储不可用；已停止长听写，当前音频未能保留"},
  };
  for (const auto& [claim, truth] : claims) {
    if (detail == claim) return std::string(truth);
  }
  return detail;
}

}  // namespace

DictationRecoveryCoordinator::DictationRecoveryCoordinator(Services services)
    : services_(std::move(services)),
      random_(services_.random != nullptr ? *services_.random : crypto::systemRandomSource()),
      retryTimer_(services_.clock, services_.mainExecutor),
      idleTimer_(services_.clock, services_.mainExecutor),
      alive_(std::make_shared<DictationRecoveryCoordinator*>(this)) {}

DictationRecoveryCoordinator::~DictationRecoveryCoordinator() {
  // A write still out uses the queue; it finishes before the queue goes, and its continuation is dropped.
  ++epoch_;
  settleCheckpointWrites();
}

void DictationRecoveryCoordinator::log(std::string_view line) const {
  if (services_.log) {
    services_.log(line);
  } else {
    Log::write(line);
  }
}

void DictationRecoveryCoordinator::scheduleIdle() {
  const std::uint64_t generation = services_.host.stateGeneration();
  idleTimer_.start(std::chrono::seconds(3), [this, generation] {
    if (services_.host.stateGeneration() == generation) services_.host.setState(DictationStatusState::idle, "");
  });
}

void DictationRecoveryCoordinator::stopRetryTimer() { retryTimer_.stop(); }

std::string DictationRecoveryCoordinator::continueHint() const {
  return withDictationKey(services_.host.fnGestureLatched() ? "再按一次 {key} 结束" : "松开 {key} 结束");
}

bool DictationRecoveryCoordinator::dictationRecoveryCleanupIsQuarantined() const {
  return loadedAtLaunch_ || discardPending_ || secureCleanupBlocked_ ||
         DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::discardMarkerName) ||
         DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::secureInputMarkerName);
}

std::optional<Uuid> DictationRecoveryCoordinator::sessionToPurge() const {
  if (!queue_) return std::nullopt;
  if (auto session = queue_->activeSessionID()) return session;
  std::lock_guard guard(queue_->lock());
  if (const auto intent = queue_->deliveryIntentUnlocked()) return intent->sessionID;
  return std::nullopt;
}

bool DictationRecoveryCoordinator::finishMarkedPurge(std::string_view markerName) {
  try {
    if (const auto session = sessionToPurge()) queue_->purgeSessionAndExternalDeliveryIntent(*session);
  } catch (...) {
    return false;
  }
  DictationRecoveryDirectory::removeLeaf(DictationRecoveryDirectory::markerURL(markerName));
  return true;
}

// --- Checkpoints ---------------------------------------------------------------------------------------------

void DictationRecoveryCoordinator::enqueueWrite(std::shared_ptr<QueuedWrite> write) {
  write->epoch = epoch_;
  checkpointWrites_.push_back(write);
  auto body = [write] {
    write->write();
    std::lock_guard guard(write->lock);
    write->done = true;
    write->written.notify_all();
  };
  if (services_.checkpointWriter == nullptr) {
    body();
    settleCheckpointWrites();
    return;
  }
  services_.checkpointWriter->post([body = std::move(body), alive = std::weak_ptr(alive_),
                                    main = &services_.mainExecutor]() mutable {
    body();
    main->post([alive] {
      if (const auto self = alive.lock()) (*self)->settleCheckpointWrites();
    });
  });
}

void DictationRecoveryCoordinator::persistCheckpoint(CapturedAudioSnapshot snapshot, Date at,
                                                     CheckpointContinuation continuation) {
  // Filled on the writer, read on main only after `done` was seen under the write's lock.
  struct Checkpoint {
    CapturedAudioSnapshot snapshot;
    std::optional<DictationCheckpointSegment> segment;
    std::string sha256;  // of the audio, for the commit; computed off the main executor too
  };
  auto checkpoint = std::make_shared<Checkpoint>();
  checkpoint->snapshot = std::move(snapshot);
  auto write = std::make_shared<QueuedWrite>();
  write->write = [queue = queue_.get(), appName = services_.host.appNameAtStart(), checkpoint, at] {
    try {
      checkpoint->segment =
          queue->append(checkpoint->snapshot.pcm16, CheckpointKind::checkpoint, appName, std::nullopt, at);
    } catch (...) {
    }
    checkpoint->sha256 = crypto::sha256Hex(checkpoint->snapshot.pcm16);
  };
  write->finish = [checkpoint, continuation = std::move(continuation)] {
    continuation(checkpoint->snapshot, checkpoint->segment, checkpoint->sha256);
  };
  enqueueWrite(std::move(write));
}

void DictationRecoveryCoordinator::settleCheckpointWrites() {
  while (!checkpointWrites_.empty()) {
    const auto write = checkpointWrites_.front();
    {
      std::unique_lock guard(write->lock);
      write->written.wait(guard, [&] { return write->done; });
    }
    checkpointWrites_.pop_front();
    // A purge or discard since the hand-over owns what happens to what was written now.
    if (write->epoch != epoch_) {
      if (write->superseded) write->superseded();
      continue;
    }
    write->finish();
  }
}

void DictationRecoveryCoordinator::checkpointDictationSegment() {
  auto& host = services_.host;
  settleCheckpointWrites();
  if (!host.capturingDictation()) return;
  const Date now = services_.clock.wallNow();
  if (lastDictationCheckpointAt && now.secondsSince(*lastDictationCheckpointAt) < checkpointDebounceSeconds) return;
  lastDictationCheckpointAt = now;

  if (dictationContinuationArmed) {
    auto snapshot = host.adoptCaptureCheckpointAndRotateBuffer();
    if (!snapshot) return failLongDictationPersistence({}, "长听写段缓冲无法安全切换；已显式停止");
    if (dictationRecoveryCleanupIsQuarantined() || !queue_) {
      return failLongDictationPersistence(std::move(snapshot->pcm16),
                                          "旧交付恢复仍在隔离；新长听写已停止且当前音频已安全保留");
    }
    host.armCaptureLimit();
    persistCheckpoint(std::move(*snapshot), now,
                      [this](CapturedAudioSnapshot& written, const std::optional<DictationCheckpointSegment>& segment,
                             const std::string&) {
                        if (!segment) return holdSegmentInMemory(written);
                        log("上一段仍在转写；新 checkpoint 已按顺序加密保留，录音继续");
                        services_.host.setState(DictationStatusState::recording,
                                                "网络较慢，音频已在本机安全排队 · 继续说");
                      });
    return;
  }

  const auto ledgerSnapshot = host.turnLedger().current();
  if (!ledgerSnapshot) return failLongDictationPersistence({}, "长听写 turn 身份丢失；已安全停止且未提交");
  const TurnReference turn = ledgerSnapshot->turn;
  auto snapshot = host.adoptCaptureCheckpointAndRotateBuffer();
  if (!snapshot) return failLongDictationPersistence({}, "长听写段缓冲无法安全切换；已安全停止且未提交");
  host.armCaptureLimit();
  if (dictationRecoveryCleanupIsQuarantined() || !queue_) {
    return failLongDictationPersistence(std::move(snapshot->pcm16), "加密恢复存储不可用；已停止长听写，未丢弃当前音频");
  }
  // Audio after the boundary waits in the new buffer generation for the turn that follows; nothing more goes to
  // this turn than its own unforwarded tail, and that only once its segment is durable.
  host.setForwarding(false);
  persistCheckpoint(std::move(*snapshot), now,
                    [this, turn](CapturedAudioSnapshot& written,
                                 const std::optional<DictationCheckpointSegment>& segment, const std::string& digest) {
                      finishCheckpoint(turn, written, segment, digest);
                    });
}

void DictationRecoveryCoordinator::finishCheckpoint(const TurnReference& turn, CapturedAudioSnapshot& snapshot,
                                                    const std::optional<DictationCheckpointSegment>& appended,
                                                    const std::string& digest) {
  auto& host = services_.host;
  if (!appended) return endLongDictationInMemory(turn, snapshot, digest);
  const DictationCheckpointSegment& segment = *appended;

  bool overtakes = false;
  {
    std::lock_guard guard(queue_->lock());
    queue_->forEachOrderedSegmentUnlocked([&](const DictationCheckpointSegment& held) {
      if (held.sequence < segment.sequence && held.state != CheckpointState::complete) overtakes = true;
    });
  }
  if (overtakes) {
    if (host.wsStartSent() && host.hasStream()) {
      host.sendStreamJSON(json::Value{{"type", "turn.cancel"}, {"turn_id", turn.idString()}, {"generation", turn.generation}});
    }
    host.turnLedger().cancel();
    host.setForwarding(false);
    host.pendingDictation().reset();
    dictationContinuationArmed = false;
    beginDictationContinuationTurn();
    scheduleDictationRecoveryRetry();
    const std::string count = std::to_string(queue_->checkpointCount());
    log("听写 checkpoint 第 " + count + " 段进入顺序恢复队列；录音继续");
    host.setState(DictationStatusState::recording, "网络较慢，" + count + " 段已安全排队 · 继续说");
    return;
  }

  // A turn the stream no longer carries (its start unsent, or no connection) gets no tail: the segment goes as a
  // whole-utterance upload, and handing the stream megabytes it would refuse only copies them on the main thread.
  const bool streaming = host.wsStartSent() && host.hasStream() && host.streamConnected();
  const ByteView tail = snapshot.unforwardedPCM16();
  const bool tailSent = streaming && (tail.empty() || host.sendCapturedAudio(tail));
  host.setForwarding(false);
  dictationContinuationArmed = true;
  const std::size_t segmentBytes = snapshot.pcm16.size();
  host.pendingDictation() = PendingDictation{
      .audio = std::move(snapshot.pcm16),
      .appName = host.appNameAtStart(),
      .turn = turn,
      .committedAtNanoseconds = static_cast<std::uint64_t>(services_.clock.uptime().count()),
      .commitLane = std::nullopt,
      .fallbackStarted = false,
      .recoverySegmentID = segment.id,
  };
  (void)queue_->claimExternalAttempt(segment.id);
  host.clearUtterance();
  if (tailSent && host.wsStartSent() && host.hasStream() && host.streamConnected()) {
    if (const auto& current = host.turnLedger().current()) {
      host.sendStreamJSON(json::Value{{"type", "turn.commit"},
                                      {"turn_id", current->turn.idString()},
                                      {"generation", current->turn.generation},
                                      {"total_frames", current->nextAudioSequence},
                                      {"total_bytes", current->audioBytes},
                                      {"sha256", digest}});
    }
    host.cancelDictateFallback();
    host.scheduleDictateFallback(checkpointFallbackWait(segmentBytes), "checkpoint 段 WS 转写超时，转 HTTP 兜底");
  } else {
    host.httpFallbackDictation();
  }
  const std::string count = std::to_string(queue_->checkpointCount());
  log("听写 checkpoint：第 " + count + " 段已加密保留并提交转写，录音继续");
  host.setState(DictationStatusState::recording, "已安全保留 " + count + " 段 · 继续说，" + continueHint());
}

void DictationRecoveryCoordinator::endLongDictationInMemory(const TurnReference& turn, CapturedAudioSnapshot& snapshot,
                                                            const std::string& digest) {
  auto& host = services_.host;
  // The segment could not be kept (a full disk, the queue's slots used up), but its turn still holds it on the
  // stream: the recording ends here and that turn transcribes it from memory, so its text is delivered like any
  // dictation's instead of being thrown away with an emergency file that a full disk cannot hold either.
  bool earlierKept = false;
  bool earlierIncomplete = false;
  {
    std::lock_guard guard(queue_->lock());
    queue_->forEachOrderedSegmentUnlocked([&](const DictationCheckpointSegment& held) {
      earlierKept = true;
      if (held.state != CheckpointState::complete) earlierIncomplete = true;
    });
  }
  const bool latched = host.fnGestureLatched();
  host.stopCaptureForFailure();
  Bytes audio = std::move(snapshot.pcm16);
  const std::size_t segmentBytes = audio.size();
  // What the microphone heard after the boundary, until it stopped, is the end of this segment.
  CapturedAudioSnapshot rest;
  if (auto finished = host.finishCapturedAudio()) rest = std::move(*finished);
  const bool streaming = host.wsStartSent() && host.hasStream() && host.streamConnected();
  const ByteView tail = ByteView(audio).subspan(std::min(snapshot.forwardedBytes, segmentBytes));
  const ByteView restTail = rest.unforwardedPCM16();
  const bool sent = streaming && (tail.empty() || host.sendCapturedAudio(tail)) &&
                    (restTail.empty() || host.sendCapturedAudio(restTail));
  audio.insert(audio.end(), rest.pcm16.begin(), rest.pcm16.end());
  const auto ledger = host.turnLedger().current();
  const bool commit = sent && ledger && ledger->turn == turn;
  if (commit) {
    host.sendStreamJSON(json::Value{{"type", "turn.commit"},
                                    {"turn_id", ledger->turn.idString()},
                                    {"generation", ledger->turn.generation},
                                    {"total_frames", ledger->nextAudioSequence},
                                    {"total_bytes", ledger->audioBytes},
                                    {"sha256", rest.pcm16.empty() ? digest : crypto::sha256Hex(audio)}});
  }
  host.endCapture();
  host.cancelDictateFallback();
  stopRetryTimer();
  dictationContinuationArmed = false;
  const std::size_t bytes = audio.size();
  awaitMemoryEnd(turn, std::move(audio), earlierIncomplete);
  host.clearUtterance();
  host.awaitTranscriptAfterStop();
  if (commit) {
    host.scheduleDictateFallback(checkpointFallbackWait(bytes), "checkpoint 段 WS 转写超时，转 HTTP 兜底");
  } else {
    host.httpFallbackDictation();
  }
  if (latched) host.acknowledgeNextPressAfterStop();
  log(std::string("听写 checkpoint 无法加密保留（磁盘已满或恢复队列不可用）；已停止录音，本段在内存中转写") +
      (earlierKept ? "，旧段仍在恢复队列" : ""));
  host.setState(DictationStatusState::processing,
                std::string("长听写恢复队列已满或不可用；已停止录音") + (earlierKept ? "，旧段仍安全保留" : "") +
                    "；本段音频在内存中转写，完成后照常交付");
}

void DictationRecoveryCoordinator::awaitMemoryEnd(const TurnReference& turn, Bytes audio, bool earlierIncomplete) {
  auto& host = services_.host;
  memoryEndAwaitsEarlierSegments = earlierIncomplete ? std::optional<TurnReference>(turn) : std::nullopt;
  memoryEndTurn_ = turn;
  host.pendingDictation() = PendingDictation{
      .audio = std::move(audio),
      .appName = host.appNameAtStart(),
      .turn = turn,
      .committedAtNanoseconds = static_cast<std::uint64_t>(services_.clock.uptime().count()),
      .commitLane = VoiceTurnCommitLane::dictation,
      .fallbackStarted = false,
      .recoverySegmentID = std::nullopt,
  };
  // The turn that transcribes the last segment writes the whole text, into the target of the dictation's start.
  host.carryWriteAuthorityTo(turn);
}

void DictationRecoveryCoordinator::holdSegmentInMemory(CapturedAudioSnapshot& snapshot) {
  auto& host = services_.host;
  // The previous segment's turn goes on and this one is transcribed after it, from memory; the emergency file also
  // holds it where the disk still takes one, for a process that does not live that long.
  const bool latched = host.fnGestureLatched();
  host.stopCaptureForFailure();
  Bytes audio = std::move(snapshot.pcm16);
  if (auto rest = host.finishCapturedAudio(); rest && !rest->pcm16.empty()) {
    audio.insert(audio.end(), rest->pcm16.begin(), rest->pcm16.end());
  }
  host.endCapture();
  stopRetryTimer();
  const auto outcome = EmergencyDictationAudio::write(audio, services_.storeKeys);
  heldSegment_ = std::move(audio);
  // Ending the capture stopped the previous turn's wait for its final; it waits again, bounded as before.
  if (auto& pending = host.pendingDictation(); pending && !pending->fallbackStarted) {
    host.scheduleDictateFallback(checkpointFallbackWait(pending->audio.size()), "checkpoint 段 WS 转写超时，转 HTTP 兜底");
  }
  host.awaitTranscriptAfterStop();
  if (latched) host.acknowledgeNextPressAfterStop();
  log("上一段仍在转写；新 checkpoint 无法加密保留（磁盘已满或恢复队列不可用）；已停止录音，本段在内存中等待转写");
  host.setState(DictationStatusState::processing,
                "长离线恢复队列已满；已停止录音，旧段仍安全保留；本段音频在内存中等待转写，完成后照常交付" +
                    (outcome == EmergencyDictationAudio::Outcome::failed
                         ? std::string("；紧急落盘也失败，本段音频只在内存中，请勿退出应用")
                         : EmergencyDictationAudio::statusSuffix(outcome)));
}

void DictationRecoveryCoordinator::keepTranscriptInMemory(const Uuid& segmentID, const TurnFinalResult& result) {
  syncDictationSegmentsFromRecovery();
  if (!result.finalText.empty() || !result.rawText.empty()) dictationSegments.push_back(result);
  transcribedInMemory_.push_back(segmentID);
  log("checkpoint 段转写已返回但无法写入恢复队列；文字保留在内存中");
}

void DictationRecoveryCoordinator::dropWorkHeldInMemory() {
  if (heldSegment_) {
    // Minutes of what the user said, as private as the queue's sealed copy: this copy is overwritten before it is
    // freed.
    wipeMemory(heldSegment_->data(), heldSegment_->size());
    heldSegment_.reset();
  }
  transcribedInMemory_.clear();
  endAfterKeptSegment_.reset();
  memoryEndTurn_.reset();
  memoryEndAwaitsEarlierSegments.reset();
}

bool DictationRecoveryCoordinator::closeWithKeptSegment(const TurnReference& turn) {
  if (!endAfterKeptSegment_) return false;
  endAfterKeptSegment_.reset();
  memoryEndAwaitsEarlierSegments =
      earlierSegmentIncompleteInQueue() ? std::optional<TurnReference>(turn) : std::nullopt;
  memoryEndTurn_ = turn;
  transcribedInMemory_.clear();
  services_.host.carryWriteAuthorityTo(turn);
  return true;
}

void DictationRecoveryCoordinator::queueEndAfterFailedKeptSegment(const TurnReference& expected,
                                                                  DictationCheckpointSegmentState state,
                                                                  const std::string& detail) {
  auto& host = services_.host;
  const DurableDictationFinalCommit commit = *endAfterKeptSegment_;
  endAfterKeptSegment_.reset();
  dictationContinuationArmed = false;
  transcribedInMemory_.clear();
  try {
    (void)queue_->append({}, CheckpointKind::finalTail, host.appNameAtStart(), commit.sessionID,
                         services_.clock.wallNow());
  } catch (...) {
    log("长听写一段转写失败，结尾仍无法加密保留；本轮未交付");
    host.setState(DictationStatusState::error, detail + "；该段音频仍在恢复队列，长听写结尾无法保留，本轮未交付");
    host.settleSessionTurnAborted(expected);
    return;
  }
  durableDictationFinalCommit = commit;
  log("长听写一段转写失败；结尾已补入恢复队列，重试转写后整段交付");
  setRecoveryFailureStatus(state, detail);
  scheduleDictationRecoveryRetry();
}

void DictationRecoveryCoordinator::transcribeHeldSegment() {
  auto& host = services_.host;
  if (!heldSegment_) return;
  Bytes audio = std::move(*heldSegment_);
  heldSegment_.reset();
  const bool earlierIncomplete = earlierSegmentIncompleteInQueue();
  transcribedInMemory_.clear();
  services_.unifiedVoiceTurn.cancelPendingUnifiedVoiceTurnPreparation(std::nullopt);
  const TurnReference turn{Uuid::random(random_), 1, TurnMode::dictate};
  host.turnLedger().startTurn(turn);
  host.setActiveSessionTurn(turn);
  host.resetStreamFlags();
  awaitMemoryEnd(turn, std::move(audio), earlierIncomplete);
  // The stream's turn ended with the recording: the held segment goes as one upload.
  host.httpFallbackDictation();
  log("内存中保留的长听写段开始整段转写");
  host.setState(DictationStatusState::processing, "内存中保留的一段正在转写，完成后照常交付");
}

void DictationRecoveryCoordinator::failLongDictationPersistence(Bytes audio, std::string detail) {
  auto& host = services_.host;
  if (host.fnGestureLatched()) host.acknowledgeNextPressAfterStop();
  host.stopCaptureForFailure();
  if (auto rest = host.finishCapturedAudio(); rest && !rest->pcm16.empty()) {
    audio.insert(audio.end(), rest->pcm16.begin(), rest->pcm16.end());
  }
  host.endCapture();
  host.cancelDictateFallback();
  stopRetryTimer();
  // A recovery upload still out keeps its place: the epoch has not moved, so its answer is still applied.
  if (!audio.empty()) {
    const auto outcome = EmergencyDictationAudio::write(audio, services_.storeKeys);
    if (outcome == EmergencyDictationAudio::Outcome::failed) detail = unkeptVariant(std::move(detail));
    detail += EmergencyDictationAudio::statusSuffix(outcome);
  }
  if (const auto active = host.activeSessionTurn()) {
    host.settleSessionTurnAborted(*active);
  } else {
    host.abortFailedSessionEffect(TurnMode::dictate);
  }
  host.setState(DictationStatusState::error, detail);
}

std::optional<DictationCheckpointSegment> DictationRecoveryCoordinator::appendFinalTail(
    ByteView pcm16, std::uint64_t committedAtNanoseconds, VoiceTurnCommitLane lane) {
  settleCheckpointWrites();
  finalTailHeldInMemory_ = false;
  if (!queue_ || dictationRecoveryCleanupIsQuarantined()) {
    failLongDictationPersistence(Bytes(pcm16.begin(), pcm16.end()), "长听写恢复队列已满或不可用；本轮未伪装成交付");
    return std::nullopt;
  }
  const Date now = services_.clock.wallNow();
  DictationCheckpointSegment tail;
  try {
    tail = queue_->append(pcm16, CheckpointKind::finalTail, services_.host.appNameAtStart(), queue_->activeSessionID(),
                          now);
    queue_->rearmExhausted(now);
  } catch (...) {
    if (!keepFinalTailInMemory(pcm16, committedAtNanoseconds, lane)) {
      failLongDictationPersistence(Bytes(pcm16.begin(), pcm16.end()), "长听写恢复队列已满或不可用；本轮未伪装成交付");
    }
    return std::nullopt;
  }
  durableDictationFinalCommit = DurableDictationFinalCommit{tail.sessionID, committedAtNanoseconds, lane};
  scheduleDictationRecoveryRetry();
  return tail;
}

bool DictationRecoveryCoordinator::earlierSegmentIncompleteInQueue() {
  bool incomplete = false;
  if (!queue_) return false;
  std::lock_guard guard(queue_->lock());
  queue_->forEachOrderedSegmentUnlocked([&](const DictationCheckpointSegment& held) {
    if (held.state != CheckpointState::complete &&
        std::find(transcribedInMemory_.begin(), transcribedInMemory_.end(), held.id) == transcribedInMemory_.end()) {
      incomplete = true;
    }
  });
  return incomplete;
}

bool DictationRecoveryCoordinator::keepFinalTailInMemory(ByteView pcm16, std::uint64_t committedAtNanoseconds,
                                                         VoiceTurnCommitLane lane) {
  auto& host = services_.host;
  if (dictationContinuationArmed) {
    if (pcm16.empty()) {
      // Last words too short to transcribe still end the dictation, not as a misfire: the kept segment's transcript
      // closes it.
      const auto session = queue_->activeSessionID();
      if (!session) return false;
      endAfterKeptSegment_ = DurableDictationFinalCommit{*session, committedAtNanoseconds, lane};
      finalTailHeldInMemory_ = true;
      log("长听写结尾过短且无法加密保留；上一段转写后整段交付");
      return true;
    }
    // The kept segment's turn still awaits its transcript: the tail is uploaded after it, from memory.
    heldSegment_ = Bytes(pcm16.begin(), pcm16.end());
    finalTailHeldInMemory_ = true;
    log("长听写最后一段无法加密保留（磁盘已满或恢复队列不可用）；上一段转写后在内存中转写");
    return true;
  }
  const auto ledger = host.turnLedger().current();
  if (!ledger) return false;
  // The live turn transcribes the tail; with no final tail in the queue nothing there could replay the text.
  memoryEndAwaitsEarlierSegments =
      earlierSegmentIncompleteInQueue() ? std::optional<TurnReference>(ledger->turn) : std::nullopt;
  memoryEndTurn_ = ledger->turn;
  host.carryWriteAuthorityTo(ledger->turn);
  finalTailHeldInMemory_ = true;
  log("长听写最后一段无法加密保留（磁盘已满或恢复队列不可用）；本段在内存中转写");
  return true;
}

void DictationRecoveryCoordinator::noteStreamConnected() {
  if (dictationRecoveryCleanupIsQuarantined() || !queue_ || !queue_->hasSegments()) return;
  if (queue_->hasExhaustedSegment()) {
    try {
      queue_->rearmExhausted(services_.clock.wallNow());
    } catch (...) {
      // Re-arming is a courtesy; the segments stay exhausted and the status line says so.
    }
  }
  scheduleDictationRecoveryRetry();
}

// --- Previous-turn cleanup -----------------------------------------------------------------------------------

bool DictationRecoveryCoordinator::discardPreviousTurnArtifacts(const std::string& reason) {
  settleCheckpointWrites();
  dropWorkHeldInMemory();
  bool finished = true;
  if (secureCleanupBlocked_ || DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::secureInputMarkerName)) {
    finished = purgeDurableDictationRecoveryForSecureInput();
  }
  bool intentExists = false;
  if (queue_) {
    std::lock_guard guard(queue_->lock());
    intentExists = queue_->deliveryIntentUnlocked().has_value();
  }
  if (loadedAtLaunch_ || secureCleanupBlocked_ || discardPending_ || (queue_ && queue_->hasSegments()) ||
      intentExists || DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::discardMarkerName)) {
    finished = discardDurableDeliveryAfterCurrentTurn(reason) && finished;
  }
  const auto emergency = EmergencyDictationAudio::url();
  std::error_code ignored;
  const bool existed = std::filesystem::exists(std::filesystem::symlink_status(emergency, ignored));
  const bool gone = PreviousTurnEmergencyAudioDiscarder::discard(emergency);
  if (existed) {
    log(gone ? "上一语音 session 的紧急音频已静默丢弃（" + reason + "）"
             : std::string("上一语音 session 的紧急音频无法删除；保持隔离且不显示恢复提示"));
  }
  return finished && gone;
}

bool DictationRecoveryCoordinator::purgeDurableDictationRecoveryForSecureInput() {
  ++epoch_;
  // A checkpoint still being written belongs to what is purged: it lands first, and is not continued.
  settleCheckpointWrites();
  networkInFlight_ = false;
  stopRetryTimer();
  dictationSegments.clear();
  dropWorkHeldInMemory();
  durableFinalDeliveryResult.reset();
  durableDeliveryClaimedSessionID.reset();
  secureCleanupBlocked_ = true;
  try {
    DictationRecoveryDirectory::writeMarker(DictationRecoveryDirectory::secureInputMarkerName);
  } catch (...) {
    log("安全输入恢复清理标记无法持久化");
  }
  // The emergency audio was spoken before secure input began, and is as private as the queue.
  (void)PreviousTurnEmergencyAudioDiscarder::discard(EmergencyDictationAudio::url());
  const bool hadSession = sessionToPurge().has_value();
  if (!finishMarkedPurge(DictationRecoveryDirectory::secureInputMarkerName)) {
    // The marker and the block stay: recovery stays quarantined and the next clean-up purges again.
    loadedAtLaunch_ = true;
    log("安全输入恢复数据清理未完成；残留被永久 copy/paste 闸阻止");
    return false;
  }
  secureCleanupBlocked_ = false;
  if (hadSession) loadedAtLaunch_ = false;
  dictationSegments.clear();
  return true;
}

}  // namespace roridud
