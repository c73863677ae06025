/*
 * Makes a dispatch fail in the gap between the commit of its run and the provider's start, then
 * checks that the run, turn, task, event, output and speech delivery all tell the same ending. The
 * failure is injected through the scripted provider's health callback, which either throws or
 * interrupts the run. Both rows share one world, so records and outputs pile up and the expected
 * counts grow with each row. A second test covers the text side: how failure details and internal
 * errors are worded for the user.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "ConversationHarness.hpp"
#include "foundation/EventCursor.hpp"
#include "foundation/StoredAgentEvent.hpp"
#include "agents/model/SessionProviderError.hpp"
#include "runtime/conversation/ConversationRuntimeText.hpp"

namespace roridud::conversation_test {
namespace {

// One state word serves for the run, its turn, its task and the tail of the event id, so a row
// fails if any of them disagrees.
struct StartFailureCase {
  const char* name;
  bool interruptBeforeAdmission;
  std::string state;
  DurableEventKind eventKind;
  RuntimeOutputKind outputKind;
};

// The provider's health is asked once while the dispatch resolves its binding and once more while the run
// supervisor admits the committed run: the second ask is the moment between the commit and the start.
TEST_F(ConversationRuntimeTest, AStartThatFailsAfterTheCommitLeavesTheRunTerminalWithOneEventAndOutput) {
  const StartFailureCase cases[] = {
      {"refused by the fabric", false, "failed", DurableEventKind::failed, RuntimeOutputKind::failed},
      {"interrupted before admission", true, "cancelled", DurableEventKind::cancelled, RuntimeOutputKind::cancelled},
  };
  // Outputs seen in earlier rows. Each row adds two, so the first waits for 2 and the second for
  // 4.
  std::size_t outputsSoFar = 0;
  int sessionNumber = 0;
  for (const StartFailureCase& row : cases) {
    SCOPED_TRACE(row.name);
    const SessionBinding binding = world->ingest("thread-" + std::to_string(++sessionNumber));
    std::atomic<int> healthChecks{0};
    world->codex->duringHealth = [&] {
      // Acts on the second call alone; the first must succeed or no run would be committed at all.
      if (++healthChecks != 2) return;
      if (!row.interruptBeforeAdmission) {
        throw SessionProviderError(SessionProviderError::Case::unavailable, "The provider stopped answering.");
      }
      // The dispatch has not returned yet, so the test has no run id and looks the run up by its
      // state. The first row's run is already "failed" and is passed over.
      for (const AgentRunRecord& run : world->all<AgentRunRecord>()) {
        if (run.state == "queued") {
          ASSERT_FALSE(testing::runTask(world->runtime->interrupt(run.id)).hasError());
        }
      }
    };
    const auto outcome = world->dispatch(binding);
    // The callback refers to locals of this iteration, so it must be gone before they are.
    world->codex->duringHealth = nullptr;
    ASSERT_TRUE(outcome.hasError());
    if (row.interruptBeforeAdmission) {
      const auto superseded = failureOf<Error<ProviderEffectAuthorizationError>>(outcome);
      ASSERT_TRUE(superseded);
      EXPECT_EQ(superseded->code(), ProviderEffectAuthorizationError::superseded);
    }
    EXPECT_EQ(world->codex->dispatchCount(), 0u);

    const auto runs = world->all<AgentRunRecord>();
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(sessionNumber));
    const AgentRunRecord& run = runs.back();
    EXPECT_EQ(run.state, row.state);
    EXPECT_TRUE(run.terminalAt);
    EXPECT_EQ(world->store.load<VoiceTurnRecord>(run.sourceTurnID.rawValue(), world->owner).state, row.state);
    EXPECT_EQ(world->store.load<AgentTaskRecord>(run.taskID.rawValue(), world->owner).state, row.state);

    const auto events = world->store.replayEvents(world->owner, EventCursor{}, 1000);
    // One event per row: a start failure recorded twice would break this count.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(sessionNumber));
    const DurableAgentEvent& event = events.back().event;
    EXPECT_EQ(event.providerEventID, "start-failure:" + run.id.rawValue() + ":" + row.state);
    EXPECT_EQ(event.kind, row.eventKind);
    EXPECT_TRUE(event.isTerminal);
    EXPECT_EQ(event.runID, run.id);
    if (row.interruptBeforeAdmission) {
      EXPECT_EQ(event.detail, "Run cancelled before provider start.");
    }

    // The confirming output, then the terminal one.
    const auto outputs = world->log.waitFor(outputsSoFar + 2);
    ASSERT_EQ(outputs.size(), outputsSoFar + 2);
    const RuntimeOutput& terminal = outputs.back();
    outputsSoFar = outputs.size();
    EXPECT_EQ(outputs[outputs.size() - 2].kind, RuntimeOutputKind::confirming);
    EXPECT_EQ(terminal.kind, row.outputKind);
    // The output, the event and the speech record are tied together by the event's id.
    EXPECT_EQ(terminal.id, "event:" + event.id.rawValue());
    EXPECT_EQ(terminal.eventID, event.id);
    ASSERT_TRUE(terminal.speechDeliveryID);
    const auto speech = world->store.load<SpeechDeliveryRecord>(terminal.speechDeliveryID->rawValue(), world->owner);
    EXPECT_EQ(speech.eventID, event.id);
    EXPECT_EQ(speech.text, terminal.text);
    EXPECT_EQ(speech.state, SpeechDeliveryState::queued);
  }
}

TEST(ConversationRuntimeText, AFailureDetailIsSafeOneLineAndBounded) {
  const std::string english = "Sensitive or executable details are available only on the secure text surface.";
  const std::string chinese = "检测到敏感或可执行内容，具体细节仅在安全文字界面显示。";
  // 200 characters against a limit of 140. A plain cut would keep the 139 letters and the space;
  // the expected text ends with the last letter.
  const std::string twoHundred = std::string(139, 'a') + " " + std::string(60, 'b');
  const struct {
    std::string detail;
    std::string expected;
  } cases[] = {
      {"The provider stopped\n answering.", "The provider stopped answering."},
      {"Could not open /Users/me/project/secrets.txt", english},
      {"无法打开 /Users/me/project/secrets.txt", chinese},
      {"Run rm -rf ~/work now", english},
      {twoHundred, std::string(139, 'a')},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(conversation_text::safeDetail(row.detail, 140), row.expected) << row.detail;
  }
  // An internal allocation error reaches the user as a general sentence that does not name the
  // missing reservation.
  EXPECT_EQ(ConversationRuntime::safeError(std::make_exception_ptr(ReservedRunIDAllocator::AllocationFailure(
                ReservedRunIDAllocator::AllocationError::reservationMissing))),
            "The durable runtime rejected an unsafe state change.");
}

}  // namespace
}  // namespace roridud::conversation_test
