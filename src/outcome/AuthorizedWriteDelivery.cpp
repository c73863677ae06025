/*
 * Takes a sealed, authorized text through to the user's input field, or to the result slip when it
 * cannot be written. A projection is matched with the one pending binding, the insertion is marked
 * in the turn ledger, a durable intent is prepared, and only then does the delivery lane get the
 * text. These stages are asynchronous, so each one asks again whether turn, privacy permit and
 * response mode still hold. The ledger state, the durable recovery data and the session outcome
 * must agree at every exit: what may have landed is marked ambiguous and is not left for replay.
 */
#include "outcome/AuthorizedWriteDelivery.hpp"

#include <tuple>
#include <utility>

#include "base/DictationKeyName.hpp"
#include "base/Text.hpp"
#include "durability/DeliveredTurnRecord.hpp"
#include "durability/RecentDeliveryLog.hpp"
#include "foundation/Log.hpp"
#include "response/store/ResponseModeStore.hpp"

namespace roridud {
namespace {

// The first text goes to the log, the second to the user. They belong to the exits where no
// retention receipt backs the answer, so the slip must not be promised.
constexpr const char* kNothingShownLog = "最近结果不可用；自动结果未结算 delivered";
constexpr const char* kNothingShownDetail = "最近结果暂不可用；本轮未显示内容";
constexpr const char* kOnSlipDetail = "没有写入输入框；完整结果可从“最近结果”打开";
// A write that may or may not have landed is never retried; the user is told where the words are kept.
constexpr const char* kUnverifiedKeptDetail = "未能确认已写入输入框；完整结果可从“最近结果”打开";
constexpr const char* kWrittenUnrecordedDetail = "磁盘空间不足：文字已写入，但这次听写未能记录；腾出空间前结果不跨重启保留";
constexpr const char* kUnrecordedOnSlipDetail = "磁盘空间不足，无法安全记录本次写入；完整结果可从“最近结果”打开";

// The lane's source turn: "dictation_<lower-case uuid>_<generation>".
StableRuntimeID<VoiceTurnIDScope> dictationSourceTurnID(const TurnReference& turn) {
  return StableRuntimeID<VoiceTurnIDScope>("dictation_" + turn.idString() + "_" + std::to_string(turn.generation));
}

// Has to equal the epoch text inside the mutation authority character for character: epoch 7 gives
// "privacy-7-open".
std::string privacyEpochText(std::uint64_t epoch) { return "privacy-" + std::to_string(epoch) + "-open"; }

bool blank(std::string_view text) { return text::trimmed(text).empty(); }

// The known-no-effect paste results: nothing reached the target.
struct KnownNoEffect {
  TextInjectorResult result;
  // `reason` goes with the discarded durable intent, `log` goes to the log; the user sees neither.
  const char* reason;
  const char* log;
};
// Listing a result here asserts that no text reached the target: the ledger then says failed and
// the slip offers the text again. A result that might have had an effect must stay out, so that it
// falls to the ambiguous handling.
constexpr KnownNoEffect kKnownNoEffects[] = {
    {TextInjectorResult::targetChanged, "target_changed", "输入目标已变化；未发送文本，已保留到最近结果"},
    {TextInjectorResult::eventCreationFailed, "paste_event_unavailable", "无法创建粘贴事件；未发送文本，已保留到最近结果"},
    {TextInjectorResult::snapshotUnavailable, "snapshot_unavailable", "当前剪贴板无法无损保存；未发送文本，已保留到最近结果"},
    {TextInjectorResult::clipboardWriteFailed, "clipboard_write_failed", "剪贴板拒绝精确写入；未发送文本，已保留到最近结果"},
    {TextInjectorResult::clipboardChanged, "clipboard_changed", "剪贴板在交付预检期间被用户更新；未发送文本，已保留到最近结果"},
    {TextInjectorResult::accessibilityPermissionMissing, "accessibility_missing", "辅助功能权限不可用；未发送文本，已保留到最近结果"},
};

// The lane reports a refusal before any mutation as an unavailable snapshot; the user is told what happened
// instead, since the clipboard was then never read.
struct LaneRefusal {
  TextDeliveryLaneStatus status;
  const char* reason;
  const char* log;
};
// These entries replace only the reason and log line of a result already found in the table above;
// they do not decide whether the text landed.
const LaneRefusal kLaneRefusals[] = {
    {TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::deadlineExceededBeforeMutation), "deadline_exceeded",
     "输入目标未在时限内响应；未发送文本，已保留到最近结果"},
    {TextDeliveryLaneStatus::circuitOpen(), "delivery_paused", "输入目标接连未及时响应，写入暂停片刻；未发送文本，已保留到最近结果"},
    {TextDeliveryLaneStatus::busy(), "delivery_busy", "上一段文字仍在写入；未发送文本，已保留到最近结果"},
    {TextDeliveryLaneStatus::interrupted(TextDeliveryInterruption::authorizationRevokedBeforeMutation),
     "authorization_revoked", "写入许可在发送前已撤销；未发送文本，已保留到最近结果"},
};

}  // namespace

