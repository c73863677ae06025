/*
 * Takes the finished result of a voice turn and routes it, by the type of its outcome, to the
 * surface that shows or applies it: a sealed write, an answer, a task review, a session
 * transition, a control confirmation or a cancellation. An identity check comes first, and the
 * handlers rely on it when they dereference the privacy permit. When an optional surface is not
 * set, or an outcome fails its own check, the words usually go to the result slip instead. With
 * synthetic QA installed, a parallel dispatch reports to the QA object. Answers alone are posted
 * to the main executor and can be cancelled before they run.
 */
#include "outcome/VoiceTurnOutcomeProjection.hpp"

#include <chrono>
#include <variant>

#include "base/Text.hpp"
#include "foundation/Log.hpp"
#include "outcome/SealedWriteArtifactProjection.hpp"
#include "voiceturn/HostControlEffectAuthority.hpp"
#include "voiceturn/ProductionAgentTools.hpp"
#include "voiceturn/ToolAuthorizationGate.hpp"

namespace roridud {

namespace {

// The three fixed ways a fallback keeps the transcript.
const std::string& rawFirst(const TurnFinalResult& result) {
  // Returns a reference into the result, valid only as long as that result. If both texts are
  // empty the empty one is returned, and the slip then refuses it and aborts the turn.
  return result.rawText.empty() ? result.finalText : result.rawText;
}
const std::string& finalFirst(const TurnFinalResult& result) {
  return result.finalText.empty() ? result.rawText : result.finalText;
}

constexpr const char* kNoSafePlan = "本轮未获得安全执行计划；文字已保留";
constexpr const char* kUnansweredKept = "Agent 本轮未能回答；你的话已保留到“最近结果”，未写入目标";

// Two codes have a sentence of their own; every other code, known or not, gets the general one, so
// a new code needs a branch here to be explained to the user.
std::string failedDetail(std::string_view code) {
  if (code == "host_control_voice_unavailable") {
    return "所选声音当前不可用；未播放，也没有换用其他声音；上一条回答仍可从“最近结果”打开";
  }
  if (code == "host_control_speech_unavailable") {
    return "当前模式或音频路径不允许安全重读；未播放，上一条回答仍可从“最近结果”打开";
  }
  return kNoSafePlan;
}

// The status line of an applied control.
constexpr std::string_view kVoiceUnconfirmed = "声音偏好已保存；渲染器状态无法确认，回答将保留为文字";

// Kinds are compared whole, not by prefix: "voice_profile.query" only shows a state and must keep
// its own confirmation.
bool choosesVoice(std::string_view kind) {
  return kind == "voice_profile.select" || kind == "voice_profile.toggle" || kind == "voice_profile.session_select";
}

std::string_view controlConfirmation(std::string_view kind) {
  if (kind == "voice_profile.query") return "声音可用状态已显示";
  if (kind == "last_response.speak") return "上一条回答已按指定声音完整重读";
  if (kind == "last_response.stop_and_show") return "播报已停止；上一条完整回答已显示";
  return "本地控制已执行";
}

}  // namespace

void VoiceTurnOutcomeProjection::log(std::string_view line) const {
  if (d_.log) {
    d_.log(line);
  } else {
    Log::write(line);
  }
}

// Returns the first reason the result may no longer be projected, or nothing when it may. The
// checks run from permit to session turn to pending dictation to fence, so the logged reason names
// the earliest one that failed. The reasons are string literals, so the returned view stays valid
// after the call.
std::optional<std::string_view> VoiceTurnOutcomeProjection::identityRefusal(const UnifiedVoiceTurnResult& result) const {
  const OutcomeProjectionHost& host = d_.host;
  const TurnReference& expected = result.expected;
  if (!result.privacyPermit) return "privacy_permit_absent";
  const PrivacyEffectPermit permit = *result.privacyPermit;
  const auto active = host.activeVoiceTurnPrivacyPermit();
  // Permits are compared by epoch: a result carrying epoch 4 is refused once the active permit has
  // epoch 5, even if the turn is unchanged.
  if (!active || active->epoch != permit.epoch) return "privacy_permit_replaced";
  const auto session = host.activeSessionTurn();
  if (!session) return "session_turn_settled_before_projection";
  // Both the session and the pending dictation must name this turn, since a newer turn may have
  // started while the result was being made.
  if (*session != expected) return "session_turn_replaced_before_projection";
  const auto pending = host.pendingDictation();
  if (!pending || pending->turn != expected) return "pending_dictation_lost_before_projection";
  if (!host.acceptsPrivacyEffect(permit, expected)) return "privacy_permit_rejected_before_projection";
  if (!d_.fence->acceptedEpoch(permit)) return "privacy_epoch_unavailable_before_projection";
  // The fence once more, right before any surface.
  if (!d_.fence->acceptedEpoch(permit)) return "projection_identity_lost";
  return std::nullopt;
}

void VoiceTurnOutcomeProjection::projectUnifiedVoiceTurnOutcome(const UnifiedVoiceTurnResult& result) {
  // QA replaces the whole dispatch, including the handling of a refused identity, so the ordinary
  // branches below never run for a synthetic turn.
  if (syntheticQA_ != nullptr) return projectSynthetic(result);
  if (const auto reason = identityRefusal(result)) {
    log("本轮结果未能投射：" + std::string(*reason) + " → 未写入目标，也未播报");
    // Nothing else would ever settle a turn that is still the active one.
    if (d_.host.activeSessionTurn() == result.expected) {
      // Settled only if still active: after a replacement the session belongs to another turn,
      // which this late result must not close.
      d_.host.settleSessionTurn(result.expected, OutcomeProjectionHost::SettlementOutcome::aborted);
    }
    return;
  }
  const TurnFinalResult& source = result.sourceResult;
  // The branch is chosen at compile time for each alternative. The last else takes every type not
  // named above it, so a new outcome type would be projected as cancelled until it gets its own
  // branch.
  std::visit(
      [&](const auto& outcome) {
        using Case = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<Case, VoiceTurnWriteArtifact>) {
          projectWrite(outcome, result);
        } else if constexpr (std::is_same_v<Case, VoiceTurnResponse>) {
          projectResponse(outcome, result);
        } else if constexpr (std::is_same_v<Case, VoiceTurnTaskReview>) {
          projectTaskReview(outcome, result);
        } else if constexpr (std::is_same_v<Case, VoiceTurnTerminalOutcome::MemoryReview>) {
          if (projectMemoryReview_) {
            projectMemoryReview_(outcome, result);
          } else {
            // Without a Memory Card the orchestrator never proposes one; keep the words.
            slip(finalFirst(source), result, kNoSafePlan);
          }
        } else if constexpr (std::is_same_v<Case, VoiceTurnSessionTransition>) {
          if (transitions_ != nullptr) {
            // The permit can be dereferenced here because the identity check has already refused a
            // result without one.
            transitions_->projectUnifiedSessionTransition(outcome, source, result.expected, *result.privacyPermit);
          } else {
            slip(rawFirst(source), result, "会话指令未通过当前精确会话身份；未执行");
          }
        } else if constexpr (std::is_same_v<Case, VoiceTurnTerminalOutcome::ControlApplied>) {
          projectControlApplied(outcome.get(), result);
        } else if constexpr (std::is_same_v<Case, VoiceTurnTerminalOutcome::ControlUncertain>) {
          const HostControlUncertainReceipt& uncertain = outcome.get();
          if (containHostControl_) {
            // Containment is requested before the slip is projected, and the slip follows whether
            // or not a containment handler is set.
            containHostControl_(uncertain.proposal, uncertain.generation, result.expected, *result.privacyPermit);
          }
          log("本地控制结果不确定；禁止自动重试 operation=" + uncertain.operationID +
              " reason=" + std::string(rawValue(uncertain.reason)) + " code=" + uncertain.underlyingCode);
          slip(finalFirst(source), result,
               "本地控制可能已执行但未取得精确回执；请先检查当前状态，Roridud 不会自动重试");
        } else if constexpr (std::is_same_v<Case, VoiceTurnTerminalOutcome::Failed>) {
          log("统一 VoiceTurn 失败关闭：" + outcome.code);
          slip(finalFirst(source), result, failedDetail(outcome.code));
        } else {
          projectCancelled(result.expected);
        }
      },
      result.outcome.value);
}

