#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "MemoryTestSupport.hpp"

// The background passes over a real store holding proposals in every state, ordinary context and rows that do
// not open: lifecycle maintenance, the effect-unknown recovery scan, and the cursors that carry a pass.
namespace roridud::memory_test {
namespace {

using enum MemoryCardState;

class MemoryMaintenanceTest : public ::testing::Test, public CoordinatorFixture {
 protected:
  MemoryProposalSnapshot underWay(const MemoryProposalSnapshot& proposal) {
    return coordinator.transition(proposal, committing, std::nullopt, false, false);
  }
  MemoryProposalSnapshot unsure(const MemoryProposalSnapshot& proposal) {
    return coordinator.transition(underWay(proposal), reconciliationRequired, std::nullopt, false, false);
  }
  MemoryProposalSnapshot committedOf(const MemoryProposalSnapshot& proposal) {
    return coordinator.transition(
        underWay(proposal), committed,
        MemoryCommitReceipt{proposal.record.id, receiptFor(proposal, "note-1"), MemoryReceiptGrounding::grounded}, true,
        false);
  }
  void note(const std::string& id, Date createdAt = kNow) {
    store.save(ContextRecord{MemoryProposalID(id), kOwner, "local-personal", "fact", "user", "a note", std::nullopt,
                             createdAt, createdAt});
  }
  void corrupt(const std::string& id) {
    testing::RawDatabase(location.url).query("UPDATE Context SET ciphertext = substr(ciphertext, 1, 30) WHERE id = ?;",
                                             {id});
  }
  bool exists(const MemoryProposalSnapshot& proposal) {
    return outcomeOf([&] { (void)reload(proposal); }) == "accepted";
  }
  // The whole pass, page by page.
  std::vector<MemoryProposalMaintenancePage> maintainAll() {
    std::vector<MemoryProposalMaintenancePage> pages;
    std::optional<MemoryProposalMaintenanceCursor> cursor;
    do {
      pages.push_back(coordinator.maintainProposalLifecycle(cursor));
      cursor = pages.back().nextCursor;
    } while (cursor && pages.size() < 100);
    return pages;
  }
};

TEST(MemoryReviewDurableReadFailure, ALostRaceIsRetriedWhatIsGoneIsGoneAndADamagedRecordIsNotTrusted) {
  using enum MemoryReviewDurableReadFailure;
  const auto of = [](auto error) { return classifyMemoryReviewDurableReadFailure(std::make_exception_ptr(error)); };
  EXPECT_EQ(of(ContextSourceError(ContextSourceErrorCode::proposalNotFound)), gone);
  EXPECT_EQ(of(LocalStoreFailure(LocalStoreError::recordNotFound)), gone);
  for (const auto code : {ContextSourceErrorCode::invalidResponse, ContextSourceErrorCode::ownerMismatch,
                          ContextSourceErrorCode::confirmationMismatch}) {
    EXPECT_EQ(of(ContextSourceError(code)), invalid);
  }
  for (const auto code : {LocalStoreError::invalidKeyLength, LocalStoreError::encryptionFailed,
                          LocalStoreError::decryptionFailed, LocalStoreError::ownershipMismatch,
                          LocalStoreError::identityCollision}) {
    EXPECT_EQ(of(LocalStoreFailure(code)), invalid);
  }
  EXPECT_EQ(of(local_store_error::invalidStateTransition("context_source_mismatch")), invalid);
  EXPECT_EQ(of(local_store_error::invalidStateTransition("record_revision_conflict")), retry);
  EXPECT_EQ(of(local_store_error::sqlite(5, "database is locked")), retry);
  EXPECT_EQ(of(local_store_error::openFailed("disk")), retry);
  EXPECT_EQ(of(ContextSourceError(ContextSourceErrorCode::memoryCardNotSavable)), retry);
  EXPECT_EQ(of(std::runtime_error("anything else")), retry);
}

TEST_F(MemoryMaintenanceTest, MaintenanceEndsEachProposalsLifeAndCountsWhatItCannotTrust) {
  EXPECT_EQ(coordinator.maintainProposalLifecycle(std::nullopt), MemoryProposalMaintenancePage{});

  const auto fresh = propose("mcp.notes", "fresh");
  const auto expiring = propose("mcp.notes", "expiring");
  const auto remoteUnderWay = underWay(propose("mcp.notes", "remote under way"));
  const auto remoteUnsure = unsure(propose("mcp.notes", "remote unsure"));
  const auto done = committedOf(propose("mcp.notes", "done"));
  const auto withdrawn = coordinator.transition(propose("local-personal", "withdrawn"), cancelled, std::nullopt, true, false);
  // A local save a crash interrupted before its memory was stored, and one interrupted after.
  const auto localNever = underWay(propose("local-personal", "never stored"));
  const auto localStored = underWay(propose("local-personal", "stored"));
  (void)coordinator.commitLocal(*local, localStored.record, localStored.metadata);
  note("ordinary");
  note("unreadable");
  corrupt("unreadable");
  ContextRecord disguised = fresh.record;
  disguised.id = MemoryProposalID("disguised");
  disguised.sourceID = "local-personal";
  MemoryProposalMetadata disguisedMetadata = fresh.metadata;
  disguisedMetadata.proposalID = "disguised";
  disguised.provenance = disguisedMetadata.encode();
  store.save(disguised);
  // A proposal whose content was altered behind the store.
  MemoryProposalSnapshot altered = propose("mcp.notes", "altered");
  altered.record.content = "changed";
  store.save(altered.record);

  clock.setWall(expiring.metadata.expiresAt);  // every review window ends now (all were made at one instant)
  const MemoryProposalMaintenancePage page = coordinator.maintainProposalLifecycle(std::nullopt);
  // 9 proposals, the memory the local save stored, the note, the unreadable row and the disguised one.
  EXPECT_EQ(page.inspectedRecordCount, 13);
  EXPECT_EQ(page.corruptRecordCount, 3);  // unreadable, disguised, altered
  EXPECT_FALSE(page.nextCursor);

  // Expired pending proposals are cancelled, scrubbed and gone; so is the local save proven never made (its
  // window closed too) and the cancelled one; the stored local memory proves its commit.
  for (const auto* gone : {&fresh, &expiring, &withdrawn, &localNever}) EXPECT_FALSE(exists(*gone));
  EXPECT_EQ(reload(localStored).metadata.state, committed);
  EXPECT_EQ(reload(localStored).record.content, "");
  EXPECT_EQ(page.scrubbedProposalCount, 4);  // fresh, expiring, localNever cancelled; localStored committed
  EXPECT_EQ(page.deletedProposalCount, 4);   // fresh, expiring, withdrawn, localNever
  // Remote effects wait for reconciliation; the commit is kept for its retention.
  EXPECT_EQ(reload(remoteUnderWay).metadata, remoteUnderWay.metadata);
  EXPECT_EQ(reload(remoteUnsure).metadata, remoteUnsure.metadata);
  EXPECT_EQ(reload(done).revision, done.revision);
  EXPECT_TRUE(exists(altered));

  // A second pass finds nothing more to do; after the commit's retention it is deleted.
  const auto again = coordinator.maintainProposalLifecycle(std::nullopt);
  EXPECT_EQ(again.scrubbedProposalCount + again.deletedProposalCount, 0);
  clock.setWall(done.record.expiresAt.value());
  EXPECT_EQ(coordinator.maintainProposalLifecycle(std::nullopt).deletedProposalCount, 1);
  EXPECT_FALSE(exists(done));
}

// Most proposals ask nothing of a pass; one that does not verify is still counted, due or not.
TEST_F(MemoryMaintenanceTest, AProposalWithNothingDueIsStillVerified) {
  const auto pending = propose("mcp.notes", "pending");
  const auto done = committedOf(propose("mcp.notes", "done"));
  EXPECT_EQ(coordinator.maintainProposalLifecycle(std::nullopt).corruptRecordCount, 0);
  ContextRecord alteredPending = pending.record;
  alteredPending.content = "changed";
  store.save(alteredPending);
  ContextRecord alteredDone = done.record;
  alteredDone.expiresAt = done.record.expiresAt->adding(60);
  store.save(alteredDone);
  const auto page = coordinator.maintainProposalLifecycle(std::nullopt);
  EXPECT_EQ(page.inspectedRecordCount, 2);
  EXPECT_EQ(page.corruptRecordCount, 2);
  EXPECT_EQ(page.scrubbedProposalCount + page.deletedProposalCount, 0);
}

// A confirmed local save the process did not live to make is not made later, nor put back for a review nobody
// shows: it is cancelled with its content and named on the page for the application to say so.
TEST_F(MemoryMaintenanceTest, ALocalSaveNeverMadeIsCancelledAndNamedAndUnprovenEffectsAreKeptForABoundedTime) {
  const auto localNever = underWay(propose("local-personal", "never stored"));
  const auto remoteUnsure = unsure(propose("mcp.notes", "remote unsure"));
  advance(10);
  const auto first = coordinator.maintainProposalLifecycle(std::nullopt);
  EXPECT_EQ(first.unmadeConfirmedSaves, std::vector<MemoryProposalID>{localNever.record.id});
  EXPECT_EQ(first.scrubbedProposalCount, 1);
  const auto cancelledNever = reload(localNever);
  EXPECT_EQ(cancelledNever.metadata.state, cancelled);
  EXPECT_EQ(cancelledNever.record.content, "");
  EXPECT_TRUE(coordinator.maintainProposalLifecycle(std::nullopt).unmadeConfirmedSaves.empty());

  // The remote ticket is kept 30 days past its review window, then cancelled with its content and deleted.
  clock.setWall(remoteUnsure.metadata.expiresAt.adding(2'592'000 - 1));
  (void)coordinator.maintainProposalLifecycle(std::nullopt);
  EXPECT_EQ(stateOf(remoteUnsure), reconciliationRequired);
  advance(1);
  const auto page = coordinator.maintainProposalLifecycle(std::nullopt);
  EXPECT_EQ(page.scrubbedProposalCount, 1);
  EXPECT_EQ(page.deletedProposalCount, 1);
  EXPECT_FALSE(exists(remoteUnsure));
}

TEST_F(MemoryMaintenanceTest, ACursorGoesOnAfterItsAnchorsPlace) {
  // 600 notes, one a millisecond apart so that store order is creation order.
  std::vector<ContextRecord> notes;
  for (int i = 0; i < 600; ++i) {
    const Date at = kNow.adding(i / 1000.0);
    notes.push_back(ContextRecord{MemoryProposalID("n" + std::to_string(1000 + i)), kOwner, "local-personal",
                                  std::nullopt, "user", "x", std::nullopt, at, at});
  }
  store.saveAtomically(notes);
  const auto first = coordinator.maintainProposalLifecycle(std::nullopt);
  EXPECT_EQ(first.inspectedRecordCount, 500);
  ASSERT_EQ(first.nextCursor, (MemoryProposalMaintenanceCursor{
                                  500, "n1499", SecureLocalStore::Transaction::milliseconds(notes[499].createdAt)}));
  const auto second = coordinator.maintainProposalLifecycle(first.nextCursor);
  EXPECT_EQ(second.inspectedRecordCount, 100);
  EXPECT_FALSE(second.nextCursor);

  // A row before the anchor and the anchor itself went away (a page retires what it found due): the pass goes on
  // after the anchor's place, and no row is looked at twice or passed over.
  testing::RawDatabase(location.url).query("DELETE FROM Context WHERE id IN ('n1000', 'n1499');");
  // A row after it that no longer opens is counted where it stands.
  corrupt("n1500");
  const auto afterRemoval = coordinator.maintainProposalLifecycle(first.nextCursor);
  EXPECT_EQ(afterRemoval.inspectedRecordCount, 100);
  EXPECT_EQ(afterRemoval.corruptRecordCount, 1);
  EXPECT_FALSE(afterRemoval.nextCursor);
}

TEST_F(MemoryMaintenanceTest, RecoveryFindsEffectUnknownProposalsInOrderAndCountsWhatItCannotTrust) {
  EXPECT_EQ(coordinator.recoverableEffectUnknownCards(0, std::nullopt), MemoryEffectUnknownRecoveryPage{});
  EXPECT_EQ(coordinator.recoverableEffectUnknownCards(-3, std::nullopt), MemoryEffectUnknownRecoveryPage{});

  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const auto proposal = i % 2 == 0 ? underWay(propose("mcp.notes", "remote " + std::to_string(i)))
                                     : unsure(propose("mcp.notes", "remote " + std::to_string(i)));
    expected.push_back(proposal.record.id.rawValue());
  }
  std::sort(expected.begin(), expected.end());  // one creation instant: by identifier
  (void)propose("mcp.notes", "pending");
  (void)committedOf(propose("mcp.notes", "done"));
  // A pending proposal is passed over without a second read of the store, but verified as scanned.
  ContextRecord alteredPending = propose("mcp.notes", "pending, then altered").record;
  alteredPending.content = "changed";
  store.save(alteredPending);
  note("unreadable");
  corrupt("unreadable");
  // A committing proposal that claims a receipt does not verify.
  MemoryProposalSnapshot forged = underWay(propose("mcp.notes", "forged"));
  forged.metadata.receipt =
      MemoryCommitReceipt{forged.record.id, receiptFor(forged, "note-1"), MemoryReceiptGrounding::grounded};
  forged.record.provenance = forged.metadata.encode();
  store.save(forged.record);