AuthorizedWriteDelivery::AuthorizedWriteDelivery(Dependencies dependencies) : d_(std::move(dependencies)) {}

// A supplied sink replaces the general log; a line never goes to both.
void AuthorizedWriteDelivery::log(std::string_view line) const {
  if (d_.log) {
    d_.log(line);
  } else {
    Log::write(line);
  }
}

// Read anew on each call, so comparing it with the generation kept in a binding reveals a mode
// change in between.
std::uint64_t AuthorizedWriteDelivery::currentModeGeneration() const { return d_.modeStore->snapshot().generation; }

// A staged, ephemeral answer counts as well as a retained one, since the slip can show either.
// With any other receipt the turn must not claim that its text can be fetched.
bool AuthorizedWriteDelivery::retained(const ResponseProjectionAuthority& authority) {
  return authority.retentionReceipt == ResponseRetentionReceipt::retained ||
         authority.retentionReceipt == ResponseRetentionReceipt::ephemeralStaged;
}

// --- The insertion port ------------------------------------------------------------------------------------------

void AuthorizedWriteDelivery::projectAuthorizedInsertion(const AuthorizedTextInsertionProjection& projection) {
  auto& host = d_.host;
  // The binding is taken before anything is checked, so it serves one projection at most, even a
  // failing one. Moving from an optional leaves it engaged, hence the explicit reset; without it a
  // second projection would find a hollow binding instead of none.
  const std::optional<PendingSealedWriteInsertion> binding = std::move(pendingSealedWriteInsertion);
  pendingSealedWriteInsertion.reset();
  const bool authorized = projection.isAuthorized();
  const auto matches = [&] {
    if (!authorized || !binding) return false;
    const auto& b = *binding;
    if (!(b.envelope == projection.envelope) || !(b.mutationAuthority == projection.mutationAuthority)) return false;
    if (b.expected.idString() != projection.envelope.turnID() ||
        std::uint64_t{b.expected.generation} != projection.envelope.generation()) {
      return false;
    }
    // The envelope may be right while the host has moved on, so the pending dictation, its target
    // and the active session are all compared with what was bound.
    const auto pending = host.pendingDictation();
    if (!pending || pending->turn != b.expected || pending->target != b.pending.target) return false;
    if (host.activeSessionTurn() != b.expected) return false;
    // The fence must still accept the permit, and the permit must carry the epoch noted in the
    // binding; the mutation authority's epoch text is held against the same number below.
    if (!d_.fence->acceptedEpoch(b.privacyPermit) || b.privacyPermit.epoch != b.privacyEpoch) return false;
    if (currentModeGeneration() != b.modeGeneration) return false;
    if (b.writeAuthority.targetDigest != projection.mutationAuthority.targetDigest) return false;
    if (projection.mutationAuthority.privacyEpoch != privacyEpochText(b.privacyPermit.epoch)) return false;
    // The write authority is made again from the host's present state and must equal the bound
    // one. Comparing only stored values would miss a change since the binding was made.
    const auto fresh = host.makeVoiceTurnWriteAuthority(b.expected, b.pending.target, b.privacyPermit);
    return fresh && *fresh == b.writeAuthority;
  };
  if (matches()) {
    beginAuthorizedWriteDelivery(projection, *binding);
    return;
  }
  // An unauthorized projection shows nothing and settles nothing; ledger and session stay as they
  // are. Everything below relies on the authorization, including the dereference of the authority.
  if (!authorized) return;
  host.turnLedger().cancel();
  bool shown = false;
  if (retained(*projection.authority)) {
    d_.resultSlip.present({projection.envelope, projection.authority, ResultSlipPresentationTrigger::automatic});
    shown = true;
  }
  // Showing the slip counts as delivered although the input field got nothing, because the user
  // has the result in view. Without a binding there is no turn to settle.
  if (binding) host.settleSessionTurn(binding->expected, shown ? Outcome::delivered : Outcome::aborted);
  if (shown) {
    host.setState(AppState::idle, "写入权限已变化；完整结果可从“最近结果”打开");
  } else {
    log(kNothingShownLog);
    host.setState(AppState::error, kNothingShownDetail);
  }
}

