// The coordinator against the real conversation runtime over the encrypted store, with the scripted provider
// behind the real session fabric and run supervisor: a dispatched run appears on the island, and a stop chosen
// on the island (twice, quickly) reaches the provider once, and so does a question answered or an approval
// approved there (twice, quickly).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "../island_view/IslandViewFixtures.hpp"
#include "../runtime_conversation/ConversationHarness.hpp"
#include "base/async/ManualExecutor.hpp"
#include "island/runtime/AgentIslandRuntimeCoordinator.hpp"
#include "island/runtime/ConversationRuntimeIslandAdapter.hpp"
#include "support/ProcessBudget.hpp"
#include "support/RunTask.hpp"

namespace roridud {
namespace {

using conversation_test::ConversationRuntimeTest;

class RealRuntimeIslandTest : public ConversationRuntimeTest {
 protected:
  // Runs the main executor until `done` holds, within the process budget.
  template <class Condition>
  bool pumpUntil(Condition done) {
    for (const auto until = std::chrono::steady_clock::now() + testing::processBudget;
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
      island_view_test::oneScreenProviders({}, QRect(0, 0, 1000, 700), false)};
  // The runtime's records are stamped on the world's clock, so their expiry is read on it too.
  AgentIslandRuntimeCoordinator coordinator{std::make_shared<ConversationRuntimeIslandAdapter>(world->runtime),
                                            controller, main,
                                            AgentIslandRuntimeCoordinator::Dependencies{
                                                .now = [] { return Date{1000}; }, .log = {}}};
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

// The provider asks (a question, then in another run an approval); the island shows it as actionable, and the
// user's reply chosen twice reaches the provider once and leaves the interaction answered and no longer offered.
TEST_F(RealRuntimeIslandTest, AQuestionAnsweredAndAnApprovalApprovedOnTheIslandReachTheProviderOnce) {
  struct Row {
    AgentEventKind kind;
    const char* session;
    std::function<AgentIslandAction(const PendingInteractionAuthority&)> action;
  };
  const std::vector<Row> rows = {
      {AgentEventKind::question, "thread-1",
       [](const PendingInteractionAuthority& shown) { return AgentIslandAction::answer(shown, "main"); }},
      {AgentEventKind::approval, "thread-2",
       [](const PendingInteractionAuthority& shown) { return AgentIslandAction::approve(shown); }},
  };
  for (const Row& row : rows) {
    const std::shared_ptr<conversation_test::ScriptedDispatch> run = world->acceptedRun(row.session);
    run->sink(world->interaction(*run, row.kind, std::string("ask-") + row.session));
    std::optional<PendingInteractionAuthority> shown;
    ASSERT_TRUE(pumpUntil([&] {
      shown = controller.presentation().interactionTarget;
      return shown && shown->runID == run->request.runID && controller.interactionActionability &&
             controller.interactionActionability(*shown);
    })) << row.session << " " << kinds();

    controller.onAction(row.action(*shown));
    controller.onAction(row.action(*shown));
    const auto replies = [&] {
      std::lock_guard guard(world->codex->mutex);
      return row.kind == AgentEventKind::question ? world->codex->answers.size() : world->codex->approvals.size();
    };
    ASSERT_TRUE(pumpUntil([&] { return replies() >= 1 && coordinator.actionTaskCount() == 0; }))
        << row.session << " " << kinds();
    EXPECT_EQ(replies(), 1U) << row.session;
    EXPECT_EQ(world->runtime->pendingInteraction(shown->interactionID).state, ProviderInteractionState::answered)
        << row.session;
    EXPECT_FALSE(world->runtime->isInteractionActionable(*shown)) << row.session;
    EXPECT_FALSE(controller.disabledInteractions().contains(*shown)) << row.session;
  }
  {
    std::lock_guard guard(world->codex->mutex);
    ASSERT_EQ(world->codex->answers.size(), 1U);
    EXPECT_EQ(world->codex->answers.front().second, "main");
  }
  EXPECT_EQ(world->codex->fencePasses, 2);
  coordinator.stop();
}

// A question the island shows stops being answerable there once it is answered or its run is stopped elsewhere
// (by voice, from the status menu). No dwell tick runs here: the runtime's outputs and change reports alone tell
// the island, and a stop the provider has not confirmed yet has given no output at all.
TEST_F(RealRuntimeIslandTest, AShownQuestionAnsweredOrStoppedElsewhereIsNoLongerAnswerableOnTheIsland) {
  struct Row {
    const char* session;
    std::function<Task<void>(const PendingInteractionAuthority&)> elsewhere;
  };
  const std::vector<Row> rows = {
      {"thread-1",
       [&](const PendingInteractionAuthority& shown) {
         return world->runtime->answerBound(shown.interactionID, shown, "main",
                                            conversation_test::ConversationWorld::authorization());
       }},
      {"thread-2", [&](const PendingInteractionAuthority& shown) { return world->runtime->interrupt(shown.runID); }},
  };
  // The provider holds every stop until the island has been looked at.
  std::promise<void> confirmStops;
  std::shared_future<void> stopsConfirmed = confirmStops.get_future().share();
  world->codex->duringInterrupt = [stopsConfirmed] { stopsConfirmed.wait(); };
  const auto answerable = [&] {
    return controller.content() != nullptr && controller.content()->answerField() != nullptr;
  };
  std::vector<std::thread> elsewhere;
  std::vector<Outcome<void>> outcomes(rows.size(), Outcome<void>::success());
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    const std::shared_ptr<conversation_test::ScriptedDispatch> run = world->acceptedRun(row.session);
    run->sink(world->interaction(*run, AgentEventKind::question, std::string("ask-") + row.session));
    std::optional<PendingInteractionAuthority> shown;
    ASSERT_TRUE(pumpUntil([&] {
      shown = controller.presentation().interactionTarget;
      return shown && shown->runID == run->request.runID && answerable();
    })) << row.session << " " << kinds();

    elsewhere.emplace_back([&, index, authority = *shown] {
      outcomes[index] = testing::runTask(rows[index].elsewhere(authority));
    });
    EXPECT_TRUE(pumpUntil([&] { return !answerable(); })) << row.session << " " << kinds();
    EXPECT_FALSE(controller.disabledInteractions().contains(*shown)) << row.session;
  }
  EXPECT_EQ(interruptCount(), 1U) << "the stop reached the provider";
  confirmStops.set_value();
  for (std::thread& thread : elsewhere) thread.join();
  for (std::size_t index = 0; index < rows.size(); ++index) {
    EXPECT_FALSE(outcomes[index].hasError()) << rows[index].session;
  }
  coordinator.stop();
}

}  // namespace
}  // namespace roridud
