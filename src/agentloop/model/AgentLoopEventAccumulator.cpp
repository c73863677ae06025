/*
 * Checks the event stream of one round against the request it answers and gathers it into a
 * result. The constructor works out what the request allows, and accept() then compares each
 * event's identity and sequence before passing it to the handler for its type. The plan comes
 * first and commits to hashes, tool calls and text pieces are checked against that plan, and the
 * final must match everything stored so far. Handlers store an event as their last step, so a
 * refused one leaves no partial data. finish() copies the result out once both a plan and a final
 * are held.
 */
#include "agentloop/model/AgentLoopEventAccumulator.hpp"

#include <algorithm>
#include <unordered_set>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "agentloop/model/AgentLoopRoundChecks.hpp"
#include "agentloop/model/AgentLoopValidation.hpp"
#include "base/JSONValue.hpp"
#include "base/Sha256Hex.hpp"
#include "base/Json.hpp"
#include "response/model/ResponseContentShape.hpp"

namespace roridud {
namespace {

namespace accumulator_codes = agent_loop_error;

// The condition is evaluated before the call, so a guard such as `planEvent_ && ...` has to
// short-circuit within one expression.
void requireThat(bool condition, std::string_view code) {
  if (!condition) throw AgentLoopProtocolError(code);
}

// Builds the receipt that the plan has to echo. It chains rounds together: with two prior rounds
// it carries the response digest of the second, and with none the previous digest stays empty.
AgentLoopPriorInputReceipt expectedReceipt(const AgentLoopRequest& request) {
  std::optional<std::string_view> previous;
  if (!request.priorRounds().empty()) previous = request.priorRounds().back().responseReceiptDigest();
  return AgentLoopPriorInputReceipt::make(request.identity(), request.authoritativeTranscript().sha256(),
                                          request.context().privacyEpoch(), request.context().capabilityDigest(),
                                          previous);
}

// Gives what is left of the turn's 4 calls after the results of earlier rounds. Prior rounds with
// 1 and 2 results leave 1; 5 results would give -1, which is raised to 0.
std::int64_t toolBudget(const AgentLoopRequest& request) {
  std::int64_t used = 0;
  for (const auto& round : request.priorRounds()) used += static_cast<std::int64_t>(round.toolResults().size());
  return std::max<std::int64_t>(0, AgentLoopEventAccumulator::turnToolCallBudget - used);
}

bool streamsText(AgentLoopNextStep next) {
  return next == AgentLoopNextStep::generatedWriteArtifact || next == AgentLoopNextStep::directResponse;
}

// A text and its hash come together, and the hash is the text's.
bool hashFitsText(const std::optional<std::string>& text, const std::optional<std::string>& hash) {
  // An empty text is still a text and needs its hash; just an absent one must come without.
  if (!text) return !hash.has_value();
  return hash && *hash == crypto::sha256Hex(std::string_view(*text));
}

// The set holds views into `values`, which outlives it, so no string is copied. An empty list
// counts as distinct.
bool evidenceRefsDistinct(const std::vector<std::string>& values) {
  std::unordered_set<std::string_view> seen;
  for (const auto& value : values) {
    if (!seen.insert(value).second) return false;
  }
  return true;
}

}  // namespace

// Takes every expected value from the request now, because accept() has no access to the request
// later.
AgentLoopEventAccumulator::AgentLoopEventAccumulator(const AgentLoopRequest& request)
    : expectedIdentity_(request.identity()),
      transcriptSHA256_(request.authoritativeTranscript().sha256()),
      capabilityDigest_(request.context().capabilityDigest()),
      expectedInputReceipt_(expectedReceipt(request)),
      expectedEvidenceRefs_(AgentLoopValidation::expectedEvidenceRefs(request)),
      expectedSourceAvailability_(AgentLoopValidation::expectedSourceAvailability(request)),
      remainingToolCallBudget_(toolBudget(request)) {
  for (const auto& capability : request.context().capabilities()) {
    // emplace keeps the first entry if a capability ID occurs twice.
    capabilitiesByID_.emplace(capability.capabilityID, capability);
  }
}

// The order of the checks matters. An event after the end, with a foreign identity or with the
// wrong sequence is refused before nextSequence_ moves; refusals further down happen after it has
// moved.
void AgentLoopEventAccumulator::accept(AgentLoopEvent event) {
  requireThat(!finalEvent_ && !terminalError_, accumulator_codes::eventAfterTerminal);
  requireThat(identityOf(event) == expectedIdentity_, accumulator_codes::eventIdentityOrSequenceMismatch);
  const std::int64_t sequence = sequenceOf(event);
  requireThat(sequence == nextSequence_, accumulator_codes::eventIdentityOrSequenceMismatch);
  // The sequence is used up even when the event's own checks refuse it.
  nextSequence_ = sequence + 1;
  // Sequences count from 0, so 255 is the last one admitted: it raises nextSequence_ to 256, while
  // 256 would raise it to 257 and throw.
  requireThat(nextSequence_ <= maximumEvents, accumulator_codes::eventLimitExceeded);
  std::visit(
      [this](auto&& alternative) {
        using Event = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Event, AgentLoopTurnPlanEvent>) {
          acceptPlan(std::move(alternative));
        } else if constexpr (std::is_same_v<Event, AgentLoopToolCallEvent>) {
          acceptToolCall(std::move(alternative));
        } else if constexpr (std::is_same_v<Event, AgentLoopResponseDeltaEvent>) {
          acceptDelta(std::move(alternative));
        } else if constexpr (std::is_same_v<Event, AgentLoopResponseFinalEvent>) {
          acceptFinal(std::move(alternative));
        } else {
          // The remaining alternative is the error event. It needs no plan and ends the round at
          // once, since accept() refuses everything once terminalError_ is set.
          terminalError_ = std::move(alternative);
        }
      },
      std::move(event));
}

