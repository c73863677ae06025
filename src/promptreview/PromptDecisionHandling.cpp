/*
 * Takes one reviewed decision through a fixed series of checks and ends in a provider task, a
 * hand-over to session creation, or an early return. The turn comes first, then cancellation, the
 * effect authority, the device, the privacy permit and finally the session's interaction state.
 * The provider authorization is installed only after these have passed. Along the way a speakable
 * summary is kept for the session's task detail.
 */
#include "promptreview/PromptDecisionHandling.hpp"

#include "agents/model/AgentSource.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Text.hpp"
#include "gateway/PureVoiceDispatchPolicy.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

namespace {

// Decodes UTF-8 by hand as far as the range needs: it lies wholly within three-byte sequences, so
// four-byte ones are skipped with scalar 0, and stray or truncated bytes advance by one. E4 B8 AD
// gives 0x4000 + 0xE00 + 0x2D = 0x4E2D, a match. Kana and Hangul syllables fall outside the range.
bool holdsCjkIdeograph(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t scalar = 0;
    std::size_t length = 1;
    if (byte < 0x80) {
      scalar = byte;
    } else if ((byte >> 5) == 0x6 && i + 1 < text.size()) {
      scalar = ((byte & 0x1F) << 6) | (text[i + 1] & 0x3F);
      length = 2;
    } else if ((byte >> 4) == 0xE && i + 2 < text.size()) {
      scalar = ((byte & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
      length = 3;
    } else {
      length = (byte >> 3) == 0x1E ? 4 : 1;
    }
    if (scalar >= 0x3400 && scalar <= 0x9FFF) return true;
    i += length;
  }
  return false;
}

std::string providerLabel(AgentSource source) { return source == AgentSource::claude ? "Claude Code" : "Codex"; }

}  // namespace

std::string PromptDecisionHandling::spokenSummary(const std::string& editedText) {
  std::string summary;
  // Text judged unsafe contributes nothing to the summary except the choice of language for the
  // fixed sentence.
  if (!SafeSpeechPolicy::unsafeContent(editedText)) {
    summary = SafeSpeechPolicy::normalizedUnicode(editedText);
  } else if (holdsCjkIdeograph(editedText)) {
    summary = "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。";
  } else {
    summary = "Sensitive or executable details are available only on the secure text surface.";
  }
  if (text::graphemeCount(summary) > 120) summary = std::string(text::graphemePrefix(summary, 120));
  // Trimming follows the cut because the cut can leave a space at the end. Blank text gives an
  // empty summary.
  return std::string(text::trimmed(summary));
}

// A refusal that also ends the turn: its pending work is revoked first, then the turn is settled
// as aborted.
void PromptDecisionHandling::refuse(const TurnReference& turn, const std::string& message) {
  ports_.setState(StateKind::error, message);
  ports_.revokePendingPromptWork(turn, false, false);
  ports_.settleAborted(turn);
}

void PromptDecisionHandling::handlePromptDecision(const PromptPreviewDecision& decision,
                                                  const PromptTurnContext& context, const TurnReference& transportTurn,
                                                  const std::optional<PromptInteractionSnapshot>& expectedInteractionSnapshot,
                                                  const std::optional<PromptDraft>& reviewDraft,
                                                  const VoiceTaskProviderAuthority& providerAuthority) {
  const auto active = ports_.activeSessionTurn();
  // The status line and pending work may already belong to a newer turn, so a late decision is
  // logged and touches neither.
  if (!active || *active != transportTurn) {
    ports_.log("忽略已被取代的 Prompt 决策");
    return;
  }
  // A decision without a destination is treated as a cancellation; the dereferences of the
  // destination below rely on this return.
  if (decision.kind == PromptPreviewDecision::Kind::cancel || !decision.destination) {
    ports_.log("Agent Prompt dispatch cancelled");
    ports_.revokePendingPromptWork(transportTurn, false, false);
    ports_.settleAborted(transportTurn);
    ports_.setState(StateKind::idle, std::nullopt);
    return;
  }
  // The port may be unset, and calling an empty std::function throws, hence the test before the
  // call.
  if (ports_.failSyntheticQAProviderDispatch && ports_.failSyntheticQAProviderDispatch()) return;

  const std::string language = ports_.speechLanguage(reviewDraft ? reviewDraft->rawText : decision.text);
  const auto operation = VoiceTaskAuthorityPolicy::operation(providerAuthority);
  if (!operation) {
    ports_.setState(StateKind::error, "Agent Prompt 未发送：review effect authority 不匹配");
    return;
  }
  const bool createsSession = std::holds_alternative<VoiceTaskProviderOperation::CreateNewSession>(operation->value);
  // Destination and authority must agree in both directions: a creation needs the create
  // operation, and an existing session must not come with it.
  if (const auto* creation = decision.destination->creation()) {
    if (!createsSession) {
      ports_.setState(StateKind::error, "Agent Prompt 未发送：create authority 不匹配");
      return;
    }
    ports_.handleReviewedSessionCreation(ReviewedSessionCreationRequest{
        *creation, decision.text, decision.baseline, decision.includeScreenContext, context, transportTurn,
        reviewDraft, providerAuthority});
    return;
  }
  // Relies on a destination without a creation holding a session.
  const AgentSession& session = *decision.destination->session();
  if (createsSession) {
    ports_.setState(StateKind::error, "Agent Prompt 未发送：destination/effect 不匹配");
    return;
  }
  ports_.log("Agent Prompt dispatching to " + providerLabel(session.source) + " session " +
             std::string(text::graphemePrefix(session.sessionID, 8)));
  ports_.notePrimaryProject(session.projectTitle);
  // An empty summary does not overwrite the one already kept.
  if (std::string summary = spokenSummary(decision.text); !summary.empty()) pendingSpeechSummary_ = std::move(summary);
  const bool challengeToken = PureVoiceDispatchPolicy::approvalChallengeToken(decision.text).has_value();

  const auto deviceID = ports_.runtimeDeviceID();
  if (!deviceID) {
    refuse(transportTurn, "本地 Agent runtime 不可用；未发送");
    return;
  }
  // Without a fence there is no permit, and without a permit nothing is sent. The permit checked
  // here is the one that travels with the task request.
  const std::optional<PrivacyEffectPermit> permit =
      ports_.privacyEffectFence != nullptr ? ports_.privacyEffectFence->currentPermit() : std::nullopt;
  if (!permit || !ports_.acceptsPrivacyEffect(*permit, transportTurn)) {
    refuse(transportTurn, "隐私状态已变化；Agent Prompt 未发送");
    return;
  }
  const SessionBindingID binding(std::string(rawValue(session.source)), session.sessionID, *deviceID);
  // The text was approved against the session as the review showed it; a question or approval that
  // appeared since could give the same words another meaning. Without an expected snapshot this
  // comparison is skipped.
  if (expectedInteractionSnapshot && ports_.promptInteractionSnapshot(binding) != *expectedInteractionSnapshot) {
    ports_.log("Agent Island Review 打开后 session interaction 已变化；保留草稿并要求重审");
    if (!reviewDraft) {
      ports_.setState(StateKind::error, "Session 状态已变化；未发送");
    } else {
      // With a draft at hand the turn is not settled: the review opens again with the same
      // context.
      ports_.setState(StateKind::processing, "Session 刚出现新的问题或审批；请按最新状态重新确认");
      ports_.reopenPromptReview(*reviewDraft, context);
    }
    return;
  }
  ports_.writeSessionTaskDetail(pendingSpeechSummary_, session);
  ports_.setState(StateKind::processing, "正在核对 " + providerLabel(session.source) + " 精确 session…");
  auto authorization = ports_.installManualPromptProviderAuthorization(transportTurn);
  // The values are matched by position, so their order must follow the fields of
  // PromptProviderTaskRequest.
  ports_.startPromptProviderTask(PromptProviderTaskRequest{
      transportTurn, expectedInteractionSnapshot, binding, *operation, context, decision.includeScreenContext,
      decision.text, providerAuthority, std::move(authorization), *permit, session, challengeToken, reviewDraft,
      decision.baseline, language});
}

}  // namespace roridud