// --- Beginning ---------------------------------------------------------------------------------------------------

bool AuthorizedWriteDelivery::privacyAndModeHold(const AuthorizedTextInsertionProjection& projection,
                                                 const PendingSealedWriteInsertion& binding,
                                                 bool compareBindingEpoch) const {
  // The caller passes true for the epoch comparison until the text is submitted and false once the
  // lane has answered. The fence, the mode generation and the projection's own authorization are
  // asked in both cases.
  if (!d_.fence->acceptedEpoch(binding.privacyPermit)) return false;
  if (compareBindingEpoch && binding.privacyPermit.epoch != binding.privacyEpoch) return false;
  if (currentModeGeneration() != binding.modeGeneration) return false;
  return projection.isAuthorized();
}

bool AuthorizedWriteDelivery::deliveryStillBelongsToTurn(const AuthorizedTextInsertionProjection& projection,
                                                         const PendingSealedWriteInsertion& binding,
                                                         bool compareBindingEpoch) const {
  // Adds the turn's side to the privacy and mode checks: the pending dictation must be the same
  // turn with the same target, and the host must still accept effects for it.
  const auto pending = d_.host.pendingDictation();
  if (!pending || pending->turn != binding.expected || pending->target != binding.pending.target) return false;
  if (!d_.host.acceptsPrivacyEffect(binding.privacyPermit, binding.expected)) return false;
  return privacyAndModeHold(projection, binding, compareBindingEpoch);
}

// Opens the insertion in the ledger and asks for the durable intent; the write itself comes in
// later tasks. A refusal before the ledger mark leaves no insertion to close, so it only settles
// the turn.
void AuthorizedWriteDelivery::beginAuthorizedWriteDelivery(const AuthorizedTextInsertionProjection& projection,
                                                           const PendingSealedWriteInsertion& binding) {
  auto& host = d_.host;
  const TurnReference& expected = binding.expected;
  // The turn moved on (cancelled, superseded, no longer authorized): it ends here, and so does the status that
  // announced its write.
  const auto refuse = [&] { settleAbortedToIdle(expected); };
  if (!projection.isAuthorized() || !(projection.envelope == binding.envelope) ||
      !(projection.mutationAuthority == binding.mutationAuthority)) {
    return refuse();
  }
  const auto pending = host.pendingDictation();
  if (!pending || pending->turn != expected) return refuse();
  if (pending->target != binding.pending.target) return refuse();
  if (host.activeSessionTurn() != expected) return refuse();
  // There are three ways on: recorded, begun without a record, or refused when neither start is
  // accepted. The flag travels with the callbacks, because whether an unrecorded start may still
  // write is decided only when the preparation's answer is known.
  const bool insertionRecorded = host.turnLedger().beginInsertion();
  if (!insertionRecorded) {
    if (!host.turnLedger().beginUnrecordedInsertion()) return refuse();
    // The mark exists to keep a restart from writing the turn a second time; one that cannot be written guards
    // nothing, so whether the text may still be written depends on what else could replay it (below).
    log("轮次记录无法写入（磁盘空间不足？）；写入前再确认是否有可重放的持久记录");
  }

  // With no captured target there is nowhere to write, but the insertion has already begun. It
  // must be closed as failed before the text goes to the slip.
  if (!binding.pending.target) {
    host.turnLedger().finishInsertion(TurnLedger::InsertionState::failed);
    host.discardDurableDeliveryAfterCurrentTurn("no_captured_output_target");
    return settleOnResultSlip(projection, expected);
  }

  // The bracket's store writes run off the main executor; its answer comes back to main, and nothing reaches
  // the target before it.
  host.prepareDurableDictationTextDelivery(
      binding.sourceResult, binding.mutationSource,
      [weak = weakFactory_.weakPtr(), main = &d_.main, projection, binding,
       insertionRecorded](DurableDeliveryPreparation preparation) {
        // The projection and the binding are captured by value, since the references passed to
        // this method may be gone when the answer arrives. The object itself is held weakly, so a
        // pending answer does not keep it alive.
        main->post(weak.bind([projection, binding, preparation, insertionRecorded](AuthorizedWriteDelivery& self) {
          self.continueAfterDurablePreparation(projection, binding, preparation, insertionRecorded);
        }));
      });
}