// Admits one plan, and only before any call or text piece. The later handlers rely on the fields
// checked here, so planEvent_ is set at the very end.
void AgentLoopEventAccumulator::acceptPlan(AgentLoopTurnPlanEvent event) {
  const auto code = accumulator_codes::planInvalid;
  requireThat(!planEvent_, code);
  requireThat(toolEvents_.empty() && deltas_.empty(), code);
  requireThat(AgentLoopValidation::isSafeProviderID(event.modelCallID), code);
  requireThat(event.transcriptSHA256 == transcriptSHA256_ && event.capabilityDigest == capabilityDigest_, code);
  requireThat(event.inputReceipt == expectedInputReceipt_, code);
  requireThat(AgentLoopValidation::isSHA256(event.controllerArgumentsSHA256) &&
              AgentLoopValidation::isSHA256(event.receiptDigest),
          code);
  // Recomputes the digest from the event's own fields. The arguments hash is just a commitment at
  // this point, as the JSON itself arrives with the final and is compared there.
  requireThat(AgentLoopValidation::digestMatches(
              event.receiptDigest, AgentLoopValidation::planReceiptDigest(event.inputReceipt, event.modelCallID,
                                                                          event.controllerArgumentsSHA256)),
          code);
  requireThat(event.sourceAvailability == expectedSourceAvailability_, code);
  if (const auto& transition = event.plan.sessionTransition; transition && transition->conversationID) {
    requireThat(*transition->conversationID == expectedIdentity_.conversationID(), code);
  }
  // No calls have arrived yet, hence the empty list; acceptFinal repeats this check with the
  // accepted calls.
  AgentLoopValidation::validatePlanMatrix(event.plan, {}, event.identity.round());
  planEvent_ = std::move(event);
}

