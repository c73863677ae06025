// Opening the queue at launch, and the recovery loop: one upload at a time of the first unfinished segment, in
// order, with the queue's back-off.
#include <algorithm>
#include <chrono>
#include <utility>

#include "base/DictationKeyName.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Task.hpp"
#include "durability/DictationRecoveryCoordinator.hpp"
#include "durability/DictationRecoveryDirectory.hpp"
#include "durability/DictationRecoveryUploading.hpp"
#include "durability/SecureDictationCheckpointSlotStore.hpp"
#include "foundation/OwnerID.hpp"

namespace roridud {
namespace {

using AttemptSegmentState = DictationCheckpointSegmentState;
constexpr std::int64_t recoveryContextCharacters = 200;

// Any failure of the upload counts as one failed attempt; the result is applied only while the coordinator
// exists. A cancelled upload (the quit's) is none: the segment keeps its attempts for the next launch.
Task<void> awaitRecoveryUpload(std::weak_ptr<DictationRecoveryCoordinator*> alive, std::uint64_t epoch,
                               DictationCheckpointSegment segment, Task<TurnFinalResult> upload) {
  std::optional<TurnFinalResult> result;
  try {
    result = co_await std::move(upload);
  } catch (const Error<AsyncError>& error) {
    if (error.code() == AsyncError::cancelled) co_return;
    result.reset();
  } catch (...) {
    result.reset();
  }
  if (const auto owner = alive.lock()) (*owner)->finishRecoveryAttempt(epoch, segment, std::move(result));
}

}  // namespace

void DictationRecoveryCoordinator::configureDictationRecovery(const OwnerID& ownerID, SecureLocalStore& store) {
  auto slots = std::make_unique<SecureDictationCheckpointSlotStore>(ownerID, store, slotCount, services_.clock);
  configureDictationRecovery(*slots);
  ownedSlots_ = std::move(slots);
}

void DictationRecoveryCoordinator::configureDictationRecovery(DictationCheckpointSlotPersisting& persistence) {
  queue_ = std::make_unique<DictationCheckpointRecoveryQueue>(persistence, maximumAttempts, random_);
  using Directory = DictationRecoveryDirectory;
  discardPending_ = Directory::markerExists(Directory::discardMarkerName);
  if (Directory::markerExists(Directory::secureInputMarkerName)) {
    secureCleanupBlocked_ = !finishMarkedPurge(Directory::secureInputMarkerName);
  }
  if (discardPending_ && !secureCleanupBlocked_) {
    discardPending_ = !finishMarkedPurge(Directory::discardMarkerName);
    if (discardPending_) log("当前轮交付恢复残留启动清理未完成；继续静默隔离");
  }
  std::optional<DictationExternalDeliveryIntent> intent;
  {
    std::lock_guard guard(queue_->lock());
    intent = queue_->deliveryIntentUnlocked();
  }
  // A write prepared by an earlier process and never confirmed may or may not have reached the target: it is
  // recorded as ambiguous, so that nothing can ever confirm it and write the text again.
  if (intent && intent->state == DictationExternalDeliveryIntentState::prepared) {
    try {
      queue_->markExternalDeliveryAmbiguous(intent->id, services_.clock.wallNow());
    } catch (...) {
      // It stays prepared and requiring resolution; the quarantine below blocks it all the same.
    }
    log("上一进程的外部交付未确认；交付状态不确定，禁止自动重贴");
  }
  loadedAtLaunch_ = secureCleanupBlocked_ || (!discardPending_ && (queue_->hasSegments() || intent.has_value()));
}

void DictationRecoveryCoordinator::scheduleDictationRecoveryRetry() {
  stopRetryTimer();
  const bool quarantined = dictationRecoveryCleanupIsQuarantined();
  if (!quarantined && !networkInFlight_ && queue_ && queue_->hasSegments() && !queue_->allComplete()) {
    if (queue_->hasExhaustedSegment()) {
      if (services_.host.capturingDictation()) {
        services_.host.setState(DictationStatusState::recording, "网络仍不可用，音频已加密保留 · 继续说或" + continueHint());
      } else if (queue_->finalRequested()) {
        detachExhaustedDictationRecoveryFromTurn();
      }
      return;
    }
    const auto next = queue_->nextRetryDate();
    if (!next) return;
    const double seconds = std::max(next->secondsSince(services_.clock.wallNow()), 0.05);
    retryTimer_.start(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)),
                      [this] { runNextDictationRecoveryAttempt(); });
    return;
  }
  if (!quarantined && queue_ && queue_->allComplete()) maybeDeliverDurableDictationAssembly();
}

