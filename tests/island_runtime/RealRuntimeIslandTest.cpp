// The coordinator against the real conversation runtime over the encrypted store, with the scripted provider
// behind the real session fabric and run supervisor: a dispatched run appears on the island, and a stop chosen
// on the island (twice, quickly) reaches the provider once.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../island_view/IslandViewFixtures.hpp"
#include "../runtime_conversation/ConversationHarness.hpp"
#include "base/async/ManualExecutor.hpp"
#include "island/runtime/AgentIslandRuntimeCoordinator.hpp"
#include "island/runtime/ConversationRuntimeIslandAdapter.hpp"

namespace roridud {
namespace {

using conversation_test::ConversationRuntimeTest;

class RealRuntimeIslandTest : public ConversationRuntimeTest {
 protected:
  // Runs the main executor until `done` holds, with a bound generous enough for a loaded machine.
  template <class Condition>
  bool pumpUntil(Condition done) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      main.runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  std::size_t interruptCount() {
    std::lock_guard guard(world->codex->mutex);
    return world->codex->interrupts.size();
  }

  std::string kinds() {
    std::string said;
    for (const RuntimeOutput& output : world->log.waitFor(0)) said += std::string(rawValue(output.kind)) + " ";
    return said + "; interrupts " + std::to_string(interruptCount());
  }

  ManualExecutor main;
  AgentIslandController controller{
      (island_view_test::offscreenApp(), AgentIslandModel(AgentIslandModel::Configuration{}, world->owner)),
      AgentIslandController::Providers{
          .now = {},
          .targetScreenProvider =
              [] { return std::optional(AgentIslandScreen{"DP-1", QRect(0, 0, 1000, 700), 1}); },
          .topAttachmentInsetProvider = {},
          .compositorTopBleedProvider = {},
          .accessibilityOptionsProvider = {},
          .frontmostApplicationProvider = {},
          .applicationActivator = {},
          .focusOwnershipProvider = {},
          .windowServerPresentationEnabled = false}};
  AgentIslandRuntimeCoordinator coordinator{std::make_shared<ConversationRuntimeIslandAdapter>(world->runtime),
                                            controller, main};
};

TEST_F(RealRuntimeIslandTest, ARunShowsOnTheIslandAndAStopChosenThereReachesTheProviderOnce) {
  world->codex->duringDispatch = [](conversation_test::ScriptedDispatch& dispatch) { dispatch.accept(); };
  const SessionBinding binding = world->ingest("thread-1");
  auto receipt = world->dispatch(binding);
  ASSERT_FALSE(receipt.hasError());
  const AgentRunID runID = std::move(receipt).value().runID;

  ASSERT_TRUE(pumpUntil([&] {
    const auto runs = controller.model().orderedRunSummaries();
    return runs.size() == 1 && runs[0].runID == runID && runs[0].canCancel;
  }));
  EXPECT_NE(controller.presentation().state, AgentIslandStateKind::hidden);
  EXPECT_EQ(controller.lastRenderedSurface(), AgentIslandGeometry::Surface::compact);

  ASSERT_TRUE(controller.onAction);
  controller.onAction(AgentIslandAction::cancel(runID));
  controller.onAction(AgentIslandAction::cancel(runID));
  // The runtime turns only the confirmation and failed starts into outputs so far; the stop is seen at the
  // provider.
  ASSERT_TRUE(pumpUntil([&] { return interruptCount() >= 1 && coordinator.actionTaskCount() == 0; })) << kinds();
  EXPECT_EQ(interruptCount(), 1U);
  EXPECT_EQ(coordinator.actionTaskCount(), 0U);
  coordinator.stop();
}

}  // namespace
}  // namespace roridud
