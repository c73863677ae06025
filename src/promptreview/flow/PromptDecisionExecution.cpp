/*
 * Turns the user's decision into at most one provider effect and then settles the turn. The
 * decision is checked synchronously first, then frozen into a shared request that a cancellable
 * coroutine carries; a new task is dispatched on the background executor, while a reply takes its
 * own path. Privacy, cancellation and authority are tested again in the coroutine, because they
 * can change after the first check. Errors are caught, stored and handed to one failure routine,
 * which decides by their code whether the draft is reopened or the turn aborted. The coroutines
 * hold the coordinator weakly and lock it again after each wait.
 */
#include "agents/sessions/ApprovalBinder.hpp"
#include "agents/sessions/SessionTaskDetailStore.hpp"
#include "base/AppPaths.hpp"
#include "base/Error.hpp"
#include "base/Text.hpp"
#include "base/async/AsyncError.hpp"
#include "context/ContextSourceError.hpp"
#include "context/PromptContextCompiler.hpp"
#include "foundation/Log.hpp"
#include "gateway/PureVoiceDispatchPolicy.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"
#include "runtime/conversation/ConversationRuntimeError.hpp"

// The send boundary and the execution of a reviewed decision into exactly the reviewed session: a new task, an
// answer or an approval. Session creation is in PromptSessionCreation.cpp.
namespace roridud {

namespace {

// Carries no preparation code, so failExecution treats it as a rejected dispatch: the turn is
// aborted and the review is not reopened.
[[noreturn]] void mismatch() { throw ContextSourceError(ContextSourceErrorCode::confirmationMismatch); }

// Rethrows the stored exception to recover its type. The pointer must not be null. Any other
// exception type gives nullopt, which failExecution handles after the coded cases.
std::optional<PromptDispatchPreparationError> preparationError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const PromptDispatchPreparationFailure& failure) {
    return failure.error();
  } catch (...) {
    return std::nullopt;
  }
}

// All six fields must agree. A record with the same interaction ID but generation 3 does not match
// a target bound at generation 2, so a reply to the older question is refused.
bool matches(const PendingInteractionRecord& record, const VoiceTaskInteractionTarget& target) {
  return record.bindingID.rawValue() == target.bindingID.rawValue() &&
         record.runID.rawValue() == target.runID.rawValue() &&
         record.id.rawValue() == target.interactionID.rawValue() && record.generation == target.generation &&
         record.kind == target.kind && record.exactActionDigest == target.exactActionDigest;
}

// The one entry of the document that is the destination session, with the same authority; none otherwise.
std::optional<AgentSession> exactEntry(const std::vector<AgentSession>& document, const AgentSession& destination) {
  // Matches are collected instead of stopping at the first, so that a duplicate is noticed: two
  // entries with the same source and session ID give none, just as zero entries do. A single match
  // must still have the destination's authority.
  std::vector<AgentSession> same;
  for (const AgentSession& entry : document) {
    if (entry.source == destination.source && entry.sessionID == destination.sessionID) same.push_back(entry);
  }
  if (same.size() != 1 || !destination.hasSameAuthority(same.front())) return std::nullopt;
  return same.front();
}

}  // namespace