  std::vector<std::string> found;
  std::int64_t corrupt = 0;
  std::optional<MemoryEffectUnknownRecoveryCursor> cursor;
  int calls = 0;
  do {
    const auto page = coordinator.recoverableEffectUnknownCards(100, cursor);
    EXPECT_LE(page.cards.size(), 32u);
    for (const auto& card : page.cards) {
      found.push_back(card.card.proposalID.rawValue());
      EXPECT_EQ(card.ticket.state, reconciliationRequired);
      EXPECT_EQ(card.ticket.idempotencyKey, card.card.proposalID.rawValue());
      EXPECT_EQ(card.ticket.sourceID, "mcp.notes");
      EXPECT_TRUE(card.card.state == committing || card.card.state == reconciliationRequired);
      EXPECT_FALSE(card.card.exactContent.empty());
    }
    if (calls == 0) {
      // Stopped at the 33rd entry examined: the cursor names the entry before it.
      ASSERT_TRUE(page.nextCursor);
      EXPECT_EQ(page.cards.size(), 32u);
    }
    corrupt += page.corruptRecordCount;
    cursor = page.nextCursor;
  } while (cursor && ++calls < 10);
  std::vector<std::string> sorted = found;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
  EXPECT_EQ(corrupt, 3);  // the unreadable row, the altered pending proposal and the forged one
}

TEST_F(MemoryMaintenanceTest, TheRecoveryCursorPointsAtTheEntryWhereTheCardLimitStopped) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(underWay(propose("mcp.notes", "r" + std::to_string(i))).record.id.rawValue());
  std::sort(ids.begin(), ids.end());
  const auto page = coordinator.recoverableEffectUnknownCards(2, std::nullopt);
  ASSERT_EQ(page.cards.size(), 2u);
  EXPECT_EQ(page.cards[0].card.proposalID.rawValue(), ids[0]);
  EXPECT_EQ(page.cards[1].card.proposalID.rawValue(), ids[1]);
  ASSERT_TRUE(page.nextCursor);
  EXPECT_EQ(page.nextCursor->offset, 2);
  EXPECT_EQ(page.nextCursor->anchorStorageID, ids[1]);
  const auto rest = coordinator.recoverableEffectUnknownCards(2, page.nextCursor);
  ASSERT_EQ(rest.cards.size(), 1u);
  EXPECT_EQ(rest.cards[0].card.proposalID.rawValue(), ids[2]);
  EXPECT_FALSE(rest.nextCursor);
}

}  // namespace
}  // namespace roridud::memory_test