void AuthorizedWriteDelivery::continueAfterDurablePreparation(const AuthorizedTextInsertionProjection& projection,
                                                              const PendingSealedWriteInsertion& binding,
                                                              const DurableDeliveryPreparation& preparation,
                                                              bool insertionRecorded) {
  // Weighs the preparation against the ledger flag. An intent with a recorded start is written; an
  // intent without one goes to the slip; no storage at all still allows one write; a superseded
  // turn ends silently; any other refusal goes to the slip.
  auto& host = d_.host;
  const TurnReference& expected = binding.expected;
  using Refusal = DurableDeliveryPreparation::Refusal;
  // Main ran other work while the bracket was written: the ledger may hold a later turn by now.
  const auto insertionFailed = [&] {
    // If generation 4 is current when the answer for generation 3 arrives, the ledger is left
    // alone; otherwise the newer turn's insertion would be marked failed.
    const auto& current = host.turnLedger().current();
    if (current && current->turn == expected) host.turnLedger().finishInsertion(TurnLedger::InsertionState::failed);
  };
  bool durablePrepared = false;
  if (preparation.prepared() && !insertionRecorded) {
    // A durable intent now exists that a restart could replay, but the ledger could not record that the write
    // began: a crash mid-write could write the text twice. The slip holds it instead.
    insertionFailed();
    host.discardDurableDeliveryAfterCurrentTurn("turn_ledger_unwritable");
    log("轮次记录无法写入，持久交付意图不能安全执行 → 未写入目标，已保留到最近结果");
    return settleOnResultSlip(projection, expected, kUnrecordedOnSlipDetail);
  } else if (preparation.prepared()) {
    durablePrepared = true;
  } else if (preparation.refusal == Refusal::storageUnavailable) {
    // Nothing durable holds this text, so nothing can replay it: one write, and no word of a recovery.
    host.discardDurableDeliveryAfterCurrentTurn("delivery_intent_unavailable_ephemeral_attempt");
    log("持久交付意图不可用；当前轮改为一次性、不跨会话自动上屏");
    // The ledger too could not be written: the user learns that the disk is full, not only that it is done.
    if (!insertionRecorded) writtenUnrecorded_ = expected;
  } else if (preparation.refusal == Refusal::superseded) {
    // A purge or discard came while the bracket was written: it owns what was written, and nothing is.
    insertionFailed();
    log("写入投射中止：durable_preparation_superseded → 未写入目标");
    settleAbortedToIdle(expected);
    return;
  } else {
    // An unfinished recording or another, unresolved intent: a write now could contradict what recovery holds,
    // so the text stays on the slip and the recovery material is left to its own cleanup.
    insertionFailed();
    log(preparation.refusal == Refusal::recordingIncomplete ? "写入投射中止：durable_recording_incomplete → 未写入目标"
                                                            : "写入投射中止：durable_intent_unresolved → 未写入目标");
    return settleOnResultSlip(projection, expected);
  }

  // The permit or the mode may have changed during the preparation. The intent is discarded along
  // with the turn, so that a restart does not write text whose permission has lapsed.
  if (!privacyAndModeHold(projection, binding, true) || !host.acceptsPrivacyEffect(binding.privacyPermit, expected)) {
    insertionFailed();
    host.discardDurableDeliveryAfterCurrentTurn("privacy_permit_revoked");
    settleAbortedToIdle(expected);
    return;
  }
  // The write is a separate main task, so other work may run before it. That is why the next step
  // repeats the ownership check instead of relying on the one just made.
  d_.main.post(weakFactory_.weakPtr().bind([projection, binding, durablePrepared](AuthorizedWriteDelivery& self) {
    self.performAuthorizedWriteTextDelivery(projection, binding, durablePrepared);
  }));
}