void VoiceTurnOutcomeProjection::projectSynthetic(const UnifiedVoiceTurnResult& result) {
  SyntheticQAProjections& qa = *syntheticQA_;
  if (const auto reason = identityRefusal(result)) {
    log("本轮结果未能投射：" + std::string(*reason) + " → 未写入目标，也未播报");
    // The session is not settled here, unlike in the ordinary path; the failure is handed to the
    // QA object with one code for all identity reasons, and the exact reason is only in the log.
    return qa.failSyntheticQA("terminal_projection_identity_lost");
  }
  const TurnFinalResult& source = result.sourceResult;
  std::visit(
      [&](const auto& outcome) {
        using Case = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<Case, VoiceTurnWriteArtifact>) {
          // An empty artifact fails the run here, whereas the ordinary path falls back to the raw
          // transcript; QA thus sees the missing text instead of a substitute.
          if (text::trimmed(outcome.text).empty()) return qa.failSyntheticQA("write_artifact_empty");
          // Never into another application: the artifact is only shown.
          d_.writes.projectSealedWriteArtifact(outcome.text, source, result.expected,
                                               SealedWriteProjectionIntent::resultSlip(), outcome.mutationSource,
                                               outcome.terminalReceiptProof, "Synthetic QA · 写入结果仅显示");
        } else if constexpr (std::is_same_v<Case, VoiceTurnResponse>) {
          // Answers take the same posted path as in ordinary turns, so a QA answer is also
          // projected later and can be cancelled.
          projectResponse(outcome, result);
        } else if constexpr (std::is_same_v<Case, VoiceTurnTaskReview>) {
          qa.projectSyntheticTaskReview(outcome, source, result.expected, result.privacyPermit->epoch);
        } else if constexpr (std::is_same_v<Case, VoiceTurnTerminalOutcome::MemoryReview>) {
          qa.failSyntheticQA("memory_review_not_in_corpus");
        } else if constexpr (std::is_same_v<Case, VoiceTurnSessionTransition>) {
          qa.projectSyntheticSessionTransition(outcome, source, result.expected);
        } else if constexpr (std::is_same_v<Case, VoiceTurnTerminalOutcome::ControlApplied>) {
          qa.projectSyntheticControlReceipt(outcome.get(), source, result.expected);
        } else if constexpr (std::is_same_v<Case, VoiceTurnTerminalOutcome::ControlUncertain>) {
          qa.failSyntheticQA("host_control_effect_uncertain");
        } else if constexpr (std::is_same_v<Case, VoiceTurnTerminalOutcome::Failed>) {
          log("统一 VoiceTurn 失败关闭：" + outcome.code);
          qa.failSyntheticQA("orchestrator_failed");
        } else {
          qa.failSyntheticQA("orchestrator_cancelled");
        }
      },
      result.outcome.value);
}

