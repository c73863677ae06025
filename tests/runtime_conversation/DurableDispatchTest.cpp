/*
 * Checks what a dispatch leaves in the encrypted store and what reaches the provider, both when it
 * succeeds and when it is refused. Each fixture test ingests a session to get a binding,
 * dispatches through the world, then compares the receipt or error with the stored records and the
 * scripted provider's count. The store is written before the provider is asked, and the provider
 * is asked on another queue, so records can be read at once while provider requests and outputs
 * have to be waited for. The last test needs no world and checks two pure functions.
 */
#include <gtest/gtest.h>

#include <string>

#include "ConversationHarness.hpp"
#include "base/Sha256Hex.hpp"
#include "agents/model/ProviderEffectAuthorization.hpp"

namespace roridud::conversation_test {
namespace {

// Follows the IDs in the receipt from record to record, then dispatches again on the same binding
// to see which of them stay the same.
TEST_F(ConversationRuntimeTest, TheFirstDispatchCommitsFiveRecordsAndTheNextReusesConversationTaskAndBinding) {
  const SessionBinding binding = world->ingest("thread-1");
  // The padding is deliberate: the turn and the provider request must both carry the prompt
  // untrimmed, although a prompt of nothing but whitespace is refused.
  const auto first = world->dispatch(binding, "  Fix the build\n");
  ASSERT_FALSE(first.hasError());
  const RuntimeDispatchReceipt receipt = Outcome<RuntimeDispatchReceipt>(first).value();
  // The generation counts the runs of one binding: 1 here, 2 for the second dispatch below.
  EXPECT_EQ(receipt.generation, 1u);

  const auto conversations = world->all<VoiceConversationRecord>();
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_EQ(conversations[0].title, "Roridud voice session");
  EXPECT_EQ(conversations[0].state, "active");
  const auto task = world->store.load<AgentTaskRecord>(receipt.taskID.rawValue(), world->owner);
  EXPECT_EQ(task.title, "Roridud");
  EXPECT_EQ(task.conversationID, receipt.conversationID);
  const auto turn = world->store.load<VoiceTurnRecord>(receipt.turnID.rawValue(), world->owner);
  EXPECT_EQ(turn.authoritativeText, "  Fix the build\n");
  EXPECT_EQ(turn.mode, "agent_prompt");
  const auto run = world->store.load<AgentRunRecord>(receipt.runID.rawValue(), world->owner);
  EXPECT_EQ(run.sourceTurnID, receipt.turnID);
  // Committed as queued; the supervisor's first transitions may already have moved it on.
  EXPECT_TRUE(run.state == "queued" || run.state == "dispatching") << run.state;
  // The record is stored under the ID of the ingested binding, and the dispatch links it to its
  // task.
  const auto bindingRecord = world->store.load<SessionBindingRecord>(binding.id.rawValue(), world->owner);
  EXPECT_EQ(bindingRecord.taskID, receipt.taskID);
  EXPECT_EQ(bindingRecord.projectPath, world->home.string());

  // The provider was asked for exactly the committed run, with the prompt as given (on the supervisor's task
  // queue, once the start has returned).
  ASSERT_TRUE(eventually([&] { return world->codex->dispatchCount() == 1u; }));
  EXPECT_EQ(world->codex->dispatchNumber(0)->request.runID, receipt.runID);
  EXPECT_EQ(world->codex->dispatchNumber(0)->request.prompt, "  Fix the build\n");

  // Nothing has accepted the dispatch yet, so the confirmation is the only output expected. Its ID
  // joins the kind and the run ID, which makes it unique to the run.
  const auto outputs = world->log.waitFor(1);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].id, "confirming:" + receipt.runID.rawValue());
  EXPECT_EQ(outputs[0].kind, RuntimeOutputKind::confirming);
  EXPECT_EQ(outputs[0].runID, receipt.runID);
  EXPECT_EQ(outputs[0].projectTitle, "Roridud");
  EXPECT_TRUE(outputs[0].shouldSpeak);

  // The first run is still unaccepted, which does not stop a second from being committed.
  const auto second = world->dispatch(binding, "Now run the tests");
  ASSERT_FALSE(second.hasError());
  const RuntimeDispatchReceipt next = Outcome<RuntimeDispatchReceipt>(second).value();
  EXPECT_EQ(next.conversationID, receipt.conversationID);
  EXPECT_EQ(next.taskID, receipt.taskID);
  EXPECT_EQ(next.generation, 2u);
  EXPECT_NE(next.runID, receipt.runID);
  // Two dispatches leave two runs but one conversation and one binding record.
  EXPECT_EQ(world->all<VoiceConversationRecord>().size(), 1u);
  EXPECT_EQ(world->all<SessionBindingRecord>().size(), 1u);
  EXPECT_EQ(world->all<AgentRunRecord>().size(), 2u);
}

