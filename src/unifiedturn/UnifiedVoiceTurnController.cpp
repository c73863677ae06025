/*
 * Takes a finished transcript through admission, local grammars, planning and a last ownership
 * check, and hands the outcome to a projection. Admission yields a value holding the text, lane,
 * recording and privacy permit; the run turns it into orchestrator input and a task on the runs
 * executor. The task's end is posted back to the main executor, where the host's current state is
 * compared with what the run captured at its start. The pending identity, words and cancellation
 * source describe one turn at a time, so a new run cancels the old one before it sets them.
 * Stopping blocks new turns and reports back once the runs in flight have ended.
 */
#include "unifiedturn/UnifiedVoiceTurnController.hpp"

#include <cmath>
#include <utility>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "agentloop/transport/AgentLoopTransport.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"
#include "base/async/Executor.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "gateway/VoiceTurnASRRiskGate.hpp"
#include "unifiedturn/PendingResponseVoices.hpp"
#include "unifiedturn/VoiceTurnWriteAuthority.hpp"
#include "voiceturn/SemanticAgentLoopResponseSession.hpp"
#include "voiceturn/ToolAuthorizationGate.hpp"
#include "voiceturn/VoiceTurnWriteMutationAdmissionPolicy.hpp"

namespace roridud {

namespace {

constexpr std::string_view kReviewDetail = "转写质量需要确认；已保留原始文字，不会自动执行或写入";
// Inclusive bound: 0.75 passes and 0.74 does not. Below it a turn still goes to planning, but the
// local grammars and a spoken voice override are skipped.
constexpr double kGrammarConfidence = 0.75;

// Both views point at string literals, so a refusal can be handed on without copying its text.
struct Refusal {
  std::string_view reason;
  std::string_view line;
};

// The refusals stand in the order in which admission tests them, and the first failing check names
// the reason: a transcript that is incomplete and also has no pending recording is refused as
// final_not_complete.
constexpr Refusal kRiskGateInvalid{"risk_gate_invalid_contract", "本轮转写结果不完整，请重试"};
constexpr Refusal kOtherTurn{"risk_gate_admitted_other_turn", "本轮转写与当前录音不匹配，未写入目标"};
constexpr Refusal kNotAuthoritative{"final_not_authoritative", "本轮没有取得最终转写，未写入目标"};
constexpr Refusal kNotComplete{"final_not_complete", "本轮转写不完整，未写入目标"};
constexpr Refusal kIdentityMissing{"result_identity_missing", "本轮转写缺少可校验身份，未写入目标"};
constexpr Refusal kIdentityMismatch{"result_identity_turn_mismatch", "本轮转写与当前录音不匹配，未写入目标"};
constexpr Refusal kSourceMissing{"transcript_source_missing", "本轮转写来源不明，未写入目标"};
constexpr Refusal kPendingMissing{"pending_dictation_missing", "本轮录音状态已丢失，未写入目标"};
constexpr Refusal kPendingMismatch{"pending_dictation_turn_mismatch", "本轮录音已被新的一轮取代，未写入目标"};
constexpr Refusal kSessionOther{"session_turn_owned_by_other_turn", "本轮会话已结束，未写入目标"};
constexpr Refusal kSessionSettled{"session_turn_already_settled", "本轮会话已结束，未写入目标"};
constexpr Refusal kLedgerStale{"turn_ledger_not_current", "本轮已被更新的一轮取代，未写入目标"};
constexpr Refusal kCaptureBlocked{"privacy_capture_blocked", "隐私开关已停止本轮采集，未写入目标"};
constexpr Refusal kPermitMissing{"privacy_permit_missing", "本轮隐私许可缺失，未写入目标"};
constexpr Refusal kPermitRejected{"privacy_permit_rejected_effect", "本轮隐私许可已失效，未写入目标"};
constexpr Refusal kEpochUnavailable{"privacy_epoch_unavailable", "本轮隐私纪元不可用，未写入目标"};
constexpr Refusal kTextEmpty{"authoritative_text_empty", "没有听到可写入的内容，请重试"};

// An absent confidence counts as insufficient. The finite check matters for positive infinity,
// which would otherwise pass the comparison.
bool sufficientConfidence(std::optional<double> confidence) {
  return confidence && std::isfinite(*confidence) && *confidence >= kGrammarConfidence;
}

}  // namespace

// What the run's task carries by value, and what its end is checked against.
struct UnifiedVoiceTurnController::RunCapture {
  VoiceTurnResultIdentity identity;
  TurnReference turn;
  PrivacyEffectPermit permit;
  TurnFinalResult result;
  // Null for a synthetic QA turn, or when no session factory is set, so each use tests it first.
  std::shared_ptr<SemanticAgentLoopResponseSession> session;
  // Cancelling goes through the copy in pendingTask_ while finishRun asks this one, so the two
  // copies have to share one state.
  CancellationSource cancellation;
};

UnifiedVoiceTurnController::UnifiedVoiceTurnController(Dependencies dependencies) : deps_(std::move(dependencies)) {}

UnifiedVoiceTurnController::~UnifiedVoiceTurnController() {
  // Nothing of a turn outlives the controller: the task is cancelled and its late end finds no controller.
  cancelPendingUnifiedVoiceTurn(std::nullopt);
}

// Null means a production turn, whether no provider is set or the provider returns nothing. It is
// asked again on each call, so a run and its end each see the value of their own moment.
UnifiedVoiceTurnSyntheticQA* UnifiedVoiceTurnController::syntheticQA() const {
  return deps_.syntheticQA ? deps_.syntheticQA() : nullptr;
}

// ---- Admission ----

void UnifiedVoiceTurnController::prepareTextRules() {
  (void)VoiceTurnWriteMutationAdmissionPolicy::classify("写下：Roridud");
}

// After a stop the transcript is dropped without a word to the host. An empty admission needs no
// handling here, because admission has by then refused the turn, sent it to review, handed it to
// the secure input boundary or let a local grammar consume it.
void UnifiedVoiceTurnController::startUnifiedVoiceTurn(const TurnFinalResult& result) {
  if (stopped_) return;
  if (auto admitted = admit(result)) run(std::move(*admitted));
}

// Checks the transcript, then ownership, then privacy, then content, and lets a local grammar act
// only when all have passed. The order keeps a stale or revoked turn from answering an approval or
// rewriting an earlier result.
std::optional<AdmittedUnifiedVoiceTurn> UnifiedVoiceTurnController::admit(const TurnFinalResult& result) {
  UnifiedVoiceTurnHost& host = deps_.host;
  // Built from the result alone. The gate's admitted turn, the identity, the pending recording,
  // the session and the ledger all have to agree with it below.
  const TurnReference turn{result.turnID, result.generation, TurnMode::dictate};
  const auto refuse = [&](const Refusal& refusal) {
    host.abortDictationDelivery(turn, refusal.reason, refusal.line);
    return std::nullopt;
  };

  const VoiceTurnASRRiskGateDecision decision = VoiceTurnASRRiskGate::evaluate(result);
  if (const auto* review = decision.heldReview()) {
    // A held transcript never reaches planning, so the round prepared for it would have no one to
    // claim it.
    cancelPendingUnifiedVoiceTurnPreparation(review->turn);
    // The panel is tried only when the gate supplied a transcript review; if it reports false, the
    // words go to the result slip instead, so they are kept either way.
    if (review->transcriptReview && deps_.review.presentTranscriptReview(result, turn)) {
      host.log("统一回路入口复核：双候选面板已弹出，未写入目标");
    } else {
      host.log("统一回路入口复核：转为 Result Slip，未写入目标");
      deps_.review.projectUnifiedResultSlip(VoiceTurnASRRiskGate::reviewText(result), result, turn,
                                            std::string(kReviewDetail));
    }
    return std::nullopt;
  }
  // Neither held nor allowed to proceed means the decision broke its contract, which ends the turn
  // rather than being read as permission.
  const TurnReference* admittedTurn = decision.proceedTurn();
  if (admittedTurn == nullptr) {
    cancelPendingUnifiedVoiceTurnPreparation(turn);
    return refuse(kRiskGateInvalid);
  }
  if (*admittedTurn != turn) return refuse(kOtherTurn);

  // The transcript's own contract.
  if (!result.authoritative) return refuse(kNotAuthoritative);
  if (!result.complete) return refuse(kNotComplete);
  const auto identity = VoiceTurnResultIdentity::make(result);
  if (!identity) return refuse(kIdentityMissing);
  if (identity->turn != turn) return refuse(kIdentityMismatch);
  // The run dereferences the source without another test, so this check must stay ahead of it.
  if (!result.transcriptSource) return refuse(kSourceMissing);
  // Ownership of the recording and the session.
  const std::optional<PendingDictation>& pending = host.pendingDictation();
  if (!pending) return refuse(kPendingMissing);
  if (pending->turn != turn) return refuse(kPendingMismatch);
  // A session owned by another turn and a session already settled are reported apart, though both
  // end this turn.
  const std::optional<TurnReference> session = host.activeSessionTurn();
  if (session && *session != turn) return refuse(kSessionOther);
  if (!session) return refuse(kSessionSettled);
  if (!host.turnLedgerIsCurrent(turn)) return refuse(kLedgerStale);
  // Privacy.
  if (host.secureInputActive()) {
    // Unlike the refusals around it, this exit does not abort the delivery itself; it activates
    // the host's privacy boundary and leaves the turn to that.
    host.log("听写交付中止：secure_input_active → 安全输入边界已接管");
    host.activateSecureInputPrivacyBoundary();
    return std::nullopt;
  }
  if (host.captureBlocked()) return refuse(kCaptureBlocked);
  const std::optional<PrivacyEffectPermit> permit = host.activeVoiceTurnPrivacyPermit();
  if (!permit) return refuse(kPermitMissing);
  // Two separate questions: whether the host accepts the permit for this very turn, and whether
  // the fence still yields an epoch for it. Either can end the turn.
  if (!host.acceptsPrivacyEffect(*permit, turn)) return refuse(kPermitRejected);
  if (!deps_.fence.acceptedEpoch(*permit)) return refuse(kEpochUnavailable);
  // Content: a raw text of white space is not replaced by the final text.
  const std::string& chosen = result.rawText.empty() ? result.finalText : result.rawText;
  // The choice is made before trimming. With a raw text of two spaces and a final text of "ok",
  // the spaces are chosen, trim to nothing and are refused; with an empty raw text, "ok" is used.
  std::string text(text::trimmed(chosen));
  if (text.empty()) return refuse(kTextEmpty);

  UnifiedVoiceTurnSyntheticQA* qa = syntheticQA();
  if (qa != nullptr) qa->noteAuthoritativeTranscript(text);
  const std::optional<double> confidence =
      qa != nullptr ? std::optional<double>(qa->transcriptConfidence()) : result.transcriptConfidence;

  // The recording is copied, so later changes in the host do not alter the admitted turn. A
  // recording without a commit lane counts as intent, which leaves all the local grammars open to
  // it.
  AdmittedUnifiedVoiceTurn admitted{result,    turn,       *identity,
                                    std::move(text), confidence, pending->commitLane.value_or(VoiceTurnCommitLane::intent),
                                    *pending,  *permit};
  // Synthetic QA turns skip the grammars and always go on to the run.
  if (qa == nullptr && sufficientConfidence(confidence) && tryLocalGrammars(admitted)) return std::nullopt;
  return admitted;
}

// Offers the words to one grammar after another, and the first that takes them ends the turn
// without planning. In the dictation lane only the correction grammar is asked, so dictated words
// are not taken as an approval reply or a progress command. The safety stop lane asks none.
bool UnifiedVoiceTurnController::tryLocalGrammars(const AdmittedUnifiedVoiceTurn& turn) {
  UnifiedVoiceTurnLocalGrammars& grammars = deps_.grammars;
  UnifiedVoiceTurnHost& host = deps_.host;
  const bool correctionOnly = turn.commitLane == VoiceTurnCommitLane::dictation;
  if (turn.commitLane == VoiceTurnCommitLane::safetyStop) return false;
  if (!correctionOnly) {
    // The two reply grammars return without settling the session turn here, while the three after
    // them settle it as delivered.
    if (grammars.handleDictationApprovalChallenge(turn.result, turn.authoritativeText, turn.turn)) {
      host.log("本轮由本地语法消费：approval_challenge_reply → 已回复既有审批，未写入目标");
      return true;
    }
    if (grammars.handleDictationQuestionReply(turn.result, turn.authoritativeText, turn.turn)) {
      host.log("本轮由本地语法消费：agent_question_reply → 已回复既有提问，未写入目标");
      return true;
    }
    // Has to follow the approval reply above: only words which that handler did not take may be
    // refused as an unbound challenge.
    if (grammars.refuseUnboundApprovalChallenge(turn.result, turn.authoritativeText, turn.turn)) {
      host.log("本轮由本地语法消费：approval_challenge_refused → 没有等待这个 challenge 的审批，未发送");
      host.settleSessionTurnDelivered(turn.turn);
      return true;
    }
  }
  if (grammars.handleNaturalVoiceCorrection(turn.authoritativeText, true, turn.result.resultID)) {
    host.log("本轮由本地语法消费：natural_voice_correction → 已改写上一次结果，未新写入目标");
    host.settleSessionTurnDelivered(turn.turn);
    return true;
  }
  if (!correctionOnly && grammars.handleAgentProgressCommand(turn.authoritativeText)) {
    host.log("本轮由本地语法消费：agent_progress_command → 已执行本地控制，未写入目标");
    host.settleSessionTurnDelivered(turn.turn);
    return true;
  }
  return false;
}

// ---- The run ----

std::optional<std::string> UnifiedVoiceTurnController::explicitWriteBody(std::string_view authoritativeText) {
  return VoiceTurnWriteMutationAdmissionPolicy::explicitLiteralPayload(authoritativeText);
}

// Projects a fallback outcome for a turn that cannot be planned. The permit is read from the host
// at this moment, so it may be absent, whereas a finished run projects the permit it captured.
// Both callers sit before the pending turn is replaced, so an earlier run carries on.
void UnifiedVoiceTurnController::fallBack(const AdmittedUnifiedVoiceTurn& turn, std::string_view detail) {
  deps_.host.log(detail);
  deps_.projection.projectUnifiedVoiceTurnOutcome(UnifiedVoiceTurnResult{
      VoiceTurnWriteAuthority::fallbackOutcome(turn.result), turn.result, turn.turn,
      deps_.host.activeVoiceTurnPrivacyPermit()});
}

std::shared_ptr<VoiceTurnOrchestrator> UnifiedVoiceTurnController::makeOrchestrator(
    const std::shared_ptr<AgentLoopTransporting>& transport, const TurnReference& turn, PrivacyEffectPermit permit,
    std::shared_ptr<SemanticAgentLoopResponseSession> session) const {
  auto orchestrator = std::make_shared<VoiceTurnOrchestrator>();
  orchestrator->transport = transport;
  // Null when the transport does not also implement the shadow interface; otherwise it shares
  // ownership of the same object.
  orchestrator->shadowTransport = std::dynamic_pointer_cast<AgentLoopShadowTransporting>(transport);
  orchestrator->authorizationGate = std::make_shared<ToolAuthorizationGate>(
      std::make_shared<ProductionAgentToolAuthorizationPolicy>(deps_.memoryReview), Uuid::random().lowercaseString());
  orchestrator->memoryReview = deps_.memoryReview;
  // The search runs on the orchestrator's executor; it reaches the application only while the controller lives.
  orchestrator->toolExecutor = std::make_shared<ProductionAgentToolExecutor>(
      [alive = std::weak_ptr<const bool>(alive_), search = deps_.searchContext, turn, permit](
          std::string query, CancellationToken cancellation) -> Task<ContextEvidenceGatewayProjection> {
        // This lambda is a coroutine that reads its captures from the closure, so the closure must
        // outlive every search; the orchestrator owning the executor is kept until its run ends.
        // The liveness test comes first, so a search requested after the controller is gone fails
        // with an error instead of reaching the application.
        if (alive.expired()) throw AgentLoopProtocolError("context_search_runtime_unavailable");
        if (!search) throw AgentLoopProtocolError("context_search_not_authorized");
        co_return co_await search(std::move(query), turn, permit, std::move(cancellation));
      });
  if (deps_.makeHostControlExecutor) orchestrator->hostControlExecutor = deps_.makeHostControlExecutor(turn, permit);
  orchestrator->semanticResponseSession = std::move(session);
  orchestrator->agentBudgetPolicy = VoiceTurnAgentBudgetPolicy{kTurnDeadlineMilliseconds};
  // The clock and the executor are held as plain pointers and must outlive the run, which is one
  // reason to wait for the end that stop reports.
  orchestrator->clock = &deps_.clock;
  orchestrator->executor = &deps_.runs;
  return orchestrator;
}

void UnifiedVoiceTurnController::run(AdmittedUnifiedVoiceTurn turn) {
  UnifiedVoiceTurnHost& host = deps_.host;
  UnifiedVoiceTurnSyntheticQA* qa = syntheticQA();

  // A. Write intent and the explicit write body.
  const VoiceTurnWriteIntentKind classification = VoiceTurnWriteMutationAdmissionPolicy::classify(turn.authoritativeText);
  // Stays empty unless the words classify as a fidelity artifact with an explicit payload; the
  // artifact then falls back to the final text.
  std::optional<std::string> body;
  if (classification == VoiceTurnWriteIntentKind::fidelityArtifact) body = explicitWriteBody(turn.authoritativeText);
  // The lane overrides the intent but not the classification. An ambiguous sentence in the
  // dictation lane is sent as a fidelity artifact, carries the final text because no body was
  // extracted, and still counts as ambiguous in the QA check below.
  const VoiceTurnWriteIntentKind writeIntent =
      turn.commitLane == VoiceTurnCommitLane::dictation ? VoiceTurnWriteIntentKind::fidelityArtifact : classification;
  // Fails in both directions: words found ambiguous when the campaign expects clear ones, and the
  // reverse.
  if (qa != nullptr && (classification == VoiceTurnWriteIntentKind::ambiguous) != qa->writeEffectAmbiguous()) {
    qa->failSyntheticQA("write_mutation_policy_observation_mismatch");
    return;
  }

  // B. Transport.
  std::shared_ptr<AgentLoopTransporting> transport = deps_.transport ? deps_.transport() : nullptr;
  if (!transport) {
    if (qa != nullptr) {
      qa->failSyntheticQA("agent_loop_transport_unavailable");
    } else {
      host.log(kMissingTransportLine);
      fallBack(turn, kMissingTransportDetail);
    }
    return;
  }

  // C. The bounded conversation's handle, when this is its current turn.
  const UnifiedVoiceTurnScopeState scopeState = host.requestScopeState();
  std::optional<BoundedConversationTurnHandle> boundedHandle;
  if (scopeState.boundedConversationTurn && scopeState.boundedConversationTurn->turnReference() == turn.turn) {
    boundedHandle = scopeState.boundedConversationTurn;
  }

  // D. The planning input and its local contract.
  std::string artifact = body ? *body : turn.result.finalText;
  std::optional<VoiceTurnOrchestratorInput> input;
  // Building the scope, building the transcript and the checks below share one handler, so
  // whatever is thrown becomes the same invalid input result.
  try {
    UnifiedVoiceTurnRequestScope scope =
        unifiedVoiceTurnRequestScope(turn.turn, host.pendingDictationHasTarget(), turn.privacyPermit.epoch, scopeState);
    AgentLoopAuthoritativeTranscript transcript(turn.authoritativeText, "auto", *turn.result.transcriptSource);
    const std::string turnID = turn.turn.idString();
    // The artifact limit counts bytes, not characters: a Chinese character usually takes three in
    // UTF-8. An absent confidence is allowed, as are exactly 0 and 1, while 1.01 or NaN is
    // rejected.
    if (!AgentLoopValidation::isUUID(scope.conversationID) || !AgentLoopValidation::isUUID(turnID) ||
        turn.turn.generation == 0 || artifact.size() > kMaximumArtifactBytes ||
        (turn.confidence && (!std::isfinite(*turn.confidence) || *turn.confidence < 0 || *turn.confidence > 1))) {
      throw AgentLoopProtocolError("voice_turn_input_invalid");
    }
    // The conversation identifier is lowercased because a prepared round is later matched against
    // it by exact comparison.
    input = VoiceTurnOrchestratorInput{text::lowercased(scope.conversationID),
                                       turnID,
                                       turn.turn.generation,
                                       std::move(transcript),
                                       turn.confidence,
                                       std::move(scope.context),
                                       std::move(artifact),
                                       host.activeVoiceTurnWriteAuthority(),
                                       writeIntent,
                                       turn.commitLane,
                                       turn.pending.committedAtNanoseconds,
                                       kTurnDeadlineMilliseconds};
  } catch (...) {
    if (qa != nullptr) {
      qa->failSyntheticQA("orchestrator_input_invalid");
    } else {
      fallBack(turn, kInvalidInputDetail);
    }
    return;
  }

  // E. Host-control pre-parse: a spoken voice override for this turn, and no prepared round for a control.
  // The parse is pure, so one reading serves both questions.
  const HostControlParseResult parsed = HostControlParser().parse(turn.authoritativeText);
  std::optional<VoiceProfileID> profileOverride;
  // The override needs the same confidence as the local grammars, since a misheard one would
  // change the speaking voice.
  if (qa == nullptr && sufficientConfidence(turn.confidence)) {
    if (const auto* override = std::get_if<HostControlParseResult::TurnOverride>(&parsed.value)) {
      profileOverride = override->override.voiceProfileID;
    }
  }
  // Claimed before the pending turn is replaced, because that replacement cancels whatever
  // preparation is still stored. The branch looks at the parse, not at the accepted override: a
  // voice override heard at 0.6 sets no voice, yet still gives up the prepared round.
  std::optional<VoiceTurnPreparedFirstRound> prepared;
  if (std::holds_alternative<HostControlParseResult::None>(parsed.value)) {
    prepared = claimPendingUnifiedVoiceTurnPreparation(*input, turn.turn);
  } else {
    cancelPendingUnifiedVoiceTurnPreparation(turn.turn);
  }

  // F. Whatever unified turn was still pending is replaced.
  cancelPendingUnifiedVoiceTurn(std::nullopt);
  // Set after the cancellation above, which clears any override it finds.
  if (profileOverride) activeProfileOverride_ = std::pair(turn.turn, *profileOverride);

  // G. The turn's components.
  std::shared_ptr<SemanticAgentLoopResponseSession> session;
  if (qa == nullptr && deps_.makeSemanticSession) {
    session = deps_.makeSemanticSession(turn.turn, turn.authoritativeText, turn.privacyPermit, boundedHandle);
  }
  // The controller keeps its own reference so that a cancellation can revoke speech while the run
  // is still going.
  activeSemanticSession_ = session;
  std::shared_ptr<VoiceTurnOrchestrator> orchestrator = makeOrchestrator(transport, turn.turn, turn.privacyPermit, session);

  // H. Start.
  pendingTurn_ = turn.identity;
  // Copied before the result is moved into the capture below; the words are needed if a new key
  // press sends this turn to the result slip.
  pendingWords_ = PendingWords{turn.authoritativeText, turn.result, turn.turn};
  host.unifiedVoiceTurnStarted(turn.turn);
  host.showProcessing(turn.commitLane == VoiceTurnCommitLane::dictation ? "正在写入文字…" : "正在理解并规划本轮…");
  auto capture = std::make_shared<RunCapture>(
      RunCapture{turn.identity, turn.turn, turn.privacyPermit, std::move(turn.result), session, CancellationSource()});
  pendingTask_ = capture->cancellation;
  // Counts runs, not pending turns. When a second turn replaces a first whose task has not ended,
  // the count is 2 and falls only as each end arrives on main.
  ++runsInFlight_;
  Task<VoiceTurnTerminalOutcome> task =
      orchestrator->run(std::move(*input), std::move(prepared), capture->cancellation.token());
  // I. The orchestrator lives until its run has ended; the end is judged on main.
  spawn<VoiceTurnTerminalOutcome>(
      deps_.runs, std::move(task),
      [orchestrator, capture, &main = deps_.main, weak = weakFactory_.weakPtr()](
          Outcome<VoiceTurnTerminalOutcome> outcome) mutable {
        // A run that ended in an error is treated as cancelled. If the turn still owns everything,
        // that outcome is projected like any other.
        VoiceTurnTerminalOutcome terminal =
            outcome.hasError() ? VoiceTurnTerminalOutcome::cancelled() : std::move(outcome).value();
        // The controller is reached only through the weak pointer and only inside this posted
        // step, so it may be destroyed on main while a run is ending.
        main.post([weak, capture, terminal = std::move(terminal)]() mutable {
          if (UnifiedVoiceTurnController* self = weak.get()) {
            self->finishRun(*capture, std::move(terminal));
            // The callback leaves the member before it is called, so it fires once, and nothing of
            // the controller is touched after it.
            if (--self->runsInFlight_ == 0 && self->onRunsEnded_) std::exchange(self->onRunsEnded_, nullptr)();
          } else if (capture->session) {
            // With the controller gone no one else judges this end, so the session is revoked
            // here.
            capture->session->revokeImmediately(SemanticResponseStreamRevocation::cancelled);
          }
        });
      });
}

// Planning takes time, so ownership is checked again before anything is projected. The first loss
// found is the one logged. A lost run leaves the pending members alone, because they may already
// belong to its successor: when turn B has replaced turn A, A ends as task_cancelled and B stays
// pending.
void UnifiedVoiceTurnController::finishRun(const RunCapture& capture, VoiceTurnTerminalOutcome outcome) {
  UnifiedVoiceTurnHost& host = deps_.host;
  std::optional<std::string_view> loss;
  const std::optional<TurnReference> session = host.activeSessionTurn();
  const std::optional<PendingDictation>& pending = host.pendingDictation();
  if (capture.cancellation.isCancelled()) {
    loss = "task_cancelled";
  } else if (pendingTurn_ != capture.identity) {
    loss = "unified_turn_ownership_lost";
  } else if (!session) {
    loss = "session_turn_settled_during_planning";
  } else if (*session != capture.turn) {
    loss = "session_turn_replaced_during_planning";
  } else if (!pending || pending->turn != capture.turn) {
    loss = "pending_dictation_lost_during_planning";
  } else if (!host.acceptsPrivacyEffect(capture.permit, capture.turn)) {
    loss = "privacy_permit_revoked_during_planning";
  }
  host.log("统一回路终态：" + VoiceTurnTerminalOutcomeLabel::of(outcome));
  if (loss) {
    if (capture.session) capture.session->revokeImmediately(SemanticResponseStreamRevocation::cancelled);
    host.log("统一回路结果丢弃：" + std::string(*loss) + " → 本轮不再写入目标");
    return;
  }
  if (UnifiedVoiceTurnSyntheticQA* qa = syntheticQA()) qa->noteOrchestratorTerminal(outcome);
  // Cleared before projecting, so a cancellation for this turn made during the projection finds
  // nothing pending and stops early. The semantic session stays in its member, where a
  // cancellation without a turn can still revoke it.
  pendingTurn_.reset();
  pendingWords_.reset();
  pendingTask_.reset();
  deps_.projection.projectUnifiedVoiceTurnOutcome(
      UnifiedVoiceTurnResult{std::move(outcome), capture.result, capture.turn, capture.permit});
}

// ---- Cancellation ----

void UnifiedVoiceTurnController::stop(UniqueFunction<void()> ended) {
  // Set before cancelling, so a transcript arriving from here on is ignored.
  stopped_ = true;
  cancelPendingUnifiedVoiceTurn(std::nullopt);
  // With no run in flight the callback is called before this method returns; callers must be ready
  // for that.
  if (runsInFlight_ == 0) {
    ended();
    return;
  }
  // Cancelled runs still have to return to main, and the last of them calls this.
  onRunsEnded_ = std::move(ended);
}

void UnifiedVoiceTurnController::cancelPendingUnifiedVoiceTurnPreparation(const std::optional<TurnReference>& expected) {
  if (!pendingPreparation_) return;
  if (expected && pendingPreparation_->turn != *expected) return;
  // Taken out and the member cleared before cancelling, so a nested call finds nothing left to
  // cancel.
  auto handoff = std::move(pendingPreparation_->handoff);
  pendingPreparation_.reset();
  if (handoff) handoff->cancel();
}

// With a turn given, only that turn is cancelled, and a mismatch ends the call once its
// preparation has been dealt with. Without one, everything is revoked even when no turn is
// pending, which the destructor, stop and a new run rely on.
void UnifiedVoiceTurnController::cancelPendingUnifiedVoiceTurn(const std::optional<TurnReference>& expected) {
  cancelPendingUnifiedVoiceTurnPreparation(expected);
  if (expected && (!pendingTurn_ || pendingTurn_->turn != *expected)) return;
  // These three calls name no turn and act on whatever is current. The test above is what keeps a
  // late cancellation of an older turn away from a newer one.
  deps_.responseAuthorities.deactivateHostControlMutationAuthority();
  deps_.responseAuthorities.cancelHostControlSpeechObservation();
  deps_.responseAuthorities.cancelSemanticResponseProjectionTask();
  if (auto session = std::exchange(activeSemanticSession_, nullptr)) {
    session->revokeImmediately(SemanticResponseStreamRevocation::cancelled);
  }
  // An override chosen for a different turn survives a cancellation that names this one.
  if (!expected || (activeProfileOverride_ && activeProfileOverride_->first == *expected)) activeProfileOverride_.reset();
  if (expected) {
    deps_.responseVoices.revokeTurn(*expected);
  } else {
    deps_.responseVoices.revokeAll();
  }
  // This only asks the run to stop. Its end still arrives later, is discarded by finishRun and
  // lowers the run count there.
  if (auto task = std::exchange(pendingTask_, std::nullopt)) task->cancel();
  pendingTurn_.reset();
  pendingWords_.reset();
}

// Returns false when no turn is pending, which includes one whose outcome has already been
// projected, and then shows nothing.
bool UnifiedVoiceTurnController::keepPendingUnifiedVoiceTurnOnResultSlip(const std::string& detail) {
  if (!pendingTurn_ || !pendingWords_) return false;
  // The slip's settlement of the session turn cancels this turn too; what it needs is taken out first.
  const PendingWords words = *std::exchange(pendingWords_, std::nullopt);
  cancelPendingUnifiedVoiceTurn(words.turn);
  deps_.host.log("统一回路被新的按键接管：本轮内容进入“最近结果”，未写入目标");
  deps_.review.projectUnifiedResultSlip(words.text, words.result, words.turn, detail);
  return true;
}

void UnifiedVoiceTurnController::clearVoiceTurnProfileOverride(const TurnReference& turn) {
  // The comparison lets a late clear from an older turn leave a newer turn's voice in place.
  if (activeProfileOverride_ && activeProfileOverride_->first == turn) activeProfileOverride_.reset();
}

void UnifiedVoiceTurnController::setPendingUnifiedVoiceTurnPreparation(PendingUnifiedVoiceTurnPreparation preparation) {
  // An earlier preparation is cancelled before it is overwritten, whatever its turn, as dropping
  // it alone would not call cancel on its handoff.
  cancelPendingUnifiedVoiceTurnPreparation(std::nullopt);
  pendingPreparation_ = std::move(preparation);
}

// Hands over the prepared first round only if it asked what the turn now asks. A preparation of
// another turn is left stored; one of this turn is removed whether or not it can be used, so it
// can be claimed once. An empty return lets the turn ask its own first round.
std::optional<VoiceTurnPreparedFirstRound> UnifiedVoiceTurnController::claimPendingUnifiedVoiceTurnPreparation(
    const VoiceTurnOrchestratorInput& input, const TurnReference& expected) {
  if (!pendingPreparation_ || pendingPreparation_->turn != expected) return std::nullopt;
  PendingUnifiedVoiceTurnPreparation preparation = std::move(*pendingPreparation_);
  pendingPreparation_.reset();
  const AgentLoopShadowRequest& request = preparation.request;
  const AgentLoopIdentity& identity = request.identity();
  // The prepared deadline may not exceed the turn's: one prepared with 8000 ms fits a turn of
  // 10000 ms but not one of 6000 ms.
  const bool agrees = identity.conversationID() == input.conversationID && identity.turnID() == input.turnID &&
                      identity.generation() == input.generation && identity.round() == 0 &&
                      VoiceTurnPreparedTranscriptBindingPolicy::matches(request.speculativeTranscript(),
                                                                        input.authoritativeTranscript) &&
                      request.context() == input.context &&
                      input.deadlineMilliseconds >= request.deadlineMilliseconds();
  if (!preparation.handoff) return std::nullopt;
  // The work may still be running, so a mismatch cancels it instead of just dropping it.
  if (!agrees) {
    preparation.handoff->cancel();
    return std::nullopt;
  }
  auto claim = preparation.handoff->claimReadyOrProtectedRoute();
  using Kind = NonblockingOptionalWorkHandoff<VoiceTurnPreparedFirstRound>::Claim::Kind;
  switch (claim.kind) {
    // The only kind that yields a round.
    case Kind::ready: return std::move(claim.value);
    // Still streaming behind an accepted plan: the claim has cancelled it, and the turn's own first round asks
    // the question, rather than leave it on the result slip unasked.
    case Kind::protectedRoute:
    case Kind::unavailable: return std::nullopt;
  }
  // Reached only if the kind holds none of the three values above.
  return std::nullopt;
}

}  // namespace roridud
