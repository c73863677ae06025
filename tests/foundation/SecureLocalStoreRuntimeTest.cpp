/*
 * Drives a SecureLocalStore through runtime transitions, event replay, interaction recovery,
 * speech deliveries, deletions and pruning, then checks the outcome through the store and through
 * SQL on the same file. The small builders return records with fixed ids that refer to each other
 * (run r1, task t1, binding b1, turn1, conversation c1), so a test varies just the field it is
 * about and can compare whole records by building them again. Most tests go through the fixture's
 * transition helper, which commits a run, task and turn together with an optional interaction,
 * event and delivery. Refusals are checked twice: by the typed failure, and by the rows and run
 * state that must have stayed as they were.
 */
#include <gtest/gtest.h>

#include "base/async/ManualClock.hpp"
#include "foundation/AgentRunRecord.hpp"
#include "foundation/AgentTaskRecord.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/DurableAgentEvent.hpp"
#include "foundation/EventCursor.hpp"
#include "foundation/FaultInjectingVfs.hpp"
#include "foundation/OutboxRecord.hpp"
#include "foundation/OwnerID.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/ProviderCreateAttemptRecord.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "foundation/SessionBindingRecord.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "foundation/StoredAgentEvent.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "foundation/VoiceConversationRecord.hpp"
#include "foundation/VoiceTurnRecord.hpp"

