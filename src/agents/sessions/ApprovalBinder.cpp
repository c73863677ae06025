/*
 * Normalizes the utterance once, then tests each pending interaction against it and against the
 * routed session. A record must pass every check in `isCandidate`, and the scan gives up as soon
 * as a second one passes. The result is a copy, so it does not depend on the caller's span.
 */
#include "agents/sessions/ApprovalBinder.hpp"

#include "base/Text.hpp"
#include "gateway/PureVoiceDispatchPolicy.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

namespace roridud {

namespace {

constexpr std::int64_t kSpokenPromptLimit = 80;

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return text::canonicallyEqual(text::caseFolded(a), text::caseFolded(b));
}

bool isCandidate(const PendingInteractionRecord& record, std::string_view said, const AgentSession& session,
                 const SessionBindingID& bindingID) {
  if (record.kind != ProviderInteractionKind::approval || record.state != ProviderInteractionState::acknowledged) {
    return false;
  }
  if (!(record.bindingID == bindingID)) return false;
  // A request the user could not have heard in full (unsafe or empty) is never approved by voice.
  if (!SafeSpeechPolicy::safeApprovalPrompt(record.prompt, kSpokenPromptLimit)) return false;
  // The session's pending request and action narrow the choice only when they are set. A record
  // without an action class fails if the session does state an action.
  if (!session.pendingRequestID.empty() && !equalIgnoringCase(session.pendingRequestID, record.providerRequestID)) {
    return false;
  }
  if (!session.pendingAction.empty() &&
      (!record.actionClass || !equalIgnoringCase(*record.actionClass, session.pendingAction))) {
    return false;
  }
  // The normalized phrase has no spaces, so "Approve challenge k7" is compared as
  // "approvechallengek7". The whole utterance must be equal, so further words bind nothing.
  const std::string token = record.approvalChallengeToken();
  return said == "approvechallenge" + token || said == "confirmchallenge" + token;
}

}  // namespace

std::optional<PendingInteractionRecord> ApprovalBinder::bind(std::string_view spoken, const AgentSession& session,
                                                             const SessionBindingID& bindingID,
                                                             std::span<const PendingInteractionRecord> interactions) {
  const std::string said = PureVoiceDispatchPolicy::contentNormalized(spoken);
  const PendingInteractionRecord* bound = nullptr;
  for (const PendingInteractionRecord& record : interactions) {
    if (!isCandidate(record, said, session, bindingID)) continue;
    // Two matches leave the target uncertain, so neither is chosen.
    if (bound) return std::nullopt;
    bound = &record;
  }
  if (!bound) return std::nullopt;
  return *bound;
}

}  // namespace roridud
