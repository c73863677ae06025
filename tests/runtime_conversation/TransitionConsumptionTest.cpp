// Transitions of a started run become durable records first and outputs second; a store that fails latches the
// runtime closed.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <optional>
#include <string>

#include "ConversationHarness.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/StoredAgentEvent.hpp"

namespace roridud::conversation_test {
namespace {

// Runtime-made events are stored under a provider event ID too, such as "ack:" plus the operation
// ID, so this finds them as well as the provider's own. The first match is returned, and nothing
// if the event was never stored, which tests use to prove a loss.
std::optional<DurableAgentEvent> storedEvent(ConversationWorld& world, const std::string& providerEventID) {
  for (const StoredAgentEvent& stored : world.store.replayEvents(world.owner, EventCursor{0}, 1000)) {
    if (stored.event.providerEventID == providerEventID) return stored.event;
  }
  return std::nullopt;
}

// The files this process may grow are held to a few bytes, as on a full disk: the store's next write fails.
class FullDisk {
 public:
  FullDisk() {
    // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error the store
    // can report. This comes before the limit is lowered, so no thread can meet the limit with the
    // default action in place.
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit tiny = previous_;
    // The soft limit alone is lowered. Raising it again up to an unchanged hard limit needs no
    // privilege, which is what lets the destructor undo this. The limit covers the whole process,
    // so it also reaches writes made on the runtime's threads.
    tiny.rlim_cur = 512;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  // Undoes the constructor in reverse: the limit goes back first, because restoring the handler
  // while files are still limited would let a write kill the process.
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previousHandler_ = SIG_DFL;
};

// How a run ended: the supervisor's state, and the event the runtime records and the output it says for it.
struct RunEnding {
  AgentRunLifecycleState state;
  // The recorded kind need not match the state or the output. An ambiguous run, for example, is
  // recorded as failed but announced as ambiguous.
  DurableEventKind eventKind;
  RuntimeOutputKind outputKind;
};

// An accepted run of a session of its own, once announced as started, ended by the supervisor in `state` with
// `lastWord` (if any) as its provider's last event; waits until the runtime says so as `outputKind`.
AgentRunID endAcceptedRun(ConversationWorld& world, int session, AgentRunLifecycleState state,
                          RuntimeOutputKind outputKind,
                          const std::function<std::optional<ProviderEventEnvelope>(const ScriptedDispatch&)>& lastWord) {
  const auto run = world.acceptedRun("thread-" + std::to_string(session));
  const AgentRunID runID = run->request.runID;
  // An EXPECT, since the fatal ASSERT macros cannot be used in a function that returns a value.
  // Callers therefore check HasFailure() before they rely on the run.
  EXPECT_TRUE(eventually([&] { return !world.outputsOf(runID, RuntimeOutputKind::started).empty(); }));
  // Starting from the supervisor's own snapshot keeps every other field true to the run; the copy
  // is then changed without touching the supervisor.
  AgentRunSnapshot ended = *world.runtime->supervisorForTesting()->snapshot(runID);
  const AgentRunLifecycleState before = ended.state;
  ended.state = state;
  // Puts the made-up ending ahead of the revision the supervisor last gave: from revision 3 it
  // would become 53.
  ended.revision += 50;
  world.runtime->enqueueForTesting(AgentRunTransition{
      .previous = before, .current = ended, .providerEvent = lastWord(*run), .deliverySequence = 50});
  EXPECT_TRUE(eventually([&] { return !world.outputsOf(runID, outputKind).empty(); }));
  return runID;
}

TEST_F(ConversationRuntimeTest, AnAcceptedRunIsRecordedOnceAndAnnouncedOnce) {
  const auto run = world->acceptedRun("thread-1");
  const AgentRunID runID = run->request.runID;
  ASSERT_TRUE(eventually([&] { return !world->outputsOf(runID, RuntimeOutputKind::started).empty(); }));
  // The event ID is derived from the operation ID, so a repeated acceptance leads to the same ID
  // and can be recognised as already recorded.
  const auto acknowledged = storedEvent(*world, "ack:" + run->request.operationID.rawValue());
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->kind, DurableEventKind::acknowledged);
  EXPECT_EQ(acknowledged->detail, "Provider accepted the exact run.");
  const AgentRunRecord record = world->store.load<AgentRunRecord>(runID.rawValue(), world->owner);
  EXPECT_EQ(record.providerRequestID, std::optional<std::string>("turn-1"));
  ASSERT_TRUE(record.acknowledgedAt);

