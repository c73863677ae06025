/*
 * Carries one round of the agent's tool calls from limit checks through authorization, review,
 * execution and bookkeeping. A filled return value ends the turn with that outcome; an empty one
 * means the round was stored in the run state and the next request can be made. Authorization and
 * execution each run under the time left in the turn's budget, and both can end in cancellation or
 * a missed deadline. Results are kept in slots by call position, so denied, remembered and freshly
 * executed calls come out in the order of the dispositions.
 */
#include <exception>

#include "agentloop/model/AgentLoopRoundChecks.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "voiceturn/ProductionAgentTools.hpp"
#include "voiceturn/ToolAuthorizationGate.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"
#include "voiceturn/VoiceTurnRunState.hpp"

namespace roridud {

namespace {

constexpr int kMaximumToolRound = 1;
// Counts over the whole turn, not per round: after 3 earlier calls, 1 more makes 4 and passes,
// while 2 more make 5 and end the turn.
constexpr int kMaximumTurnProposals = 4;

bool isContextSearch(const AgentLoopToolCallProposal& call) {
  return call.capabilityID == "context.search.v1" && call.name == "search_allowed_context";
}

// Capability, name and action class must all agree; a review that differs in one of them is
// handled as a task proposal.
bool isMemoryProposal(const AgentToolReviewProposal& review) {
  const AgentLoopToolCallProposal& call = review.proposal;
  return call.capabilityID == "memory.write.v1" && call.name == "propose_memory_mutation" &&
         call.actionClass == AgentLoopActionClass::proposal;
}

VoiceTurnTerminalOutcome failed(std::string_view code) { return VoiceTurnTerminalOutcome::failed(std::string(code)); }

}  // namespace

Task<std::optional<VoiceTurnTerminalOutcome>> VoiceTurnOrchestrator::toolRound(const VoiceTurnOrchestratorInput& input,
                                                                               const AgentLoopRoundResult& round,
                                                                               CancellationToken cancellation,
                                                                               VoiceTurnRunState& state) const {
  using Outcome = std::optional<VoiceTurnTerminalOutcome>;
  const std::vector<AgentLoopToolCallProposal>& calls = round.toolCalls;
  const auto callCount = static_cast<int>(calls.size());
  // These checks come before authorization, so a round over the limits costs no gate call and runs
  // no tool.
  if (round.planEvent.plan.next != AgentLoopNextStep::toolCalls || calls.empty() ||
      state.roundIdentity->round() > kMaximumToolRound || state.proposalCount + callCount > kMaximumTurnProposals) {
    co_return Outcome(failed("agent_tool_loop_limit"));
  }
  int searches = 0;
  for (const auto& call : calls) searches += isContextSearch(call) ? 1 : 0;
  // One context search is allowed per turn. Two in this round fail, and so does a single one when
  // an earlier round has already searched.
  if (searches > 1 || (searches == 1 && state.contextSearchUsed)) co_return Outcome(failed("agent_context_search_limit"));

  // Authorization.
  VoiceTurnAgentBudgetDecision budget = remainingAgentBudget(input, input.budgetStartedAtNanoseconds);
  if (budget.kind == VoiceTurnAgentBudgetDecision::Kind::clockRegression) {
    co_return Outcome(failed("agent_budget_clock_regression"));
  }
  if (budget.kind == VoiceTurnAgentBudgetDecision::Kind::exhausted) {
    co_return Outcome(failed("agent_authorization_deadline_exceeded"));
  }
  const AgentLoopContext& context = state.context();
  ToolAuthorizationContext authorizationContext{*state.roundIdentity,
                                                context.privacyEpoch(),
                                                context.capabilityDigest(),
                                                true,  // an AgentLoopAuthoritativeTranscript is authoritative
                                                input.transcriptConfidence,
                                                round.planEvent.plan.confidence,
                                                false};
  using Dispositions = std::vector<AgentToolAuthorizationDisposition>;
  // Operations are built outside the awaited expression: GCC 12 destroys a lambda temporary there twice.
  UniqueFunction<Task<Dispositions>(CancellationToken)> authorize =
      [gate = authorizationGate, calls, capabilities = context.capabilities(),
       authorizationContext](CancellationToken) { return gate->authorize(calls, capabilities, authorizationContext); };
  auto authorized =
      co_await runBoundedOperation<Dispositions>(cancellation, budget.milliseconds, std::nullopt, {}, std::move(authorize));
  if (authorized.kind() == VoiceTurnBoundedOperationOutcome<Dispositions>::Kind::cancelled) {
    co_return Outcome(VoiceTurnTerminalOutcome::cancelled());
  }
  if (authorized.kind() == VoiceTurnBoundedOperationOutcome<Dispositions>::Kind::deadlineExceeded) {
    co_return Outcome(failed("agent_authorization_deadline_exceeded"));
  }
  // The result is read only after the cancelled and deadline kinds have returned above.
  const Dispositions& dispositions = *authorized.result();

  // Anything that needs the user's eyes ends the turn before anything of the round runs.
  std::vector<const AgentToolReviewProposal*> reviews;
  int memoryProposals = 0;
  for (const auto& disposition : dispositions) {
    if (const auto* review = disposition.review()) {
      reviews.push_back(review);
      memoryProposals += isMemoryProposal(*review) ? 1 : 0;
    }
  }
  if (!reviews.empty()) {
    if (memoryProposals > 0) {
      // A memory proposal must be the only call of its round. One memory proposal beside one task
      // proposal gives callCount 2 and fails, as does a turn that has no memoryReview to build the
      // review with.
      if (callCount != 1 || dispositions.size() != 1 || reviews.size() != 1 || memoryProposals != 1 || !memoryReview) {
        co_return Outcome(failed("agent_visible_review_invalid"));
      }
      std::shared_ptr<const MemoryVoiceTurnReview> review =
          memoryReview->review(*reviews.front(), input.authoritativeTranscript.text());
      if (!review) co_return Outcome(failed("agent_visible_review_invalid"));
      co_return Outcome(VoiceTurnTerminalOutcome{VoiceTurnTerminalOutcome::MemoryReview(std::move(review))});
    }
    VoiceTurnTaskReview taskReview;
    // The proposals are copied into shared objects because reviews holds pointers into the
    // dispositions, which end with this coroutine while the outcome lives on.
    for (const auto* review : reviews) {
      taskReview.proposals.emplace_back(std::make_shared<const AgentToolReviewProposal>(*review));
    }
    taskReview.authoritativeTranscript = input.authoritativeTranscript.text();
    co_return Outcome(VoiceTurnTerminalOutcome{std::move(taskReview)});
  }

  // Denied calls answer with their reason; calls already run in this turn answer with their earlier result.
  std::vector<std::optional<AgentLoopToolResult>> slots(dispositions.size());
  // Each entry carries its slot index, so executed results can be put back between the slots that
  // are already filled.
  std::vector<std::pair<int, AuthorizedAgentToolCall>> toExecute;
  for (std::size_t i = 0; i < dispositions.size(); ++i) {
    if (const auto* denial = dispositions[i].denial()) {
      // A denied search answers with the empty search output instead of a reason, because the
      // metadata step below reads every search result, denied ones included.
      const bool search = i < calls.size() && calls[i].capabilityID == "context.search.v1";
      try {
        slots[i] = AgentLoopToolResult::make(
            denial->requestID, AgentLoopToolResultStatus::denied,
            search ? emptyContextSearchOutput() : JSONValue::from(json::Value{{"reason", denial->reason}}), std::nullopt);
      } catch (const std::exception&) {
        co_return Outcome(failed("agent_tool_denial_invalid"));
      }
    } else if (const auto* call = dispositions[i].authorized()) {
      // Matching is by request ID, so a call that already has a result in this turn is answered
      // from it and its tool does not run twice.
      if (const auto known = state.completedToolResults.find(call->requestID); known != state.completedToolResults.end()) {
        slots[i] = known->second;
      } else {
        toExecute.emplace_back(static_cast<int>(i), *call);
      }
    }
  }

  // Execution, even of nothing.
  budget = remainingAgentBudget(input, input.budgetStartedAtNanoseconds);
  // The budget is asked for again from the same starting point, so the time authorization took
  // also counts against execution.
  if (budget.kind == VoiceTurnAgentBudgetDecision::Kind::clockRegression) {
    co_return Outcome(failed("agent_budget_clock_regression"));
  }
  if (budget.kind == VoiceTurnAgentBudgetDecision::Kind::exhausted) {
    co_return Outcome(failed("agent_tool_execution_deadline_exceeded"));
  }
  using Executed = std::vector<std::pair<int, std::optional<AgentLoopToolResult>>>;
  UniqueFunction<Task<Executed>(CancellationToken)> execute = [executor = toolExecutor, toExecute](CancellationToken token) {
    return executeInParallel(toExecute, executor, std::move(token));
  };
  auto executed =
      co_await runBoundedOperation<Executed>(cancellation, budget.milliseconds, std::nullopt, {}, std::move(execute));
  if (executed.kind() == VoiceTurnBoundedOperationOutcome<Executed>::Kind::cancelled) {
    co_return Outcome(VoiceTurnTerminalOutcome::cancelled());
  }
  if (executed.kind() == VoiceTurnBoundedOperationOutcome<Executed>::Kind::deadlineExceeded) {
    co_return Outcome(failed("agent_tool_execution_deadline_exceeded"));
  }
  for (auto& [index, result] : *executed.result()) {
    // One empty result fails the whole turn; results stored by earlier passes of this loop stay in
    // completedToolResults.
    if (!result) co_return Outcome(failed("agent_tool_execution_failed"));
    // The copy for later rounds is made first, since the next line moves the result into its slot.
    state.completedToolResults.insert_or_assign(result->requestID, *result);
    slots[static_cast<std::size_t>(index)] = std::move(result);
  }
  std::vector<AgentLoopToolResult> results;
  for (auto& slot : slots) {
    // A slot is still empty here if its disposition was neither a denial nor an authorized call.
    if (!slot) co_return Outcome(failed("agent_tool_execution_incomplete"));
    results.push_back(std::move(*slot));
  }

  // Works on a local copy, so the state keeps its old snapshot ID if the metadata is refused.
  // Without a search in this round the old ID is carried over.
  std::optional<std::string> snapshotID = state.contextSnapshotID;
  // Call i and result i belong together by position. This must run before results is moved into
  // the prior round below.
  for (std::size_t i = 0; i < calls.size() && i < results.size(); ++i) {
    if (!isContextSearch(calls[i])) continue;
    const auto metadata = AgentLoopValidation::contextSearchMetadata(results[i].outputJSON, results[i].status);
    if (!metadata) co_return Outcome(failed("agent_tool_result_invalid"));
    snapshotID = metadata->snapshotID;
  }
  state.contextSnapshotID = std::move(snapshotID);

  // The round becomes a prior round of the next request.
  const AgentLoopResponseFinalEvent& final = round.final;
  try {
    // Links this round to the one before it; the first round has no previous digest. The receipt
    // is made before the list grows, while back() is still the preceding round.
    std::optional<std::string_view> previous;
    if (!state.priorRounds.empty()) previous = state.priorRounds.back().responseReceiptDigest();
    AgentLoopPriorInputReceipt receipt = AgentLoopPriorInputReceipt::make(
        *state.roundIdentity, state.transcript().sha256(), context.privacyEpoch(), context.capabilityDigest(), previous);
    state.priorRounds.emplace_back(state.roundIdentity->round(), std::move(receipt), final.modelCallID,
                                   final.controllerArgumentsJSON, std::move(results), final.receiptDigest,
                                   final.modelResponseID, AgentLoopFinalStatus::requiresTool, final.canonicalTextSHA256,
                                   final.spokenSummarySHA256, final.evidenceRefs, final.sourceAvailability,
                                   final.responseReceiptDigest);
    // The identity moves on last, because the receipt and the stored round number above must both
    // describe the round that just finished.
    state.roundIdentity = state.roundIdentity->nextRound(Uuid::random().lowercaseString());
  } catch (const std::exception&) {
    co_return Outcome(failed("agent_prior_round_invalid"));
  }
  if (cancellation.isCancelled()) co_return Outcome(VoiceTurnTerminalOutcome::cancelled());
  // The counters rise only once the round is stored and not cancelled. They feed the limit checks
  // at the top of the next call.
  state.proposalCount += callCount;
  state.contextSearchUsed = state.contextSearchUsed || searches == 1;
  co_return Outcome();
}

}  // namespace roridud