void AgentLoopEventAccumulator::acceptToolCall(AgentLoopToolCallEvent event) {
  const auto code = accumulator_codes::toolCallInvalid;
  requireThat(planEvent_.has_value(), code);
  requireThat(event.modelCallID == planEvent_->modelCallID, code);
  const AgentLoopToolCallProposal& proposal = event.proposal;
  // Calls must arrive in index order without gaps or repeats: with one call stored, the next has
  // to carry index 1.
  requireThat(proposal.index == static_cast<std::int64_t>(toolEvents_.size()), code);
  requireThat(proposal.count == planEvent_->plan.expectedToolCallCount, code);
  // The budget bounds the plan's count on every call; accepted calls do not spend it.
  requireThat(remainingToolCallBudget_ >= proposal.count, code);
  const auto capability = capabilitiesByID_.find(proposal.capabilityID);
  // The ID, name and action class must all agree with one capability of the request. The end()
  // test comes first because the iterator can't be read otherwise.
  requireThat(capability != capabilitiesByID_.end() && capability->second.name == proposal.name &&
              capability->second.actionClass == proposal.actionClass,
          code);
  requireThat(!AgentLoopValidation::containsForbiddenAuthorityKey(proposal.arguments), code);
  toolEvents_.push_back(std::move(event));
}

// Text pieces need a plan whose next step streams text. An empty piece is stored too and takes up
// an index and a sequence number.
void AgentLoopEventAccumulator::acceptDelta(AgentLoopResponseDeltaEvent event) {
  const auto code = accumulator_codes::responseDeltaInvalid;
  requireThat(planEvent_ && event.modelCallID == planEvent_->modelCallID, code);
  requireThat(streamsText(planEvent_->plan.next), code);
  requireThat(event.index == static_cast<std::int64_t>(deltas_.size()), code);
  requireThat(event.delta.size() <= AgentLoopResponseDeltaEvent::maximumDeltaBytes, code);
  deltas_.push_back(std::move(event));
}

// Ties the final to the plan, the request and the pieces already stored. It is kept only after all
// checks pass, and from then on accept() refuses further events.
void AgentLoopEventAccumulator::acceptFinal(AgentLoopResponseFinalEvent event) {
  const auto code = accumulator_codes::responseFinalInvalid;
  requireThat(planEvent_ && event.modelCallID == planEvent_->modelCallID, code);
  const AgentLoopTurnPlanEvent& plan = *planEvent_;
  requireThat(AgentLoopValidation::isSafeProviderID(event.modelResponseID), code);
  requireThat(event.receiptDigest == plan.receiptDigest, code);
  // Hashes the JSON exactly as received. Parsing and writing it out again could change spacing or
  // key order, and with them the hash the plan committed to.
  const std::string argumentsSHA256 = crypto::sha256Hex(std::string_view(event.controllerArgumentsJSON));
  requireThat(argumentsSHA256 == plan.controllerArgumentsSHA256, code);
  requireThat(AgentLoopValidation::digestMatches(
              event.receiptDigest,
              AgentLoopValidation::planReceiptDigest(plan.inputReceipt, event.modelCallID, argumentsSHA256)),
          code);
  // These are vector comparisons, so the order of the entries counts as well as their content.
  requireThat(event.evidenceRefs == expectedEvidenceRefs_ && event.sourceAvailability == expectedSourceAvailability_,
          code);
  requireThat(hashFitsText(event.canonicalText, event.canonicalTextSHA256) &&
              hashFitsText(event.spokenSummary, event.spokenSummarySHA256),
          code);
  requireThat(AgentLoopValidation::isSHA256(event.responseReceiptDigest), code);
  // The texts enter this digest through their hashes, which is why the hashes are matched to the
  // texts beforehand.
  requireThat(AgentLoopValidation::digestMatches(
              event.responseReceiptDigest,
              AgentLoopValidation::responseReceiptDigest(event.identity, event.receiptDigest, event.modelCallID,
                                                         event.modelResponseID, event.status,
                                                         event.canonicalTextSHA256, event.spokenSummarySHA256,
                                                         event.evidenceRefs, event.sourceAvailability)),
          code);
  requireThat(evidenceRefsDistinct(event.evidenceRefs), code);
  const std::vector<AgentLoopToolCallProposal> calls = proposals();
  JSONValue arguments;
  try {
    arguments = JSONValue::parse(event.controllerArgumentsJSON);
  } catch (const json::JsonException&) {
    // Turns the parser's exception into the protocol's own, so malformed JSON is reported with the
    // same code as other faults in the final.
    throw AgentLoopProtocolError(code);
  }
  requireThat(!AgentLoopValidation::containsForbiddenAuthorityKey(arguments), code);
  requireThat(AgentLoopValidation::controllerArgumentsMatch(arguments, plan.plan, calls, plan.inputReceipt,
                                                        event.modelCallID),
          code);
  AgentLoopValidation::validatePlanMatrix(plan.plan, calls, event.identity.round());
  checkFinalStatus(event);
  finalEvent_ = std::move(event);
}

