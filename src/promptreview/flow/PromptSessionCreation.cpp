/*
 * Takes the text sent from a review through checks, one provider call and a single outcome.
 * handleReviewedSessionCreation checks synchronously and packs what the task needs into a shared
 * CreationRequest; sessionCreation checks again when it runs, then awaits the runtime. Success
 * goes to the handoff and then to succeed, while an exception goes to failCreation. The
 * authorization object in the request is shared with the runtime, and how far it got decides
 * whether a failure gives the draft back or ends the turn.
 */
#include "context/PromptContextCompiler.hpp"
#include "foundation/Log.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"
#include "runtime/conversation/ConversationRuntimeError.hpp"
#include "runtime/output/SafeDisplayPolicy.hpp"

// A reviewed request for a new coding-agent session: the edited text re-resolved against the reviewed proposal,
// then one authorized create-then-dispatch, never a fallback to another session.
namespace roridud {

// Refusals come in two kinds. A wrong authority or a changed privacy state revokes the turn's work
// and settles it as aborted; a target that no longer matches or an absent runtime reopens the
// review, so the edited request can be tried again.
void PromptReviewCoordinator::handleReviewedSessionCreation(
    const VoiceSessionCreationIntent& proposal, const std::string& text, const std::optional<std::string>& baseline,
    bool includeScreenContext, const PromptTurnContext& context, const TurnReference& transportTurn,
    const PromptDraft& reviewDraft, const VoiceTaskProviderAuthority& providerAuthority) {
  if (!isActive(transportTurn)) return;
  const std::string language = host_.speechLanguage(reviewDraft.rawText);
  // The authority must equal the one for a visible send that creates a new session; one granted
  // for another effect does not carry over.
  if (providerAuthority != VoiceTaskProviderAuthority::visibleReviewSend(VoiceTaskProviderEffect::newSession())) {
    host_.setState(AppState::error, "新 session 未创建：review authority 不匹配");
    revokePendingPromptWork(transportTurn, false, false);
    (void)host_.settleSessionTurn(transportTurn, PromptTurnSettlement::aborted);
    return;
  }
  std::optional<VoiceSessionCreationIntent> rebound;
  // A registry that cannot be loaded is treated like a target that no longer matches: rebound
  // stays empty and the review reopens.
  try {
    const std::vector<AgentSession> sessions =
        host_.sessionRegistry().loadValidated(sessionsDocumentMaximumAge, host_.now());
    rebound = VoiceSessionCreationPolicy::rebindReviewedText(text, proposal, sessions, host_.directoryValidator());
  } catch (...) {
    rebound.reset();
  }
  if (!rebound) {
    reopenPromptReview(reviewDraft, context, "编辑后的创建目标与原 review 不再一致；没有创建任何 session",
                       std::nullopt);
    return;
  }
  if (!conversationRuntime(host_)) {
    // Unlike the branch above, the target was confirmed here, so the rebound intent goes back with
    // the draft.
    reopenPromptReview(reviewDraft, context, "本地 Agent runtime 暂不可用；草稿已保留", rebound);
    return;
  }
  const std::optional<PrivacyEffectPermit> permit = readPermit();
  if (!permit || !host_.acceptsPrivacyEffect(*permit, transportTurn)) {
    host_.setState(AppState::error, "隐私状态已变化；未创建 session");
    revokePendingPromptWork(transportTurn, false, false);
    (void)host_.settleSessionTurn(transportTurn, PromptTurnSettlement::aborted);
    return;
  }
  if (const std::string summary = speakableText(text, 120); !summary.empty()) host_.setPendingSpeechSummary(summary);
  host_.notePrimaryProject(rebound->project.projectTitle, host_.now());
  // Two forms of the project name are prepared, one for the status line and one for speech. Either
  // can come out empty after filtering, hence a fallback for each. The spoken one travels in the
  // request for failCreation.
  std::string title = SafeDisplayPolicy::projectTitle(rebound->project.projectTitle, 48);
  if (title.empty()) title = "所选项目";
  std::string label = speakableText(rebound->project.projectTitle, 48);
  if (label.empty()) label = "the selected project";
  host_.setState(AppState::processing, "正在核对并创建 " + providerName(rebound->provider) + " · " + title + "…");
  auto authorization = installManualPromptProviderAuthorization(transportTurn);
  // The task can outlive this call, whose parameters are mostly references, so it works from this
  // shared request instead.
  auto request = std::make_shared<CreationRequest>(CreationRequest{.permit = *permit,
                                                                   .transportTurn = transportTurn,
                                                                   .intent = *rebound,
                                                                   .context = context,
                                                                   .includeScreenContext = includeScreenContext,
                                                                   .text = text,
                                                                   .providerAuthority = providerAuthority,
                                                                   .authorization = authorization,
                                                                   .reviewDraft = reviewDraft,
                                                                   .baseline = baseline,
                                                                   .spokenProjectLabel = label,
                                                                   .language = language});
  std::weak_ptr<PromptReviewCoordinator> weak = weak_from_this();
  // The lambda captures locals by reference and so must be called before this method returns. The
  // coroutine takes its parameters by value and keeps them alive itself.
  providerTask_ = start([&](CancellationToken token) { return sessionCreation(weak, token, request); });
}

// Holds the coordinator strongly only while preparing and again after the await, so a slow
// provider call does not keep it alive. If it is gone at either point, the task ends without
// reporting.
Task<void> PromptReviewCoordinator::sessionCreation(std::weak_ptr<PromptReviewCoordinator> weak,
                                                    CancellationToken cancellation,
                                                    std::shared_ptr<CreationRequest> request) {
  std::exception_ptr failure;
  std::optional<RuntimeDispatchReceipt> receipt;
  std::uint64_t cutoff = 0;
  try {
    std::shared_ptr<PromptReviewRuntime> runtime;
    std::string prompt;
    SessionProfile profile;
    {
      auto self = weak.lock();
      if (!self) co_return;
      PromptReviewHost& host = self->host_;
      if (!host.acceptsPrivacyEffect(request->permit, request->transportTurn)) {
        throw PromptDispatchPreparationFailure(PromptDispatchPreparationError::privacyRevoked);
      }
      // Time may have passed between the send and this run, so the sessions are loaded again and
      // the intent is checked against them before anything is created.
      const std::vector<AgentSession> sessions = host.sessionRegistry().loadValidated(sessionsDocumentMaximumAge, host.now());
      if (!VoiceSessionCreationPolicy::revalidate(request->intent, sessions, host.directoryValidator())) {
        throw PromptDispatchPreparationFailure(PromptDispatchPreparationError::creationProposalChanged);
      }
      const std::optional<ContextBundle> bundle =
          self->outboundPromptContext(request->context, request->includeScreenContext, host.now());
      prompt = PromptContextCompiler::compile(request->text, bundle);
      // Declared outside the block so that the runtime stays alive through the await, after the
      // coordinator has been let go.
      runtime = requireConversationRuntime(host);
      // Every provider other than claude maps to codex. For claude the profile becomes
      // "voice-default-claude".
      const std::string providerID = request->intent.provider == AgentSource::claude ? "claude" : "codex";
      profile = SessionProfile{.profileID = "voice-default-" + providerID,
                               .providerID = providerID,
                               .deviceID = runtime->deviceID(),
                               .environment = {}};
      // Read before the create call, so that the cutoff given to the handoff precedes whatever the
      // new session produces.
      cutoff = static_cast<std::uint64_t>(host.uptime().count());
      if (!host.acceptsPrivacyEffect(request->permit, request->transportTurn) ||
          request->providerAuthority !=
              VoiceTaskProviderAuthority::visibleReviewSend(VoiceTaskProviderEffect::newSession())) {
        throw PromptDispatchPreparationFailure(PromptDispatchPreparationError::taskAuthorityDenied);
      }
      // The last points at which the attempt can stop before the runtime is called. A throw here
      // lands in the same catch as a provider failure, and failCreation tells the two apart
      // through the authorization.
      cancellation.throwIfCancelled();
      request->authorization->requireActive();
    }
    receipt = co_await runtime->createAndDispatch(request->intent.project, std::move(profile), std::move(prompt),
                                                  request->authorization);
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = weak.lock();
  if (!self) co_return;
  if (failure) {
    self->failCreation(*request, failure, cancellation.isCancelled());
    co_return;
  }
  // The receipt is set whenever failure is empty. It supplies the binding but no run is named yet,
  // so runID stays empty.
  self->beginHandoffNow(PromptHandoffAuthority{.kind = PromptHandoffAuthority::Kind::newRun,
                                               .bindingID = receipt->bindingID,
                                               .runID = std::nullopt,
                                               .interactionID = std::nullopt,
                                               .semanticOriginCutoffNanoseconds = cutoff},
                        request->intent.provider, request->intent.project.projectTitle);
  self->succeed(ExecutionRequest{.permit = request->permit,
                                 .transportTurn = request->transportTurn,
                                 .expectedSnapshot = std::nullopt,
                                 .bindingID = receipt->bindingID,
                                 .operation = {VoiceTaskProviderOperation::CreateNewSession{}},
                                 .context = request->context,
                                 .includeScreenContext = request->includeScreenContext,
                                 .text = request->text,
                                 .baseline = request->baseline,
                                 .reviewDraft = request->reviewDraft,
                                 .providerAuthority = request->providerAuthority,
                                 .authorization = request->authorization,
                                 .destination = {},
                                 .approvalChallengePresent = false,
                                 .language = request->language},
                false);
}

// Sorts the failure in a fixed order: revoked privacy first, then a cancelled or replaced turn,
// then whether the provider's create step was entered.
void PromptReviewCoordinator::failCreation(const CreationRequest& request, std::exception_ptr error, bool cancelled) {
  const TurnReference& turn = request.transportTurn;
  bool privacy = false;
  try {
    std::rethrow_exception(error);
  } catch (const PromptDispatchPreparationFailure& failure) {
    privacy = failure.error() == PromptDispatchPreparationError::privacyRevoked;
  } catch (...) {
  }
  // Comes before the cancelled check, so that a revocation still cancels the authorization and
  // settles the turn when the task was cancelled as well.
  if (privacy) {
    request.authorization->cancel();
    revokePendingPromptWork(turn, false, false);
    (void)host_.settleSessionTurn(turn, PromptTurnSettlement::aborted);
    return;
  }
  // The state may already belong to a newer turn, so nothing is shown or settled here.
  if (cancelled || !isActive(turn)) return;
  // Create was not entered, so no session can have come from this request and the draft is offered
  // again with its intent.
  if (!request.authorization->hasEntered(ProviderEffectKind::create)) {
    cancelManualPromptProviderEffect(turn, request.authorization);
    request.authorization->cancel();
    reopenPromptReview(request.reviewDraft, request.context, "新 session 尚未进入 provider；草稿已保留，请核对项目后重试",
                       request.intent);
    return;
  }
  // Create was entered but not confirmed, so a session may exist. The turn ends instead of
  // reopening, since sending the same draft again could create a second one.
  request.authorization->cancel();
  host_.setState(AppState::error, "新 session 未确认创建或未接收任务；没有改投旧 session");
  host_.speakFailure(request.spokenProjectLabel, "The exact new session was not confirmed. Nothing was rerouted.",
                     request.language);
  revokePendingPromptWork(turn, false, false);
  (void)host_.settleSessionTurn(turn, PromptTurnSettlement::aborted);
}

}  // namespace roridud
