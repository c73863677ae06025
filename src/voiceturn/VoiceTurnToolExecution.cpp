/*
 * Runs the authorized tool calls of one round at the same time and hands back one indexed pair per
 * call, in index order. A tool that throws or returns something unusable becomes an error result
 * under the call's own request ID, so one bad tool does not spoil its neighbours. An empty result
 * stands for a call that was cancelled or whose result could not be built at all, and toolRound
 * ends the turn on it.
 */
#include <algorithm>
#include <exception>

#include "agentloop/model/AgentLoopRoundChecks.hpp"
#include "base/Error.hpp"
#include "base/Json.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/WhenAll.hpp"
#include "voiceturn/ProductionAgentTools.hpp"
#include "voiceturn/ToolAuthorizationGate.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"

namespace roridud {

namespace {

constexpr std::string_view kContextSearchCapability = "context.search.v1";

// Turns the exception that make throws for unacceptable parts into an empty optional, so that
// executeOne can try again with a plain error result.
std::optional<AgentLoopToolResult> buildResult(std::string_view requestID, AgentLoopToolResultStatus status,
                                               const JSONValue& output, const std::optional<std::string>& receipt) {
  try {
    return AgentLoopToolResult::make(requestID, status, output,
                                     receipt ? std::optional<std::string_view>(*receipt) : std::nullopt);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const JSONValue& executionFailedOutput() {
  static const JSONValue value = JSONValue::from(json::Value{{"code", "tool_execution_failed"}});
  return value;
}

// The index travels with the result because toolRound uses it to find the slot the result belongs
// in.
Task<std::pair<int, std::optional<AgentLoopToolResult>>> executeOne(int index, AuthorizedAgentToolCall call,
                                                                   std::shared_ptr<AgentToolExecuting> executor,
                                                                   CancellationToken cancellation) {
  const bool contextSearch = call.capabilityID == kContextSearchCapability;
  std::optional<AgentToolExecutionResult> execution;
  std::exception_ptr failure;
  try {
    execution = co_await executor->execute(call, cancellation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Cancellation is kept apart from a tool fault: it yields no result, where a fault yields an
    // error result that the agent can read.
    if (isAsyncCancellation(failure)) co_return std::pair{index, std::optional<AgentLoopToolResult>()};
    co_return std::pair{index, buildResult(call.requestID, AgentLoopToolResultStatus::error,
                                           contextSearch ? VoiceTurnOrchestrator::emptyContextSearchOutput()
                                                         : executionFailedOutput(),
                                           std::nullopt)};
  }
  // A context search must keep its output shape even when it fails, since toolRound reads metadata
  // from it afterwards. Output that fails the check is replaced by the empty search output with
  // status error.
  if (contextSearch && !AgentLoopValidation::isValidContextSearchOutput(execution->output, execution->status)) {
    co_return std::pair{index, buildResult(call.requestID, AgentLoopToolResultStatus::error,
                                           VoiceTurnOrchestrator::emptyContextSearchOutput(), std::nullopt)};
  }
  std::optional<AgentLoopToolResult> result =
      buildResult(call.requestID, execution->status, execution->output, execution->receiptDigest);
  if (!result) {
    // A result that cannot be built from what the executor returned is the executor failing.
    result = buildResult(call.requestID, AgentLoopToolResultStatus::error,
                         contextSearch ? VoiceTurnOrchestrator::emptyContextSearchOutput() : executionFailedOutput(),
                         std::nullopt);
  }
  co_return std::pair{index, std::move(result)};
}

}  // namespace

const JSONValue& VoiceTurnOrchestrator::emptyContextSearchOutput() { return voiceTurnEmptyContextSearchOutput(); }

Task<std::vector<std::pair<int, std::optional<AgentLoopToolResult>>>> VoiceTurnOrchestrator::executeInParallel(
    std::vector<std::pair<int, AuthorizedAgentToolCall>> calls, std::shared_ptr<AgentToolExecuting> toolExecutor,
    CancellationToken cancellation) {
  std::vector<Task<std::pair<int, std::optional<AgentLoopToolResult>>>> children;
  children.reserve(calls.size());
  for (auto& [index, call] : calls) children.push_back(executeOne(index, std::move(call), toolExecutor, cancellation));
  // The children never fail: each folds its own failure into its pair.
  std::vector<std::pair<int, std::optional<AgentLoopToolResult>>> results = co_await whenAll(std::move(children));
  // Restores call order whatever order the children come back in: indexes 2, 0, 1 become 0, 1, 2.
  std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  co_return results;
}

}  // namespace roridud
