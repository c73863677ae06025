/*
 * Takes a finished prompt draft to the visible review and its decision onward to the ports.
 * presentPromptDraftReady first confirms that the turn is still current, then settles the route or
 * a session creation, prepares the spoken summary and captures what was pending in the sessions.
 * It shows the review with a callback that checks the turn again and forwards the decision
 * together with the matching authority. Enrichment, if wanted, starts after the review is up.
 */
#include "promptreview/view/PromptDraftPresentation.hpp"
#include "promptreview/view/PromptReviewRules.hpp"

#include <memory>
#include <unordered_map>

#include "agents/model/AgentSource.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

bool PromptDraftPresentation::requestsSessionCreation(const std::string& rawText) {
  // Static, so the patterns are built once, on the first call. The bounded gaps keep the words
  // close together: in "start a session" the gap is " a ", 3 characters of the 24 allowed.
  static const Regex patterns[] = {
      Regex(R"(\b(create|start|open|new)\b.{0,24}\b(session|thread)\b)"),
      Regex(R"(\b(new)\b.{0,12}\b(codex|claude)\b.{0,12}\b(session|thread)\b)"),
      Regex("(新建|创建|开启|启动).{0,12}(会话|任务|session|thread)"),
  };
  const std::string folded = text::lowercased(text::trimmed(rawText));
  for (const auto& pattern : patterns) {
    if (pattern.matches(folded)) return true;
  }
  return false;
}

std::string PromptDraftPresentation::spokenSummary(const std::string& speechSummary, const std::string& language) {
  // Composed first, so the content check sees one form of a text whether its accents came combined
  // or separate.
  const std::string nfc = text::nfc(speechSummary);
  std::string summary = !SafeSpeechPolicy::unsafeContent(nfc) ? SafeSpeechPolicy::normalizedUnicode(nfc)
                                                                : SafeSpeechPolicy::safeMeaning(nfc, language);
  // The cut comes before the trim, since cutting at 200 can leave a space at the end; the result
  // is then at most 200 characters.
  if (text::graphemeCount(summary) > 200) summary = std::string(text::graphemePrefix(summary, 200));
  return std::string(text::trimmed(summary));
}

void PromptDraftPresentation::presentPromptDraftReady(
    const PromptDraft& draft, const PromptTurnContext& context, bool shouldEnrich,
    const std::optional<VoiceSessionCreationIntent>& creationProposalOverride) {
  using D = VoiceSessionCreationReviewDisposition;
  // The turn may have ended or been replaced while its context was prepared, and a stale draft
  // must neither be shown nor change any state below.
  const auto active = ports_.activeSessionTurn();
  if (!active || *active != draft.turn || ports_.captureBlocked() || !ports_.ledgerIsCurrent(draft.turn)) {
    ports_.log("Prompt 上下文完成后身份已失效；不展示、不派发");
    return;
  }
  const auto sessions = ports_.loadValidatedSessions().value_or(std::vector<AgentSession>{});
  SessionRoute route = AgentSessionRouter::resolve(draft.rawText, sessions).route;

  D disposition = D::notRequested();
  // A proposal handed in takes precedence over the wording of the draft and is validated against
  // sessions loaded anew, not the list used for routing.
  if (creationProposalOverride) {
    const auto fresh = ports_.loadValidatedSessions().value_or(std::vector<AgentSession>{});
    disposition = VoiceSessionCreationPolicy::revalidate(*creationProposalOverride, fresh, ports_.directoryValidator)
                      ? D::valid(*creationProposalOverride)
                      : D::invalidRequest();
    // A creation request never keeps the route to an existing session, not even when its proposal
    // turns out invalid.
    route = SessionRoute::unavailable();
  } else if (requestsSessionCreation(draft.rawText)) {
    const auto intent = VoiceSessionCreationPolicy::reviewProposal(draft, sessions, ports_.directoryValidator);
    disposition = intent ? D::valid(*intent) : D::invalidRequest();
    route = SessionRoute::unavailable();
  }

  pendingSpeechSummary_ = spokenSummary(draft.speechSummary, ports_.speechLanguage(draft.rawText));
  ports_.setProcessing("Agent Prompt 待确认…");
  ports_.setVisiblePromptTurn(draft.turn);

  const bool pending = disposition.kind == D::Kind::notRequested && ports_.sessionsContainPendingInteractions(sessions);
  // Written to the shared slot before the capsule is read from it below, so a pending interaction
  // in any session withholds the screen capsule from this review.
  if (context.screenSlot) context.screenSlot->presentationAllowed = !pending;

  std::unordered_map<SessionBindingID, PromptInteractionSnapshot> snapshots;
  if (const auto device = ports_.runtimeDeviceID()) {
    for (const auto& session : sessions) {
      const SessionBindingID binding(std::string(rawValue(session.source)), session.sessionID, *device);
      // Pruned before the snapshot, so the snapshot reflects what is left after pruning.
      ports_.prunePendingInteractions(binding);
      snapshots[binding] = ports_.promptInteractionSnapshot(binding);
    }
  }

  std::optional<ContextCapsuleSnapshot> capsule;
  if (context.screenSlot && context.screenSlot->presentationAllowed) capsule = context.screenSlot->capsule;
  // The callback holds its own copy of the ports and does not capture this object, so it can run
  // after the object is gone.
  auto ports = std::make_shared<Ports>(ports_);
  const auto device = ports_.runtimeDeviceID();
  ports_.showReview(draft, route, disposition, capsule,
                    [ports, draft, context, snapshots, device](const PromptPreviewDecision& decision) {
                      // Time passes while the review is open, so the turn is checked once more; a
                      // decision for a replaced turn is dropped.
                      const auto current = ports->activeSessionTurn();
                      if (!current || *current != draft.turn || !ports->ledgerIsCurrent(draft.turn)) return;
                      const auto* send = std::get_if<PromptPreviewDecision::Send>(&decision.value);
                      // Decisions other than a send go on with the draft as it was and no expected
                      // snapshot.
                      if (send == nullptr) {
                        ports->handlePromptDecision(decision, context, draft.turn, std::nullopt, draft,
                                                    VoiceTaskProviderAuthority::visibleReviewSend(
                                                        VoiceTaskProviderEffect::newTask()));
                        return;
                      }
                      PromptDraft edited = draft;
                      // Both texts take the sent wording, so the handler finds no leftover of the
                      // draft from before the edits.
                      edited.compiledText = send->text;
                      edited.suggestedText = send->text;
                      edited.requiresConfirmation = true;
                      const bool create = PromptReviewRules::creation(send->destination) != nullptr;
                      const auto authority = VoiceTaskProviderAuthority::visibleReviewSend(
                          create ? VoiceTaskProviderEffect::newSession() : VoiceTaskProviderEffect::newTask());
                      // Looked up among the snapshots taken when the review opened, not read
                      // afresh, so it describes what was pending at that moment. It stays empty
                      // for a destination that is not a session, without a device ID, or for a
                      // session not in the list.
                      std::optional<PromptInteractionSnapshot> expected;
                      if (const auto* session = PromptReviewRules::session(send->destination); session != nullptr && device) {
                        const auto found = snapshots.find(
                            SessionBindingID(std::string(rawValue(session->source)), session->sessionID, *device));
                        if (found != snapshots.end()) expected = found->second;
                      }
                      ports->handlePromptDecision(decision, context, draft.turn, expected, edited, authority);
                    });
  // Creation requests, valid or not, are left unenriched.
  if (shouldEnrich && disposition.kind == D::Kind::notRequested) ports_.enrichVisiblePromptDraft(draft, context);
}

}  // namespace roridud
