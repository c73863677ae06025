/*
 * Checks how provider events become run transitions and how those transitions reach the handler.
 * An event must first be admitted by its run, identifier and source sequence; it then raises the
 * run's revision and is queued for delivery on the callback executor. The first tests step a
 * manual executor, so their results are exact. The delivery tests put a real thread behind a
 * bounded queue and can block the handler, so they check what holds whatever the timing: order,
 * single delivery and waiting for room. There the recorded transitions are read under a mutex,
 * after the deliveries were waited for.
 */
#include <algorithm>
#include <condition_variable>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "base/async/SerialQueue.hpp"
#include "runtime_supervision/SupervisorHarness.hpp"
#include "support/Eventually.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud::supervision_test {
namespace {

using Kind = AgentEventKind;

class RunSupervisorEventTest : public SupervisorHarness {
 protected:
  // The test thread both produces and, through the manual executor, drains: a queue that never fills lets one
  // step replay hundreds of held events. The delivery tests below keep the real bound on a queue of its own.
  void SetUp() override {
    build(std::make_shared<RecoveringProvider>(),
          [](RunSupervisor::Configuration& configuration) { configuration.maximumPendingDeliveries = 4096; });
  }

  // Starts a run and acknowledges the newest dispatch, which belongs to this run only while its
  // lane is free. The run comes back running at revision 3: queued is 0, starting 1, acceptance 2
  // and running 3.
  AgentRunID acceptedRun(const SessionBinding& binding) {
    const AgentRunID runID = start(binding);
    accept(provider->dispatchCount() - 1);
    return runID;
  }
  std::int64_t revisionOf(const AgentRunID& runID) { return supervisor->snapshot(runID)->revision; }
};

TEST_F(RunSupervisorEventTest, AnEventIsAdmittedOnceAndOnlyInSourceOrderForItsExactRunAndOperation) {
  const AgentRunID runID = acceptedRun(bindings[0]);
  const auto withCursor = [&](std::string id, std::int64_t sequence, std::optional<std::string> cursor) {
    ProviderEventEnvelope sent = event(runID, std::move(id), sequence);
    sent.sourceCursor = std::move(cursor);
    return sent;
  };
  // The two strangers carry sequences 50 and 51. Had they moved the run's last sequence, the later
  // row with sequence 7 would be refused as old.
  ProviderEventEnvelope otherOperation = event(runID, "o1", 50);
  otherOperation.operationID = AgentOperationID("op_elsewhere");
  ProviderEventEnvelope otherBinding = event(runID, "b1", 51);
  otherBinding.bindingID = bindings[1].id;
  struct Row {
    const char* name;
    ProviderEventEnvelope sent;
    bool admitted;
  };
  // The rows go to one run, so their order matters: the last admitted sequence moves from 5 to 7
  // to 8, and the refused rows leave it alone. The row e7b has a new identifier but repeats
  // sequence 7, so a fresh identifier alone is not enough.
  const std::vector<Row> rows{
      {"first", withCursor("e5", 5, "c1"), true},
      {"the same event again", withCursor("e5", 5, "c1"), false},
      {"an older sequence", event(runID, "e3", 3), false},
      {"another operation", otherOperation, false},
      {"another binding", otherBinding, false},
      {"an empty identifier", event(runID, "", 60), false},
      {"a negative sequence", event(runID, "neg", -1), false},
      {"a newer sequence", withCursor("e7", 7, "c2"), true},
      {"the same cursor and sequence", withCursor("e7b", 7, "c2"), false},
      {"a later sequence without a cursor", event(runID, "e8", 8), true},
  };
  for (const Row& row : rows) {
    const std::int64_t before = revisionOf(runID);
    send(row.sent);
    EXPECT_EQ(revisionOf(runID), before + (row.admitted ? 1 : 0)) << row.name;
  }
  EXPECT_EQ(supervisor->snapshot(runID)->sourceCursor, "c2");
}

TEST_F(RunSupervisorEventTest, RememberedIdentifiersAreTheLast1024AndTheSequenceStillGuardsOlderOnes) {
  const AgentRunID runID = acceptedRun(bindings[0]);
  for (int sequence = 1; sequence <= 1024; ++sequence) supervisor->receive(event(runID, "e" + std::to_string(sequence), sequence));
  pump();
  const std::int64_t full = revisionOf(runID);
  // The refused event leaves the last sequence at 1024; had it moved to 5000, the event with 1025
  // below would be refused.
  send(event(runID, "e1", 5000));  // still among the last 1,024
  EXPECT_EQ(revisionOf(runID), full);
  send(event(runID, "e1025", 1025));
  send(event(runID, "e1", 1));  // forgotten by identifier, refused by sequence
  EXPECT_EQ(revisionOf(runID), full + 1);
  send(event(runID, "e1", 5001));
  EXPECT_EQ(revisionOf(runID), full + 2);
}

TEST_F(RunSupervisorEventTest, AFullBufferBeforeTheAcknowledgementDropsProgressFirstAndKeepsTheFirstTerminalEvent) {
  const AgentRunID progressRun = start(bindings[0]);
  // The buffer holds 256 events, so the 257th progress report costs one of them. After acceptance
  // the revision is 1 + 2 + 256 = 259.
  for (int sequence = 1; sequence <= 257; ++sequence) {
    supervisor->receive(event(progressRun, "p" + std::to_string(sequence), sequence));
  }
  pump();
  accept(0);
  // 256 of the 257 are replayed after the two acceptance steps (starting was revision 1).
  EXPECT_EQ(revisionOf(progressRun), 1 + 2 + 256);

  const AgentRunID terminalRun = start(bindings[1]);
  for (int sequence = 1; sequence <= 256; ++sequence) {
    supervisor->receive(event(terminalRun, "s" + std::to_string(sequence), sequence, Kind::started));
  }
  // Both terminal events arrive on a full buffer. The first is kept on top of the 256 others,
  // which gives revision 260, and the later failure neither changes the state nor leaves a reason.
  ProviderEventEnvelope failedLater = event(terminalRun, "f", 258, Kind::failed);
  send(event(terminalRun, "c", 257, Kind::completed));
  send(failedLater);
  accept(1);
  const auto finished = supervisor->snapshot(terminalRun);
  EXPECT_EQ(finished->state, State::completed);
  EXPECT_EQ(finished->revision, 1 + 2 + 256 + 1);
  EXPECT_FALSE(finished->safeFailure);
}

TEST_F(RunSupervisorEventTest, AnExactInteractionIsShownBeforeTheAcknowledgementOnlyOnceTheBufferIsFull) {
  const AgentRunID runID = start(bindings[0]);
  const ProviderEventEnvelope early = interaction(runID, "q-early", 1);
  ProviderEventEnvelope unbound = event(runID, "a-unbound", 2, Kind::approval);
  unbound.requestID = "req-unbound";
  unbound.actionClass = "command";
  send(early);
  send(unbound);
  // Two interactions and the 254 events from 3 to 256 make exactly 256, so the buffer is full but
  // has not overflowed, and nothing is shown yet.
  for (int sequence = 3; sequence <= 256; ++sequence) {
    supervisor->receive(event(runID, "s" + std::to_string(sequence), sequence, Kind::started));
  }
  pump();
  EXPECT_EQ(stateOf(runID), State::starting);
  const ProviderEventEnvelope overflow = interaction(runID, "q-overflow", 300);
  send(overflow);
  // The overflow shows the held question first and the new one after it, behind queued and
  // starting at indexes 0 and 1. The held approval is left out.
  auto shown = log.of(runID);
  ASSERT_EQ(shown.size(), 4U);
  EXPECT_EQ(shown[2].providerEvent->eventID, "q-early");
  EXPECT_EQ(shown[3].providerEvent->eventID, "q-overflow");
  EXPECT_EQ(stateOf(runID), State::waitingApproval);

  // The held approval from before the shown question is never replayed.
  accept(0);
  for (const AgentRunTransition& transition : log.of(runID)) {
    EXPECT_FALSE(transition.providerEvent && transition.providerEvent->eventID == "a-unbound");
  }
  EXPECT_EQ(stateOf(runID), State::waitingApproval);

  // Settling a shown interaction before the acknowledgement returns the run to waiting for it.
  const AgentRunID settledEarly = start(bindings[2]);
  for (int sequence = 1; sequence <= 256; ++sequence) {
    supervisor->receive(event(settledEarly, "s" + std::to_string(sequence), sequence, Kind::started));
  }
  const ProviderEventEnvelope shownEarly = interaction(settledEarly, "q-shown", 257);
  send(shownEarly);
  EXPECT_EQ(stateOf(settledEarly), State::waitingApproval);
  // The run was not acknowledged yet, so settling cannot make it running; it goes back to
  // starting.
  send(settling(shownEarly, "r-shown", 258));
  EXPECT_EQ(stateOf(settledEarly), State::starting);

  // Without the authority to be bound, the interaction makes the dispatch uncertain.
  const AgentRunID other = start(bindings[1]);
  for (int sequence = 1; sequence <= 256; ++sequence) {
    supervisor->receive(event(other, "s" + std::to_string(sequence), sequence, Kind::started));
  }
  ProviderEventEnvelope schemaless = interaction(other, "q-bare", 257);
  // Only the schema is taken away, and that is enough: with the buffer full the question is
  // neither shown nor held for later, and the run ends as ambiguous.
  schemaless.interactionSchema.reset();
  send(schemaless);
  EXPECT_EQ(stateOf(other), State::ambiguous);
  EXPECT_EQ(supervisor->snapshot(other)->safeFailure,
            "Provider emitted an unbound interaction after the pre-ack buffer filled.");
}

TEST_F(RunSupervisorEventTest, SettlementsApplyOnlyToTheExactOpenInteraction) {
  const AgentRunID runID = acceptedRun(bindings[0]);
  // No interaction is open here, yet the uncertain report still passes as an event.
  send(event(runID, "u0", 1, Kind::interactionUncertain));
  EXPECT_EQ(log.of(runID).back().providerEvent->eventID, "u0");

  const ProviderEventEnvelope asked = interaction(runID, "q1", 2);
  send(asked);
  // Each mismatch changes one field of a correct settlement: the resolved event here, the request
  // ID below. Either is enough to leave the question open.
  ProviderEventEnvelope otherResolution = settling(asked, "r-wrong", 3);
  otherResolution.resolvedInteractionEventID = "q0";
  send(otherResolution);
  ProviderEventEnvelope otherUncertain = settling(asked, "u-wrong", 4, Kind::interactionUncertain);
  otherUncertain.requestID = "req-other";
  send(otherUncertain);
  EXPECT_EQ(stateOf(runID), State::waitingApproval);
  send(settling(asked, "u1", 5, Kind::interactionUncertain));
  EXPECT_EQ(stateOf(runID), State::running);

  ProviderEventEnvelope failed = event(runID, "f1", 6, Kind::failed);
  failed.safeDetail = "The tests failed.";
  send(failed);
  EXPECT_EQ(supervisor->snapshot(runID)->safeFailure, "The tests failed.");
  // The step before the last still has no reason: a transition holds the snapshot of its own
  // moment, and the later failure does not reach back into it.
  EXPECT_EQ(log.of(runID)[log.of(runID).size() - 2].current.safeFailure, std::nullopt);
}

TEST_F(RunSupervisorEventTest, ALiveUncertainTransportFreezesTheLaneAndAConfirmedRetirementWaitsForTheUser) {
  const AgentRunID runID = acceptedRun(bindings[0]);
  // This run waits behind the first on the same lane, and the uncertain transport settles it too,
  // with a reason of its own.
  const AgentRunID queued = start(bindings[0]);
  ProviderEventEnvelope uncertain = event(runID, "t1", 1, Kind::transportUncertain);
  // Even a confirmed retirement does not open the lane by itself. It stays frozen until the
  // ambiguous run is interrupted, and then a new start is taken.
  uncertain.transportRetirementConfirmed = true;
  send(uncertain);
  EXPECT_EQ(stateOf(runID), State::ambiguous);
  EXPECT_EQ(supervisor->snapshot(queued)->safeFailure, "The shared provider transport outcome is uncertain.");
  EXPECT_EQ(failure<RunSupervisorError>(tryStart(bindings[0])), RunSupervisorError::bindingLaneFrozen(bindings[0].id));
  EXPECT_TRUE(interrupt(runID)->hasValue());
  EXPECT_TRUE(tryStart(bindings[0])->hasValue());
}

TEST_F(RunSupervisorEventTest, ALongQueueIsHandedOutABoundedShareAtATimeInOrderAndOnceEach) {
  const AgentRunID runID = acceptedRun(bindings[0]);
  const std::size_t before = log.of(runID).size();
  constexpr int sent = 100;
  // Every tenth is a progress report: it follows another kind, so it is queued on its own and crosses the turn
  // boundaries like the rest.
  for (int sequence = 1; sequence <= sent; ++sequence) {
    supervisor->receive(event(runID, "e" + std::to_string(sequence), sequence,
                              sequence % 10 == 0 ? Kind::progress : Kind::started));
  }
  // Other work of the callback queue, waiting behind the first share: it gets its turn between shares.
  std::vector<std::size_t> handedAtEachTurn;
  std::function<void()> otherWork = [&] {
    handedAtEachTurn.push_back(log.of(runID).size() - before);
    // The job posts itself again only while transitions remain; without that stop the pump would
    // never find the queue idle.
    if (handedAtEachTurn.back() < sent) callbacks.post([&] { otherWork(); });
  };
  callbacks.post([&] { otherWork(); });
  pump();

  constexpr std::size_t share = RunSupervisor::maximumDeliveriesPerTurn;
  std::vector<std::size_t> expected;
  // A share of 30, for example, would give 30, 60, 90 and then 100. The strict comparison keeps
  // 100 from being listed twice when the share divides it.
  for (std::size_t handed = share; handed < sent; handed += share) expected.push_back(handed);
  expected.push_back(sent);
  EXPECT_EQ(handedAtEachTurn, expected);
  EXPECT_EQ(callbacks.pendingCount(), 0U);

  const std::vector<AgentRunTransition> seen = log.of(runID);
  ASSERT_EQ(seen.size(), before + sent);
  for (int index = 0; index < sent; ++index) {
    const AgentRunTransition& transition = seen[before + static_cast<std::size_t>(index)];
    EXPECT_EQ(transition.providerEvent->eventID, "e" + std::to_string(index + 1));
    // Delivery numbers go on without a gap from the last transition before the burst, so nothing
    // was dropped or collapsed.
    EXPECT_EQ(transition.deliverySequence, seen[before - 1].deliverySequence + index + 1);
  }
  // The drain let go once the queue was empty: the next change is handed out by a new one.
  send(event(runID, "after", sent + 1, Kind::started));
  EXPECT_EQ(log.of(runID).back().providerEvent->eventID, "after");
}

TEST_F(RunSupervisorEventTest, TransitionsStillQueuedWhenTheSupervisorEndsAreNotHandedOut) {
  const AgentRunID runID = acceptedRun(bindings[0]);
  const std::size_t before = log.of(runID).size();
  for (int sequence = 1; sequence <= 100; ++sequence) {
    supervisor->receive(event(runID, "e" + std::to_string(sequence), sequence, Kind::started));
  }
  ASSERT_TRUE(callbacks.runOne());
  ASSERT_EQ(log.of(runID).size() - before, RunSupervisor::maximumDeliveriesPerTurn);
  // The rest is still queued when the supervisor goes; the pump then runs the jobs left behind,
  // and they must hand out nothing more.
  supervisor.reset();
  pump();
  EXPECT_EQ(log.of(runID).size() - before, RunSupervisor::maximumDeliveriesPerTurn);
}

// Hands transitions out on a real thread, so a test can hold the handler and watch producers wait.
// One mutex guards the flags of the gate and another the record of transitions; the handler takes
// them one after the other, not both at once.
class RunSupervisorDeliveryTest : public RunSupervisorEventTest {
 protected:
  // Blocks the handler on its first transition caused by `eventID` until released.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
  };