void AuthorizedWriteDelivery::settleOnResultSlip(const AuthorizedTextInsertionProjection& projection,
                                                 const TurnReference& expected, const char* detail) {
  // The state changes only when this turn could be settled, so a newer turn's status is not
  // overwritten. A null `detail` selects the usual slip message; the storage case passes its own.
  if (retained(*projection.authority)) {
    d_.resultSlip.present({projection.envelope, projection.authority, ResultSlipPresentationTrigger::automatic});
    if (d_.host.settleSessionTurn(expected, Outcome::delivered)) {
      d_.host.setState(AppState::idle, detail ? detail : kOnSlipDetail);
    }
    return;
  }
  d_.host.settleSessionTurn(expected, Outcome::aborted);
  log(kNothingShownLog);
  d_.host.setState(AppState::error, kNothingShownDetail);
}

// The turn ends without a write and without a word: the announcement of the write must not outlive it. A later
// turn that already holds the session keeps its own status.
void AuthorizedWriteDelivery::settleAbortedToIdle(const TurnReference& expected) {
  if (d_.host.settleSessionTurn(expected, Outcome::aborted)) d_.host.setState(AppState::idle, std::nullopt);
}

// --- The delivery ------------------------------------------------------------------------------------------------

void AuthorizedWriteDelivery::cancelAroundLane(const PendingSealedWriteInsertion& binding, bool durablePrepared,
                                               const std::string& reason) {
  // Serves a turn lost before the lane and one lost after it. In the second case text may already
  // stand in the target, so the insertion is marked ambiguous rather than failed, and a prepared
  // intent is dropped so that it cannot be replayed.
  auto& host = d_.host;
  const auto& current = host.turnLedger().current();
  if (current && current->turn == binding.expected) {
    host.turnLedger().finishInsertion(TurnLedger::InsertionState::ambiguous);
  }
  if (durablePrepared) host.discardDurableDeliveryAfterCurrentTurn(reason);
  host.clearPendingDictation();
  settleAbortedToIdle(binding.expected);
}

void AuthorizedWriteDelivery::performAuthorizedWriteTextDelivery(const AuthorizedTextInsertionProjection& projection,
                                                                 const PendingSealedWriteInsertion& binding,
                                                                 bool durablePrepared) {
  if (!deliveryStillBelongsToTurn(projection, binding, true)) {
    return cancelAroundLane(binding, durablePrepared, "delivery_cancelled_before_lane");
  }
  const TurnReference& turn = binding.pending.turn;
  // The lane may ask on its own queue: only objects with their own locks, each taken and released in turn.
  auto authorize = [fence = d_.fence, permit = binding.privacyPermit, store = d_.modeStore,
                    modeGeneration = binding.modeGeneration, lease = projection.authority->lease(),
                    envelope = projection.envelope] {
    // Lets the lane ask again after submission, so a revoked permit, a changed mode or an ended
    // lease can still stop the text. It captures no pointer to this object; a missing lease counts
    // as a refusal.
    return fence->acceptedEpoch(permit).has_value() && store->snapshot().generation == modeGeneration && lease &&
           lease->authorizes(envelope);
  };
  const auto policy = binding.mutationSource == VoiceTurnWriteMutationSource::generatedArtifact
                          ? TextDeliveryMutationPolicy::generatedCertifiedDirectOnly
                          : TextDeliveryMutationPolicy::fidelityArtifact;
  // The text sent is the envelope's canonical text, the one the authority covers, and not the
  // source result's own copy. Turn and generation go along as the lane's fence.
  d_.lane().submit(projection.envelope.canonicalText(), dictationSourceTurnID(turn), binding.pending.target,
                   TextDeliveryGenerationFence{binding.expected.idString(), binding.expected.generation}, policy,
                   kLaneDeadlineSeconds, std::move(authorize),
                   [weak = weakFactory_.weakPtr(), projection, binding, durablePrepared](TextDeliveryLaneOutcome outcome) {
                     // If this object is gone, the outcome is dropped. Otherwise the observer
                     // hears it first, even when the turn turns out to be no longer current.
                     auto* self = weak.get();
                     if (self == nullptr) return;
                     if (self->d_.textOutcome) self->d_.textOutcome(outcome);
                     self->finishAfterLane(projection, binding, durablePrepared, outcome);
                   });
}

