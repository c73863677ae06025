#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "support/ProcessBudget.hpp"
#include "unifiedturn_gateway/GatewayAgentLoop.hpp"
#include "voiceturn/ProductionAgentTools.hpp"
#include "voiceturn/SemanticAgentLoopResponseSession.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"

namespace roridud {
namespace {

const std::string kTurn = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Counts what early speech is handed; keeps nothing else.
class CountingSession final : public SemanticAgentLoopResponseSession {
 public:
  Task<void> acceptPlan(const AgentLoopTurnPlanEvent&, const AgentLoopRequest&) override {
    ++plans;
    co_return;
  }
  Task<void> acceptDelta(const AgentLoopResponseDeltaEvent&, const AgentLoopRequest&) override {
    ++deltas;
    co_return;
  }
  std::shared_ptr<SemanticResponseCompletionHandle> completion(const AgentLoopResponseFinalEvent&) override {
    return nullptr;
  }
  void revokeImmediately(SemanticResponseStreamRevocation) override { ++revocations; }
  std::atomic<int> plans{0};
  std::atomic<int> deltas{0};
  std::atomic<int> revocations{0};
};

// The fake gateway over TLS with a CA made for the test; the application's primary transport (the gateway
// stream's WebSocket leg, HTTP as its rerun) and the orchestrator with the production tool gate.
class VoiceTurnGatewayTest : public ::testing::Test {
 protected:
  void start(json::Value scripts) {
    ASSERT_TRUE(agentLoop_.start(std::move(scripts)));
    orchestrator_.transport = agentLoop_.transport();
    orchestrator_.authorizationGate =
        std::make_shared<ToolAuthorizationGate>(std::make_shared<ProductionAgentToolAuthorizationPolicy>(), "secret");
    orchestrator_.toolExecutor = std::make_shared<RejectingAgentToolExecutor>();
    orchestrator_.semanticResponseSession = session_;
    orchestrator_.clock = &SystemClock::shared();
    orchestrator_.executor = &turnQueue_;
  }

  VoiceTurnTerminalOutcome run(std::string transcript) {
    const auto capabilities = ProductionVoiceTurnCapabilityContract::availableCapabilities(true, false);
    VoiceTurnOrchestratorInput input{kTurn,
                                     kTurn,
                                     3,
                                     AgentLoopAuthoritativeTranscript(transcript, "en", AgentLoopTranscriptSource::streaming),
                                     0.9,
                                     AgentLoopContext(11, {}, {}, std::nullopt, AgentLoopResponseMode::automatic,
                                                      std::nullopt, {}, *AgentLoopValidation::capabilityDigest(capabilities),
                                                      capabilities),
                                     transcript,
                                     std::nullopt,
                                     VoiceTurnWriteIntentKind::ambiguous,
                                     VoiceTurnCommitLane::intent,
                                     static_cast<std::uint64_t>(SystemClock::shared().uptime().count()),
                                     30'000};
    std::promise<VoiceTurnTerminalOutcome> done;
    auto future = done.get_future();
    spawn<VoiceTurnTerminalOutcome>(turnQueue_, orchestrator_.run(std::move(input), std::nullopt, {}),
                                    [&done](Outcome<VoiceTurnTerminalOutcome> outcome) {
                                      done.set_value(std::move(outcome).value());
                                    });
    if (future.wait_for(testing::processBudget) != std::future_status::ready) throw std::runtime_error("turn hung");
    return future.get();
  }

  testing::GatewayAgentLoop agentLoop_;
  std::shared_ptr<CountingSession> session_ = std::make_shared<CountingSession>();
  SerialQueue turnQueue_{"test.voice-turn"};
  VoiceTurnOrchestrator orchestrator_;
};

TEST_F(VoiceTurnGatewayTest, WholeTurnsOverThePrimaryTransport) {
  start({{"What is on my calendar today",
          {{"kind", "answer"}, {"deltas", {"You have a standup at 10 ", "and a review at 3."}}}},
         {"Write the note", {{"kind", "write"}}},
         {"Is it busy", {{"kind", "error"}, {"code", "gateway_overloaded"}}},
         {"Find my notes", {{"kind", "tools"}, {"count", 1}}},
         {"让 codex 在 roridud-demo 里加一个 README",
          {{"kind", "task"}, {"draft", "在 roridud-demo 里加一个 README"}, {"target", "codex"}}}});

  // A direct answer: every piece reached early speech as it arrived, and the answer carries its receipt proof.
  const VoiceTurnTerminalOutcome answer = run("What is on my calendar today");
  const auto* response = std::get_if<VoiceTurnResponse>(&answer.value);
  ASSERT_TRUE(response) << VoiceTurnTerminalOutcomeLabel::of(answer);
  EXPECT_EQ(response->canonicalText, "You have a standup at 10 and a review at 3.");
  ASSERT_TRUE(response->terminalReceiptProof);
  EXPECT_TRUE(response->terminalReceiptProof->isSelfConsistent());
  EXPECT_EQ(session_->plans, 1);
  EXPECT_EQ(session_->deltas, 2);

  // A plan to write with an ambiguous intent: the user's own words go to the result slip.
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(run("Write the note")), "write_artifact surface=result_slip source=fidelity");
  // The gateway's own error after its plan.
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(run("Is it busy")), "failed code=gateway_overloaded");
  // A search with arguments the production policy refuses is answered as denied; the gateway chains the next
  // round onto that prior round (its digests computed by the oracle), which asks for a second search.
  EXPECT_EQ(VoiceTurnTerminalOutcomeLabel::of(run("Find my notes")), "failed code=agent_context_search_limit");
  // A spoken task: the round ends in one proposal for review, whose draft and destination reach prompt review.
  const VoiceTurnTerminalOutcome task = run("让 codex 在 roridud-demo 里加一个 README");
  const auto* review = std::get_if<VoiceTurnTaskReview>(&task.value);
  ASSERT_TRUE(review) << VoiceTurnTerminalOutcomeLabel::of(task);
  ASSERT_EQ(review->proposals.size(), 1u);
  const auto receipt = AgentTaskVisibleReviewReceipt::make(review->proposals[0].get());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->draft, "在 roridud-demo 里加一个 README");
  EXPECT_EQ(receipt->requestedTarget, "codex");
}

}  // namespace
}  // namespace roridud
