/*
 * Checks the production tool policy, the executor that runs a context search, and the receipt made
 * for a task proposal, calling them directly instead of through the authorization gate. The policy
 * turns a capability and its JSON arguments into allow, deny with a reason, or visible review. The
 * executor takes a call that is already authorized, hands its query to a search function given at
 * construction, and returns a status, an output and, on success, a receipt digest. Tasks are
 * driven on a ManualExecutor and the searches are lambdas in the test, so answers, failures and
 * cancellation come at known points.
 */
#include <gtest/gtest.h>

#include "VoiceTurnToolTestSupport.hpp"
#include "agentloop/model/AgentLoopProtocolError.hpp"
#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"
#include "support/RunTask.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"

namespace roridud {
namespace {

using namespace voice_turn_test;
using Contract = std::vector<AgentLoopCapability>;

// Accepts memory arguments that carry an "intent"; reviews nothing.
class IntentOnlyMemoryReview final : public MemoryVoiceTurnReviewing {
 public:
  // Only the presence of the key is tested, not its value. {"content":"x"} lacks it, which is what
  // leads the policy to memory_proposal_arguments_invalid.
  bool acceptsArguments(const JSONValue& arguments) const override { return arguments.value().contains("intent"); }
  std::shared_ptr<const MemoryVoiceTurnReview> review(const AgentToolReviewProposal&, std::string_view) const override {
    return nullptr;
  }
};

TEST(ProductionAgentTools, ThePolicyDecidesFromTheCapabilityAndTheArgumentsAlone) {
  namespace C = ProductionVoiceTurnCapabilityContract;
  // One character more than the longest accepted query. A later row wraps 8192 characters in
  // spaces and is allowed, so the length is measured after trimming.
  const std::string longQuery(8193, 'q');
  const std::string longTarget(1025, 't');
  // Keeps the identifier and name of the search and changes only the class. Its arguments are
  // valid, so the denial shows that the policy looks at the action class too.
  AgentLoopCapability effectSearch = C::contextSearch();
  effectSearch.actionClass = AgentLoopActionClass::effect;
  struct Case {
    AgentLoopCapability capability;
    std::string arguments;
    ToolAuthorizationDecision expected;
  };
  using D = ToolAuthorizationDecision;
  // A task proposal has to carry requested_target even without a target: null is accepted, while a
  // missing key, blank text, a number or 1025 characters is denied. For a search, an additional
  // key such as limit makes the arguments invalid. The long rows splice the filler between a raw
  // string and a closing quote and brace, so they remain well-formed JSON.
  const std::vector<Case> cases = {
      {C::contextSearch(), R"({"query":" notes "})", D::allow()},
      {C::contextSearch(), R"({"query":" \n\t "})", D::deny("context_search_arguments_invalid")},
      {C::contextSearch(), R"({"query":"a","limit":3})", D::deny("context_search_arguments_invalid")},
      {C::contextSearch(), R"({"query":7})", D::deny("context_search_arguments_invalid")},
      {C::contextSearch(), R"({"query":")" + longQuery + "\"}", D::deny("context_search_arguments_invalid")},
      {C::contextSearch(), R"({"query":" )" + std::string(8192, 'q') + " \"}", D::allow()},
      {effectSearch, R"({"query":"a"})", D::deny("production_capability_not_executable")},
      {C::taskProposal(), R"({"draft":"Do it","requested_target":null})",
       D::requireVisibleReview("agent_task_visible_review_required")},
      {C::taskProposal(), R"({"draft":"Do it","requested_target":" island "})",
       D::requireVisibleReview("agent_task_visible_review_required")},
      {C::taskProposal(), R"({"draft":"Do it"})", D::deny("task_proposal_arguments_invalid")},
      {C::taskProposal(), R"({"draft":"Do it","requested_target":"  "})", D::deny("task_proposal_arguments_invalid")},
      {C::taskProposal(), R"({"draft":"Do it","requested_target":")" + longTarget + "\"}",
       D::deny("task_proposal_arguments_invalid")},
      {C::taskProposal(), R"({"draft":"Do it","requested_target":3})", D::deny("task_proposal_arguments_invalid")},
      {C::memoryWrite(), R"({"intent":"remember"})", D::requireVisibleReview("memory_card_review_required")},
      {C::memoryWrite(), R"({"content":"x"})", D::deny("memory_proposal_arguments_invalid")},
      {AgentLoopCapability{"shell.exec.v1", "run", "Runs.", AgentLoopActionClass::read}, "{}",
       D::deny("production_capability_not_executable")},
  };
  ManualExecutor executor;
  ProductionAgentToolAuthorizationPolicy policy(std::make_shared<IntentOnlyMemoryReview>());
  const auto context = authoritativeContext(allProductionCapabilities());
  for (const Case& c : cases) {
    const auto call = proposal(c.capability, c.arguments, requestID('1'));
    // The arguments are cut to 60 characters in the message, since some rows hold more than 8000.
    EXPECT_EQ(driveValue(executor, policy.decide(call, c.capability, context)), c.expected)
        << c.capability.name << " " << c.arguments.substr(0, 60);
  }
  // Without the memory review no memory proposal is reviewable.
  ProductionAgentToolAuthorizationPolicy withoutMemory;
  const auto memory = proposal(C::memoryWrite(), R"({"intent":"remember"})", requestID('1'));
  EXPECT_EQ(driveValue(executor, withoutMemory.decide(memory, C::memoryWrite(), context)),
            D::deny("memory_proposal_arguments_invalid"));
}