void VoiceTurnOutcomeProjection::slip(const std::string& text, const UnifiedVoiceTurnResult& result,
                                      const std::string& detail) {
  d_.resultSlip.projectUnifiedResultSlip(text, result.sourceResult, result.expected, detail);
}

void VoiceTurnOutcomeProjection::projectWrite(const VoiceTurnWriteArtifact& artifact,
                                              const UnifiedVoiceTurnResult& result) {
  // Text of spaces alone counts as empty. The raw transcript is used without a further fallback;
  // if it is blank too, the slip reports that nothing was heard.
  if (text::trimmed(artifact.text).empty()) {
    return slip(result.sourceResult.rawText, result, "本轮写入产物为空；原始转写已保留");
  }
  // A token on the surface is what allows a write to the validated target. Without one the intent
  // is the result slip, and the status line depends on whether the text stands in for an answer
  // the agent could not give.
  if (const auto* token = artifact.surface.token()) {
    d_.writes.projectSealedWriteArtifact(artifact.text, result.sourceResult, result.expected,
                                         SealedWriteProjectionIntent::validatedTarget(*token), artifact.mutationSource,
                                         artifact.terminalReceiptProof, "原输入目标权限已变化；结果保留在 Roridud");
  } else {
    d_.writes.projectSealedWriteArtifact(artifact.text, result.sourceResult, result.expected,
                                         SealedWriteProjectionIntent::resultSlip(), artifact.mutationSource,
                                         artifact.terminalReceiptProof,
                                         artifact.unansweredBecause ? kUnansweredKept : "结果需要你确认目标后再粘贴");
  }
}

