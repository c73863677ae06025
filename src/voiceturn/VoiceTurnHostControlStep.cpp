#include <exception>
#include <memory>
#include <optional>

#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/async/AsyncError.hpp"
#include "voiceturn/HostControlEffectAuthority.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"

namespace roridud {

namespace {

HostControlEffectResolution settle(HostControlEffectAuthority& authority, HostControlEffectResolution beforeEffect,
                                   HostControlUncertaintyReason reason, std::string_view code) {
  return authority.resolve(beforeEffect, reason, code);
}

HostControlEffectResolution settleDeadline(HostControlEffectAuthority& authority) {
  return settle(authority, HostControlEffectResolution::failedBeforeEffect("host_control_deadline_exceeded"),
                HostControlUncertaintyReason::deadlineExceeded, "host_control_deadline_exceeded");
}

HostControlEffectResolution settleCancelled(HostControlEffectAuthority& authority) {
  return settle(authority, HostControlEffectResolution::cancelledBeforeEffect(), HostControlUncertaintyReason::cancelled,
                "host_control_cancelled");
}

HostControlEffectResolution settleFailure(HostControlEffectAuthority& authority, std::string_view code) {
  return settle(authority, HostControlEffectResolution::failedBeforeEffect(std::string(code)),
                HostControlUncertaintyReason::applyFailed, code);
}

// The executor's call, with every way it can end turned into the authority's resolution.
Task<HostControlEffectResolution> applyThroughExecutor(std::shared_ptr<HostControlApplying> executor,
                                                       HostControlProposal proposal, std::uint64_t generation,
                                                       std::shared_ptr<HostControlEffectAuthority> authority,
                                                       CancellationToken token) {
  std::optional<HostControlReceipt> receipt;
  std::exception_ptr failure;
  try {
    receipt = co_await executor->apply(std::move(proposal), generation, authority, token);
  } catch (...) {
    failure = std::current_exception();
  }
  // The token is cancelled only once the race was decided by the deadline or the turn's cancellation, which then
  // settle the authority with their own reason: an executor giving up on its token must not answer for them.
  // What is returned here is dropped.
  if (token.isCancelled()) co_return HostControlEffectResolution::cancelledBeforeEffect();
  if (!failure) {
    if (authority->recordedAsApplied(*receipt)) co_return HostControlEffectResolution::applied(std::move(*receipt));
    co_return settleFailure(*authority, "host_control_receipt_uncommitted");
  }
  if (isAsyncCancellation(failure)) co_return settleCancelled(*authority);
  try {
    std::rethrow_exception(failure);
  } catch (const AgentLoopProtocolError& error) {
    co_return settleFailure(*authority, error.code());
  } catch (...) {
  }
  co_return settleFailure(*authority, "host_control_apply_failed");
}

VoiceTurnTerminalOutcome outcomeOf(const HostControlEffectResolution& resolution) {
  using R = HostControlEffectResolution;
  if (const auto* applied = std::get_if<R::Applied>(&resolution.value)) {
    return {VoiceTurnTerminalOutcome::ControlApplied(std::make_shared<const HostControlReceipt>(applied->receipt))};
  }
  if (const auto* uncertain = std::get_if<R::Uncertain>(&resolution.value)) {
    return {VoiceTurnTerminalOutcome::ControlUncertain(
        std::make_shared<const HostControlUncertainReceipt>(uncertain->receipt))};
  }
  if (const auto* failed = std::get_if<R::FailedBeforeEffect>(&resolution.value)) {
    return VoiceTurnTerminalOutcome::failed(failed->code);
  }
  return VoiceTurnTerminalOutcome::cancelled();
}

}  // namespace

Task<VoiceTurnTerminalOutcome> VoiceTurnOrchestrator::applyHostControlWithinRemainingBudget(
    HostControlProposal proposal, VoiceTurnOrchestratorInput input, std::uint64_t startedAtNanoseconds,
    CancellationToken cancellation) const {
  const VoiceTurnAgentBudgetDecision budget = remainingAgentBudget(input, startedAtNanoseconds);
  if (budget.kind == VoiceTurnAgentBudgetDecision::Kind::clockRegression) {
    co_return VoiceTurnTerminalOutcome::failed("agent_budget_clock_regression");
  }
  if (budget.kind == VoiceTurnAgentBudgetDecision::Kind::exhausted) {
    co_return VoiceTurnTerminalOutcome::failed("host_control_deadline_exceeded");
  }
  std::shared_ptr<HostControlEffectAuthority> authority;
  try {
    authority = std::make_shared<HostControlEffectAuthority>(proposal, input.generation, input.turnID);
  } catch (...) {
    co_return VoiceTurnTerminalOutcome::failed("host_control_effect_authority_invalid");
  }
  if (!hostControlExecutor) {
    // A turn composed without an executor refuses as the rejecting executor would.
    co_return outcomeOf(settleFailure(*authority, "host_control_executor_unavailable"));
  }
  // The operation settles the authority itself; the runner's deadline and the turn's cancellation settle it here
  // once the race is decided, so every path reads the authority's one resolution.
  // A named operation: a lambda temporary inside the co_await expression does not survive GCC 12.
  UniqueFunction<Task<HostControlEffectResolution>(CancellationToken)> operation =
      [executor = hostControlExecutor, proposal, generation = input.generation, authority](CancellationToken token) {
        return applyThroughExecutor(executor, proposal, generation, authority, std::move(token));
      };
  VoiceTurnBoundedOperationOutcome<HostControlEffectResolution> raced =
      co_await runBoundedOperation<HostControlEffectResolution>(cancellation, budget.milliseconds, std::nullopt, {},
                                                                std::move(operation));
  switch (raced.kind()) {
    case VoiceTurnBoundedOperationOutcome<HostControlEffectResolution>::Kind::deadlineExceeded:
      co_return outcomeOf(settleDeadline(*authority));
    case VoiceTurnBoundedOperationOutcome<HostControlEffectResolution>::Kind::cancelled:
      co_return outcomeOf(settleCancelled(*authority));
    case VoiceTurnBoundedOperationOutcome<HostControlEffectResolution>::Kind::value: break;
  }
  co_return outcomeOf(*raced.result());
}

}  // namespace roridud