// A search call authorized for `round` and `epoch`.
AuthorizedAgentToolCall searchCall(std::string arguments = R"({"query":" notes "})", std::int64_t round = 0,
                                   std::uint64_t epoch = 11, char request = '1') {
  // The defaults describe one fixed call, so a test that changes a single parameter sees the
  // effect of that parameter alone. The idempotency key is a constant of the right shape, host_
  // and 64 characters, because no gate is there to compute one.
  const auto& capability = ProductionVoiceTurnCapabilityContract::contextSearch();
  return {requestID(request), capability.capabilityID, capability.name, JSONValue::parse(arguments),
          capability.actionClass, "host_" + std::string(64, 'b'), roundIdentity(round), epoch};
}

// The evidence and the availability entry name the same source, and the count of 1 matches the
// single piece of evidence. Tests take this valid answer and spoil one part of a copy.
ContextEvidenceGatewayProjection oneSourceProjection() {
  return {"ctxsnap_0123456789abcdef",
          {{"ctxev_00000000000000a1", "ctxsrc_0123456789abcdef", "A note"}},
          {{"ctxsrc_0123456789abcdef", ContextSourceAvailabilityState::available, 1}}};
}

TEST(ProductionAgentTools, TheExecutorRunsOnlyTheSearchAndAlwaysAnswersWithASearchOutput) {
  ManualExecutor executor;
  const auto empty = VoiceTurnOrchestrator::emptyContextSearchOutput();
  // Addresses are compared, so both functions must hand out one shared object; two equal copies
  // would fail.
  EXPECT_EQ(&VoiceTurnOrchestrator::emptyContextSearchOutput(), &ProductionAgentToolExecutor::emptyContextSnapshot());
  EXPECT_EQ(empty, JSONValue::parse(R"({"snapshot_id":null,"evidence":[],"source_availability":[]})"));

  int searches = 0;
  // The projection is captured by value because the parameter is gone once answering returns,
  // while the counter outlives the executors and is captured by reference. A coroutine lambda
  // reads its captures from the closure, so the executor holding it must outlive the task.
  auto answering = [&](ContextEvidenceGatewayProjection projection) {
    return ProductionAgentToolExecutor([&searches, projection](std::string, CancellationToken) -> Task<ContextEvidenceGatewayProjection> {
      ++searches;
      co_return projection;
    });
  };
  ProductionAgentToolExecutor good = answering(oneSourceProjection());

  // Only the search runs here.
  auto task = searchCall();
  // Name, class and arguments are still those of the search, so the identifier alone causes the
  // refusal. It comes as a failed task with a protocol error, not as a result with a status.
  task.capabilityID = "agent.task.proposal.v1";
  EXPECT_EQ(testing::failureOf<AgentLoopProtocolError>(*drive(executor, good.execute(task, {})))->code(),
            "production_tool_execution_forbidden");
  // A blank query is never searched.
  const auto blank = driveValue(executor, good.execute(searchCall(R"({"query":"  "})"), {}));
  EXPECT_EQ(blank, (AgentToolExecutionResult{AgentLoopToolResultStatus::denied, empty, std::nullopt}));
  // Still zero after two calls: both the foreign capability and the blank query were turned away
  // before the search function ran.
  EXPECT_EQ(searches, 0);

  // A projection that is no valid search output, and a failing search, are errors with the empty snapshot.
  auto malformed = oneSourceProjection();
  // The valid projection has an identifier that starts with ctxsnap_; this one does not, and the
  // rest is unchanged.
  malformed.snapshotID = "snapshot-1";
  ProductionAgentToolExecutor bad = answering(malformed);
  EXPECT_EQ(driveValue(executor, bad.execute(searchCall(), {})),
            (AgentToolExecutionResult{AgentLoopToolResultStatus::error, empty, std::nullopt}));
  ProductionAgentToolExecutor failing([](std::string, CancellationToken) -> Task<ContextEvidenceGatewayProjection> {
    // The co_return below is never reached, but it makes the lambda a coroutine. The exception is
    // therefore raised inside the task and not by the call that creates it.
    throw std::runtime_error("hub down");
    co_return ContextEvidenceGatewayProjection{};
  });
  EXPECT_EQ(driveValue(executor, failing.execute(searchCall(), {})),
            (AgentToolExecutionResult{AgentLoopToolResultStatus::error, empty, std::nullopt}));

  // A search that reports the turn's cancellation fails the call with it.
  CancellationSource turn;
  ProductionAgentToolExecutor cancelled([&turn](std::string, CancellationToken token) -> Task<ContextEvidenceGatewayProjection> {
    // Cancelling from within the search fixes the moment: the search is already running when the
    // token fires. The next line throws only if the executor passed the turn's token on to the
    // search.
    turn.cancel();
    token.throwIfCancelled();
    co_return ContextEvidenceGatewayProjection{};
  });
  // "hub down" became an error result, but cancellation must stay a failure, so the outcome is
  // inspected with drive instead of driveValue.
  const auto error = testing::failureOf<Error<AsyncError>>(*drive(executor, cancelled.execute(searchCall(), turn.token())));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), AsyncError::cancelled);

  // The receipt binds the call: the same call and answer give the same receipt; epoch, round or identifier not.
  const auto receiptOf = [&](AuthorizedAgentToolCall call) {
    // The dereference holds only for calls that succeed, since denied and failed ones carry no
    // receipt. The executor gives the same projection each time, so differing receipts must come
    // from the call.
    return *driveValue(executor, good.execute(std::move(call), {})).receiptDigest;
  };
  const std::string receipt = receiptOf(searchCall());
  EXPECT_EQ(receiptOf(searchCall()), receipt);
  EXPECT_EQ(receiptOf(searchCall(R"({"query":"notes"})")), receipt);  // the query is hashed trimmed
  // This call and the next two each change one input against the first receipt: the epoch from 11
  // to 12, the round from 0 to 1, then the request identifier.
  EXPECT_NE(receiptOf(searchCall(R"({"query":" notes "})", 0, 12)), receipt);
  EXPECT_NE(receiptOf(searchCall(R"({"query":" notes "})", 1)), receipt);
  EXPECT_NE(receiptOf(searchCall(R"({"query":" notes "})", 0, 11, '2')), receipt);
}

