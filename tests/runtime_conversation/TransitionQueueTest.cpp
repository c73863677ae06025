/*
 * Checks what happens when 64 transitions are pending and the consumer is stalled. A promise
 * blocks the state queue, which drains the transitions, so the test can fill the queue and inspect
 * it without a race. Once the promise is fulfilled, the waiting hand-over gets through and the
 * drain empties the queue. The block must be posted before the first transition is enqueued.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "ConversationHarness.hpp"

namespace roridud::conversation_test {
namespace {

// Every transition is in the running state; what sets the two sorts apart is the provider event,
// left empty unless progress is asked for. Its ID joins run and revision, so run_x at revision 2
// gives "run_x-2".
AgentRunTransition transitionOf(const std::string& run, std::int64_t revision, bool progress) {
  AgentRunTransition transition;
  transition.current.runID = AgentRunID(run);
  transition.current.revision = revision;
  transition.current.state = AgentRunLifecycleState::running;
  if (progress) {
    transition.providerEvent = ProviderEventEnvelope{.eventID = run + "-" + std::to_string(revision),
                                                     .bindingID = SessionBindingID("binding"),
                                                     .runID = AgentRunID(run),
                                                     .operationID = AgentOperationID("op"),
                                                     .sourceSequence = revision,
                                                     .sourceCursor = std::nullopt,
                                                     .kind = AgentEventKind::progress,
                                                     .safeDetail = "Working",
                                                     .requestID = std::nullopt,
                                                     .actionClass = std::nullopt,
                                                     .interactionSchema = std::nullopt,
                                                     .resolvedInteractionEventID = std::nullopt,
                                                     .transportRetirementConfirmed = std::nullopt,
                                                     .occurredAt = Date{1000}};
  }
  return transition;
}

// With the drain held back, 64 transitions fill the queue: progress of the newest run's progress replaces it,
// progress of another run is dropped, and any other transition waits for the drain.
TEST_F(ConversationRuntimeTest, AFullTransitionQueueCoalescesOrDropsProgressAndHoldsEverythingElse) {
  ConversationRuntime& runtime = *world->runtime;
  std::promise<void> release;
  // A plain future can only be moved; the shared one makes the lambda copyable, as a std::function
  // requires.
  runtime.postOnStateQueueForTesting([held = release.get_future().share()] { held.wait(); });

  for (int index = 0; index < 63; ++index) {
    runtime.enqueueForTesting(transitionOf("run_" + std::to_string(index), 1, false));
  }
  // The 64th entry, after 63 without progress. It has to be the last, because merging looks at the
  // newest entry.
  runtime.enqueueForTesting(transitionOf("run_x", 1, true));
  ASSERT_EQ(runtime.pendingTransitionsForTesting().size(), 64u);

  // Revision 2 takes the place of revision 1, so the size stays at 64. The run_y progress after it
  // finds another run's entry at the end and is dropped.
  runtime.enqueueForTesting(transitionOf("run_x", 2, true));
  runtime.enqueueForTesting(transitionOf("run_y", 1, true));
  auto pending = runtime.pendingTransitionsForTesting();
  ASSERT_EQ(pending.size(), 64u);
  EXPECT_EQ(pending.back().current.runID, AgentRunID("run_x"));
  EXPECT_EQ(pending.back().current.revision, 2);
  for (const AgentRunTransition& transition : pending) EXPECT_NE(transition.current.runID, AgentRunID("run_y"));

  std::atomic<bool> handedOver{false};
  // Enqueueing this one blocks while the queue is full, so it needs a thread of its own; on the
  // test's thread, the release below would never be reached.
  std::thread supervisorQueue([&] {
    runtime.enqueueForTesting(transitionOf("run_x", 3, false));
    handedOver = true;
  });
  EXPECT_FALSE(handedOver.load());
  // Must come before the join, which would otherwise wait for a thread that is itself waiting for
  // the drain.
  release.set_value();
  supervisorQueue.join();
  EXPECT_TRUE(handedOver.load());
  // The drain takes everything, the terminal change included.
  EXPECT_TRUE(testing::eventually([&] { return runtime.pendingTransitionsForTesting().empty(); }))
      << runtime.pendingTransitionsForTesting().size() << " transitions still pending";
}

}  // namespace
}  // namespace roridud::conversation_test
