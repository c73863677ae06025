#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "ConversationHarness.hpp"

namespace roridud::conversation_test {
namespace {

class RuntimeTeardownTest : public ConversationRuntimeTest {
 protected:
  // Drops the test's hold on the runtime, as the application does at exit, and waits until it has ended.
  void endRuntime() {
    const std::weak_ptr<ConversationRuntime> ending = world->runtime;
    world->runtime.reset();
    EXPECT_TRUE(eventually([&] { return ending.expired(); }));
  }

  // The run's provider side, from another thread: waits for the dispatch, accepts it when asked, then reports
  // `progressReports` progress events and the run's completion.
  std::thread provider(std::size_t dispatch, bool accept, int progressReports, std::atomic<int>& sent) {
    return std::thread([this, dispatch, accept, progressReports, &sent] {
      if (!eventually([&] { return world->codex->dispatchCount() > dispatch; })) return;
      const std::shared_ptr<ScriptedDispatch> run = world->codex->dispatchNumber(dispatch);
      if (accept) run->accept();
      for (int index = 0; index <= progressReports; ++index) {
        const AgentEventKind kind = index == progressReports ? AgentEventKind::completed : AgentEventKind::progress;
        run->sink(world->event(*run, kind, "event-" + std::to_string(index)));
        ++sent;
      }
    });
  }
};

// The runtime ends right after a dispatch returns while a supervisor task still holds the supervisor: the
// acceptance and every event after it are handed to a transition queue whose runtime is gone.
TEST_F(RuntimeTeardownTest, EndingRightAfterADispatchLeavesTheSupervisorsLaterWorkNothingToReach) {
  const auto dispatched = world->dispatch(world->ingest("thread-1"));
  ASSERT_FALSE(dispatched.hasError());
  const AgentRunID runID = Outcome<RuntimeDispatchReceipt>(dispatched).value().runID;
  // As a dispatch, deadline or interrupt task holds it.
  std::shared_ptr<RunSupervisor> supervisor = world->runtime->supervisorForTesting();
  const std::weak_ptr<SerialQueue> transitions = world->runtime->transitionQueueForTesting();
  std::atomic<int> sent{0};
  std::thread providerSide = provider(0, true, 20, sent);

  endRuntime();
  providerSide.join();
  EXPECT_EQ(sent.load(), 21);
  // The supervisor carried the run to its end on its own, with no runtime to hand the changes to.
  EXPECT_TRUE(eventually([&] { return supervisor->snapshot(runID)->state == AgentRunLifecycleState::completed; }));
  // The transition queue lived as long as the supervisor did, and no longer.
  EXPECT_FALSE(transitions.expired());
  supervisor.reset();
  EXPECT_TRUE(eventually([&] { return transitions.expired(); }));
}

// The runtime ends while a burst of provider events is being handed over and drained.
TEST_F(RuntimeTeardownTest, EndingInTheMiddleOfABurstOfTransitionsLeavesTheRestNothingToReach) {
  const std::shared_ptr<ScriptedDispatch> run = world->acceptedRun("thread-1");
  const AgentRunID runID = run->request.runID;
  std::atomic<int> sent{0};
  std::thread providerSide = provider(0, false, 400, sent);

  const bool reported = eventually([&] { return !world->outputsOf(runID, RuntimeOutputKind::progress).empty(); });
  endRuntime();
  providerSide.join();
  EXPECT_TRUE(reported);
  // Every event was admitted: no hand-over was left waiting on a runtime that had gone.
  EXPECT_EQ(sent.load(), 401);
}

}  // namespace
}  // namespace roridud::conversation_test