void DictationRecoveryCoordinator::runNextDictationRecoveryAttempt() {
  if (dictationRecoveryCleanupIsQuarantined() || networkInFlight_ || !queue_) return scheduleDictationRecoveryRetry();
  // Without a gateway no upload can be made. The segment is left unclaimed, so that the next plan (the stream's
  // connection once a configuration is loaded) uploads it, instead of its waiting, claimed and never uploaded,
  // until the process restarts; no timer is armed meanwhile.
  if (!services_.uploader.configured()) return;
  auto segment = queue_->claimNextDue(services_.clock.wallNow());
  if (!segment) return scheduleDictationRecoveryRetry();

  networkInFlight_ = true;
  const std::uint64_t epoch = epoch_;
  DictationRecoveryUpload upload{
      .pcm16 = segment->pcm16,  // shared with the queue, not copied
      .filename = "dictation-recovery-" + std::to_string(segment->sequence) + ".wav",
      .appName = segment->appName,
      .turn = TurnReference{Uuid::random(random_), 1, TurnMode::dictate},
      .dictionary = services_.host.transcriptionDictionary(),
      .contextTail = queue_->contextTail(segment->sequence, recoveryContextCharacters),
  };
  auto start = services_.uploader.dictate(std::move(upload));
  if (services_.uploadBodies == nullptr) {
    spawn(services_.mainExecutor, awaitRecoveryUpload(alive_, epoch, std::move(*segment), start()));
    return;
  }
  services_.uploadBodies->post([start = std::move(start), segment = std::move(*segment), epoch,
                                alive = std::weak_ptr(alive_), &main = services_.mainExecutor]() mutable {
    main.post([upload = start(), segment = std::move(segment), epoch, alive]() mutable {
      const auto self = alive.lock();
      // A purge or discard since the claim: the request is dropped unsent.
      if (!self || (*self)->epoch_ != epoch) return;
      spawn((*self)->services_.mainExecutor, awaitRecoveryUpload(alive, epoch, std::move(segment), std::move(upload)));
    });
  });
}

void DictationRecoveryCoordinator::finishRecoveryAttempt(std::uint64_t epoch, const DictationCheckpointSegment& segment,
                                                        std::optional<TurnFinalResult> result) {
  if (epoch != epoch_ || secureCleanupBlocked_) return;
  networkInFlight_ = false;
  const bool accepted = result && result->authoritative && result->complete &&
                        (segment.pcm16.empty() || !result->rawText.empty() || !result->finalText.empty());
  if (!accepted) {
    AttemptSegmentState state = AttemptSegmentState::pending;
    try {
      state = queue_->markFailure(segment.id, services_.clock.wallNow());
    } catch (...) {
      return failLongDictationPersistence(segment.pcm16.copy(), "恢复状态无法安全落盘；未执行部分交付");
    }
    setRecoveryFailureStatus(state, "恢复请求失败");
    return scheduleDictationRecoveryRetry();
  }
  try {
    queue_->markComplete(segment.id, DictationCheckpointTranscript::of(*result));
  } catch (...) {
    return failLongDictationPersistence(segment.pcm16.copy(), "恢复转写已返回但无法安全落盘；未执行部分交付");
  }
  syncDictationSegmentsFromRecovery();
  maybeDeliverDurableDictationAssembly();
  scheduleDictationRecoveryRetry();
}

void DictationRecoveryCoordinator::setRecoveryFailureStatus(DictationCheckpointSegmentState state,
                                                           const std::string& fallbackDetail) {
  auto& host = services_.host;
  if (state == AttemptSegmentState::exhausted) {
    if (host.capturingDictation()) {
      log("长听写段达到有界重试上限；录音继续，音频加密保留");
      host.setState(DictationStatusState::recording, "网络仍不可用，一段已安全保留 · 继续说或" + continueHint());
    } else {
      log("长听写段达到有界重试上限；加密音频保留，等待显式重试");
      host.setState(DictationStatusState::error, "长听写暂未完整转写；本轮未完成，可以重新说一遍");
    }
    return;
  }
  if (!dictationRecoveryCleanupIsQuarantined() && queue_ && queue_->finalRequested()) {
    host.setState(DictationStatusState::processing, "长听写网络失败，正在有界退避重试（音频已保留）");
  } else if (host.capturingDictation()) {
    host.setState(DictationStatusState::recording, "网络暂不可用，音频已安全排队 · 录音继续");
  } else {
    host.setState(DictationStatusState::error, fallbackDetail);
  }
}

void DictationRecoveryCoordinator::detachExhaustedDictationRecoveryFromTurn() {
  auto& host = services_.host;
  ++epoch_;
  networkInFlight_ = false;
  stopRetryTimer();
  host.cancelDictateFallback();
  host.pendingDictation().reset();
  dictationContinuationArmed = false;
  durableFinalDeliveryResult.reset();
  durableDeliveryClaimedSessionID.reset();
  host.resetStreamFlags();
  loadedAtLaunch_ = true;
  if (const auto active = host.activeSessionTurn()) {
    host.settleSessionTurnAborted(*active);
  } else {
    host.turnLedger().cancel();
    host.dispatchTurnAborted();
  }
  log("长听写重试耗尽；当前 turn 已终结，加密音频转为脱离 turn 的隔离恢复物");
  host.setState(DictationStatusState::error, withDictationKey("长听写未完整转写；本轮已结束，可以直接按 {key} 开始新一轮"));
}

}  // namespace roridud