  // Transitions go to a queue with a thread of its own, and the handler records them.
  void buildOn(const std::string& gatedEventID) {
    callbackExecutor = &queue;
    // This second build follows the one in SetUp and passes no change to the configuration, so the
    // delivery bound is the default and not 4096.
    build(std::make_shared<RecoveringProvider>());
    // The event ID is captured by value because the parameter is gone when the handler runs. A
    // gated transition is recorded only after its release.
    handler = [&, gatedEventID](const AgentRunTransition& transition) {
      if (transition.providerEvent && transition.providerEvent->eventID == gatedEventID) {
        std::unique_lock guard(gate.mutex);
        gate.holding = true;
        gate.changed.notify_all();
        gate.changed.wait(guard, [&] { return gate.released; });
      }
      std::lock_guard guard(seenMutex);
      seen.push_back(transition);
    };
  }

  // Starts a run with the recording handler and, if asked, acknowledges its dispatch. The newest
  // dispatch is taken, so the lane must be free. The start must have settled by the time the tasks
  // are idle, since the result is then read without a check.
  AgentRunID startWithHandler(const SessionBinding& binding, bool acknowledge = true) {
    auto result = std::make_shared<std::optional<Outcome<AgentRunID>>>();
    spawn<AgentRunID>(tasks,
                      supervisor->start(AgentTaskID("task"), SessionBindingSelector::binding(binding.id), "Go",
                                        dispatchAuthorization(), handler),
                      [result](Outcome<AgentRunID> outcome) { result->emplace(std::move(outcome)); });
    tasks.runUntilIdle();
    if (acknowledge) {
      provider->dispatchNumber(provider->dispatchCount() - 1)->accept();
      tasks.runUntilIdle();
    }
    return std::move(**result).value();
  }