void PromptReviewCoordinator::handlePromptDecision(const PromptPreviewDecision& decision,
                                                   const PromptTurnContext& context, const TurnReference& transportTurn,
                                                   const std::optional<PromptInteractionSnapshot>& expectedSnapshot,
                                                   const PromptDraft& reviewDraft,
                                                   const VoiceTaskProviderAuthority& providerAuthority) {
  // A superseded turn changes nothing here, neither the state line nor the settlement, because
  // both may already belong to a newer turn.
  if (!isActive(transportTurn)) {
    Log::write("忽略已被取代的 Prompt 决策");
    return;
  }
  const auto* send = std::get_if<PromptPreviewDecision::Send>(&decision.value);
  if (send == nullptr) {
    // The review closes itself on Cancel; nothing of this turn may still reach an agent.
    Log::write("Agent Prompt dispatch cancelled");
    revokePendingPromptWork(transportTurn, false, false);
    (void)host_.settleSessionTurn(transportTurn, PromptTurnSettlement::aborted);
    host_.setState(AppState::idle, "");
    return;
  }
  // Under synthetic QA a Send counts as a failure and ends here, before any provider work is set
  // up. Cancel has already returned above and is not affected.
  if (host_.syntheticQAActive()) {
    host_.failSyntheticQA("provider_dispatch_attempted", std::string("providerDispatch"));
    return;
  }
  // Taken from the raw draft, not from the edited text, and carried in the request for the spoken
  // failure messages.
  const std::string language = host_.speechLanguage(reviewDraft.rawText);
  const std::optional<VoiceTaskProviderOperation> operation = VoiceTaskAuthorityPolicy::operation(providerAuthority);
  if (!operation) {
    host_.setState(AppState::error, "Agent Prompt 未发送：review effect authority 不匹配");
    return;
  }
  // Operation and destination must agree on whether a session is created. A create destination
  // with a DispatchNewTask operation is refused in the next block, and an existing session with
  // CreateNewSession in the one after it; only a matching pair goes on.
  const bool createsSession = std::holds_alternative<VoiceTaskProviderOperation::CreateNewSession>(operation->value);
  if (const auto* create = std::get_if<PromptReviewDestination::CreateSession>(&send->destination.value)) {
    if (!createsSession) {
      host_.setState(AppState::error, "Agent Prompt 未发送：create authority 不匹配");
      return;
    }
    handleReviewedSessionCreation(create->intent, send->text, send->baseline, send->includeScreenContext, context,
                                  transportTurn, reviewDraft, providerAuthority);
    return;
  }
  if (createsSession) {
    host_.setState(AppState::error, "Agent Prompt 未发送：destination/effect 不匹配");
    return;
  }
  const AgentSession& session = std::get<PromptReviewDestination::ExistingSession>(send->destination.value).session;
  Log::write("Agent Prompt dispatching to " + providerName(session.source) + " session " +
             std::string(text::graphemePrefix(session.sessionID, 8)));
  host_.notePrimaryProject(session.projectTitle, host_.now());
  if (const std::string summary = speakableText(send->text, 120); !summary.empty()) {
    host_.setPendingSpeechSummary(summary);
  }
  // Worked out once from the final text and carried along. answerOrApprove uses it in both
  // directions: an answer is refused when a challenge token is present, an approval when it is
  // absent.
  const bool approvalChallengePresent = PureVoiceDispatchPolicy::approvalChallengeToken(send->text).has_value();
  const auto runtime = conversationRuntime(host_);
  if (!runtime) {
    host_.setState(AppState::error, "本地 Agent runtime 不可用；未发送");
    revokePendingPromptWork(transportTurn, false, false);
    (void)host_.settleSessionTurn(transportTurn, PromptTurnSettlement::aborted);
    return;
  }
  // This permit travels in the request, and the coroutine tests the same one again instead of
  // reading a new one. A privacy change after this point therefore stops the send rather than
  // being picked up as a fresh permission.
  const std::optional<PrivacyEffectPermit> permit = readPermit();
  if (!permit || !host_.acceptsPrivacyEffect(*permit, transportTurn)) {
    host_.setState(AppState::error, "隐私状态已变化；Agent Prompt 未发送");
    revokePendingPromptWork(transportTurn, false, false);
    (void)host_.settleSessionTurn(transportTurn, PromptTurnSettlement::aborted);
    return;
  }
  const SessionBindingID binding = bindingID(session, runtime->deviceID());
  if (expectedSnapshot && promptInteractionSnapshot(binding) != *expectedSnapshot) {
    // The turn stays open: the user confirms again against what the session now asks.
    Log::write("Agent Island Review 打开后 session interaction 已变化；保留草稿并要求重审");
    reopenPromptReview(reviewDraft, context, "Session 刚出现新的问题或审批；请按最新状态重新确认", std::nullopt);
    return;
  }
  // The other agent tools show and speak what this session was last asked, in its speakable form only.
  SessionTaskDetailStore::write(host_.pendingSpeechSummary(), session, AppPaths::agentVoiceState());
  host_.setState(AppState::processing, "正在核对 " + providerName(session.source) + " 精确 session…");
  auto authorization = installManualPromptProviderAuthorization(transportTurn);
  // Copies the decision by value, so later edits to the draft or the destination cannot alter what
  // is sent. The context copy still shares its screen slot through a shared_ptr, so a change to
  // the capture remains visible to the execution.
  auto request = std::make_shared<ExecutionRequest>(ExecutionRequest{
      .permit = *permit,
      .transportTurn = transportTurn,
      .expectedSnapshot = expectedSnapshot,
      .bindingID = binding,
      .operation = *operation,
      .context = context,
      .includeScreenContext = send->includeScreenContext,
      .text = send->text,
      .baseline = send->baseline,
      .reviewDraft = reviewDraft,
      .providerAuthority = providerAuthority,
      .authorization = authorization,
      .destination = session,
      .approvalChallengePresent = approvalChallengePresent,
      .language = language});
  std::weak_ptr<PromptReviewCoordinator> weak = weak_from_this();
  // The lambda refers to this function's locals and so must be invoked before the function
  // returns. The coroutine takes its parameters by value and keeps its own copies of the weak
  // pointer and the request.
  providerTask_ = start([&](CancellationToken token) { return decisionExecution(weak, token, request); });
}