void AuthorizedWriteDelivery::finishAfterLane(const AuthorizedTextInsertionProjection& projection,
                                              const PendingSealedWriteInsertion& binding, bool durablePrepared,
                                              const TextDeliveryLaneOutcome& outcome) {
  auto& host = d_.host;
  // The lane has already acted, so losing the turn here cannot undo a write; it only prevents a
  // success or slip message for a turn that has ended.
  if (!deliveryStillBelongsToTurn(projection, binding, false)) {
    return cancelAroundLane(binding, durablePrepared, "delivery_cancelled_after_lane");
  }
  const AnchoredTextInjectionOutcome injection = outcome.authoritativeInjection();
  const TurnReference turn = binding.pending.turn;
  auto& ledger = host.turnLedger();
  // Becomes true only when the slip takes over after a result without effect. A confirmed write
  // returns early because `recordSuccess` settles it, so the unverified and secure-input exits
  // settle as aborted.
  bool delivered = false;
  switch (injection.pasteResult) {
    case TextInjectorResult::sent:
      ledger.finishInsertion(TurnLedger::InsertionState::inserted);
      host.markDelivered(turn, "pasted");
      recordSuccess(binding, injection, durablePrepared);
      return;
    case TextInjectorResult::deliveryUnverified:
      ledger.finishInsertion(TurnLedger::InsertionState::ambiguous);
      // The text may be in place, so the prepared intent must go: a replay after a restart could
      // write it twice.
      if (durablePrepared) host.discardDurableDeliveryAfterCurrentTurn("possible_effect_unverified");
      host.markDelivered(turn, "possible_effect_dropped");
      // Which check did not confirm (lengths and private digests, never the text): a write the user sees in
      // place but hears the alarm for is found by it.
      log(withDictationKey("粘贴事件已发出但目标回读未确认（" + std::string(rawValue(injection.receiptStatus)) + "：" +
                           (injection.unverifiedCheck.empty() ? std::string("no check named") : injection.unverifiedCheck) +
                           "）；本轮已结算且不会在下次按 {key} 时恢复"));
      host.soundRecordingInterruptionAlarm();
      // The user is pointed to the slip only when the answer is retained; otherwise the
      // announcement is just cleared.
      host.setState(AppState::idle, projection.authority && retained(*projection.authority)
                                        ? std::optional<std::string>(kUnverifiedKeptDetail)
                                        : std::nullopt);
      break;
    case TextInjectorResult::secureInputActive: {
      ledger.finishInsertion(TurnLedger::InsertionState::failed);
      // The purge runs whether or not an intent was prepared, and no slip is shown, since text
      // dictated near a password field must not be kept. Its result only selects the message:
      // cleaned, or residue still waiting for cleanup.
      const bool purged = host.purgeDurableDictationRecoveryForSecureInput();
      host.markDelivered(turn, "secure_blocked");
      log("系统处于安全输入；阻止上屏且未复制/保留转写内容");
      host.setState(AppState::error, purged ? "密码/安全输入框不自动上屏；结果未复制，恢复数据已清理"
                                            : "密码/安全输入框不自动上屏；加密残留待安全清理，绝不会复制或上屏");
      break;
    }
    case TextInjectorResult::secureInputAfterMutation: {
      // Unlike the case above, a write was already attempted, so the ledger cannot say failed. The
      // recovery data is purged all the same.
      ledger.finishInsertion(TurnLedger::InsertionState::ambiguous);
      const bool purged = host.purgeDurableDictationRecoveryForSecureInput();
      host.markDelivered(turn, "secure_purged_after_ambiguous_mutation");
      log("AX 写入尝试后检测到安全输入；未重试，已清理菜单与可恢复明文");
      host.setState(AppState::error, purged ? "安全输入在写入边界开启；目标是否短暂接收无法确认，结果已清理且不会重试"
                                            : "安全输入在写入边界开启；目标交付未确认，加密残留已被隐私闸锁定");
      break;
    }
    default: {
      const KnownNoEffect* known = nullptr;
      for (const auto& candidate : kKnownNoEffects) {
        if (candidate.result == injection.pasteResult) known = &candidate;
      }
      if (known) {
        ledger.finishInsertion(TurnLedger::InsertionState::failed);
        // The table's texts are the default, and a matching lane status overrides them. An
        // unavailable snapshot with a busy lane is thus reported as "delivery_busy" and not as
        // "snapshot_unavailable".
        std::string_view reason = known->reason;
        std::string_view logText = known->log;
        for (const auto& refusal : kLaneRefusals) {
          if (refusal.status == outcome.status) std::tie(reason, logText) = std::pair(refusal.reason, refusal.log);
        }
        // The answer decides the settlement below: true only when the slip was really shown.
        delivered = presentSealedWriteAfterKnownNoEffect(projection, reason, logText, durablePrepared);
      } else {
        // A result this table does not know can have had an effect: treated as unverified, never retried.
        ledger.finishInsertion(TurnLedger::InsertionState::ambiguous);
        if (durablePrepared) host.discardDurableDeliveryAfterCurrentTurn("possible_effect_unverified");
        host.markDelivered(turn, "possible_effect_dropped");
        host.setState(AppState::idle, std::nullopt);
      }
      break;
    }
  }
  // Common end of all results except a confirmed write and a turn lost around the lane, which
  // clear and settle on their own paths.
  host.clearPendingDictation();
  host.settleSessionTurn(turn, delivered ? Outcome::delivered : Outcome::aborted);
}

