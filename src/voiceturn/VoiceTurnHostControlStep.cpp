#include "voiceturn/VoiceTurnOrchestrator.hpp"

namespace roridud {

// The host-control effect authority and its executor port come with the host controls themselves; until then a
// control the run admits is reported as the rejecting executor reports it, after the same budget check.
Task<VoiceTurnTerminalOutcome> VoiceTurnOrchestrator::applyHostControlWithinRemainingBudget(
    HostControlProposal, VoiceTurnOrchestratorInput input, std::uint64_t startedAtNanoseconds,
    CancellationToken cancellation) const {
  if (cancellation.isCancelled()) co_return VoiceTurnTerminalOutcome::cancelled();
  const VoiceTurnAgentBudgetDecision budget = remainingAgentBudget(input, startedAtNanoseconds);
  if (budget.kind == VoiceTurnAgentBudgetDecision::Kind::clockRegression) {
    co_return VoiceTurnTerminalOutcome::failed("agent_budget_clock_regression");
  }
  if (budget.kind == VoiceTurnAgentBudgetDecision::Kind::exhausted) {
    co_return VoiceTurnTerminalOutcome::failed("host_control_deadline_exceeded");
  }
  co_return VoiceTurnTerminalOutcome::failed("host_control_executor_unavailable");
}

}  // namespace roridud