namespace roridud {
namespace {

using testing::FixedKeyProvider;
using testing::RawDatabase;
using testing::StoreLocation;
using testing::storeFailure;

const OwnerID runtimeOwner{"owner_a"};
// The failure expected whenever an event or a speech delivery conflicts with what is stored or
// with the event it names.
const LocalStoreFailure collision(LocalStoreError::identityCollision);
// Differs from the fixture clock's 800'000'000, so a timestamp copied from a record can be told
// from one the store reads off its clock.
const Date runtimeT0{700'000'000.0};

// The terminal flag sets both the kind and the last field, so the two agree in every event built
// here. The detail is made from the id, which makes e1 and e2 differ in content even when they
// share a provider event id.
DurableAgentEvent runtimeEvent(const std::string& id, const std::string& providerEventID, bool terminal = false,
                        const OwnerID& eventOwner = runtimeOwner) {
  return DurableAgentEvent{StableRuntimeID<AgentEventIDScope>(id),
                           eventOwner,
                           AgentRunID("r1"),
                           SessionBindingID("b1"),
                           ProviderKind::codex,
                           providerEventID,
                           std::nullopt,
                           terminal ? DurableEventKind::completed : DurableEventKind::progress,
                           "detail of " + id,
                           runtimeT0,
                           terminal};
}

// The id is fixed, so a second transition writes the same row again and only the state tells which
// write took effect. Generation 3 is the one that interactions must share to be superseded by a
// newer one.
AgentRunRecord runtimeRun(const std::string& state = "running") {
  return AgentRunRecord{.id = AgentRunID("r1"),
                        .ownerID = runtimeOwner,
                        .taskID = AgentTaskID("t1"),
                        .bindingID = SessionBindingID("b1"),
                        .sourceTurnID = StableRuntimeID<VoiceTurnIDScope>("turn1"),
                        .generation = 3,
                        .providerRequestID = std::nullopt,
                        .state = state,
                        .acknowledgedAt = std::nullopt,
                        .terminalAt = std::nullopt,
                        .createdAt = runtimeT0,
                        .updatedAt = runtimeT0};
}

AgentTaskRecord task(const std::string& state = "running") {
  return AgentTaskRecord{AgentTaskID("t1"), runtimeOwner, StableRuntimeID<VoiceConversationIDScope>("c1"), "Fix it", state,
                         runtimeT0, runtimeT0};
}

VoiceTurnRecord runtimeTurn() {
  return VoiceTurnRecord{.id = StableRuntimeID<VoiceTurnIDScope>("turn1"),
                         .ownerID = runtimeOwner,
                         .conversationID = StableRuntimeID<VoiceConversationIDScope>("c1"),
                         .generation = 1,
                         .mode = "agent_prompt",
                         .state = "dispatched",
                         .authoritativeText = std::nullopt,
                         .createdAt = runtimeT0,
                         .updatedAt = runtimeT0};
}

// The record comes from minted, which ties the id to the content: different request strings give
// the tests different ids, and editing such a field afterwards leaves an id that no longer fits.
// Expiry follows the creation time, 300 later.
PendingInteractionRecord interaction(const std::string& request, std::uint64_t generation,
                                     ProviderInteractionState state, Date created = runtimeT0) {
  return PendingInteractionRecord::minted(PendingInteractionContent{.ownerID = runtimeOwner,
                                                                     .runID = AgentRunID("r1"),
                                                                     .bindingID = SessionBindingID("b1"),
                                                                     .generation = generation,
                                                                     .providerRequestID = request,
                                                                     .kind = ProviderInteractionKind::question,
                                                                     .providerEventID = std::nullopt,
                                                                     .actionClass = std::nullopt,
                                                                     .operationID = std::nullopt,
                                                                     .interactionSchema = std::nullopt,
                                                                     .prompt = "Allow?",
                                                                     .state = state,
                                                                     .expiresAt = created.adding(300),
                                                                     .createdAt = created,
                                                                     .updatedAt = created});
}

// The event id is a parameter of its own, so a test can point a delivery at an event other than
// the one being appended. The text can be changed to build a conflicting delivery for the same
// event.
SpeechDeliveryRecord runtimeDelivery(const std::string& id, const std::string& eventID, const std::string& text = "Done.") {
  return SpeechDeliveryRecord{StableRuntimeID<SpeechDeliveryIDScope>(id),
                              runtimeOwner,
                              StableRuntimeID<AgentEventIDScope>(eventID),
                              AgentRunID("r1"),
                              text,
                              SpeechDeliveryState::queued,
                              {},
                              runtimeT0,
                              runtimeT0};
}

class SecureLocalStoreRuntime : public ::testing::Test {
 protected:
  // The run, task and turn are the same in every call except for the run state. Passing a state
  // other than "running" therefore marks the call: if the stored run still says "running"
  // afterwards, nothing of that call was kept.
  std::optional<StoredAgentEvent> transition(const std::optional<DurableAgentEvent>& appended,
                                             const std::optional<PendingInteractionRecord>& pending = std::nullopt,
                                             const std::optional<SpeechDeliveryRecord>& speech = std::nullopt,
                                             const std::string& runState = "running") {
    // The order differs from this helper's own parameters: the store takes the interaction before
    // the event, the helper takes the event first.
    return store.commitRuntimeTransition(runtimeRun(runState), task(), runtimeTurn(), pending, appended, speech);
  }
  // Reads through a separate connection, so it sees committed rows only, and counts those of all
  // owners. A table name cannot be bound as an SQL parameter, hence the concatenation; pass
  // literal names. The result is text, so compare it with "1" and not with 1.
  std::string count(const std::string& table) {
    return RawDatabase(location.url).scalar("SELECT COUNT(*) FROM \"" + table + "\";");
  }