TEST(ProductionAgentTools, AReviewReceiptIsMadeOnlyForATaskProposal) {
  const auto identity = roundIdentity();
  const auto task = taskProposal();
  EXPECT_TRUE(AgentTaskVisibleReviewReceipt::make({task, identity, 11, "visible_review_required"}));
  // The arguments have the shape of a task proposal on purpose, so it is the capability that rules
  // out a receipt.
  const auto memory = proposal(ProductionVoiceTurnCapabilityContract::memoryWrite(), R"({"draft":"x","requested_target":null})",
                               requestID('3'));
  EXPECT_FALSE(AgentTaskVisibleReviewReceipt::make({memory, identity, 11, "visible_review_required"}));
  const auto target = proposal(ProductionVoiceTurnCapabilityContract::taskProposal(),
                               R"({"draft":" Draft ","requested_target":" Island "})", requestID('4'));
  const auto receipt = AgentTaskVisibleReviewReceipt::make({target, identity, 11, "visible_review_required"});
  ASSERT_TRUE(receipt);
  // Draft and target come back trimmed, " Draft " as "Draft", with their capitals kept.
  EXPECT_EQ(receipt->draft, "Draft");
  EXPECT_EQ(receipt->requestedTarget, "Island");
}

}  // namespace
}  // namespace roridud