  // The same acceptance again under a newer revision derives the same event: nothing new is said. The
  // interrupt after it is the point by which it was consumed.
  AgentRunSnapshot again = *world->runtime->supervisorForTesting()->snapshot(runID);
  again.state = AgentRunLifecycleState::providerAccepted;
  // Revisions must keep rising through the two made-up transitions: from N, the repeated
  // acceptance is N + 100 and the interrupt N + 101.
  again.revision += 100;
  world->runtime->enqueueForTesting(AgentRunTransition{.previous = again.state, .current = again,
                                                       .providerEvent = std::nullopt, .deliverySequence = 9});
  AgentRunSnapshot ended = again;
  ended.state = AgentRunLifecycleState::interrupted;
  ended.revision += 1;
  world->runtime->enqueueForTesting(AgentRunTransition{.previous = again.state, .current = ended,
                                                       .providerEvent = std::nullopt, .deliverySequence = 10});
  ASSERT_TRUE(eventually([&] { return !world->outputsOf(runID, RuntimeOutputKind::cancelled).empty(); }));
  EXPECT_EQ(world->outputsOf(runID, RuntimeOutputKind::started).size(), 1u);
  // The repeated acceptance must not move the time of the first one either.
  EXPECT_EQ(world->store.load<AgentRunRecord>(runID.rawValue(), world->owner).acknowledgedAt, record.acknowledgedAt);
}

TEST_F(ConversationRuntimeTest, ProviderEventsBecomeEventsInteractionsAndOutputs) {
  const auto run = world->acceptedRun("thread-1");
  const AgentRunID runID = run->request.runID;
  // Silent progress is stored and not shown; an unsafe detail never leaves the secure surface.
  run->sink(world->event(*run, AgentEventKind::progress, "p-empty", ""));
  // Kept in a variable because the expiry check below is computed from its occurrence time.
  const ProviderEventEnvelope asked = world->interaction(*run, AgentEventKind::question, "q-1");
  run->sink(asked);
  run->sink(world->event(*run, AgentEventKind::progress, "p-unsafe", "Running rm -rf /home/user/project now"));
  // The unsafe progress was sent last and is the one that gets an output, so once it shows, the
  // empty progress before it has been consumed and can be looked up.
  ASSERT_TRUE(eventually([&] { return !world->outputsOf(runID, RuntimeOutputKind::progress).empty(); }));
  ASSERT_TRUE(storedEvent(*world, "p-empty"));
  EXPECT_EQ(world->outputsOf(runID, RuntimeOutputKind::progress).size(), 1u);
  // The replacement is already in the stored event, not just in the output, so a later replay
  // cannot bring the command back.
  EXPECT_EQ(storedEvent(*world, "p-unsafe")->detail,
            "Sensitive or executable details are available only on the secure text surface.");
  for (const RuntimeOutput& output : world->outputsOf(runID, RuntimeOutputKind::progress)) {
    EXPECT_FALSE(output.text.find("rm -rf") != std::string::npos);
    EXPECT_FALSE(output.shouldSpeak);
  }
  ASSERT_TRUE(eventually([&] { return !world->outputsOf(runID, RuntimeOutputKind::question).empty(); }));
  const RuntimeOutput question = world->outputsOf(runID, RuntimeOutputKind::question).front();
  // The authority names the interaction, and its ID is the key under which the pending record is
  // loaded below. Without this check, an absent authority would be dereferenced.
  ASSERT_TRUE(question.interactionAuthority);
  EXPECT_EQ(question.interactionSchema, std::optional(ConversationWorld::questionSchema()));
  EXPECT_TRUE(question.shouldSpeak);
  const PendingInteractionRecord pending = world->store.load<PendingInteractionRecord>(
      question.interactionAuthority->interactionID.rawValue(), world->owner);
  EXPECT_EQ(pending.state, ProviderInteractionState::acknowledged);
  // Expiry counts from the time the provider's event occurred, not from when it was stored: a
  // question asked at 1000 would expire at 87,400.
  EXPECT_EQ(pending.expiresAt, asked.occurredAt.adding(86'400));

  run->sink(world->event(*run, AgentEventKind::completed, "done", "All tests pass."));
  ASSERT_TRUE(eventually([&] { return !world->outputsOf(runID, RuntimeOutputKind::completed).empty(); }));
  const RuntimeOutput completed = world->outputsOf(runID, RuntimeOutputKind::completed).front();
  ASSERT_TRUE(completed.speechDeliveryID);
  // A completed run queues a spoken report whose text is the same as the output's, so what is
  // heard and what is shown agree.
  const SpeechDeliveryRecord report = world->runtime->speechDelivery(*completed.speechDeliveryID);
  EXPECT_EQ(report.state, SpeechDeliveryState::queued);
  EXPECT_EQ(report.text, completed.text);
  EXPECT_FALSE(report.text.empty());
  EXPECT_EQ(world->store.load<AgentRunRecord>(runID.rawValue(), world->owner).state, "completed");
}

TEST_F(ConversationRuntimeTest, ARunThatEndsWithoutItsProvidersWordIsNeverRecordedAsCompleted) {
  // No row has a provider event. The supervisor's state alone does not prove success, so completed
  // is expected to become a failure, while interrupted is recorded and announced as cancelled.
  const RunEnding cases[] = {
      {AgentRunLifecycleState::completed, DurableEventKind::failed, RuntimeOutputKind::failed},
      {AgentRunLifecycleState::interrupted, DurableEventKind::cancelled, RuntimeOutputKind::cancelled},
      {AgentRunLifecycleState::ambiguous, DurableEventKind::failed, RuntimeOutputKind::ambiguous},
  };
  int session = 0;
  for (const RunEnding& row : cases) {
    SCOPED_TRACE(std::string(rawValue(row.state)));
    const AgentRunID runID = endAcceptedRun(*world, ++session, row.state, row.outputKind,
                                            [](const ScriptedDispatch&) { return std::nullopt; });
    // The helper's failed expectations do not end the test by themselves. Going on would call
    // front() on a list of outputs that may be empty.
    if (::testing::Test::HasFailure()) return;
    // With no provider event to take an ID from, the runtime builds one from the run ID and the
    // state's raw value, so each pair of run and ending has its own.
    const auto event = storedEvent(*world, "runtime-terminal:" + runID.rawValue() + ":" + std::string(rawValue(row.state)));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, row.eventKind);
    EXPECT_TRUE(event->isTerminal);
    if (row.state == AgentRunLifecycleState::completed) {
      EXPECT_EQ(event->detail, "Provider work ended without a final provider event.");
    }
    const RuntimeOutput output = world->outputsOf(runID, row.outputKind).front();
    EXPECT_TRUE(output.shouldSpeak);
    EXPECT_EQ(world->runtime->speechDelivery(*output.speechDeliveryID).text, output.text);
  }
}

// Claude Code answers a stop with an error of its own for the request it aborted, while the stop is still under
// way: the run ended because it was stopped, and its record, event and output say so.
TEST_F(ConversationRuntimeTest, AStoppedRunWhoseAgentReportsAnErrorAsItEndsIsCancelledNotFailed) {
  const auto run = world->acceptedRun("thread-1");
  const AgentRunID runID = run->request.runID;
  ASSERT_TRUE(eventually([&] { return !world->outputsOf(runID, RuntimeOutputKind::started).empty(); }));
  // Sends the agent's error from inside the interrupt call, which fixes the order: the stop has
  // begun but not returned. The lambda holds the local run by reference, so the interrupt must
  // finish within this test's scope.
  world->codex->duringInterrupt = [&] {
    run->sink(world->event(*run, AgentEventKind::failed, "aborted", "Request interrupted by user"));
  };
  ASSERT_FALSE(testing::runTask(world->runtime->interrupt(runID)).hasError());
  // Waits for either ending, so a run wrongly announced as failed ends the wait at once and shows
  // up in the checks below instead of as a timeout.
  ASSERT_TRUE(eventually([&] {
    return !world->outputsOf(runID, RuntimeOutputKind::cancelled).empty() ||
           !world->outputsOf(runID, RuntimeOutputKind::failed).empty();
  }));
  EXPECT_EQ(world->outputsOf(runID, RuntimeOutputKind::cancelled).size(), 1u);
  EXPECT_TRUE(world->outputsOf(runID, RuntimeOutputKind::failed).empty());
  // The agent's event keeps its own ID, but is stored with the kind cancelled although it was sent
  // as failed.
  const auto event = storedEvent(*world, "aborted");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind, DurableEventKind::cancelled);
  EXPECT_TRUE(event->isTerminal);
  EXPECT_EQ(world->store.load<AgentRunRecord>(runID.rawValue(), world->owner).state, "cancelled");
}

// The supervisor ends a run the user stopped as interrupted even when the agent's last word is an error of its own
// (its request aborted as its child is ended): that run is recorded and said as stopped. An error without a stop
// stays a failure.
TEST_F(ConversationRuntimeTest, AnAgentErrorThatEndsAStoppedRunIsRecordedAsItsStop) {
  const RunEnding cases[] = {
      {AgentRunLifecycleState::interrupted, DurableEventKind::cancelled, RuntimeOutputKind::cancelled},
      {AgentRunLifecycleState::failed, DurableEventKind::failed, RuntimeOutputKind::failed},
  };
  int session = 0;
  for (const RunEnding& row : cases) {
    SCOPED_TRACE(std::string(rawValue(row.state)));
    // The counter goes up here, before the helper uses it, so the first row gets "aborted-1" and
    // "thread-1" and the second "aborted-2" and "thread-2". With a shared event ID, the lookup
    // below would find the first row's event for both.
    const std::string eventID = "aborted-" + std::to_string(++session);
    const AgentRunID runID =
        endAcceptedRun(*world, session, row.state, row.outputKind, [&](const ScriptedDispatch& run) {
          return std::optional(world->event(run, AgentEventKind::failed, eventID, "Request aborted."));
        });
    if (::testing::Test::HasFailure()) return;
    const auto event = storedEvent(*world, eventID);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, row.eventKind);
    EXPECT_TRUE(event->isTerminal);
    // Checks the opposite output: a stopped run must not also be announced as failed, nor a failed
    // one as cancelled.
    EXPECT_TRUE(world->outputsOf(runID, row.state == AgentRunLifecycleState::interrupted ? RuntimeOutputKind::failed
                                                                                        : RuntimeOutputKind::cancelled)
                    .empty());
  }
}

TEST_F(ConversationRuntimeTest, AFailedCommitLatchesTheRuntimeAndInterruptsEveryRunThatReports) {
  const auto run = world->acceptedRun("thread-1");
  const AgentRunID runID = run->request.runID;
  // A second session, untouched by the failing run, shows that the latch closes the whole runtime
  // and not just one run.
  const SessionBinding other = world->ingest("thread-2");
  ASSERT_TRUE(eventually([&] { return !world->outputsOf(runID, RuntimeOutputKind::started).empty(); }));
  {
    // Lives only for this block. The dispatch and recovery below run with the limit lifted, so
    // their refusal comes from the latch and not from another failed write.
    FullDisk full;
    run->sink(world->event(*run, AgentEventKind::progress, "p-lost", "Compiling the sources"));
    ASSERT_TRUE(eventually([&] {
      // The list of interrupts is filled while the runtime works on its own threads, so the poll
      // reads it under its mutex.
      std::lock_guard guard(world->codex->mutex);
      return !world->codex->interrupts.empty();
    }));
  }
  EXPECT_EQ(world->codex->interrupts.front().first, runID);
  // Output follows the record: progress that could not be stored must not be shown either.
  EXPECT_TRUE(world->outputsOf(runID, RuntimeOutputKind::progress).empty());
  EXPECT_FALSE(storedEvent(*world, "p-lost"));

  const auto refused = failureOf<ConversationRuntimeError>(world->dispatch(other));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), ConversationRuntimeError::Case::persistenceUnavailable);
  EXPECT_TRUE(std::string(refused->what()).starts_with("Durable runtime persistence is unavailable. "));
  // The failure detail is bounded: 480 bytes leave room for 120 code points of up to four UTF-8
  // bytes each.
  EXPECT_LE(refused->payload().size(), 120u * 4);
  EXPECT_THROW((void)world->runtime->recover(), ConversationRuntimeError);
}

