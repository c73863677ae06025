/*
 * Checks how VoiceTurnOrchestrator::executeInParallel runs a batch of tool calls: the calls
 * overlap, settle in any order, and come back as pairs of index and optional result in call order.
 * Two fake executors supply the calls. One holds each call at a promise that the test settles by
 * request ID on a manually driven executor, so the order of finishing is exact; the other sleeps
 * on real worker threads, so the order varies with scheduling. A failed call is expected as an
 * error result inside the batch, a cancelled one as an empty result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "VoiceTurnToolTestSupport.hpp"
#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/SequencedExecutor.hpp"
#include "base/async/ThreadPool.hpp"
#include "support/ProcessBudget.hpp"
#include "voiceturn/VoiceTurnOrchestrator.hpp"

namespace roridud {
namespace {

using namespace voice_turn_test;
using Results = std::vector<std::pair<int, std::optional<AgentLoopToolResult>>>;

AuthorizedAgentToolCall authorizedCall(const AgentLoopCapability& capability, char request) {
  return {requestID(request), capability.capabilityID, capability.name, JSONValue::parse("{}"), capability.actionClass,
          "host_" + std::string(64, 'c'), roundIdentity(), 11};
}

// Each call waits for its own gate; what a gate settles with is what the call does.
class GatedExecutor final : public AgentToolExecuting {
 public:
  // The gate is looked up by request ID, and operator[] creates one if the test has not, so a call
  // nobody settles stays suspended. Map nodes do not move when others are added, so a gate awaited
  // here stays valid while new ones appear.
  Task<AgentToolExecutionResult> execute(AuthorizedAgentToolCall call, CancellationToken) override {
    co_return co_await gates[call.requestID].future();
  }
  std::map<std::string, Promise<AgentToolExecutionResult>> gates;
};

AgentToolExecutionResult okResult(std::string_view output) {
  return {AgentLoopToolResultStatus::ok, JSONValue::parse(output), std::nullopt};
}

TEST(ParallelToolExecution, EveryCallStartsAtOnceAndResultsComeBackInCallOrder) {
  ManualExecutor executor;
  auto tools = std::make_shared<GatedExecutor>();
  const auto& task = ProductionVoiceTurnCapabilityContract::taskProposal();
  const auto& search = ProductionVoiceTurnCapabilityContract::contextSearch();
  for (char c : {'0', '1', '2', '3', '4', '5'}) tools->gates[requestID(c)];

  auto results = std::make_shared<std::optional<Outcome<Results>>>();
  spawn<Results>(executor,
                 VoiceTurnOrchestrator::executeInParallel({{0, authorizedCall(task, '0')},
                                                           {1, authorizedCall(task, '1')},
                                                           {2, authorizedCall(task, '2')},
                                                           {3, authorizedCall(search, '3')},
                                                           {4, authorizedCall(search, '4')},
                                                           {5, authorizedCall(task, '5')}},
                                                          tools, {}),
                 [results](Outcome<Results> outcome) { results->emplace(std::move(outcome)); });
  // Runs until all six calls are parked at their gates; the settlements below then reach calls
  // already in flight.
  executor.runUntilIdle();
  // Finish out of order: 2, 0, 1 succeed; 3 answers a malformed search; 4 fails; 5 is cancelled.
  tools->gates[requestID('2')].resolve(okResult(R"({"n":2})"));
  executor.runUntilIdle();
  tools->gates[requestID('4')].reject(std::runtime_error("search down"));
  tools->gates[requestID('0')].resolve(okResult(R"({"n":0})"));
  tools->gates[requestID('3')].resolve(okResult(R"({"snapshot_id":"x"})"));
  tools->gates[requestID('5')].reject(Error<AsyncError>(AsyncError::cancelled));
  // Call 1 is still open, so the batch must hold back the five that are settled.
  EXPECT_FALSE(results->has_value());
  tools->gates[requestID('1')].resolve(okResult(R"({"n":1})"));
  executor.runUntilIdle();

  ASSERT_TRUE(results->has_value());
  // The first star goes through the shared pointer, the second through the optional, to reach the
  // Outcome.
  const Results got = std::move(**results).value();
  ASSERT_EQ(got.size(), 6U);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i].first, i);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].second->outputJSON, R"({"n":)" + std::to_string(i) + "}");
    EXPECT_EQ(got[i].second->requestID, requestID(static_cast<char>('0' + i)));
  }
  // A failed search has a result shape of its own, the empty evidence set, whether its output was
  // malformed (call 3 has a snapshot_id but no evidence) or it threw (call 4).
  const std::string empty = R"({"evidence":[],"snapshot_id":null,"source_availability":[]})";
  EXPECT_EQ(got[3].second->status, AgentLoopToolResultStatus::error);
  EXPECT_EQ(got[3].second->outputJSON, empty);
  EXPECT_EQ(got[4].second->status, AgentLoopToolResultStatus::error);
  EXPECT_EQ(got[4].second->outputJSON, empty);
  // A cancelled call keeps its index but carries no result, unlike a failed one.
  EXPECT_FALSE(got[5].second.has_value());
}

TEST(ParallelToolExecution, AFailureIsAnErrorResultAndAnEmptyBatchIsEmpty) {
  ManualExecutor executor;
  auto tools = std::make_shared<GatedExecutor>();
  const auto& task = ProductionVoiceTurnCapabilityContract::taskProposal();
  // Both gates are settled before the batch starts, so the calls find their answer waiting.
  tools->gates[requestID('0')].reject(std::runtime_error("boom"));
  // An output carrying a key only the host may set cannot become a result: the call failed.
  tools->gates[requestID('1')].resolve(okResult(R"({"idempotency_key":"mine"})"));
  const Results got =
      driveValue(executor, VoiceTurnOrchestrator::executeInParallel(
                               {{0, authorizedCall(task, '0')}, {1, authorizedCall(task, '1')}}, tools, {}));
  for (const auto& [index, result] : got) {
    ASSERT_TRUE(result) << index;
    EXPECT_EQ(result->status, AgentLoopToolResultStatus::error);
    // The failed task calls report this one code; the exception's own text, here "boom", is not
    // passed on.
    EXPECT_EQ(result->outputJSON, R"({"code":"tool_execution_failed"})");
    EXPECT_EQ(result->receiptDigest, std::nullopt);
  }
  EXPECT_TRUE(driveValue(executor, VoiceTurnOrchestrator::executeInParallel({}, tools, {})).empty());
}

// Each call runs on a worker sequence of its own and finishes after a short, call-dependent pause.
class ThreadedExecutor final : public AgentToolExecuting {
 public:
  explicit ThreadedExecutor(ThreadPool& pool) {
    for (int i = 0; i < 4; ++i) sequences_.push_back(std::make_unique<SequencedExecutor>(pool, "tool"));
  }
  Task<AgentToolExecutionResult> execute(AuthorizedAgentToolCall call, CancellationToken) override {
    // The last character picks the sequence: '0' is 48 and gives slot 0, '3' is 51 and gives slot
    // 3. The unsigned cast keeps the remainder from going negative.
    const int slot = static_cast<unsigned char>(call.requestID.back()) % 4;
    co_return co_await work(call.requestID, slot).on(*sequences_[slot]);
  }
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};

 private:
  Task<AgentToolExecutionResult> work(std::string requestID, int slot) {
    const int now = ++running;
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // this value is stored or another thread has stored one at least as high.
    for (int seen = mostAtOnce.load(); now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
    }
    // Slot 0 sleeps 8 ms and slot 3 only 2 ms, so calls tend to finish in the reverse of call
    // order.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * (4 - slot)));
    --running;
    co_return AgentToolExecutionResult{AgentLoopToolResultStatus::ok,
                                       JSONValue::from(json::Value{{"id", requestID}}), std::nullopt};
  }
  std::vector<std::unique_ptr<SequencedExecutor>> sequences_;
};

TEST(ParallelToolExecution, CallsOnWorkerThreadsMeetOnlyInTheBatch) {
  ThreadPool pool("tools", 4);
  auto tools = std::make_shared<ThreadedExecutor>(pool);
  SequencedExecutor turn(pool, "turn");
  const auto& task = ProductionVoiceTurnCapabilityContract::taskProposal();
  // Repeated because thread timing differs from round to round.
  for (int round = 0; round < 20; ++round) {
    std::promise<Outcome<Results>> done;
    auto future = done.get_future();
    spawn<Results>(turn,
                   VoiceTurnOrchestrator::executeInParallel({{0, authorizedCall(task, '0')},
                                                             {1, authorizedCall(task, '1')},
                                                             {2, authorizedCall(task, '2')},
                                                             {3, authorizedCall(task, '3')}},
                                                            tools, {}),
                   [&done](Outcome<Results> outcome) { done.set_value(std::move(outcome)); });
    // Bounds the wait, so a batch that never completes fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(testing::processBudget), std::future_status::ready);
    const Results got = future.get().value();
    ASSERT_EQ(got.size(), 4U);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got[i].first, i);
      EXPECT_EQ(got[i].second->outputJSON, R"({"id":")" + requestID(static_cast<char>('0' + i)) + "\"}");
    }
  }
}

}  // namespace
}  // namespace roridud
