#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentloop/model/AgentLoopRequest.hpp"
#include "base/JSONValue.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"
#include "base/async/UniqueFunction.hpp"
#include "context/ContextEvidenceGatewayProjection.hpp"
#include "voiceturn/ToolAuthorizationGate.hpp"

namespace roridud {

class MemoryVoiceTurnReview;

// The context search output that stands for no result: "snapshot_id" null, no evidence, no sources. One constant,
// built once on first use (safe under concurrent first use); the orchestrator's `emptyContextSearchOutput` and the
// production executor's `emptyContextSnapshot` are this value.
[[nodiscard]] const JSONValue& voiceTurnEmptyContextSearchOutput();

// What the voice turn needs of the memory review surfaces: the strict reader of a "propose_memory_mutation"
// call's arguments, and the review bound to a transcript that itself asks to remember or forget. The memory
// review implements it; without it no memory proposal is reviewable.
// Threading: implementations are immutable and callable from any thread.
class MemoryVoiceTurnReviewing {
 public:
  virtual ~MemoryVoiceTurnReviewing() = default;
  [[nodiscard]] virtual bool acceptsArguments(const JSONValue& arguments) const = 0;
  // Nothing unless the transcript explicitly asks for exactly this.
  [[nodiscard]] virtual std::shared_ptr<const MemoryVoiceTurnReview> review(
      const AgentToolReviewProposal& review, std::string_view authoritativeTranscript) const = 0;
};

// The three tools the host offers an authoritative voice turn.
// Threading: constants built once, safe under concurrent first use.
namespace ProductionVoiceTurnCapabilityContract {

[[nodiscard]] const AgentLoopCapability& contextSearch();
[[nodiscard]] const AgentLoopCapability& taskProposal();
[[nodiscard]] const AgentLoopCapability& memoryWrite();

// Context search when allowed, the task proposal always, memory proposals when reviewable, in that order.
[[nodiscard]] std::vector<AgentLoopCapability> availableCapabilities(bool contextSearchAvailable,
                                                                     bool memoryReviewAvailable);

}  // namespace ProductionVoiceTurnCapabilityContract

// Decides from the offered capability and the arguments alone: a well-formed search is allowed, well-formed
// task and memory proposals go to review, anything else is denied.
// Threading: immutable; any thread.
class ProductionAgentToolAuthorizationPolicy final : public ToolAuthorizationPolicy {
 public:
  explicit ProductionAgentToolAuthorizationPolicy(std::shared_ptr<const MemoryVoiceTurnReviewing> memoryReview = {})
      : memoryReview_(std::move(memoryReview)) {}

  [[nodiscard]] Task<ToolAuthorizationDecision> decide(const AgentLoopToolCallProposal& proposal,
                                                       const AgentLoopCapability& capability,
                                                       const ToolAuthorizationContext& context) override;

  // The trimmed query of arguments that are exactly {"query": non-blank string of at most 8,192 bytes}.
  [[nodiscard]] static std::optional<std::string> contextQuery(const JSONValue& arguments);

 private:
  std::shared_ptr<const MemoryVoiceTurnReviewing> memoryReview_;
};

// Runs the one tool the host runs itself, the context search, and binds its answer to the call with a receipt.
// Threading: immutable; `execute` may run for several calls at once; `searchContext` must be callable from any
// task.
class ProductionAgentToolExecutor final : public AgentToolExecuting {
 public:
  using SearchContext = std::function<Task<ContextEvidenceGatewayProjection>(std::string query, CancellationToken)>;

  explicit ProductionAgentToolExecutor(SearchContext searchContext) : searchContext_(std::move(searchContext)) {}

  [[nodiscard]] static const JSONValue& emptyContextSnapshot() { return voiceTurnEmptyContextSearchOutput(); }

  [[nodiscard]] Task<AgentToolExecutionResult> execute(AuthorizedAgentToolCall call,
                                                       CancellationToken cancellation) override;

  // The projection's canonical JSON read back, when it is a valid context search output for status ok.
  [[nodiscard]] static std::optional<JSONValue> validatedContextSearchOutput(
      const ContextEvidenceGatewayProjection& projection);
  [[nodiscard]] static std::string contextSearchReceipt(const AuthorizedAgentToolCall& call, std::string_view query,
                                                        const JSONValue& output);

 private:
  SearchContext searchContext_;
};

// What carries an agent task proposal to prompt review: the review, the trimmed draft and target, and a digest
// binding them to the round, the call, the privacy epoch and the exact arguments.
// Threading: a plain value.
struct AgentTaskVisibleReviewReceipt {
  AgentToolReviewProposal review;
  std::string draft;
  std::optional<std::string> requestedTarget;
  std::string receiptDigest;

  // Nothing unless the review is a well-formed "propose_agent_task" call.
  [[nodiscard]] static std::optional<AgentTaskVisibleReviewReceipt> make(const AgentToolReviewProposal& review);
  // The trimmed draft and target of arguments that are exactly {"draft", "requested_target"}.
  [[nodiscard]] static std::optional<std::pair<std::string, std::optional<std::string>>> taskArguments(
      const JSONValue& arguments);

  friend bool operator==(const AgentTaskVisibleReviewReceipt&, const AgentTaskVisibleReviewReceipt&) = default;
};

}  // namespace roridud