  // Polls a condition that no notification announces, within the process budget.
  static bool eventually(const std::function<bool()>& condition) {
    return testing::eventually(condition, {.every = std::chrono::milliseconds(1)});
  }

  // Waits until every queued transition was handed out. A drain hands out a share per turn and posts the rest
  // behind what waits on the queue, so one sync may return between shares; a sync that saw nothing handed out
  // had no share left before it.
  void waitForDeliveries() {
    // The starting value matches no real count, so at least two syncs happen. With 64 seen after
    // the first and 64 after the second, the wait ends.
    for (std::size_t handed = std::numeric_limits<std::size_t>::max();;) {
      queue.sync([] {});
      // The lock is taken only after the sync: the handler needs it on the queue's thread, so
      // holding it across the sync could deadlock.
      std::lock_guard guard(seenMutex);
      if (seen.size() == handed) return;
      handed = seen.size();
    }
  }

  static bool waitFor(Gate& gate, const std::function<bool()>& condition) {
    std::unique_lock guard(gate.mutex);
    // The condition is checked under the gate's mutex, and the timeout turns a missing release
    // into a false result instead of a hang.
    return gate.changed.wait_for(guard, testing::processBudget, condition);
  }

  RunSupervisor::TransitionHandler handler;
  Gate gate;
  std::vector<AgentRunTransition> seen;
  std::mutex seenMutex;
  // Declared last, so that it drains before what its jobs touch is gone.
  SerialQueue queue{"test.transitions"};
};