void PromptReviewCoordinator::beginHandoffNow(const PromptHandoffAuthority& authority, AgentSource source,
                                              const std::string& projectTitle) {
  host_.beginHandoff(authority, providerName(source) + " · " + projectTitle);
}

// Prepares the send while holding the coordinator, then either hands over to answerOrApprove or
// dispatches a new task in the background. A failure in either stage is stored in one variable and
// settled at the end. If the coordinator is gone when it is locked, the coroutine ends without
// touching the host.
Task<void> PromptReviewCoordinator::decisionExecution(std::weak_ptr<PromptReviewCoordinator> weak,
                                                      CancellationToken cancellation,
                                                      std::shared_ptr<ExecutionRequest> request) {
  std::exception_ptr failure;
  std::vector<PendingInteractionRecord> records;
  std::shared_ptr<PromptReviewRuntime> runtime;
  std::string prompt;
  AgentSessionRegistry* registry = nullptr;
  try {
    auto self = weak.lock();
    if (!self) co_return;
    runtime = requireConversationRuntime(self->host_);
    // Kept as a bare address and used by the background dispatch after the coordinator has been
    // released, so the host's registry must outlive that dispatch.
    registry = &self->host_.sessionRegistry();
    if (!self->host_.acceptsPrivacyEffect(request->permit, request->transportTurn)) {
      refuse(PromptDispatchPreparationError::privacyRevoked);
    }
    // The same comparison was made before the task was started, but an interaction may have
    // arrived since. Here it throws, and failExecution reopens the review with the draft.
    if (request->expectedSnapshot &&
        self->promptInteractionSnapshot(request->bindingID) != *request->expectedSnapshot) {
      refuse(PromptDispatchPreparationError::interactionStateChanged);
    }
    // No entry for the binding leaves the records empty, which is fine for a new task but makes an
    // answer fail in answerOrApprove.
    if (const auto found = self->pendingInteractions_.find(request->bindingID.rawValue());
        found != self->pendingInteractions_.end()) {
      for (const std::string& id : found->second) {
        records.push_back(runtime->pendingInteraction(StableRuntimeID<ProviderInteractionIDScope>(id)));
      }
    }
    // Creation is routed to handleReviewedSessionCreation before a request is built. Refusing it
    // here as well guarantees that a non-failed operation is a new task, an answer or an approval,
    // which the branch to answerOrApprove relies on.
    if (std::holds_alternative<VoiceTaskProviderOperation::CreateNewSession>(request->operation.value)) {
      refuse(PromptDispatchPreparationError::taskAuthorityDenied);
    }
    if (std::holds_alternative<VoiceTaskProviderOperation::DispatchNewTask>(request->operation.value)) {
      const std::optional<ContextBundle> bundle =
          self->outboundPromptContext(request->context, request->includeScreenContext, self->host_.now());
      prompt = PromptContextCompiler::compile(request->text, bundle);
      // The first privacy check guards the reading of the context, this one the handoff of the
      // prompt compiled from it.
      if (!self->host_.acceptsPrivacyEffect(request->permit, request->transportTurn)) {
        refuse(PromptDispatchPreparationError::privacyRevoked);
      }
      // Compares the whole authority, so a spoken reply bound to an interaction, or a Send that
      // implied another effect, cannot start a new task.
      if (request->providerAuthority !=
          VoiceTaskProviderAuthority::visibleReviewSend(VoiceTaskProviderEffect::newTask())) {
        refuse(PromptDispatchPreparationError::taskAuthorityDenied);
      }
      // Both tests come before the handoff begins, so a cancelled task or an inactive
      // authorization never announces one. The handoff names no run or interaction, unlike the one
      // in answerOrApprove, which names both.
      cancellation.throwIfCancelled();
      request->authorization->requireActive();
      self->beginHandoffNow(
          PromptHandoffAuthority{.kind = PromptHandoffAuthority::Kind::newRun,
                                 .bindingID = request->bindingID,
                                 .runID = std::nullopt,
                                 .interactionID = std::nullopt,
                                 .semanticOriginCutoffNanoseconds =
                                     static_cast<std::uint64_t>(self->host_.uptime().count())},
          request->destination.source, request->destination.projectTitle);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Only an answer or an approval gets through here without a failure. answerOrApprove settles its
  // own outcome, so nothing below may run after it.
  if (!failure && !std::holds_alternative<VoiceTaskProviderOperation::DispatchNewTask>(request->operation.value)) {
    co_await answerOrApprove(weak, cancellation, request, std::move(records));
    co_return;
  }
  if (!failure) {
    try {
      auto self = weak.lock();
      if (!self) co_return;
      // The executor is fetched first and the strong reference then dropped, because self would
      // otherwise stay in scope across the wait and keep the coordinator alive for the whole
      // dispatch.
      Executor& background = self->background_;
      self.reset();
      co_await dispatchOffMain(runtime, registry, cancellation, request, std::move(prompt)).on(background);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  auto self = weak.lock();
  if (!self) co_return;
  if (failure) {
    // The runtime can still be null if the failure came before it was obtained. The result only
    // suppresses a second spoken message; the turn is aborted either way.
    const bool reported = runtime != nullptr && runtime->reportedStartFailure(failure);
    self->failExecution(*request, failure, cancellation.isCancelled(), reported);
  } else {
    self->succeed(*request, true);
  }
}

// Rereads the sessions document and dispatches only if the reviewed session is still in it exactly
// once with the same authority. Cancellation and authorization are tested before and after the
// load, since either may change while the document is being read.
Task<void> PromptReviewCoordinator::dispatchOffMain(std::shared_ptr<PromptReviewRuntime> runtime,
                                                    AgentSessionRegistry* registry, CancellationToken cancellation,
                                                    std::shared_ptr<ExecutionRequest> request, std::string prompt) {
  cancellation.throwIfCancelled();
  request->authorization->bind(ProviderEffectScope::dispatch);
  cancellation.throwIfCancelled();
  request->authorization->requireActive();
  const std::vector<AgentSession> document = registry->loadValidated(sessionsDocumentMaximumAge, runtime->now());
  cancellation.throwIfCancelled();
  request->authorization->requireActive();
  const std::optional<AgentSession> entry = exactEntry(document, request->destination);
  // This error has no preparation code, so it ends as a rejected dispatch. No other session is
  // tried in its place.
  if (!entry) throw ConversationRuntimeError(ConversationRuntimeError::Case::durableIdentityMismatch);
  (void)runtime->ingestRegistry(document);
  // The binding is computed from the entry just read, and the dispatch uses the same effect scope
  // that the authorization was bound to above.
  const SessionBindingID binding = bindingID(*entry, runtime->deviceID());
  (void)co_await runtime->dispatchAuthorized(binding, std::move(prompt), request->authorization,
                                             ProviderEffectScope::dispatch, cancellation);
}

// Finds the one record the authority names, begins the handoff and sends the reply, then settles
// the turn itself. The operation must hold AnswerPending or ApprovePending: with any other
// alternative both pointers below are null and the target cannot be read.
Task<void> PromptReviewCoordinator::answerOrApprove(std::weak_ptr<PromptReviewCoordinator> weak,
                                                    CancellationToken cancellation,
                                                    std::shared_ptr<ExecutionRequest> request,
                                                    std::vector<PendingInteractionRecord> records) {
  std::exception_ptr failure;
  std::optional<PendingInteractionRecord> chosen;
  const auto* answer = std::get_if<VoiceTaskProviderOperation::AnswerPending>(&request->operation.value);
  const auto* approve = std::get_if<VoiceTaskProviderOperation::ApprovePending>(&request->operation.value);
  // Refers into the request, which the coroutine's own shared_ptr keeps alive across the waits.
  const VoiceTaskInteractionTarget& target = answer != nullptr ? answer->target : approve->target;
  std::shared_ptr<PromptReviewRuntime> runtime;
  try {
    auto self = weak.lock();
    if (!self) co_return;
    runtime = requireConversationRuntime(self->host_);
    // The target comes from the authority, the request's binding from the chosen destination. They
    // must name the same session, or a reply meant for one session would go out under another.
    if (target.bindingID.rawValue() != request->bindingID.rawValue()) mismatch();
    if (answer != nullptr) {
      if (request->approvalChallengePresent || records.empty()) mismatch();
      for (const PendingInteractionRecord& record : records) {
        if (matches(record, target)) {
          chosen = record;
          break;
        }
      }
      // The match already fixed the record's kind to the target's, so this refuses a target that
      // is itself not a question.
      if (!chosen || chosen->kind != ProviderInteractionKind::question) mismatch();
    } else {
      // An approval needs more than an answer: a challenge token in the text, the session found
      // again in the document, and a record picked by ApprovalBinder from the text. That pick must
      // equal the authority's target, so text that binds to a second pending approval is refused
      // even though the record exists.
      if (!request->approvalChallengePresent) mismatch();
      const std::vector<AgentSession> document =
          self->host_.sessionRegistry().loadValidated(sessionsDocumentMaximumAge, self->host_.now());
      const std::optional<AgentSession> entry = exactEntry(document, request->destination);
      if (!entry) mismatch();
      chosen = ApprovalBinder::bind(request->text, *entry, request->bindingID, records);
      if (!chosen || !matches(*chosen, target)) mismatch();
    }
    // Tested after the registry load and the binding, as close to the handoff as possible.
    if (!self->host_.acceptsPrivacyEffect(request->permit, request->transportTurn)) {
      refuse(PromptDispatchPreparationError::privacyRevoked);
    }
    if (!VoiceTaskAuthorityPolicy::permits(VoiceTaskProviderEffect::pendingInteraction(target),
                                           request->providerAuthority)) {
      refuse(PromptDispatchPreparationError::taskAuthorityDenied);
    }
    cancellation.throwIfCancelled();
    request->authorization->requireActive();
    self->beginHandoffNow(
        PromptHandoffAuthority{.kind = PromptHandoffAuthority::Kind::interaction,
                               .bindingID = request->bindingID,
                               .runID = chosen->runID,
                               .interactionID = chosen->id,
                               .semanticOriginCutoffNanoseconds =
                                   static_cast<std::uint64_t>(self->host_.uptime().count())},
        request->destination.source, request->destination.projectTitle);
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure from here on may come after the provider effect was entered, one from the block
  // above cannot. releaseRefusedInteractionEffect tells the two apart by asking the authorization.
  if (!failure) {
    try {
      if (answer != nullptr) {
        co_await runtime->answerBound(chosen->id, request->text, request->authorization);
      } else {
        // Passes the digest along with the ID, so the approval names the exact action that was
        // matched and not just the interaction.
        co_await runtime->approveBound(chosen->id, chosen->exactActionDigest, request->authorization);
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  auto self = weak.lock();
  if (!self) co_return;
  if (failure) {
    self->failExecution(*request, failure, cancellation.isCancelled(), false);
    co_return;
  }
  // Looked up afresh, since the map may have changed during the wait. Removing the answered ID
  // keeps it out of the records gathered for the next decision, and a binding with no IDs left is
  // dropped altogether.
  if (const auto found = self->pendingInteractions_.find(request->bindingID.rawValue());
      found != self->pendingInteractions_.end()) {
    found->second.erase(chosen->id.rawValue());
    if (found->second.empty()) self->pendingInteractions_.erase(found);
  }
  self->host_.setState(AppState::processing, "精确 session 已收到回复");
  self->succeed(*request, true);
}

// Runs once the provider call has returned without an error. Learning and the journal come before
// settlement and do not depend on it, because the text was sent even if the turn can no longer be
// settled. The transport is closed only when settlement succeeds.
void PromptReviewCoordinator::succeed(const ExecutionRequest& request, bool logUnsettled) {
  finishManualPromptProviderEffect(request.transportTurn, request.authorization);
  host_.learnFromPreviewEdit(request.reviewDraft, request.baseline, request.text);
  host_.journalTurn("agent", request.reviewDraft.rawText, request.text);
  revokePendingPromptWork(request.transportTurn, false, true);
  if (host_.settleSessionTurn(request.transportTurn, PromptTurnSettlement::delivered)) {
    closeSettledPromptTransport(request.transportTurn);
  } else if (logUnsettled) {
    Log::write("Provider 已确认但本地 turn 结算身份失效");
  }
}

// Chooses between finishing and cancelling the effect after a refusal. An answer refused by a
// mismatch never entered its effect and is finished; one that failed after entering it is
// cancelled. A new task has no interaction effect and is cancelled too.
void PromptReviewCoordinator::releaseRefusedInteractionEffect(const ExecutionRequest& request) {
  std::optional<ProviderEffectKind> effect;
  if (std::holds_alternative<VoiceTaskProviderOperation::AnswerPending>(request.operation.value)) {
    effect = ProviderEffectKind::answer;
  } else if (std::holds_alternative<VoiceTaskProviderOperation::ApprovePending>(request.operation.value)) {
    effect = ProviderEffectKind::approve;
  }
  // The order matters: the authorization is tested for null before hasEntered is called on it.
  if (!effect || !request.authorization || request.authorization->hasEntered(*effect)) {
    cancelManualPromptProviderEffect(request.transportTurn, request.authorization);
  } else {
    finishManualPromptProviderEffect(request.transportTurn, request.authorization);
  }
}

// Sorts a failure by its preparation code first. Lost screen context and a changed interaction
// reopen the review with the draft, so the turn is not settled; revoked privacy and denied
// authority abort it. Errors without a code are ignored for a stale turn and otherwise reported as
// a rejected dispatch.
void PromptReviewCoordinator::failExecution(const ExecutionRequest& request, std::exception_ptr error,
                                            bool cancelled, bool reportedByRuntime) {
  const std::optional<PromptDispatchPreparationError> code = preparationError(error);
  const TurnReference& turn = request.transportTurn;
  if (code == PromptDispatchPreparationError::screenContextUnavailable) {
    cancelManualPromptProviderEffect(turn, request.authorization);
    Log::write("屏幕 Context Capsule 在发送边界已失效；本轮未静默降级派发");
    // The slot is shared with the review, so it must be blocked before the review is reopened
    // below, or the review would still offer the lost capture. It is null when the turn had no
    // capture.
    if (request.context.screenSlot) {
      PromptScreenContextSlot& slot = *request.context.screenSlot;
      slot.reference.reset();
      ContextCapsuleSnapshot blocked = slot.capsule;
      blocked.status = ContextCapsuleStatus::blocked("Capture expired, was revoked, changed, or failed disclosure policy");
      blocked.destination = ContextCapsuleDestination::localOnly();
      // Clamps a negative count, so -1 becomes 0 and 250 stays 250.
      blocked.characterCount = std::max<std::int64_t>(0, blocked.characterCount);
      slot.capsule = std::move(blocked);
    }
    host_.speakFailure(request.destination.projectTitle,
                       "The selected screen context expired or was revoked. Nothing was sent.", request.language);
    reopenPromptReview(request.reviewDraft, request.context,
                       "屏幕上下文已失效；草稿已保留，请取消勾选后发送，或取消本轮重新发起", std::nullopt);
    return;
  }
  // Nothing is spoken here: the reopened review carries the reason itself, and the user confirms
  // again from the kept draft.
  if (code == PromptDispatchPreparationError::interactionStateChanged) {
    releaseRefusedInteractionEffect(request);
    Log::write("发送边界 session interaction 已变化；无 provider effect，保留草稿");
    reopenPromptReview(request.reviewDraft, request.context, "Session 状态刚刚变化；请按最新问题/审批重新确认",
                       std::nullopt);
    return;
  }
  if (code == PromptDispatchPreparationError::privacyRevoked) {
    Log::write("Agent Prompt provider effect 被隐私代际撤销；未发送");
    revokePendingPromptWork(turn, false, false);
    (void)host_.settleSessionTurn(turn, PromptTurnSettlement::aborted);
    return;
  }
  if (code == PromptDispatchPreparationError::taskAuthorityDenied) {
    Log::write("Agent task authority 拒绝了无可见 Send 或非精确 interaction 的 provider effect");
    revokePendingPromptWork(turn, false, false);
    (void)host_.settleSessionTurn(turn, PromptTurnSettlement::aborted);
    host_.setState(AppState::error, "Agent Prompt 未发送：需要可见 review 的 Send");
    return;
  }
  // A cancelled task or replaced turn must not overwrite the state line or speak, as both may now
  // serve a newer turn.
  if (cancelled || !isActive(turn)) {
    Log::write("旧 Prompt provider Task 已被打断；忽略迟到错误");
    return;
  }
  releaseRefusedInteractionEffect(request);
  Log::write("精确 session dispatch 被拒绝；未降级到猜测路由：" + describeFailure(error));
  host_.setState(AppState::error, "Agent Prompt 未发送：session/审批校验失败");
  // A start the runtime refused after committing the run was already heard as that run's failure: once is enough.
  if (!reportedByRuntime) {
    host_.speakFailure(request.destination.projectTitle,
                       "The exact session dispatch was rejected. Nothing was rerouted.", request.language);
  }
  // The handoff is read before the revoke, whose last argument depends on its kind: true for an
  // interaction, false for a new run or when there is no handoff.
  const std::optional<PromptHandoffAuthority> handoff = host_.handoffIdentity();
  revokePendingPromptWork(turn, false, handoff && handoff->kind == PromptHandoffAuthority::Kind::interaction);
  (void)host_.settleSessionTurn(turn, PromptTurnSettlement::aborted);
}

}  // namespace roridud