void VoiceTurnOutcomeProjection::cancelResponseProjectionTask() {
  // The flag is shared with the posted job, so setting it stops a job still in the queue. The
  // exchange empties the member first, which makes a second call harmless.
  if (auto task = std::exchange(responseTask_, nullptr)) *task = true;
}

void VoiceTurnOutcomeProjection::projectResponse(const VoiceTurnResponse& response,
                                                 const UnifiedVoiceTurnResult& result) {
  // A newer answer replaces one still waiting: the old flag is raised before the new one is
  // stored, so at most one posted answer can still run.
  cancelResponseProjectionTask();
  auto cancelled = std::make_shared<bool>(false);
  responseTask_ = cancelled;
  // The job runs after this call has returned, so it copies the response and the result and holds
  // this object only weakly; if the object is gone by then, the job does nothing.
  d_.main.post([weak = weakFactory_.weakPtr(), cancelled, response, result] {
    VoiceTurnOutcomeProjection* self = weak.get();
    if (self == nullptr || *cancelled) return;
    // A job that gets this far is the one the member refers to, as any replaced job has its flag
    // raised. It is released before projecting, so a cancel from within the projection finds no
    // task.
    self->responseTask_.reset();
    if (self->responses_ != nullptr) {
      self->responses_->projectUnifiedResponse(response, result.sourceResult, result.expected, *result.privacyPermit);
    } else {
      // No answer pipeline in this program: the answer is kept as text.
      self->slip(response.canonicalText, result, "本轮结果已保留到“最近结果”，未写入目标");
    }
  });
}

bool VoiceTurnOutcomeProjection::taskReviewBelongsTo(const VoiceTurnTaskReview& review, const TurnReference& expected,
                                                     std::uint64_t privacyEpoch) {
  // Exactly one proposal is accepted. None or several make the review invalid as a whole, and the
  // front element is read only after this test.
  if (review.proposals.size() != 1) return false;
  const AgentToolReviewProposal& proposal = review.proposals.front().get();
  // Turn, generation and privacy epoch must all match, and a visible review receipt must be
  // obtainable. A proposal for generation 2 is refused when the turn is at generation 3, even with
  // the same turn id.
  return proposal.identity.turnID() == expected.idString() &&
         proposal.identity.generation() == std::uint64_t{expected.generation} && proposal.privacyEpoch == privacyEpoch &&
         AgentTaskVisibleReviewReceipt::make(proposal).has_value();
}