TEST_F(RunSupervisorDeliveryTest, AFullDeliveryQueueHoldsBackOtherTransitionsButCollapsesProgress) {
  buildOn("gate");
  const AgentRunID runID = startWithHandler(bindings[0]);
  supervisor->receive(event(runID, "gate", 1, Kind::started));
  ASSERT_TRUE(waitFor(gate, [&] { return gate.holding; }));

  // With the handler held, 200 progress reports collapse into one queued transition, and 63 more fill the queue.
  for (int sequence = 2; sequence <= 201; ++sequence) supervisor->receive(event(runID, "p" + std::to_string(sequence), sequence));
  // Reports p2 to p201 arrive next to each other and leave only p201. With s202 to s264 behind it,
  // 64 transitions wait.
  for (int sequence = 202; sequence <= 264; ++sequence) {
    supervisor->receive(event(runID, "s" + std::to_string(sequence), sequence, Kind::started));
  }
  // A progress report finding the queue full is dropped without waiting; another change waits for room.
  supervisor->receive(event(runID, "p-dropped", 265));
  std::atomic<bool> blockedProducerDone{false};
  std::thread producer([&] {
    supervisor->receive(event(runID, "s266", 266, Kind::started));
    // The flag is set before the lock and the notice, so a waiter that checks it under the mutex
    // cannot miss it.
    blockedProducerDone = true;
    std::lock_guard guard(gate.mutex);
    gate.changed.notify_all();
  });
  // Revisions: queued, starting, accepted and running, then one per admitted event up to s266.
  ASSERT_TRUE(eventually([&] { return supervisor->snapshot(runID)->revision == 3 + 266; }));
  // Revision 269 is 3 + 266 and so counts p-dropped too: that report was admitted and only its
  // delivery was dropped. It also counts s266 while its producer is still inside receive, so the
  // change is made before the wait for room.
  EXPECT_FALSE(blockedProducerDone);
  {
    std::lock_guard guard(gate.mutex);
    gate.released = true;
    gate.changed.notify_all();
  }
  ASSERT_TRUE(waitFor(gate, [&] { return blockedProducerDone.load(); }));
  producer.join();
  waitForDeliveries();

  std::lock_guard guard(seenMutex);
  std::vector<std::string> progress;
  std::int64_t previousSequence = 0;
  for (const AgentRunTransition& transition : seen) {
    EXPECT_GT(transition.deliverySequence, previousSequence);
    previousSequence = transition.deliverySequence;
    if (transition.providerEvent && transition.providerEvent->kind == Kind::progress) {
      progress.push_back(transition.providerEvent->eventID);
    }
  }
  EXPECT_EQ(progress, std::vector<std::string>{"p201"});
  EXPECT_EQ(seen.back().providerEvent->eventID, "s266");
  EXPECT_EQ(seen.front().deliverySequence, 1);
  windDown();
}