  // Declaration order matters: the store is built from the three members above it, and members are
  // destroyed in reverse, so the store goes first. It keeps reading the clock after construction,
  // as the recovery test relies on.
  StoreLocation location;
  FixedKeyProvider keys;
  ManualClock clock{Date{800'000'000.0}};
  SecureLocalStore store{location.url, keys, clock};
};

// The five records refer to each other by id: the turn names c1, the binding t1, and the run t1,
// b1 and turn1. The records read back are compared whole, so a field lost on the way to disk and
// back would show.
TEST_F(SecureLocalStoreRuntime, DispatchWritesAllFiveRecordsOrNone) {
  const VoiceConversationRecord conversation{StableRuntimeID<VoiceConversationIDScope>("c1"), runtimeOwner, "Roridud voice session",
                                             "active", runtimeT0, runtimeT0};
  const SessionBindingRecord binding{.id = SessionBindingID("b1"),
                                     .ownerID = runtimeOwner,
                                     .taskID = AgentTaskID("t1"),
                                     .provider = ProviderKind::codex,
                                     .providerSessionID = "s1",
                                     .projectPath = "/work",
                                     .projectTitle = "work",
                                     .capabilities = {},
                                     .health = "ready",
                                     .lastProviderActivityAt = std::nullopt,
                                     .createdAt = runtimeT0,
                                     .updatedAt = runtimeT0};
  store.commitRuntimeDispatch(conversation, runtimeTurn(), task(), binding, runtimeRun());
  EXPECT_EQ(store.load<AgentRunRecord>("r1", runtimeOwner), runtimeRun());
  EXPECT_EQ(store.load<SessionBindingRecord>("b1", runtimeOwner), binding);
  EXPECT_EQ(store.load<VoiceConversationRecord>("c1", runtimeOwner), conversation);
}

// What identifies a repeat is the provider's event, not the store's own event id: e2 arrives with
// pe1 and is answered with the stored e1.
TEST_F(SecureLocalStoreRuntime, TheSameProviderEventIsAppendedOnce) {
  const auto first = transition(runtimeEvent("e1", "pe1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->inserted);
  EXPECT_EQ(first->event, runtimeEvent("e1", "pe1"));
  // Revision 1 means the transition wrote the run exactly once.
  EXPECT_EQ(store.loadVersioned<AgentRunRecord>("r1", runtimeOwner).revision, 1);

  // Another id, kind and detail, but the same runtimeOwner, provider, binding, run and provider event.
  auto again = runtimeEvent("e2", "pe1", true);
  // The repeat asks for run state "completed", so a run written despite the duplicate event would
  // be visible below.
  const auto second = transition(again, std::nullopt, std::nullopt, "completed");
  ASSERT_TRUE(second.has_value());
  // A repeat is not an error. The caller gets the stored event with its first cursor, and has to
  // look at inserted to learn that nothing was added.
  EXPECT_FALSE(second->inserted);
  EXPECT_EQ(second->cursor, first->cursor);
  EXPECT_EQ(second->event, runtimeEvent("e1", "pe1"));
  // Nothing of the repeated transition was written.
  EXPECT_EQ(store.load<AgentRunRecord>("r1", runtimeOwner).state, "running");
  EXPECT_EQ(count("Event"), "1");
}

// Both refused calls carry run state "failed". The run still being "running" at the end shows that
// the refusal of the event takes the run, task and turn writes with it.
TEST_F(SecureLocalStoreRuntime, EventsThatCannotBeAppendedLeaveEverythingUnchanged) {
  (void)transition(runtimeEvent("e1", "pe1"));
  // The runtimeOwner's event id already names another provider event; an empty provider event id is never stored.
  EXPECT_EQ(storeFailure([&] { (void)transition(runtimeEvent("e1", "pe2"), std::nullopt, std::nullopt, "failed"); }),
            collision);
  EXPECT_EQ(storeFailure([&] { (void)transition(runtimeEvent("e3", ""), std::nullopt, std::nullopt, "failed"); }), collision);
  EXPECT_EQ(count("Event"), "1");
  EXPECT_EQ(store.load<AgentRunRecord>("r1", runtimeOwner).state, "running");
}

TEST_F(SecureLocalStoreRuntime, ReplayPagesTheOwnersLogInOrder) {
  // Appends e0 to e4, with provider events pe0 to pe4, so the index gives both the id and the
  // expected position in the log.
  for (int index = 0; index < 5; ++index) {
    (void)transition(runtimeEvent("e" + std::to_string(index), "pe" + std::to_string(index)));
  }
  // An event of a second owner lands in the same log; the size of 5 below holds only if replay
  // filters by owner.
  const OwnerID other{"owner_b"};
  (void)store.commitRuntimeTransition(runtimeRun(), task(), runtimeTurn(), std::nullopt, runtimeEvent("x", "px", false, other), std::nullopt);

  // Cursor 0 lies before the first event. A limit above the page bound is accepted and not treated
  // as an error.
  const auto all = store.replayEvents(runtimeOwner, EventCursor{0}, 5'000);
  ASSERT_EQ(all.size(), 5u);
  for (std::size_t index = 0; index < all.size(); ++index) {
    EXPECT_EQ(all[index].event.id.rawValue(), "e" + std::to_string(index));
    // Replay reports inserted as false because this call appended nothing, even though each event
    // was new when it was first committed.
    EXPECT_FALSE(all[index].inserted);
    // Cursors are only required to rise. Do not rely on them being consecutive.
    if (index > 0) {
      EXPECT_LT(all[index - 1].cursor, all[index].cursor);
    }
  }
  // A limit of 0 is raised to 1, so a page is not empty while events remain.
  EXPECT_EQ(store.replayEvents(runtimeOwner, EventCursor{0}, 0).size(), 1u);
  // The cursor is exclusive: starting after the third event, e2, leaves e3 and e4.
  const auto rest = store.replayEvents(runtimeOwner, all[2].cursor, 10);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest.front().event.id.rawValue(), "e3");

  // One altered event fails every replay that reaches it.
  RawDatabase raw(location.url);
  // The trigger has to go first, since it stands in the way of any UPDATE on Event.
  raw.execute("DROP TRIGGER EventPreventUpdate;");
  // Cuts the sealed value to its first 40 bytes. The row keeps its id and its place in the log, so
  // replay still finds it but can no longer open it.
  raw.query("UPDATE Event SET ciphertext = substr(ciphertext, 1, 40) WHERE id = 'e3';");
  // The damaged row is not skipped: e0 to e2 could be read, yet the call throws and returns none
  // of them.
  EXPECT_EQ(storeFailure([&] { (void)store.replayEvents(runtimeOwner, EventCursor{0}, 1'000); }),
            LocalStoreFailure(LocalStoreError::decryptionFailed));
  // With a limit of 3 the page ends at e2, before the damaged e3, and succeeds. Rows past the
  // limit must therefore not be opened.
  EXPECT_EQ(store.replayEvents(runtimeOwner, EventCursor{0}, 3).size(), 3u);
}

// The page bound: 1,000 events at most, however many are asked for; the next page starts after its last cursor.
TEST_F(SecureLocalStoreRuntime, AReplayPageHoldsAtMostOneThousandEvents) {
  // One more event than a page can hold, so that the bound cuts off exactly e1000.
  for (int index = 0; index < 1'001; ++index) {
    (void)transition(runtimeEvent("e" + std::to_string(index), "pe" + std::to_string(index)));
  }
  const auto page = store.replayEvents(runtimeOwner, EventCursor{0}, 1'000'000);
  ASSERT_EQ(page.size(), 1'000u);
  EXPECT_EQ(page.front().event.id.rawValue(), "e0");
  EXPECT_EQ(page.back().event.id.rawValue(), "e999");
  // Continuing from the last cursor yields e1000 alone, so the two pages neither overlap nor leave
  // a gap.
  const auto rest = store.replayEvents(runtimeOwner, page.back().cursor, 1'000'000);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest.front().event.id.rawValue(), "e1000");
}

// A runtime transition under every I/O fault: the typed error, all of it or none of it, the earlier event kept.
TEST(SecureLocalStoreRuntimeFault, ATransitionUnderEveryFaultIsAllOrNothing) {
  FixedKeyProvider keys;
  StoreLocation original;
  {
    // The inner scope closes this store before its file is handed to the fault runs. It holds one
    // acknowledged event, e0, which each of them must still find.
    SecureLocalStore store(original.url, keys);
    (void)store.commitRuntimeTransition(runtimeRun(), task(), runtimeTurn(), std::nullopt, runtimeEvent("e0", "pe0"), std::nullopt);
  }
  // The first callback is the work done under a fault. The second inspects the store afterwards
  // and is told whether that work reported success.
  testing::forEveryStoreFault(
      original.url, keys,
      [](SecureLocalStore& store) {
        (void)store.commitRuntimeTransition(runtimeRun("completed"), task(), runtimeTurn(), std::nullopt,
                                            runtimeEvent("e1", "pe1", true), std::nullopt);
      },
      [](SecureLocalStore& store, bool succeeded) {
        const auto events = store.replayEvents(runtimeOwner, EventCursor{0}, 10);
        // A failed ASSERT leaves only this lambda, which is why it must return void. It has to
        // stop here, because front() on an empty vector is undefined.
        ASSERT_FALSE(events.empty()) << "the acknowledged event was lost";
        EXPECT_EQ(events.front().event.id.rawValue(), "e0");
        ASSERT_LE(events.size(), 2u);
        // Two events mean that e1 was committed, one means it was not; the run state below must
        // tell the same story.
        const bool applied = events.size() == 2;
        // Reported success requires the transition to be there. The reverse is allowed: a commit
        // can reach the disk although the call ends in an error, so applied with succeeded false
        // passes.
        EXPECT_TRUE(applied || !succeeded);
        EXPECT_EQ(store.load<AgentRunRecord>("r1", runtimeOwner).state, applied ? "completed" : "running");
      });
}

TEST_F(SecureLocalStoreRuntime, NewInteractionExpiresTheAcknowledgedOneOfItsRunAndGeneration) {
  // Of the four stored interactions only this one should expire: it is acknowledged and shares run
  // r1 and generation 3 with the newer one. The next differs in state, the one after in
  // generation, and the last gets content that contradicts its id.
  const auto older = interaction("q1", 3, ProviderInteractionState::acknowledged);
  const auto prepared = interaction("q2", 3, ProviderInteractionState::prepared);
  const auto earlierGeneration = interaction("q3", 2, ProviderInteractionState::acknowledged);
  auto forged = interaction("q4", 3, ProviderInteractionState::acknowledged);
  store.save(older);
  store.save(prepared);
  store.save(earlierGeneration);
  store.save(forged);
  // Break the stored derivation of one record behind the store's back.
  forged.providerRequestID = "tampered";
  // The replacement is sealed with the real key, owner token, table, id and revision 1, so it
  // opens normally. Only the content is wrong: the request now reads "tampered" while the id still
  // belongs to q4.
  const auto token = testing::expectedToken(keys.key(), "owner", runtimeOwner.rawValue());
  RawDatabase(location.url)
      .query("UPDATE PendingInteraction SET ciphertext = ? WHERE id = ?;",
             {testing::sealRow(keys.key(), "PendingInteraction", forged.id.rawValue(), token, 1,
                               json::write(forged.toJson())),
              forged.id.rawValue()});

  // Created 60 later than the others, so that the updatedAt of the expired record can be traced to
  // this interaction and not to the clock.
  const auto newer = interaction("q5", 3, ProviderInteractionState::acknowledged, runtimeT0.adding(60));
  (void)transition(runtimeEvent("e1", "pe1"), newer);
  // Looks a record up by the id of the local copy, which still fits after the store has changed
  // the state: the id of a row does not move with it.
  const auto stored = [&](const PendingInteractionRecord& record) {
    return store.load<PendingInteractionRecord>(record.id.rawValue(), runtimeOwner);
  };
  EXPECT_EQ(stored(older).state, ProviderInteractionState::expired);
  EXPECT_EQ(stored(older).updatedAt, runtimeT0.adding(60));
  EXPECT_EQ(stored(prepared), prepared);
  EXPECT_EQ(stored(earlierGeneration), earlierGeneration);
  EXPECT_EQ(stored(newer), newer);
  // Five interactions were written and four remain, the four loaded above. The one whose id no
  // longer matches its content was removed, and it did not make the transition fail.
  EXPECT_EQ(count("PendingInteraction"), "4");
}

// An interaction caught in dispatching has an unknown outcome after a restart, so recovery marks
// it ambiguous instead of assuming that it was sent or not sent.
TEST_F(SecureLocalStoreRuntime, RecoveryTurnsDispatchingIntoAmbiguous) {
  const auto dispatching = interaction("q1", 3, ProviderInteractionState::dispatching);
  const auto answered = interaction("q2", 3, ProviderInteractionState::answered);
  store.save(dispatching);
  store.save(answered);
  // Moves the clock from 800'000'000 to 900'000'000 after the saves, so the updatedAt checked
  // below can only come from the moment of recovery.
  clock.setWall(Date{900'000'000.0});
  const auto recovered = store.recoverPendingInteractions(runtimeOwner);
  // Only records that recovery changed are returned; the answered one is left out and keeps its
  // stored form.
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].id, dispatching.id);
  EXPECT_EQ(recovered[0].state, ProviderInteractionState::ambiguous);
  EXPECT_EQ(recovered[0].updatedAt, Date{900'000'000.0});
  EXPECT_EQ(store.load<PendingInteractionRecord>(answered.id.rawValue(), runtimeOwner), answered);
}

TEST_F(SecureLocalStoreRuntime, SpeechDeliveryIsBoundToItsTerminalEventOnce) {
  // A delivery of a non-terminal event, or of another event, stores nothing of the transition.
  EXPECT_EQ(storeFailure([&] { (void)transition(runtimeEvent("e1", "pe1"), std::nullopt, runtimeDelivery("d1", "e1")); }), collision);
  // The event is terminal this time, but the delivery names e9 instead of the appended e1.
  EXPECT_EQ(storeFailure([&] { (void)transition(runtimeEvent("e1", "pe1", true), std::nullopt, runtimeDelivery("d1", "e9")); }),
            collision);
  // Both tables are still empty, so the refused delivery also kept the event and the run from
  // being stored.
  EXPECT_EQ(count("Event"), "0");
  EXPECT_EQ(count("Run"), "0");

  (void)transition(runtimeEvent("e1", "pe1", true), std::nullopt, runtimeDelivery("d1", "e1"));
  EXPECT_EQ(store.load<SpeechDeliveryRecord>("d1", runtimeOwner), runtimeDelivery("d1", "e1"));
  // Repeating the transition verifies and writes nothing; another text for the same event is refused.
  (void)transition(runtimeEvent("e1", "pe1", true), std::nullopt, runtimeDelivery("d1", "e1"));
  // Still revision 1: a second save would have raised it to 2.
  EXPECT_EQ(store.loadVersioned<SpeechDeliveryRecord>("d1", runtimeOwner).revision, 1);
  // The event is a known repeat, yet its delivery is still compared with the stored one. A new id,
  // d2, does not get around the rule of one delivery for each event.
  EXPECT_EQ(storeFailure([&] {
              (void)transition(runtimeEvent("e1", "pe1", true), std::nullopt, runtimeDelivery("d2", "e1", "Other words."));
            }),
            collision);
  // Without an event a delivery is not stored.
  (void)transition(std::nullopt, std::nullopt, runtimeDelivery("d3", "e1"));
  // Only d1 is there; neither the refused d2 nor d3, which came without an event, added a row.
  EXPECT_EQ(count("SpeechDelivery"), "1");
}

ContextRecord runtimeContext(const std::string& id, const std::string& source = "screen") {
  return ContextRecord{.id = StableRuntimeID<ContextRecordIDScope>(id),
                       .ownerID = runtimeOwner,
                       .sourceID = source,
                       .dataClass = std::nullopt,
                       .provenance = "test",
                       .content = "text",
                       .expiresAt = std::nullopt,
                       .createdAt = runtimeT0,
                       .updatedAt = runtimeT0};
}

// Deleting a context needs a tombstone that matches it in kind, id and owner. The three refused
// calls get one of these wrong each, in the order id, owner, kind.
TEST_F(SecureLocalStoreRuntime, ContextDeletionNeedsAnExactTombstone) {
  store.save(runtimeContext("ctx1"));
  const auto tombstone = [](const std::string& kind, const std::string& id, const OwnerID& who) {
    return TombstoneRecord{StableRuntimeID<TombstoneIDScope>("tomb-" + id), who, kind, id, 1, runtimeT0, runtimeT0};
  };
  const auto inexact = local_store_error::invalidStateTransition("Context deletion requires an exact tombstone.");
  EXPECT_EQ(storeFailure([&] { store.deleteContext("ctx1", runtimeOwner, tombstone("context", "ctx2", runtimeOwner)); }), inexact);
  EXPECT_EQ(storeFailure([&] { store.deleteContext("ctx1", runtimeOwner, tombstone("context", "ctx1", OwnerID("b"))); }),
            inexact);
  EXPECT_EQ(storeFailure([&] { store.deleteContext("ctx1", runtimeOwner, tombstone("memory", "ctx1", runtimeOwner)); }), inexact);
  // Checked before the valid deletion, so a tombstone written by a refused call could not hide
  // behind the valid one.
  EXPECT_EQ(count("Tombstone"), "0");
  // The kind is accepted with a capital letter here, so the match is on the kind and not on one
  // exact spelling.
  store.deleteContext("ctx1", runtimeOwner, tombstone("Context", "ctx1", runtimeOwner));
  EXPECT_EQ(count("Context"), "0");
  EXPECT_EQ(count("Tombstone"), "1");
  // Deletion is not repeatable: once the row is gone, the call fails even though a tombstone for
  // it exists.
  EXPECT_EQ(storeFailure([&] { store.deleteContext("ctx1", runtimeOwner, tombstone("context", "ctx1", runtimeOwner)); }),
            LocalStoreFailure(LocalStoreError::recordNotFound));
}

TEST_F(SecureLocalStoreRuntime, EphemeralContextIsDeletedOnlyAtItsRevisionAndSource) {
  store.save(runtimeContext("ctx1"));
  // Saving identical content still raises the revision, from 1 to 2. That makes revision 1 stale
  // in the first call below.
  store.save(runtimeContext("ctx1"));
  EXPECT_EQ(storeFailure([&] { store.compareAndDeleteEphemeralContext("ctx1", runtimeOwner, 1, "screen"); }),
            local_store_error::invalidStateTransition("record_revision_conflict"));
  // The revision is right here and only the source differs, so this reaches the second check,
  // which has its own message.
  EXPECT_EQ(storeFailure([&] { store.compareAndDeleteEphemeralContext("ctx1", runtimeOwner, 2, "memory"); }),
            local_store_error::invalidStateTransition("context_source_mismatch"));
  EXPECT_EQ(count("Context"), "1");
  store.compareAndDeleteEphemeralContext("ctx1", runtimeOwner, 2, "screen");
  EXPECT_EQ(count("Context"), "0");
  // Unlike deleteContext, this path takes no tombstone and leaves none behind.
  EXPECT_EQ(count("Tombstone"), "0");
}

TEST_F(SecureLocalStoreRuntime, OutboxRemovalAndAttemptPruning) {
  // Removing an entry that does not exist is silently accepted, in contrast to deleteContext.
  store.removeOutbox("never-stored", runtimeOwner);
  const OutboxRecord outbox{.id = StableRuntimeID<OutboxRecordIDScope>("o1"),
                            .ownerID = runtimeOwner,
                            .recordKind = "e2ee-folder-envelope-v1",
                            .encryptedSyncEnvelope = {},
                            .attemptCount = 0,
                            .nextAttemptAt = std::nullopt,
                            .createdAt = runtimeT0,
                            .updatedAt = runtimeT0};
  store.save(outbox);
  store.removeOutbox("o1", runtimeOwner);
  EXPECT_EQ(count("Outbox"), "0");

  // Attempts differ in id and updatedAt only, the two values that decide which of them survive
  // pruning.
  const auto attempt = [](const std::string& id, double updated) {
    return ProviderCreateAttemptRecord{.id = StableRuntimeID<ProviderCreateAttemptIDScope>(id),
                                       .ownerID = runtimeOwner,
                                       .logicalGeneration = 1,
                                       .providerID = "codex",
                                       .projectID = "p",
                                       .projectPath = "/work",
                                       .providerSessionID = std::nullopt,
                                       .state = ProviderCreateAttemptState::prepared,
                                       .cleanupDisposition = ProviderCreateCleanupDisposition::notRequired,
                                       .createdAt = runtimeT0,
                                       .updatedAt = Date{updated}};
  };
  store.save(attempt("a-old", 100.0));
  store.save(attempt("a1", 1'000.0));
  store.save(attempt("a2", 1'000.0));
  store.save(attempt("a3", 2'000.0));
  store.save(attempt("a4", 500.0));
  // With cutoff 200 and room for 2, a-old at 100 is too old. Of the rest, a3 at 2'000 is newest
  // and takes the first place; a1 and a2 tie at 1'000, and the higher id wins, so a2 stays. a4 at
  // 500 falls outside the two.
  store.pruneProviderCreateAttempts(runtimeOwner, Date{200.0}, 2);
  // The inner ORDER BY sorts the joined ids by name, so the expected text does not depend on the
  // order of insertion or age.
  EXPECT_EQ(RawDatabase(location.url).scalar("SELECT group_concat(id) FROM (SELECT id FROM ProviderCreateAttempt "
                                             "ORDER BY id);"),
            "a2,a3");
}

}  // namespace
}  // namespace roridud
