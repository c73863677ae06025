/*
 * Follows one shadow round event by event and hands over its result at the end. The constructor
 * keeps what the request expects; accept() checks an event against that and against the events
 * stored so far, then stores it; finish() turns the stored state into a result or an exception.
 * The state moves from no plan to a plan, to answer pieces, to a final, and an error event may end
 * it from any open state. Checks in accept() come before the store, so a refused event leaves
 * plan, pieces and final as they were.
 */
#include "agentloop/model/AgentLoopShadowEventAccumulator.hpp"

#include "agentloop/model/AgentLoopProtocolError.hpp"

namespace roridud {
namespace {

void requireInShadow(bool condition, std::string_view code) {
  if (!condition) throw AgentLoopProtocolError(code);
}

}  // namespace

AgentLoopShadowEventAccumulator::AgentLoopShadowEventAccumulator(const AgentLoopShadowRequest& request)
    : expectedIdentity_(request.identity()),
      expectedAttempt_(request.speculationAttempt()),
      expectedTranscriptSHA256_(request.speculativeTranscript().sha256()),
      expectedPrivacyEpoch_(request.context().privacyEpoch()),
      expectedCapabilityDigest_(request.context().capabilityDigest()) {}

bool AgentLoopShadowEventAccumulator::planAnswers() const noexcept {
  return plan_ && plan_->disposition == AgentLoopShadowDisposition::lowRiskDirectResponse &&
         plan_->confidence >= AgentLoopShadowPlanEvent::minimumAnsweringConfidence;
}

// A low-risk plan below the answering confidence does not end the round, yet planAnswers() then
// refuses pieces and a final, so only an error event can still be accepted.
bool AgentLoopShadowEventAccumulator::isTerminal() const noexcept {
  return final_ || terminalError_ ||
         (plan_ && plan_->disposition != AgentLoopShadowDisposition::lowRiskDirectResponse);
}

bool AgentLoopShadowEventAccumulator::bindsToRequest(const AgentLoopShadowEventBinding& binding) const noexcept {
  return binding.identity == expectedIdentity_ && binding.speculationAttempt == expectedAttempt_ &&
         binding.transcriptSHA256 == expectedTranscriptSHA256_ && binding.privacyEpoch == expectedPrivacyEpoch_ &&
         binding.capabilityDigest == expectedCapabilityDigest_ && binding.sequence == nextSequence_;
}

void AgentLoopShadowEventAccumulator::accept(AgentLoopShadowEvent event) {
  namespace codes = agent_shadow_error;
  requireInShadow(!isTerminal(), codes::eventAfterTerminal);
  requireInShadow(bindsToRequest(bindingOf(event)), codes::eventIdentityOrInputMismatch);
  // The sequence stays used up when this or a later check refuses the event.
  ++nextSequence_;
  // Counted after the increment: the event with sequence 255 brings the count to 256 and passes,
  // the next one brings it to 257 and is refused.
  requireInShadow(nextSequence_ <= maximumEvents, codes::eventLimitExceeded);
  if (auto* plan = std::get_if<AgentLoopShadowPlanEvent>(&event)) {
    requireInShadow(!plan_ && deltas_.empty() && !final_, codes::planInvalid);
    plan_ = std::move(*plan);
  } else if (auto* delta = std::get_if<AgentLoopShadowDeltaEvent>(&event)) {
    // planAnswers() must stand first: it is false without a plan, which keeps an empty plan_ from
    // being dereferenced.
    requireInShadow(planAnswers() && delta->modelCallID == plan_->modelCallID, codes::deltaInvalid);
    requireInShadow(delta->index == static_cast<std::int64_t>(deltas_.size()), codes::deltaInvalid);
    requireInShadow(deltas_.empty() || delta->responseID == deltas_.front().responseID, codes::deltaInvalid);
    // The subtraction cannot wrap, since answerBytes_ never passes the maximum: with 500 bytes
    // held, a piece of 12 fits and one of 13 is refused.
    requireInShadow(delta->delta.size() <= maximumAnswerBytes - answerBytes_, codes::deltaInvalid);
    answerBytes_ += delta->delta.size();
    deltas_.push_back(std::move(*delta));
  } else if (auto* final = std::get_if<AgentLoopShadowFinalEvent>(&event)) {
    requireInShadow(planAnswers() && final->modelCallID == plan_->modelCallID, codes::finalInvalid);
    requireInShadow(!deltas_.empty() && final->responseID == deltas_.front().responseID, codes::finalInvalid);
    std::size_t offset = 0;
    for (const auto& piece : deltas_) {
      // compare() cuts its range at the end of the text, so pieces "ab" and "cd" fail against
      // "abc" at the second piece; against "abcde" both match and the length check after the loop
      // refuses the rest.
      requireInShadow(final->canonicalText.compare(offset, piece.delta.size(), piece.delta) == 0, codes::finalInvalid);
      offset += piece.delta.size();
    }
    requireInShadow(offset == final->canonicalText.size(), codes::finalInvalid);
    final_ = std::move(*final);
  } else {
    terminalError_ = std::get<AgentLoopShadowErrorEvent>(std::move(event));
  }
}

AgentLoopShadowResult AgentLoopShadowEventAccumulator::finish() const {
  namespace codes = agent_shadow_error;
  // An accepted error outranks a plan and pieces stored before it.
  if (terminalError_) {
    throw AgentLoopShadowRemoteError(terminalError_->code, terminalError_->retryable, terminalError_->providerStarted);
  }
  requireInShadow(plan_.has_value(), codes::streamIncomplete);
  if (plan_->disposition != AgentLoopShadowDisposition::lowRiskDirectResponse) {
    requireInShadow(deltas_.empty() && !final_, codes::streamInvalid);
    return AgentLoopShadowResult{*plan_, {}, std::nullopt};
  }
  requireInShadow(final_ && !deltas_.empty(), codes::streamIncomplete);
  std::vector<std::string> pieces;
  pieces.reserve(deltas_.size());
  for (const auto& delta : deltas_) pieces.push_back(delta.delta);
  return AgentLoopShadowResult{*plan_, std::move(pieces), final_};
}

}  // namespace roridud
