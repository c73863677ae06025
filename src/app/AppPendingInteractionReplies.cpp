/*
 * Carries a spoken reply to the one waiting interaction it answers, in two steps.
 * resolveReplyTarget matches the words against the sessions and the coordinator's table and keeps
 * the full match in resolved_; handOver takes that match out, compares it with what the caller
 * passes and sends the reply, or cancels the turn if they differ. Each hand-over therefore needs
 * its own resolution just before it.
 */
#include "app/AppPendingInteractionReplies.hpp"

#include <exception>

#include "agents/sessions/AgentSessionRegistry.hpp"
#include "agents/sessions/AgentSessionRouter.hpp"
#include "promptreview/flow/PromptReviewCoordinator.hpp"

namespace roridud {

namespace {

// The reply as the send boundary reads a dictated draft: the spoken words are its raw, compiled and suggested text.
PromptDraft reviewDraft(const RequestBoundReplyDraft& reply) {
  // Resolution and hand-over both build the draft here, so they read the same words, confirmation
  // need and risk flags.
  return PromptDraft{.turn = reply.turn,
                     .resultID = reply.resultID,
                     .rawText = reply.text,
                     .compiledText = reply.text,
                     .suggestedText = reply.text,
                     .authoritative = reply.authoritative,
                     .complete = reply.complete,
                     .requiresConfirmation = reply.requiresConfirmation,
                     .riskFlags = reply.riskFlags,
                     .compilerVersion = reply.compilerVersion,
                     .speechSummary = ""};
}

}  // namespace

// The callbacks capture this and read d_ when called, so the object must stay at the address where
// it was built.
AppPendingInteractionReplies::AppPendingInteractionReplies(Dependencies dependencies)
    : d_(std::move(dependencies)),
      resolution_(VoiceReplyTargetResolution::Dependencies{
          [this]() -> ConversationRuntimeReading* { return &d_.runtime; }, [this] { return d_.deviceID; },
          [this]() -> const VoiceReplyTargetResolution::PendingInteractions& {
            return d_.coordinator.pendingInteractions();
          },
          [this](const std::string& binding) {
            // Resolving a reply can thus remove entries from the coordinator's own table; it is
            // not a pure lookup.
            d_.coordinator.prunePendingInteractions(SessionBindingID(binding));
          }}) {}

std::optional<PendingInteractionReplies::Target> AppPendingInteractionReplies::resolveReplyTarget(
    const RequestBoundReplyDraft& draft) {
  // Cleared first, so that a reply without a target leaves no earlier match behind for handOver.
  resolved_.reset();
  std::vector<AgentSession> sessions;
  try {
    sessions = d_.sessions.loadValidated(PromptReviewCoordinator::sessionsDocumentMaximumAge, d_.now());
  } catch (const std::exception&) {
    // An unreadable or stale document lists no session, and then no interaction can be the target.
  }
  const SessionRouteResolution routing = AgentSessionRouter::resolve(draft.text, sessions);
  std::optional<VoiceReplyTarget> target =
      resolution_.resolveVoiceReplyTarget(reviewDraft(draft), sessions, routing);
  if (!target) return std::nullopt;
  const VoiceTaskInteractionTarget& exact = target->interactionTarget;
  // The identifiers are copied out before the next line moves the target, because exact refers
  // into it.
  Target found{exact.bindingID.rawValue(), exact.interactionID.rawValue(), exact.kind};
  resolved_.emplace(draft.turn, std::move(*target));
  return found;
}

void AppPendingInteractionReplies::handOver(const Target& target, const RequestBoundReplyDraft& draft) {
  const PromptDraft review = reviewDraft(draft);
  // Emptied before anything is sent: a second hand-over after one resolution finds nothing and
  // takes the cancel path.
  std::optional<std::pair<TurnReference, VoiceReplyTarget>> resolved = std::exchange(resolved_, std::nullopt);
  // Turn, binding, interaction and kind must all agree. If interaction 7 was resolved for this
  // turn and the caller passes 8, same is false and nothing is sent.
  const bool same = resolved && resolved->first == draft.turn &&
                    resolved->second.interactionTarget.bindingID.rawValue() == target.bindingID &&
                    resolved->second.interactionTarget.interactionID.rawValue() == target.interactionID &&
                    resolved->second.interactionTarget.kind == target.kind;
  if (!same) {
    // Nothing was resolved for this reply here: the turn ends without any effect.
    if (d_.log) d_.log("语音回复目标与解析结果不一致；未发送");
    // The cancel still names the draft's turn, so that turn is ended, but it carries no snapshot
    // and an empty interaction target.
    d_.coordinator.handlePromptDecision(PromptPreviewDecision::cancel(), PromptTurnContext{}, draft.turn,
                                        std::nullopt, review,
                                        VoiceTaskProviderAuthority::requestBoundInteraction({}));
    return;
  }
  const VoiceReplyTarget& exact = resolved->second;
  // Taken at hand-over rather than at resolution, so the decision gets the binding's interactions
  // as they stand now.
  const PromptInteractionSnapshot snapshot =
      d_.coordinator.promptInteractionSnapshot(exact.interactionTarget.bindingID);
  // The session and the authority come from the kept match; the caller's Target holds only
  // identifiers and the kind, no session.
  d_.coordinator.handlePromptDecision(
      PromptPreviewDecision::send(draft.text, std::nullopt, PromptReviewDestination::existingSession(exact.session),
                                  false),
      PromptTurnContext{}, draft.turn, snapshot, review,
      VoiceTaskProviderAuthority::requestBoundInteraction(exact.interactionTarget));
}

}  // namespace roridud