// Each refusal happens before the commit: nothing of the dispatch is stored and no provider is asked.
TEST_F(ConversationRuntimeTest, RefusalsBeforeTheCommitWriteNothing) {
  using Case = ConversationRuntimeError::Case;
  const SessionBinding binding = world->ingest("thread-1");
  // Registered with the fabric alone, so the binding below is a real one, while the runtime itself
  // was configured with just Codex and Claude.
  world->runtime->fabricForTesting()->registerProvider(std::make_shared<ScriptedProvider>("gemini"));
  const SessionBinding foreign = world->runtime->fabricForTesting()->ingest(
      ProviderSessionDescriptor{.providerID = "gemini",
                                .providerSessionID = "g-1",
                                .deviceID = "laptop",
                                .cwd = world->home.string(),
                                .projectTitle = "Roridud",
                                .lastActivity = Date{1},
                                .providerStatus = "idle"});

  struct Refusal {
    const char* name;
    SessionBinding binding;
    std::string prompt;
    Case expected;
    std::string message;
  };
  // Each row has one reason to fail: the blank prompt goes to a usable binding, and the unknown
  // provider gets a usable prompt.
  const Refusal refusals[] = {
      {"blank prompt", binding, " \n\t \n", Case::emptyPrompt, "An empty Agent Prompt cannot be dispatched."},
      {"unknown provider", foreign, "Fix it", Case::invalidProviderRegistration,
       "Conversation runtime requires one exact gemini provider."},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    // The failure comes back as an optional, so it is checked before being read.
    const auto error = failureOf<ConversationRuntimeError>(world->dispatch(refusal.binding, refusal.prompt));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), refusal.expected);
    EXPECT_EQ(std::string(error->what()), refusal.message);
  }
  // Checked after both rows, so a record left by either refusal would show here.
  EXPECT_TRUE(world->all<AgentRunRecord>().empty());
  EXPECT_TRUE(world->all<VoiceConversationRecord>().empty());
  EXPECT_EQ(world->codex->dispatchCount(), 0u);
}

// The first dispatch stores one active conversation and a binding record with the home folder as
// its project path; every later dispatch conflicts with one of these.
TEST_F(ConversationRuntimeTest, TwoActiveConversationsOrAMovedSessionStopEveryDispatch) {
  using Case = ConversationRuntimeError::Case;
  const SessionBinding binding = world->ingest("thread-1");
  ASSERT_FALSE(world->dispatch(binding).hasError());

  // The same session now reported from another folder.
  const std::filesystem::path elsewhere = world->home / "elsewhere";
  // The folder has to exist because the world's directory validator requires it; otherwise the
  // dispatch could be refused for a missing folder instead of a changed one.
  std::filesystem::create_directories(elsewhere);
  AgentSession moved = world->session("thread-1");
  moved.cwd = elsewhere.string();
  const SessionBinding movedBinding = world->runtime->ingestRegistry({moved}).front();
  EXPECT_EQ(failureOf<ConversationRuntimeError>(world->dispatch(movedBinding))->kind(), Case::durableIdentityMismatch);

  // A copy under another ID keeps the owner and the "active" state, so the store now holds two
  // active conversations for one owner.
  VoiceConversationRecord second = world->all<VoiceConversationRecord>().front();
  second.id = StableRuntimeID<VoiceConversationIDScope>("second-conversation");
  world->store.save(second);
  // Both a session never dispatched to and one that already has a task are refused: the conflict
  // belongs to the owner, not to a session.
  const SessionBinding fresh = world->ingest("thread-2");
  EXPECT_EQ(failureOf<ConversationRuntimeError>(world->dispatch(fresh))->kind(), Case::multipleActiveConversations);
  EXPECT_EQ(failureOf<ConversationRuntimeError>(world->dispatch(binding))->kind(), Case::multipleActiveConversations);
  // The one run is that of the first dispatch; the three refusals added none.
  EXPECT_EQ(world->all<AgentRunRecord>().size(), 1u);
}

TEST_F(ConversationRuntimeTest, ALatchedPersistenceFailureStillBindsTheAuthorizationAndRefuses) {
  // Ingested before the failure is latched, since ingesting throws afterwards, as the last line of
  // this test shows.
  const SessionBinding binding = world->ingest("thread-1");
  world->runtime->latchFatalFailureForTesting(
      ConversationRuntimeError(ConversationRuntimeError::Case::persistenceUnavailable, "The disk is full."));
  // Kept by the test so that its binding can be examined after the refusal.
  const auto authorization = ConversationWorld::authorization();
  const auto error = failureOf<ConversationRuntimeError>(world->dispatch(binding, "Fix it", authorization));
  ASSERT_TRUE(error);
  // The message is a fixed sentence followed by the latched reason.
  EXPECT_EQ(std::string(error->what()), "Durable runtime persistence is unavailable. The disk is full.");
  // Bound to dispatch: another scope is refused.
  EXPECT_THROW(authorization->bind(ProviderEffectScope::createThenDispatch), Error<ProviderEffectAuthorizationError>);
  EXPECT_TRUE(world->all<AgentRunRecord>().empty());
  // The latch stops ingesting as well, and here the error is thrown directly instead of coming
  // back in an outcome.
  EXPECT_THROW((void)world->runtime->ingestRegistry({world->session("thread-2")}), ConversationRuntimeError);
}

// Several provider capabilities can map to one durable capability, and some to none. Bits 0x20 and
// 0x40 each give approvals by themselves, while 0x200 gives an empty set.
TEST(ConversationRuntimeValues, AnsweringOrApprovingAloneGivesTheDurableApprovalsCapability) {
  const struct {
    std::uint16_t bits;
    std::set<ProviderCapability> expected;
  } cases[] = {
      {0x20, {ProviderCapability::approvals}},
      {0x40, {ProviderCapability::approvals}},
      {0x8 | 0x80, {ProviderCapability::dispatch, ProviderCapability::interrupt}},
      {0x200, {}},
  };
  for (const auto& row : cases) {
    // On failure the bits are printed in decimal, so the row 0x8 | 0x80 appears as 136.
    EXPECT_EQ(ConversationRuntime::durableCapabilities(SessionProviderCapabilities{row.bits}), row.expected)
        << row.bits;
  }
  // The value is the prefix, an underscore and the first 40 of the 64 hex digits of the SHA-256
  // hash, so "event" always gives 46 characters, however long the hashed text is.
  EXPECT_EQ(ConversationRuntime::stableValue("event", "a|b"),
            "event_" + crypto::sha256Hex(std::string("a|b")).substr(0, 40));
}

}  // namespace
}  // namespace roridud::conversation_test