TEST_F(RunSupervisorDeliveryTest, ABurstFromManyThreadsIsDeliveredOnceEachAndInSourceOrder) {
  // No event has this ID, so the gate does not hold the handler.
  buildOn("never");
  std::vector<AgentRunID> runs;
  for (int lane = 0; lane < 4; ++lane) runs.push_back(startWithHandler(bindings[lane]));

  constexpr int perRun = 2'500;
  std::vector<std::thread> producers;
  for (int thread = 0; thread < 4; ++thread) {
    producers.emplace_back([&, thread] {
      std::mt19937 shuffle(static_cast<unsigned>(thread));
      for (int index = 0; index < perRun; ++index) {
        for (const AgentRunID& runID : runs) {
          // Every thread sends every event once; some arrive late, some are sent twice.
          const int sequence = index + 1 + static_cast<int>(shuffle() % 3) - 1;
          // Index 0 draws 0, 1 or 2, and 0 becomes 1; index 2499 draws 2499, 2500 or 2501, and
          // 2501 becomes 2500.
          const int clamped = std::clamp(sequence, 1, perRun);
          supervisor->receive(event(runID, "e" + std::to_string(clamped), clamped,
                                    clamped % 5 == 0 ? Kind::progress : Kind::started));
        }
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  waitForDeliveries();

  std::lock_guard guard(seenMutex);
  for (const AgentRunID& runID : runs) {
    std::set<std::string> delivered;
    std::int64_t lastSource = 0;
    std::int64_t lastDelivery = 0;
    std::size_t count = 0;
    for (const AgentRunTransition& transition : seen) {
      if (!(transition.current.runID == runID)) continue;
      EXPECT_GT(transition.deliverySequence, lastDelivery);
      lastDelivery = transition.deliverySequence;
      if (!transition.providerEvent) continue;
      ++count;
      EXPECT_TRUE(delivered.insert(transition.providerEvent->eventID).second) << transition.providerEvent->eventID;
      EXPECT_GT(transition.providerEvent->sourceSequence, lastSource);
      lastSource = transition.providerEvent->sourceSequence;
    }
    // No exact count can be asked: an event that arrives after a newer one is refused, and
    // neighbouring progress reports may collapse.
    EXPECT_GT(count, 0U);
  }
  windDown();
}

TEST_F(RunSupervisorDeliveryTest, EventsRacingTheAcknowledgementAreDeliveredOnceEachInOrder) {
  buildOn("never");
  const AgentRunID runID = startWithHandler(bindings[0], false);
  // With 200 events the buffer of 256 cannot overflow, and none is a progress report that could
  // collapse. So however the threads interleave, all are delivered and the revision ends at 3 +
  // 200 = 203.
  constexpr int sent = 200;
  std::thread eventThread([&] {
    for (int sequence = 1; sequence <= sent; ++sequence) {
      supervisor->receive(event(runID, "e" + std::to_string(sequence), sequence, Kind::started));
    }
  });
  provider->dispatchNumber(0)->accept();
  tasks.runUntilIdle();
  eventThread.join();
  waitForDeliveries();

  EXPECT_EQ(supervisor->snapshot(runID)->revision, 3 + sent);
  std::lock_guard guard(seenMutex);
  std::int64_t lastSource = 0;
  int delivered = 0;
  for (const AgentRunTransition& transition : seen) {
    if (!transition.providerEvent) continue;
    ++delivered;
    EXPECT_GT(transition.providerEvent->sourceSequence, lastSource);
    lastSource = transition.providerEvent->sourceSequence;
  }
  EXPECT_EQ(delivered, sent);
  windDown();
}

TEST_F(RunSupervisorDeliveryTest, TheSupervisorEndingUnderABurstLeavesAnOrderedPrefixDeliveredOnce) {
  buildOn("never");
  const AgentRunID runID = startWithHandler(bindings[0]);
  const ProviderEventEnvelope shape = event(runID, "shape", 1, Kind::started);
  constexpr int sent = 5'000;
  std::atomic<int> produced{0};
  // The producer keeps the supervisor alive while it sends, as a provider's sink does; the test lets go meanwhile.
  std::thread producer([held = supervisor, shape, &produced]() mutable {
    for (int sequence = 1; sequence <= sent; ++sequence) {
      ProviderEventEnvelope sentEvent = shape;
      sentEvent.eventID = "e" + std::to_string(sequence);
      sentEvent.sourceSequence = sequence;
      if (sequence % 7 == 0) sentEvent.kind = Kind::progress;
      held->receive(sentEvent);
      produced = sequence;
    }
    held.reset();
  });
  // More than 500 events have gone in by then, so the test gives up its reference after the burst
  // is well under way.
  ASSERT_TRUE(eventually([&] { return produced.load() > sent / 10; }));
  const std::weak_ptr<RunSupervisor> gone = supervisor;
  supervisor.reset();
  producer.join();
  // The supervisor is polled for rather than assumed gone after the join; each try first lets the
  // jobs already on the queue finish.
  ASSERT_TRUE(eventually([&] {
    queue.sync([] {});
    return gone.expired();
  }));
  waitForDeliveries();

  std::lock_guard guard(seenMutex);
  std::set<std::string> delivered;
  std::int64_t lastSource = 0;
  std::int64_t lastDelivery = 0;
  for (const AgentRunTransition& transition : seen) {
    EXPECT_GT(transition.deliverySequence, lastDelivery);
    lastDelivery = transition.deliverySequence;
    if (!transition.providerEvent) continue;
    EXPECT_TRUE(delivered.insert(transition.providerEvent->eventID).second) << transition.providerEvent->eventID;
    EXPECT_GT(transition.providerEvent->sourceSequence, lastSource);
    lastSource = transition.providerEvent->sourceSequence;
  }
  // How many were delivered depends on timing, so the test asks only for some, in order and
  // without repeats.
  EXPECT_FALSE(delivered.empty());
  windDown();
}

}  // namespace
}  // namespace roridud::supervision_test
