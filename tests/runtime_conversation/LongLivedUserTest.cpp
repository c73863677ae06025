// A user of a year or more: the runtime never closes its one conversation, so every turn and run of the user's
// life lies in it and in the one task of the session. Earlier turns and runs are written straight into the store,
// older than anything dispatched now.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConversationHarness.hpp"
#include "foundation/AgentWorkState.hpp"

namespace roridud::conversation_test {
namespace {

// A year of forty turns a day: half as many again as the 10,000 rows a reader of one page of the store would stop
// at.
constexpr std::uint64_t earlierTurns = 15'000;

// The session's conversation, task and binding, and `earlierTurns` turns each with its run, all completed but
// the newest run, which a crash left running.
struct History {
  StableRuntimeID<VoiceConversationIDScope> conversationID{"conversation-of-a-year"};
  AgentTaskID taskID{"task_of-a-year"};
  AgentRunID crashLeftRunID{"run_left-by-a-crash"};
};

History writeHistory(ConversationWorld& world, const SessionBinding& binding) {
  History history;
  const Date opened{1};
  world.store.save(VoiceConversationRecord{.id = history.conversationID,
                                           .ownerID = world.owner,
                                           .title = std::string(VoiceConversationRecord::newConversationTitle),
                                           .state = "active",
                                           .createdAt = opened,
                                           .updatedAt = opened});
  world.store.save(AgentTaskRecord{.id = history.taskID,
                                   .ownerID = world.owner,
                                   .conversationID = history.conversationID,
                                   .title = "Roridud",
                                   .state = "running",
                                   .createdAt = opened,
                                   .updatedAt = opened});
  world.store.save(*SessionBindingRecord::fromLiveBinding(binding, world.owner, history.taskID, opened));
  std::vector<VoiceTurnRecord> turns;
  std::vector<AgentRunRecord> runs;
  turns.reserve(earlierTurns);
  runs.reserve(earlierTurns);
  for (std::uint64_t index = 0; index < earlierTurns; ++index) {
    // Before the world's clock, which starts at 1000 s.
    const Date at{1 + 0.01 * static_cast<double>(index)};
    const bool last = index + 1 == earlierTurns;
    const std::string state(last ? agent_work_state::running : agent_work_state::completed);
    turns.push_back(VoiceTurnRecord{.id = StableRuntimeID<VoiceTurnIDScope>("turn-" + std::to_string(index)),
                                    .ownerID = world.owner,
                                    .conversationID = history.conversationID,
                                    .generation = index + 1,
                                    .mode = std::string(VoiceTurnRecord::agentPromptMode),
                                    .state = state,
                                    .authoritativeText = "Earlier prompt " + std::to_string(index),
                                    .createdAt = at,
                                    .updatedAt = at});
    runs.push_back(AgentRunRecord{.id = last ? history.crashLeftRunID : AgentRunID("run_" + std::to_string(index)),
                                  .ownerID = world.owner,
                                  .taskID = history.taskID,
                                  .bindingID = binding.id,
                                  .sourceTurnID = turns.back().id,
                                  .generation = index + 1,
                                  .providerRequestID = std::nullopt,
                                  .state = state,
                                  .acknowledgedAt = at,
                                  .terminalAt = last ? std::nullopt : std::optional<Date>(at),
                                  .createdAt = at,
                                  .updatedAt = at});
  }
  world.store.saveAtomically(turns);
  world.store.saveAtomically(runs);
  return history;
}

TEST_F(ConversationRuntimeTest, AYearOfEarlierTurnsNeitherReusesAGenerationNorHidesARunFromRecoveryOrItsTask) {
  const History history = writeHistory(*world, world->ingest("thread-1"));

  // The restart after the crash settles the run it left, however far down the store it lies.
  world.reset();
  world = std::make_unique<ConversationWorld>(home.path());
  const std::vector<RuntimeOutput> recovered = world->runtime->recover();
  EXPECT_EQ(world->store.load<AgentRunRecord>(history.crashLeftRunID.rawValue(), world->owner).state, "ambiguous");
  EXPECT_EQ(recovered.size(), 1u);
  for (const RuntimeOutput& output : recovered) {
    EXPECT_EQ(output.runID, history.crashLeftRunID);
    EXPECT_EQ(output.kind, RuntimeOutputKind::ambiguous);
  }

  // Consecutive dispatches each take the next turn number of the conversation; each run completes before the
  // next one starts, as one session takes one run at a time.
  const SessionBinding binding = world->ingest("thread-1");
  for (std::uint64_t dispatched = 1; dispatched <= 3; ++dispatched) {
    SCOPED_TRACE(dispatched);
    const auto receipt = world->dispatch(binding, "Run the tests again");
    ASSERT_FALSE(receipt.hasError());
    EXPECT_EQ(Outcome<RuntimeDispatchReceipt>(receipt).value().conversationID, history.conversationID);
    EXPECT_EQ(Outcome<RuntimeDispatchReceipt>(receipt).value().taskID, history.taskID);
    EXPECT_EQ(Outcome<RuntimeDispatchReceipt>(receipt).value().generation, earlierTurns + dispatched);
    ASSERT_TRUE(eventually([&] { return world->codex->dispatchCount() == dispatched; }));
    const auto run = world->codex->dispatchNumber(dispatched - 1);
    run->accept();
    run->sink(world->event(*run, AgentEventKind::completed, "done-" + std::to_string(dispatched), "All tests pass."));
    ASSERT_TRUE(eventually(
        [&] { return !world->outputsOf(run->request.runID, RuntimeOutputKind::completed).empty(); }));
  }

  // The task's state counts every run of its life: the crash settled among them makes it ambiguous, not
  // completed.
  EXPECT_EQ(world->store.load<AgentTaskRecord>(history.taskID.rawValue(), world->owner).state, "ambiguous");
}

}  // namespace
}  // namespace roridud::conversation_test
