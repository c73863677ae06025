/*
 * Drives a `MemoryWriteCoordinator` through the life of a proposal: pending review, then
 * committing, then committed, cancelled or left for reconciliation. The tests make proposals
 * through the fixture, script how the remote source answers, and move time by hand. Outcomes come
 * back as short strings, so a receipt, a ticket and a refusal can be compared the same way. Most
 * checks then reload the proposal from the store, because what was persisted matters as much as
 * what was returned. Revision numbers and the remote's call counters show that a refused or
 * repeated call had no further effect.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "memory/MemoryProposalDigests.hpp"
#include "MemoryTestSupport.hpp"

// The Memory Card's operations over a real encrypted store: the card, cancelling and the receipt read-back; saving
// into the local store and through a plain (scripted) source; reconciling; and the local store settling an effect
// whose outcome a crash left unrecorded.
namespace roridud::memory_test {
namespace {

using enum MemoryCardState;

class MemorySaveTest : public ::testing::Test, public CoordinatorFixture {
 protected:
  // Only the identifier goes to the coordinator, so a test may pass a snapshot taken long before:
  // the stored proposal decides, not the snapshot's state or content.
  std::string save(const MemoryProposalSnapshot& proposal) { return saveResult(coordinator.save(proposal.record.id)); }
  std::string reconcile(const MemoryProposalSnapshot& proposal) {
    return saveResult(coordinator.reconcile(proposal.record.id));
  }
  // The proposal as a crash after its committing write left it.
  MemoryProposalSnapshot underWay(const MemoryProposalSnapshot& proposal) {
    // Writes the state alone and runs no source's commit, so the proposal says an effect may have
    // happened while none has. The returned snapshot can be handed to a further transition.
    return coordinator.transition(proposal, committing, std::nullopt, false, false);
  }
  std::vector<ContextRecord> memoriesOf(const std::string& sourceID) {
    std::vector<ContextRecord> found;
    for (ContextRecord& record : store.list<ContextRecord>(kOwner, 10'000, 0)) {
      // The returned list lives until the loop ends, so a match can be moved out of it instead of
      // copied.
      if (record.sourceID == sourceID) found.push_back(std::move(record));
    }
    return found;
  }
  // Answers every commit of the remote source with a receipt for the record `recordID`.
  void remoteCommitsAs(std::string recordID, std::optional<std::string> citation = "cite:1") {
    // The captures are by value because the function stays in `remote` after this call has
    // returned. Echoing the mutation's idempotency key ties the receipt to whichever proposal is
    // being saved, so one script serves several saves.
    remote->onCommit = [recordID, citation](const ContextSourceMutation& mutation) {
      return ContextMutationReceipt{"mcp.notes", mutation.idempotencyKey, recordID, citation, "r1", kNow};
    };
  }
  // Each is a code and its default sentence in the form `outcomeOf` gives, so comparing with it
  // checks both.
  const std::string notSavable = refusalOf(ContextSourceErrorCode::memoryCardNotSavable);
  const std::string notFound = refusalOf(ContextSourceErrorCode::proposalNotFound);
  const std::string mismatch = refusalOf(ContextSourceErrorCode::confirmationMismatch);
};

TEST_F(MemorySaveTest, TheCardShowsCancelsAndReadsBackAStoredProposal) {
  MemoryWriteRequest request = writeRequest();
  request.destinationSourceID = "local-personal";
  const MemoryCard proposed = coordinator.proposeWrite(request, 600);
  EXPECT_EQ(coordinator.card(proposed.proposalID), proposed);
  EXPECT_EQ(coordinator.committedReceiptReadback(proposed.proposalID), std::nullopt);
  advance(601);  // expired, still shown as stored
  // The passing of the window does not change the stored state; expiry shows only when a save is
  // tried.
  EXPECT_EQ(coordinator.card(proposed.proposalID).state, pendingReview);

  const MemoryCard withdrawn = coordinator.cancel(proposed.proposalID);
  EXPECT_EQ(withdrawn.state, cancelled);
  EXPECT_EQ(withdrawn.exactContent, "");
  EXPECT_EQ(coordinator.card(proposed.proposalID), withdrawn);
  // The first cancel already took the proposal out of pending review, so a second one is refused
  // rather than answered with the same card.
  EXPECT_EQ(outcomeOf([&] { (void)coordinator.cancel(proposed.proposalID); }), notSavable);
  EXPECT_EQ(coordinator.committedReceiptReadback(proposed.proposalID), std::nullopt);

  const MemoryProposalID unknown("no-such-proposal");
  EXPECT_EQ(outcomeOf([&] { (void)coordinator.card(unknown); }), notFound);
  EXPECT_EQ(outcomeOf([&] { (void)coordinator.cancel(unknown); }), notFound);
  EXPECT_EQ(outcomeOf([&] { (void)coordinator.committedReceiptReadback(unknown); }), notFound);
}

TEST_F(MemorySaveTest, OnlyAPendingProposalCanBeCancelledAndAnAlteredOneIsNotTrusted) {
  const MemoryProposalSnapshot stuck = underWay(propose("mcp.notes"));
  // Two steps, pending to committing and then to reconciliation required, give the state an
  // unproven commit leaves behind.
  const MemoryProposalSnapshot unsure =
      coordinator.transition(underWay(propose("mcp.notes")), reconciliationRequired, std::nullopt, false, false);
  remoteCommitsAs("note-9");
  const MemoryProposalSnapshot done = propose("mcp.notes");
  ASSERT_EQ(save(done), "committed note-9");
  for (const MemoryProposalSnapshot* proposal : {&stuck, &unsure, &done}) {
    const MemoryProposalSnapshot before = reload(*proposal);
    EXPECT_EQ(outcomeOf([&] { (void)coordinator.cancel(proposal->record.id); }), notSavable);
    // An unchanged revision shows that the refused cancel wrote nothing, not merely that the state
    // came out the same.
    EXPECT_EQ(reload(*proposal).revision, before.revision);
  }
  EXPECT_EQ(coordinator.committedReceiptReadback(stuck.record.id), std::nullopt);
  EXPECT_EQ(coordinator.committedReceiptReadback(unsure.record.id), std::nullopt);
  const auto receipt = coordinator.committedReceiptReadback(done.record.id);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->sourceReceipt.recordID, "note-9");
  EXPECT_EQ(receipt, reload(done).metadata.receipt);

  MemoryProposalSnapshot altered = propose("local-personal");
  // The row is changed behind the coordinator's back, keeping its old metadata. Content and
  // confirmation then disagree, and even reading the card is refused, not just saving.
  altered.record.content = "I take my coffee black";
  store.save(altered.record);
  EXPECT_EQ(outcomeOf([&] { (void)coordinator.card(altered.record.id); }), mismatch);
  EXPECT_EQ(outcomeOf([&] { (void)coordinator.committedReceiptReadback(altered.record.id); }), mismatch);
  EXPECT_EQ(save(altered), mismatch);
}

TEST_F(MemorySaveTest, ALocalWriteStoresOneMemoryAndASecondSaveAnswersWithTheSameReceipt) {
  auto manifest = manifestOf("local-personal", PersonalContextTransport::localEncrypted);
  manifest.dataClasses = {"note", "fact"};
  // With 0 further reads allowed, the very next manifest read already returns the changed one, so
  // the proposal below is made under the two data classes.
  local->changeAfter(0, manifest);
  const MemoryProposalSnapshot proposal = propose("local-personal");
  // 17 characters cover "committed " (10) and "memory-" (7); the rest of the identifier differs by
  // proposal and is checked below.
  ASSERT_EQ(save(proposal).substr(0, 17), "committed memory-");

  const std::vector<ContextRecord> memories = memoriesOf("local-personal");
  ASSERT_EQ(memories.size(), 1u);
  const ContextRecord& memory = memories.front();
  EXPECT_EQ(memory.id.rawValue().size(), 39u);
  // The identifier is "memory-" (7) plus 32 hex digits, 39 in all. The check wants a full 64-digit
  // digest, so the 32 digits are padded with 32 zeros, which are valid hex themselves.
  EXPECT_TRUE(memory_digest::isSHA256Hex(memory.id.rawValue().substr(7) + std::string(32, '0')));
  EXPECT_EQ(memory.provenance, "memory.write.v1:" + proposal.metadata.proposalID + ":turn:turn-1");
  EXPECT_EQ(memory.content, proposal.record.content);
  EXPECT_EQ(memory.dataClass, "fact");
  EXPECT_FALSE(memory.expiresAt);

  const MemoryProposalSnapshot stored = reload(proposal);
  EXPECT_EQ(stored.metadata.state, committed);
  // Once committed, the text lives only in the memory; the proposal keeps its receipt but not the
  // content.
  EXPECT_EQ(stored.record.content, "");
  const MemoryCommitReceipt& receipt = *stored.metadata.receipt;
  EXPECT_EQ(receipt.sourceReceipt.citation, "roridud-context:" + memory.id.rawValue());
  EXPECT_EQ(receipt.sourceReceipt.revision, "1");
  EXPECT_EQ(receipt.grounding, MemoryReceiptGrounding::grounded);
  EXPECT_EQ(receipt.sourceReceipt.committedAt, memory.createdAt);

  // Both calls answer from the stored receipt: the same record is named, the revision stays put
  // and no second memory appears.
  EXPECT_EQ(save(proposal), "committed " + memory.id.rawValue());
  EXPECT_EQ(reconcile(proposal), "committed " + memory.id.rawValue());
  EXPECT_EQ(reload(proposal).revision, stored.revision);
  EXPECT_EQ(memoriesOf("local-personal").size(), 1u);
}

TEST_F(MemorySaveTest, ALocalForgetDeletesTheRowWithItsTombstoneOrStoresTheTombstoneAlone) {
  store.save(ContextRecord{MemoryProposalID("note-7"), kOwner, "local-personal", "fact", "user", "tea", std::nullopt,
                           kNow, kNow});
  // One record exists and the other does not, yet both forgets must give the same kind of receipt,
  // so forgetting does not depend on finding a row.
  for (const std::string recordID : {"note-7", "never-stored"}) {
    SCOPED_TRACE(recordID);
    const MemoryProposalSnapshot proposal = proposeForget("local-personal", recordID);
    EXPECT_EQ(save(proposal), "committed " + recordID);
    const auto receipt = *reload(proposal).metadata.receipt;
    EXPECT_EQ(receipt.sourceReceipt.citation, "tombstone:" + recordID);
    EXPECT_EQ(receipt.sourceReceipt.revision, "deleted");
    EXPECT_TRUE(tombstones->contains("local-personal", recordID));
  }
  EXPECT_TRUE(memoriesOf("local-personal").empty());
  // Stored as forgotten in every source, as the next launch's index will read them.
  const auto stored = store.list<TombstoneRecord>(kOwner, 100, 0);
  ASSERT_EQ(stored.size(), 2u);
  for (const TombstoneRecord& tombstone : stored) EXPECT_EQ(tombstone.deletedRecordKind, "context");
}

TEST_F(MemorySaveTest, ASaveIsRefusedBeforeAnythingIsWrittenWhenItsProposalNoLongerHolds) {
  remoteCommitsAs("note-1");
  const MemoryProposalSnapshot early = propose("mcp.notes");
  // The window is open up to but not including its end: a save at 599.999 seconds commits, and the
  // one below at exactly 600 is refused.
  advance(600 - 0.001);
  EXPECT_EQ(save(early), "committed note-1");

  clock.setWall(kNow);
  const MemoryProposalSnapshot late = propose("mcp.notes");
  advance(600);
  EXPECT_EQ(save(late), refusalOf(ContextSourceErrorCode::proposalExpired));
  EXPECT_EQ(stateOf(late), pendingReview);

  clock.setWall(kNow);
  const MemoryProposalSnapshot renewed = propose("mcp.notes");
  const MemoryProposalSnapshot withdrawn = propose("mcp.notes");
  (void)coordinator.cancel(withdrawn.record.id);
  {
    std::lock_guard lock(grantsMutex);
    // The proposals were made under generation 7, so raising it to 8 invalidates them though the
    // grant is still enabled. The lock is needed because the coordinator's grant callback reads
    // the same map, possibly from the task's thread.
    grants["mcp.notes"].revocationGeneration = 8;
  }
  EXPECT_EQ(save(renewed), refusalOf(ContextSourceErrorCode::memoryGrantRevoked));
  EXPECT_EQ(stateOf(renewed), pendingReview);
  // Its grant has changed too, but the refusal names the state: a cancelled proposal is turned
  // away before the grant matters.
  EXPECT_EQ(save(withdrawn), notSavable);

  MemoryWriteCoordinator withoutRemote(kOwner, store, {local}, tombstones, [this] { return grants; },
                                       [this] { return clock.wallNow(); });
  EXPECT_EQ(saveResult(withoutRemote.save(propose("local-personal").record.id)).substr(0, 9), "committed");
  // This proposal also has a revoked grant, yet the missing destination is what gets reported.
  EXPECT_EQ(saveResult(withoutRemote.save(renewed.record.id)),
            outcomeOf([] { throw context_source_error::disconnected("Configured memory destination is unavailable."); }));
  // Only the early proposal reached the remote; every refusal after it came before the commit was
  // sent.
  EXPECT_EQ(remote->commits, 1);
}

TEST_F(MemorySaveTest, AnEffectThatCannotBeProvenLeavesATicketAndIsNeverSentAgain) {
  struct Case {
    const char* name;
    std::function<ContextMutationReceipt(const ContextSourceMutation&)> answer;
  };
  // The first answer must spell out its return type, because a body that only throws would deduce
  // void and not fit `answer`.
  const std::vector<Case> cases = {
      {"the destination failed", [](const ContextSourceMutation&) -> ContextMutationReceipt {
         throw std::runtime_error("connection reset");
       }},
      {"the receipt names another proposal",
       [](const ContextSourceMutation&) {
         return ContextMutationReceipt{"mcp.notes", "someone-else", "note-1", "c", "r", kNow};
       }},
      {"the receipt names a forgotten record",
       [](const ContextSourceMutation& mutation) {
         return ContextMutationReceipt{"mcp.notes", mutation.idempotencyKey, "forgotten-1", "c", "r", kNow};
       }},
  };
  // The "*" entry covers the record in every source, so a receipt from the remote naming it cannot
  // be accepted as proof.
  tombstones->insert("*", "forgotten-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote->onCommit = c.answer;
    const MemoryProposalSnapshot proposal = propose("mcp.notes");
    const int before = remote->commits;
    EXPECT_EQ(save(proposal), "ticket reconciliation_required");
    const MemoryProposalSnapshot stored = reload(proposal);
    EXPECT_EQ(stored.metadata.state, reconciliationRequired);
    // Unlike a committed or cancelled proposal, one awaiting reconciliation keeps its content.
    EXPECT_EQ(stored.record.content, proposal.record.content);
    EXPECT_EQ(save(proposal), "ticket reconciliation_required");
    EXPECT_EQ(reload(proposal).revision, stored.revision);
    // Two saves, one commit: the second is answered with the ticket and the destination is not
    // called again.
    EXPECT_EQ(remote->commits, before + 1);
  }
  // The remote still gives the last case's answer, a receipt for the forgotten record, so this
  // save ends in a ticket; `std::get` would throw on a receipt.
  const auto ticket = std::get<MemoryReconciliationTicket>(resultOf(coordinator.save(propose("mcp.notes").record.id)));
  EXPECT_EQ(ticket.idempotencyKey, ticket.proposalID.rawValue());
  EXPECT_EQ(ticket.sourceID, "mcp.notes");

  // A receipt without a citation commits, ungrounded.
  remoteCommitsAs("note-2", "");
  const MemoryProposalSnapshot citationless = propose("mcp.notes");
  EXPECT_EQ(save(citationless), "committed note-2");
  EXPECT_EQ(reload(citationless).metadata.receipt->grounding, MemoryReceiptGrounding::citationlessSink);
}

TEST_F(MemorySaveTest, OneProposalIsSavedOrReconciledByOneCallerAtATime) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  remote->onCommit = [&](const ContextSourceMutation& mutation) {
    // Signals that the commit is running, then holds it there. The promise can be set only once,
    // so a second commit would throw here.
    entered.set_value();
    released.wait();
    return ContextMutationReceipt{"mcp.notes", mutation.idempotencyKey, "note-3", "c", "r", kNow};
  };
  const MemoryProposalSnapshot proposal = propose("mcp.notes");
  auto first = std::async(std::launch::async, [&] { return save(proposal); });
  entered.get_future().wait();
  // The first save occupies the single serial queue inside `resultOf`, so going through `save`
  // again would wait behind it. A second queue lets these calls run while the commit is held.
  SerialQueue other("second-caller");
  const auto describe = [&](Task<MemorySaveOutcome> task) {
    auto outcome = testing::runAndWait(other, std::move(task));
    return outcome && !outcome->hasValue() ? outcomeOf([&] { std::rethrow_exception(outcome->error()); }) : "ran";
  };
  const std::string inFlight = refusalOf(ContextSourceErrorCode::proposalAlreadyInFlight);
  EXPECT_EQ(describe(coordinator.save(proposal.record.id)), inFlight);
  EXPECT_EQ(describe(coordinator.reconcile(proposal.record.id)), inFlight);
  // Cancelling takes no part in it: the committing record already refuses it.
  EXPECT_EQ(outcomeOf([&] { (void)coordinator.cancel(proposal.record.id); }), notSavable);
  // Must come before `first.get()`, which waits for the held commit. For the same reason the
  // checks above do not leave the test early: the destructor of `first` would wait too.
  release.set_value();
  EXPECT_EQ(first.get(), "committed note-3");
  EXPECT_EQ(remote->commits, 1);
}

TEST_F(MemorySaveTest, ReconcilingAsksTheDestinationAndRecordsOnlyAProvenCommit) {
  EXPECT_EQ(reconcile(propose("mcp.notes")), notSavable);

  remote->onReconcile = [](const ContextSourceMutation&) { return std::nullopt; };
  const MemoryProposalSnapshot unsure = underWay(propose("mcp.notes"));
  EXPECT_EQ(reconcile(unsure), "ticket reconciliation_required");
  const auto marked = reload(unsure);
  EXPECT_EQ(marked.metadata.state, reconciliationRequired);
  EXPECT_EQ(reconcile(unsure), "ticket reconciliation_required");
  // A further check without proof writes nothing; only the first one moved the state from
  // committing.
  EXPECT_EQ(reload(unsure).revision, marked.revision);

  remote->onReconcile = [](const ContextSourceMutation& mutation) {
    return ContextMutationReceipt{"mcp.notes", mutation.idempotencyKey, "note-4", "c", "r", kNow};
  };
  advance(3);
  EXPECT_EQ(reconcile(unsure), "committed note-4");
  const auto done = reload(unsure);
  EXPECT_EQ(done.record.content, "");
  // The expiry counts from when the commit was recorded, 3 seconds after kNow, not from the
  // receipt's own time, which is kNow. 2,592,000 seconds are 30 days.
  EXPECT_EQ(done.record.expiresAt, kNow.adding(3 + 2'592'000.0));
  const int asked = remote->reconciles;
  EXPECT_EQ(reconcile(unsure), "committed note-4");
  // Once the receipt is stored, reconciling answers from it and the destination is not asked.
  EXPECT_EQ(remote->reconciles, asked);

  // A forget proven for another record is reported and changes nothing.
  const MemoryProposalSnapshot forget = underWay(proposeForget("mcp.notes", "note-5"));
  // The remote still answers with "note-4" while this forget is for "note-5". That is an error,
  // not a ticket, and the proposal stays committing.
  EXPECT_EQ(reconcile(forget), outcomeOf([] {
              throw context_source_error::invalidResponse("Memory forget receipt did not bind the exact record.");
            }));
  EXPECT_EQ(reload(forget).revision, forget.revision);

  // A destination no longer configured, or one that cannot be reached, leaves the ticket.
  MemoryWriteCoordinator withoutRemote(kOwner, store, {local}, tombstones, [this] { return grants; },
                                       [this] { return clock.wallNow(); });
  EXPECT_EQ(saveResult(withoutRemote.reconcile(forget.record.id)), "ticket reconciliation_required");
  EXPECT_EQ(stateOf(forget), reconciliationRequired);
  remote->onReconcile = [](const ContextSourceMutation&) -> std::optional<ContextMutationReceipt> {
    throw context_source_error::disconnected("gone");
  };
  EXPECT_EQ(reconcile(forget), "ticket reconciliation_required");
}

TEST_F(MemorySaveTest, TheLocalStoreSettlesAnEffectACrashLeftUnrecorded) {
  // The memory was stored, the commit not recorded: the stored memory is the proof.
  const MemoryProposalSnapshot stored = underWay(propose("local-personal"));
  advance(2);
  // Carries out the local effect directly, without recording it on the proposal. The clock moves
  // before and after: the effect is at 2 seconds and the check at 4, so the receipt's time below
  // must come from the stored memory.
  const ContextMutationReceipt effect = coordinator.commitLocal(*local, stored.record, stored.metadata);
  advance(2);
  EXPECT_EQ(reconcile(stored), "committed " + effect.recordID);
  const auto receipt = reload(stored).metadata.receipt->sourceReceipt;
  EXPECT_EQ(receipt.revision, "1");
  EXPECT_EQ(receipt.citation, "roridud-context:" + effect.recordID);
  EXPECT_EQ(receipt.committedAt, effect.committedAt);

  // A memory under this identifier that holds something else proves nothing either way.
  const MemoryProposalSnapshot other = underWay(propose("local-personal", "I cycle to work"));
  // Identifier and provenance are exactly those the proposal's own memory would have; only the
  // content differs, so the content alone must stop it from counting as proof.
  ContextRecord impostor{coordinator.localRecordID(other.metadata), kOwner, "local-personal", std::nullopt,
                         "memory.write.v1:" + other.metadata.proposalID + ":turn:turn-1", "I drive", std::nullopt,
                         kNow, kNow};
  store.save(impostor);
  EXPECT_EQ(save(other), "ticket reconciliation_required");

  // Nothing was stored: the save the user confirmed never took effect, and a check does not make it: the
  // proposal ends cancelled, its content gone.
  const MemoryProposalSnapshot never = underWay(propose("local-personal", "I swim on Sundays"));
  // The refusal is `proposalExpired` even though no time has passed since this proposal was made
  // and its window is still open.
  EXPECT_EQ(reconcile(never), refusalOf(ContextSourceErrorCode::proposalExpired));
  EXPECT_EQ(reload(never).metadata.state, cancelled);
  EXPECT_EQ(reload(never).record.content, "");
  for (const ContextRecord& memory : memoriesOf("local-personal")) EXPECT_NE(memory.content, "I swim on Sundays");
  // A save asked again of a proposal left committing makes it while its review window is open...
  const MemoryProposalSnapshot again = underWay(propose("local-personal", "I swim on Fridays"));
  EXPECT_EQ(save(again).substr(0, 17), "committed memory-");
  // ... and not once it has closed: then it ends cancelled, its content gone.
  const MemoryProposalSnapshot lapsed = underWay(propose("local-personal", "I run on Mondays"));
  advance(600);
  EXPECT_EQ(save(lapsed), refusalOf(ContextSourceErrorCode::proposalExpired));
  // A proposal whose window closes while committing ends cancelled, whereas one still pending
  // review is refused and left as it was.
  EXPECT_EQ(reload(lapsed).metadata.state, cancelled);
  EXPECT_EQ(reload(lapsed).record.content, "");

  // A forget whose tombstone covers the record, through any source, is done; one without is cancelled, not made.
  clock.setWall(kNow);
  tombstones->insert("*", "note-8");
  EXPECT_EQ(reconcile(underWay(proposeForget("local-personal", "note-8"))), "committed note-8");
  const MemoryProposalSnapshot forget = underWay(proposeForget("local-personal", "note-9"));
  EXPECT_EQ(reconcile(forget), refusalOf(ContextSourceErrorCode::proposalExpired));
  // The check reports the forget as not done and does not carry it out on the way.
  EXPECT_FALSE(tombstones->contains("local-personal", "note-9"));
}

}  // namespace
}  // namespace roridud::memory_test