TEST_F(ConversationRuntimeTest, ATransitionOfARunNobodyCommittedLatchesTheRuntime) {
  const auto run = world->acceptedRun("thread-1");
  const SessionBinding other = world->ingest("thread-2");
  ASSERT_TRUE(eventually([&] { return !world->outputsOf(run->request.runID, RuntimeOutputKind::started).empty(); }));
  AgentRunSnapshot stranger = *world->runtime->supervisorForTesting()->snapshot(run->request.runID);
  // Everything but the ID comes from a real run, so the missing run record is what the runtime
  // stumbles on.
  stranger.runID = AgentRunID("run_stranger");
  world->runtime->enqueueForTesting(AgentRunTransition{.previous = std::nullopt, .current = stranger,
                                                       .providerEvent = std::nullopt, .deliverySequence = 1});
  // The transition is consumed asynchronously, and a dispatch made before that may still get
  // through. The dispatch is therefore repeated until one is refused for persistence.
  ASSERT_TRUE(eventually([&] {
    const auto outcome = world->dispatch(other);
    const auto refused = failureOf<ConversationRuntimeError>(outcome);
    return refused && refused->kind() == ConversationRuntimeError::Case::persistenceUnavailable;
  }));
}

TEST_F(ConversationRuntimeTest, AStatedProgressIsShownAndAStormOfItKeepsOnlyTheNewest) {
  const auto run = world->acceptedRun("thread-1");
  const AgentRunID runID = run->request.runID;
  // The burst is larger than the 64 transitions that can be pending, so steps may be merged before
  // they are stored. How many survive depends on timing, and the test does not count them.
  for (int index = 0; index < 200; ++index) {
    run->sink(world->event(*run, AgentEventKind::progress, "p-" + std::to_string(index),
                           "Step " + std::to_string(index)));
  }
  run->sink(world->event(*run, AgentEventKind::completed, "done", "All done."));
  ASSERT_TRUE(eventually([&] { return !world->outputsOf(runID, RuntimeOutputKind::completed).empty(); }));
  // Observers may miss intermediate steps, never the newest one stored before the end.
  std::optional<StoredAgentEvent> newest;
  // Each match overwrites the one before, which leaves the last stored progress. It need not be
  // "p-199", so it is looked up and not assumed.
  for (const StoredAgentEvent& stored : world->store.replayEvents(world->owner, EventCursor{0}, 1000)) {
    if (stored.event.kind == DurableEventKind::progress && stored.event.runID == runID) newest = stored;
  }
  ASSERT_TRUE(newest);
  // Compares event IDs and not texts, which ties the last output shown to that exact stored
  // record.
  ASSERT_TRUE(eventually([&] {
    const auto progress = world->outputsOf(runID, RuntimeOutputKind::progress);
    return !progress.empty() && progress.back().eventID == newest->event.id;
  }));
}

}  // namespace
}  // namespace roridud::conversation_test