// Checks that the status fits the plan's next step and what was streamed. It reads planEvent_
// without testing it, so the caller must have made sure a plan is held.
void AgentLoopEventAccumulator::checkFinalStatus(const AgentLoopResponseFinalEvent& event) const {
  const auto code = accumulator_codes::responseFinalInvalid;
  const AgentLoopNextStep next = planEvent_->plan.next;
  switch (event.status) {
    case AgentLoopFinalStatus::completed: {
      requireThat(streamsText(next), code);
      requireThat(event.canonicalText && !event.canonicalText->empty(), code);
      requireThat(deltasSpell(*event.canonicalText), code);
      requireThat(toolEvents_.empty(), code);
      // A spoken summary is optional. It is allowed for a direct response whose text is classed as
      // long or structured, and it must be a non-empty passage found word for word in that text.
      if (event.spokenSummary) {
        const std::string& summary = *event.spokenSummary;
        requireThat(next == AgentLoopNextStep::directResponse, code);
        requireThat(semanticResponse(*event.canonicalText) == ResponseContentShape::longOrStructured, code);
        requireThat(!summary.empty() && event.canonicalText->find(summary) != std::string::npos, code);
      }
      return;
    }
    case AgentLoopFinalStatus::requiresTool:
      // A later round may not ask for tools again. This comes before the shape checks, so such a
      // final is reported as toolLoopLimit.
      requireThat(event.identity.round() == 0 || event.identity.round() == 1, accumulator_codes::toolLoopLimit);
      requireThat(!event.canonicalText && !event.spokenSummary, code);
      requireThat(next == AgentLoopNextStep::toolCalls && deltas_.empty() && !toolEvents_.empty(), code);
      return;
    case AgentLoopFinalStatus::planOnly:
      requireThat(next == AgentLoopNextStep::writeArtifact || next == AgentLoopNextStep::hostTerminal, code);
      requireThat(!event.canonicalText && !event.spokenSummary, code);
      requireThat(deltas_.empty() && toolEvents_.empty(), code);
      return;
  }
  // Every case above returns or throws, so this is reached only by a status value outside the
  // enumerators.
  throw AgentLoopProtocolError(code);
}

// The accepted pieces, in index order, spell exactly this text.
bool AgentLoopEventAccumulator::deltasSpell(const std::string& text) const {
  // For "Hello", the pieces "Hel" and "lo" move the offset to 3 and then 5, which is the full
  // length. "Hel" and "l" stop at 4 and fail. The offset never passes the end, as a piece that
  // doesn't fit returns first; compare() would throw beyond it.
  std::size_t offset = 0;
  for (const auto& delta : deltas_) {
    if (text.compare(offset, delta.delta.size(), delta.delta) != 0 || text.size() - offset < delta.delta.size()) {
      return false;
    }
    offset += delta.delta.size();
  }
  return offset == text.size();
}

std::vector<AgentLoopToolCallProposal> AgentLoopEventAccumulator::proposals() const {
  std::vector<AgentLoopToolCallProposal> calls;
  calls.reserve(toolEvents_.size());
  for (const auto& event : toolEvents_) calls.push_back(event.proposal);
  return calls;
}

AgentLoopRoundResult AgentLoopEventAccumulator::finish() const {
  // An error outranks the incomplete-stream case, so a round that failed before its plan still
  // reports the gateway's code.
  if (terminalError_) throw AgentLoopProtocolError(terminalError_->code);
  if (!planEvent_ || !finalEvent_) throw AgentLoopProtocolError(accumulator_codes::streamIncomplete);
  std::vector<std::string> pieces;
  pieces.reserve(deltas_.size());
  for (const auto& delta : deltas_) pieces.push_back(delta.delta);
  return AgentLoopRoundResult{*planEvent_, proposals(), std::move(pieces), *finalEvent_};
}

}  // namespace roridud