void VoiceTurnOutcomeProjection::projectTaskReview(const VoiceTurnTaskReview& review,
                                                   const UnifiedVoiceTurnResult& result) {
  const TurnReference& expected = result.expected;
  if (!taskReviewBelongsTo(review, expected, result.privacyPermit->epoch)) return slip(review.authoritativeTranscript, result, "任务 proposal 身份无效；原始文字已保留");
  const std::string_view task = text::trimmed(review.authoritativeTranscript);
  if (task.empty()) return slip(review.authoritativeTranscript, result, "任务正文为空；原始文字已保留");
  if (presentTaskReview_) {
    // The pending dictation is cleared before the review opens. Nothing is settled on this path:
    // the ledger and the session stay as they are when the draft is handed over.
    d_.host.clearPendingDictation();
    const std::string trimmed(task);
    // All three text fields start from the same trimmed transcript, which is copied because the
    // trimmed value is only a view into the review.
    PromptDraft draft{expected,
                      result.sourceResult.resultID,
                      trimmed,
                      trimmed,
                      trimmed,
                      true,
                      true,
                      true,
                      result.sourceResult.riskFlags,
                      "unified-task-proposal-v1",
                      ""};
    log("统一回路任务 proposal 进入 Agent Island 可编辑 review；尚未发送");
    presentTaskReview_(draft);
    return;
  }
  // No visible prompt review exists in this program: nothing is sent, the task stays as text.
  log("统一回路任务 proposal 无可用 review 界面；尚未发送");
  slip(std::string(task), result, "任务 proposal 已保留为文字；Agent 任务审阅尚不可用，未发送");
}

void VoiceTurnOutcomeProjection::projectControlApplied(const HostControlReceipt& receipt,
                                                       const UnifiedVoiceTurnResult& result) {
  OutcomeProjectionHost& host = d_.host;
  const TurnReference& expected = result.expected;
  // Only a receipt of this very turn that says applied proves the effect; anything else keeps the words.
  if (receipt.generation != static_cast<std::uint64_t>(expected.generation) || !receipt.applied) {
    return slip(rawFirst(result.sourceResult), result, "本地控制未取得精确提交凭据");
  }
  log("本地控制已执行：" + receipt.proposal.kind() + " receipt=" + receipt.receiptID);
  std::string detail(controlConfirmation(receipt.proposal.kind()));
  if (choosesVoice(receipt.proposal.kind())) {
    // The value the control resolved to wins over the one proposed, so the status line names the
    // voice really chosen when the two differ.
    const std::optional<std::string>& chosen = receipt.resolvedValue ? receipt.resolvedValue : receipt.proposal.value();
    std::optional<std::string> sentence;
    if (chosen && voiceSelectionDetail_) {
      sentence = voiceSelectionDetail_(*chosen, receipt.proposal.kind() == "voice_profile.session_select");
    }
    // The unconfirmed sentence replaces the general confirmation in three cases: no value is
    // known, no describing function is set, or the function returns nothing.
    detail = sentence.value_or(std::string(kVoiceUnconfirmed));
  }
  TurnLedger& ledger = host.turnLedger();
  // The ledger is cancelled only while it still holds this turn and generation, so a newer turn
  // keeps its entry.
  if (ledger.isCurrent(expected.id, expected.generation)) ledger.cancel();
  host.setState(AppState::idle, detail);
  host.settleSessionTurn(expected, OutcomeProjectionHost::SettlementOutcome::delivered);
}

void VoiceTurnOutcomeProjection::projectCancelled(const TurnReference& expected) {
  OutcomeProjectionHost& host = d_.host;
  log("统一 VoiceTurn 取消关闭：未写入目标，也未保留结果");
  // A cancelled turn keeps no words: unlike the failed case it never goes to the slip, and the
  // error line is cleared by the idle scheduled three seconds later.
  host.setState(AppState::error, "本轮已取消，未写入目标");
  host.scheduleIdle(std::chrono::seconds(3));
  TurnLedger& ledger = host.turnLedger();
  if (ledger.isCurrent(expected.id, expected.generation)) ledger.cancel();
  host.settleSessionTurn(expected, OutcomeProjectionHost::SettlementOutcome::aborted);
}

}  // namespace roridud