void AuthorizedWriteDelivery::recordSuccess(const PendingSealedWriteInsertion& binding,
                                            const AnchoredTextInjectionOutcome& injection, bool durablePrepared) {
  auto& host = d_.host;
  // Without a prepared intent there is nothing to clear, which counts as cleared. A failed cleanup
  // does not undo the success; it is only logged below.
  const bool cleared = !durablePrepared || host.clearDurableDictationRecoveryAfterExternalDelivery();
  host.clearPendingDictation();
  const TurnFinalResult& result = binding.sourceResult;
  const TurnReference& turn = binding.pending.turn;
  // Blank text leaves no entry in the recent deliveries, and neither does a record that `make`
  // declines to build; the write still counts as delivered.
  if (!blank(result.finalText)) {
    if (auto record = DeliveredTurnRecord::make(turn.id, turn.generation, result.resultID, result.finalText,
                                                result.rawText, binding.mutationSource, injection.receipt,
                                                binding.pending.target, d_.clock.wallNow())) {
      d_.recentDeliveries.append(std::move(*record));
    }
  }
  const bool generated = binding.mutationSource == VoiceTurnWriteMutationSource::generatedArtifact;
  // Generated text is not what the user dictated, so it must not feed the learning of corrections.
  if (!generated) host.learnFromFidelityWrite(result, binding.pending);
  const std::string detail = !injection.receipt ? "回读回执不可用"
                             : generated        ? "生成正文回读回执已建立；自动纠错禁用"
                                                : "纠错锚点已建立";
  log("已上屏 " + std::to_string(text::graphemeCount(result.finalText)) + " 字；" + detail);
  if (!cleared) log("文本已确认上屏；持久清理残留仅在内部隔离，不向用户呈现恢复状态");
  // An empty mark equals no turn, so the disk warning appears only when this very turn was written
  // without a record. The reset also removes a mark left by an earlier turn.
  const bool unrecorded = writtenUnrecorded_ == binding.expected;
  writtenUnrecorded_.reset();
  host.setState(AppState::idle, unrecorded ? std::optional<std::string>(kWrittenUnrecordedDetail) : std::nullopt);
  host.settleSessionTurn(binding.expected, Outcome::delivered);
}

bool AuthorizedWriteDelivery::presentSealedWriteAfterKnownNoEffect(const AuthorizedTextInsertionProjection& projection,
                                                                   std::string_view reason, std::string_view logText,
                                                                   bool durablePrepared) {
  // The intent is dropped before it is known whether the slip can show the text: the attempt is
  // over, and a restart must not repeat it.
  if (durablePrepared) d_.host.discardDurableDeliveryAfterCurrentTurn(std::string(reason));
  const auto& authority = projection.authority;
  // The slip gets only an artifact that both the mutation authority and the projection's authority
  // still cover. Otherwise false is returned and the caller settles the turn as aborted.
  if (projection.envelope.outcome() != ResponseOutcome::artifact ||
      !projection.mutationAuthority.authorizes(projection.envelope) || !authority ||
      !authority->authorizes(projection.envelope)) {
    return false;
  }
  // Sounds the alarm because the text did not land where the user expects it. Returning true makes
  // the caller settle the turn as delivered through the slip.
  if (retained(*authority)) {
    log(logText);
    d_.host.soundRecordingInterruptionAlarm();
    d_.resultSlip.present({projection.envelope, authority, ResultSlipPresentationTrigger::automatic});
    d_.host.setState(AppState::idle, kOnSlipDetail);
    return true;
  }
  // Nothing reached the target and no retention receipt exists, so the state becomes an error
  // rather than a promise that the result can be opened later.
  log("写入未生效，且最近结果没有精确持久化回执；拒绝宣称可取回");
  log(kNothingShownLog);
  d_.host.setState(AppState::error, kNothingShownDetail);
  return false;
}

}  // namespace roridud
