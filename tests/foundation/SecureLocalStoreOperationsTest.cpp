/*
 * Runs the store's public operations against a fresh database per test: paging, tolerant scans,
 * whole walks, updates, compare-and-update, batch saves and calls from several threads. The
 * fixture opens one store over a temporary location with a fixed key and a hand-set clock. Where a
 * test needs a damaged or mismatched row, it goes around the store with RawDatabase on the same
 * file and then reads through the store again. Failures are compared as typed values through
 * storeFailure, and a refused write is followed by a fresh read showing that the earlier state
 * survived.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/AsyncError.hpp"
#include "base/async/ManualClock.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using testing::DeliveryRecord;
using testing::FixedKeyProvider;
using testing::storeFailure;
using testing::NoteRecord;
using testing::PageRecord;
using testing::RawDatabase;
using testing::StoreLocation;
using testing::TestID;
using testing::TestOwner;

// Must name the same owner as the literal "alice" that saveNotes passes, or the lists below come
// back empty.
const TestOwner aliceOwner{"alice"};

// Takes the identifier from inside the record, not from the row it was stored under; the two can
// differ, as the test with the record named "other" shows.
std::vector<std::string> ids(const std::vector<NoteRecord>& records) {
  std::vector<std::string> result;
  for (const auto& record : records) result.push_back(record.id.raw);
  return result;
}

// Member order matters here: the store is built from the location, keys and clock declared above
// it, and is destroyed before them because C++ tears members down in reverse.
class SecureLocalStoreOperations : public ::testing::Test {
 protected:
  // Notes created one millisecond apart, "n00" first.
  void saveNotes(int count) {
    for (int index = 0; index < count; ++index) {
      // The zero padding makes text order agree with numeric order: "n09" sorts before "n10",
      // whereas "n9" would sort after it. It holds for counts up to 100.
      const std::string id = (index < 10 ? "n0" : "n") + std::to_string(index);
      // Dates are in seconds, so a step of 0.001 gives neighbouring notes distinct milliseconds
      // and creation time alone settles their order.
      store.save(testing::note(id, "alice", "body", Date{700'000'000.0 + index * 0.001}));
    }
  }

  StoreLocation location;
  FixedKeyProvider keys;
  // Starts later than the creation dates saveNotes uses, and a test moves it with setWall, so an
  // expected update time can be written as an exact value.
  ManualClock clock{Date{800'000'000.0}};
  SecureLocalStore store{location.url, keys, clock};
};

TEST_F(SecureLocalStoreOperations, ListPagesInCreationOrderWithClampedLimits) {
  saveNotes(25);
  EXPECT_EQ(store.list<NoteRecord>(aliceOwner, 10, 0).size(), 10u);
  // Offset 20 of 25 rows leaves five, so the last page is shorter than its limit and is still
  // returned in order.
  EXPECT_EQ(ids(store.list<NoteRecord>(aliceOwner, 10, 20)), (std::vector<std::string>{"n20", "n21", "n22", "n23", "n24"}));
  EXPECT_EQ(store.list<NoteRecord>(aliceOwner, 10, 10).front().id.raw, "n10");
  // A limit below one is raised to one, so zero and minus five both return a single row instead of
  // nothing or an error.
  EXPECT_EQ(store.list<NoteRecord>(aliceOwner, 0, 0).size(), 1u);
  EXPECT_EQ(store.list<NoteRecord>(aliceOwner, -5, 0).size(), 1u);
  // A negative offset counts as zero: had -3 shifted the window, the page could not hold exactly
  // the 25 notes there are.
  EXPECT_EQ(store.list<NoteRecord>(aliceOwner, 50'000, -3).size(), 25u);
  // An offset equal to the row count is a normal end of paging and gives an empty page, so a
  // caller can page until nothing comes back.
  EXPECT_TRUE(store.list<NoteRecord>(aliceOwner, 10, 25).empty());
  EXPECT_TRUE(store.list<NoteRecord>(TestOwner{"nobody"}, 10, 0).empty());
  // Same millisecond: identifiers decide.
  store.save(testing::note("b", "carol", "", Date{1.0}));
  // Saved after "b" on purpose: insertion order would give b, a, so the expected a, b can come
  // only from the tie-break.
  store.save(testing::note("a", "carol", "", Date{1.0}));
  EXPECT_EQ(ids(store.list<NoteRecord>(TestOwner{"carol"}, 10, 0)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SecureLocalStoreOperations, DamagedRowFailsTheListButNotTheScan) {
  saveNotes(3);
  store.save(testing::note("x", "bob"));
  RawDatabase raw(location.url);
  // Thirty bytes is two more than the 28 that a nonce and tag take together, so the box is still
  // long enough to be tried and it is the seal that fails, not a length check.
  raw.execute("UPDATE Context SET ciphertext = substr(ciphertext, 1, 30) WHERE id = 'n01';");
  EXPECT_EQ(storeFailure([&] { (void)store.list<NoteRecord>(aliceOwner, 10, 0); }),
            LocalStoreFailure(LocalStoreError::decryptionFailed));
  const auto page = store.scanToleratingCorruption<NoteRecord>(aliceOwner, 10, 0);
  // Asserted rather than expected, because the lines below index into the entries.
  ASSERT_EQ(page.entries.size(), 3u);
  EXPECT_EQ(page.corruptRecordCount(), 1u);
  // The storage identifier comes from the row itself, so a damaged entry can still be named
  // although it has no record. It also keeps its place between its neighbours.
  EXPECT_EQ(page.entries[1].storageID, "n01");
  EXPECT_FALSE(page.entries[1].record.has_value());
  EXPECT_EQ(page.entries[2].record->id.raw, "n02");
  EXPECT_EQ(store.scanToleratingCorruption<NoteRecord>(TestOwner{"nobody"}, 10, 0).corruptRecordCount(), 0u);
}

// The walk a cache of decrypted rows is built from opens its rows several at once, a stretch at a time: what it
// hands over comes in rowid order across the stretches, and a row that does not open, or a refusal of `wanted`
// on any of its threads, fails the walk whole.
TEST_F(SecureLocalStoreOperations, AWholeWalkHandsOverEveryWantedRowInOrderOrFailsWhole) {
  constexpr int kRows = 5'000;
  std::vector<NoteRecord> notes;
  for (int index = 0; index < kRows; ++index) {
    // Creation dates fall as the index rises, so creation order is the exact reverse of insertion
    // order. A walk that sorted like list would hand over n4999 first and fail the comparison with
    // the rowid order expected below.
    notes.push_back(testing::note("n" + std::to_string(index), "alice", index % 3 == 0 ? "skip" : "keep",
                                  Date{700'000'000.0 - index}));
  }
  store.saveAtomically(notes);
  // Runs one walk in its own transaction and returns the identifiers visited. An exception from
  // the walk leaves through here, so the same helper serves the two failing cases further down.
  const auto walk = [&](const std::function<bool(std::string_view)>& wanted) {
    std::vector<std::string> visited;
    const auto seals = store.withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
      return transaction.visitAllWithSeals<NoteRecord>(
          aliceOwner, wanted, [&](SecureStoreRowRecord<NoteRecord>&& row) { visited.push_back(row.record.id.raw); });
    });
    // Seals are returned for the skipped rows too: 5,000 seals, although the first walk visits
    // just 3,333 records (1,667 indexes from 0 to 4,998 divide by three).
    EXPECT_EQ(seals.size(), static_cast<std::size_t>(kRows));
    return visited;
  };
  std::vector<std::string> expected;
  for (int index = 0; index < kRows; ++index) {
    if (index % 3 != 0) expected.push_back("n" + std::to_string(index));
  }
  // The predicate runs on several threads at once, so the set that records their identifiers needs
  // a lock. The visitor above pushes to a plain vector without one and still has to produce the
  // exact order.
  std::mutex threadsMutex;
  std::set<std::thread::id> threads;
  EXPECT_EQ(walk([&](std::string_view plaintext) {
              const std::lock_guard lock(threadsMutex);
              threads.insert(std::this_thread::get_id());
              // The predicate sees the decrypted JSON text before a record is made of it, so a
              // plain substring search can decide; no identifier here contains "skip".
              return plaintext.find("skip") == std::string_view::npos;
            }),
            expected);
  // With one hardware thread, or when the count is unknown and reported as zero, a single thread
  // is a correct result, so the check is left out.
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GT(threads.size(), 1u);
  }

  // A type the store knows nothing about: catching it by type shows that the predicate's own
  // exception crosses from a worker thread to the caller without being turned into a store
  // failure.
  struct Refusal {
    std::string row;
  };
  EXPECT_THROW((void)walk([](std::string_view plaintext) {
                 // Matches one row only, since identifiers stop at n4999 and no longer one begins
                 // with n4001. The refusal therefore comes late, after thousands of accepted rows.
                 if (plaintext.find("n4001") != std::string_view::npos) throw Refusal{"n4001"};
                 return true;
               }),
               Refusal);
  RawDatabase raw(location.url);
  // Damaged after the walks that need sound rows. Index 2,500 lies mid-table, so there are good
  // rows on both sides of the one that does not open.
  raw.execute("UPDATE Context SET ciphertext = substr(ciphertext, 1, 30) WHERE id = 'n2500';");
  EXPECT_EQ(storeFailure([&] { (void)walk([](std::string_view) { return true; }); }),
            LocalStoreFailure(LocalStoreError::decryptionFailed));
}

// Every page opens its rows into buffers the store keeps from page to page: a short row after a long one, a page
// after one that failed midway, and a long identifier all come back whole.
TEST_F(SecureLocalStoreOperations, PagesReadEveryRowWholeAfterLongerRowsAndAFailedPage) {
  // Eighty characters, far longer than the one-letter identifiers around it, so the identifier's
  // length changes from row to row as well as the body's.
  const std::string longID(80, 'i');
  // The long body must come first in creation order: if the one-letter body of "b" were read into
  // the same buffer without its length being reset, bytes of this one would show up after it.
  store.save(testing::note("a", "alice", std::string(3000, 'L'), Date{1.0}));
  store.save(testing::note("b", "alice", "s", Date{2.0}));
  store.save(testing::note(longID, "alice", std::string(40, 'm'), Date{3.0}));
  store.save(testing::note("d", "alice", "after", Date{4.0}));
  const auto bodies = [](const std::vector<NoteRecord>& records) {
    std::vector<std::string> result;
    for (const auto& record : records) result.push_back(record.id.raw + "=" + record.body);
    return result;
  };
  const std::vector<std::string> expected{"a=" + std::string(3000, 'L'), "b=s", longID + "=" + std::string(40, 'm'),
                                          "d=after"};
  EXPECT_EQ(bodies(store.list<NoteRecord>(aliceOwner, 10, 0)), expected);

  RawDatabase raw(location.url);
  // Damages the last row, so the page below has already opened three rows when it fails and leaves
  // the buffers in a used state for the next page.
  raw.execute("UPDATE Context SET ciphertext = substr(ciphertext, 1, 40) WHERE id = 'd';");
  EXPECT_EQ(storeFailure([&] { (void)store.list<NoteRecord>(aliceOwner, 10, 0); }),
            LocalStoreFailure(LocalStoreError::decryptionFailed));
  // A limit of three stops just short of the damaged row, so the list succeeds again right after
  // the failure.
  EXPECT_EQ(bodies(store.list<NoteRecord>(aliceOwner, 3, 0)),
            std::vector<std::string>(expected.begin(), expected.begin() + 3));
  // Offset one skips "a", which puts the long identifier at index 1 and the damaged "d" at index
  // 2.
  const auto page = store.scanToleratingCorruption<NoteRecord>(aliceOwner, 10, 1);
  ASSERT_EQ(page.entries.size(), 3u);
  EXPECT_EQ(page.entries[1].storageID, longID);
  EXPECT_EQ(page.entries[1].record->body, std::string(40, 'm'));
  EXPECT_FALSE(page.entries[2].record.has_value());
}

// A scan is a background pass's read: it never waits for the queue, and sees what is committed while another
// operation holds the queue with a write of its own under way.
TEST_F(SecureLocalStoreOperations, AScanReadsBesideAnOperationHoldingTheQueue) {
  saveNotes(2);
  std::promise<std::vector<std::string>> scanned;
  // The future is taken before the scanner starts, so the main thread can wait on it with a time
  // limit while the transaction is still open.
  std::future<std::vector<std::string>> result = scanned.get_future();
  std::thread scanner;
  bool scannedBesideTheHolder = false;
  store.withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
    // Written but not yet committed. Its date is later than those of n00 and n01, so if the scan
    // did see it, it would appear as a third entry.
    transaction.upsert(testing::note("n09", "alice", "uncommitted", Date{700'000'001.0}));
    scanner = std::thread([&] {
      std::vector<std::string> found;
      for (const auto& entry : store.scanToleratingCorruption<NoteRecord>(aliceOwner, 10, 0).entries) {
        found.push_back(entry.storageID);
      }
      scanned.set_value(std::move(found));
    });
    // Waits inside the transaction, which is the point: the scan has to finish while the queue is
    // held. The limit means that a scan which did wait for the queue makes this false instead of
    // hanging the test.
    scannedBesideTheHolder = result.wait_for(testing::processBudget) == std::future_status::ready;
  });
  // Joined after the transaction has ended. Joining inside it would deadlock if the scan were
  // waiting for the queue; here it could still finish and the expectation below would report the
  // problem.
  scanner.join();
  EXPECT_TRUE(scannedBesideTheHolder);
  EXPECT_EQ(result.get(), (std::vector<std::string>{"n00", "n01"}));
  // Once the transaction has committed, a new scan sees the third note.
  EXPECT_EQ(store.scanToleratingCorruption<NoteRecord>(aliceOwner, 10, 0).entries.size(), 3u);
}

TEST_F(SecureLocalStoreOperations, ScanDropsRecordsThatNameAnotherIdButListKeepsThem) {
  store.save(testing::note("n1", "alice"));
  const auto token = testing::expectedToken(keys.key(), "owner", "alice");
  // The replacement box is sealed for the same table, row, owner token and revision 1 that the
  // saved row has, so it opens normally. What differs is the identifier inside the record.
  RawDatabase(location.url)
      .query("UPDATE Context SET ciphertext = ?;",
             {testing::sealRow(keys.key(), "Context", "n1", token, 1,
                               json::write(testing::note("other", "alice").toJson()))});
  EXPECT_EQ(store.list<NoteRecord>(aliceOwner, 10, 0).front().id.raw, "other");
  const auto page = store.scanToleratingCorruption<NoteRecord>(aliceOwner, 10, 0);
  // The scan compares the record's identifier with the row's and counts a mismatch as corrupt,
  // though decryption succeeded.
  EXPECT_EQ(page.corruptRecordCount(), 1u);
  EXPECT_EQ(page.entries.front().storageID, "n1");
}

TEST_F(SecureLocalStoreOperations, UpdateStampsTheTimeAndRaisesTheRevisionEvenWhenNothingChanged) {
  store.save(testing::note("n1", "alice"));
  clock.setWall(Date{900'000'000.0});
  // The empty mutation still counts as a write: the update time becomes the clock's, and the
  // revision goes from 1 to 2.
  const auto written = store.update<NoteRecord>("n1", aliceOwner, [](NoteRecord&) {});
  EXPECT_EQ(written.updatedAt, Date{900'000'000.0});
  const auto loaded = store.loadVersioned<NoteRecord>("n1", aliceOwner);
  EXPECT_EQ(loaded.record, written);
  EXPECT_EQ(loaded.revision, 2);
}

TEST_F(SecureLocalStoreOperations, RefusedUpdatesLeaveTheRecordAsItWas) {
  store.save(testing::note("n1", "alice"));
  const auto before = store.loadVersioned<NoteRecord>("n1", aliceOwner);
  // An update may not move a record to another owner. Like the identifier change below, it is
  // refused after the mutation has run and before anything is kept.
  EXPECT_EQ(storeFailure([&] {
              (void)store.update<NoteRecord>("n1", aliceOwner, [](NoteRecord& r) { r.ownerID = TestOwner{"bob"}; });
            }),
            LocalStoreFailure(LocalStoreError::ownershipMismatch));
  EXPECT_EQ(storeFailure([&] {
              (void)store.update<NoteRecord>("n1", aliceOwner, [](NoteRecord& r) { r.id = TestID{"n2"}; });
            }),
            LocalStoreFailure(LocalStoreError::ownershipMismatch));
  // A local type, so that catching it proves the mutation's own exception reaches the caller
  // unchanged.
  struct MutationRefused {};
  EXPECT_THROW((void)store.update<NoteRecord>("n1", aliceOwner,
                                              [](NoteRecord& r) {
                                                // Changes the record before throwing, so the
                                                // comparison at the end would notice a half-finished
                                                // edit that had been written.
                                                r.body = "half-done";
                                                throw MutationRefused{};
                                              }),
               MutationRefused);
  EXPECT_EQ(storeFailure([&] { (void)store.update<NoteRecord>("missing", aliceOwner, [](NoteRecord&) {}); }),
            LocalStoreFailure(LocalStoreError::recordNotFound));
  const auto after = store.loadVersioned<NoteRecord>("n1", aliceOwner);
  EXPECT_EQ(after.record, before.record);
  EXPECT_EQ(after.revision, before.revision);
  // Still one row: neither the attempted rename to n2 nor the update of a missing identifier
  // created another.
  EXPECT_EQ(RawDatabase(location.url).scalar("SELECT COUNT(*) FROM Context;"), "1");
}

// A body that calls the store again holds the store's own queue: it is refused at once, never a deadlock,
// and the surrounding transaction is rolled back.
TEST_F(SecureLocalStoreOperations, CallingTheStoreFromInsideItsQueueIsRefused) {
  store.save(testing::note("n1", "alice"));
  try {
    (void)store.update<NoteRecord>("n1", aliceOwner, [&](NoteRecord& record) {
      // Changed before the nested call is refused, so the final check on the body shows that this
      // edit was rolled back.
      record.body = "changed";
      (void)store.load<NoteRecord>("n1", aliceOwner);
    });
    ADD_FAILURE() << "nested call was accepted";
  } catch (const Error<AsyncError>& error) {
    EXPECT_EQ(error.code(), AsyncError::syncReentry);
  }
  // The same refusal applies to a write nested in an explicit transaction, not just to a read
  // inside an update.
  EXPECT_THROW(store.withImmediateTransaction(
                   [&](SecureLocalStore::Transaction&) { store.save(testing::note("n2", "alice")); }),
               Error<AsyncError>);
  // Both refused calls left revision 1, and the store accepts calls again afterwards, so the queue
  // was released.
  EXPECT_EQ(store.loadVersioned<NoteRecord>("n1", aliceOwner).revision, 1);
  EXPECT_EQ(store.load<NoteRecord>("n1", aliceOwner).body, "body");
}

TEST_F(SecureLocalStoreOperations, CompareAndUpdateWritesOnlyAtTheExpectedRevision) {
  store.save(testing::note("n1", "alice"));
  const auto written = store.compareAndUpdate<NoteRecord>("n1", aliceOwner, 1, [](NoteRecord& r) { r.body = "v2"; });
  EXPECT_EQ(written.revision, 2);
  EXPECT_EQ(store.loadVersioned<NoteRecord>("n1", aliceOwner).revision, 2);
  const auto conflict = local_store_error::invalidStateTransition("record_revision_conflict");
  // Set by the mutation if it ever runs. It stays false because the revision is compared first, so
  // a stale caller's mutation has no side effects.
  bool mutated = false;
  // The row is at 2. One is the revision just replaced, three lies ahead of the row, and zero and
  // minus one are below the first revision: the match must be exact, not "at least".
  for (const std::int64_t stale : {std::int64_t{1}, std::int64_t{0}, std::int64_t{-1}, std::int64_t{3}}) {
    EXPECT_EQ(storeFailure([&] {
                (void)store.compareAndUpdate<NoteRecord>("n1", aliceOwner, stale, [&](NoteRecord&) { mutated = true; });
              }),
              conflict);
  }
  EXPECT_FALSE(mutated);
  EXPECT_EQ(store.load<NoteRecord>("n1", aliceOwner).body, "v2");
  // A missing row is reported as missing, not as a revision conflict, so a caller can tell the two
  // apart.
  EXPECT_EQ(storeFailure([&] { (void)store.compareAndUpdate<NoteRecord>("gone", aliceOwner, 1, [](NoteRecord&) {}); }),
            LocalStoreFailure(LocalStoreError::recordNotFound));
}

// An update never creates a record: a mutation that rewrites the identifier into a canonically equal but
// byte-different form is accepted, and the row it was stored under is the one written.
TEST_F(SecureLocalStoreOperations, AnUpdateToACanonicallyEqualIdentifierKeepsOneRow) {
  // Five bytes here against six in the decomposed form, so a byte comparison sees two different
  // identifiers.
  const std::string composed = "caf\xC3\xA9";     // "café" with U+00E9
  const std::string decomposed = "cafe\xCC\x81";  // "café" with e + U+0301
  store.save(testing::note(composed, "alice", "v1"));
  (void)store.update<NoteRecord>(composed, aliceOwner, [&](NoteRecord& r) {
    r.id = TestID{decomposed};
    r.body = "v2";
  });
  // Expects revision 2 and looks the row up by the composed form, although the record inside
  // already carries the decomposed one after the first update.
  const auto written = store.compareAndUpdate<NoteRecord>(composed, aliceOwner, 2, [&](NoteRecord& r) {
    r.id = TestID{decomposed};
    r.body = "v3";
  });
  EXPECT_EQ(written.revision, 3);
  const auto rows = store.list<NoteRecord>(aliceOwner, 10, 0);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.front().body, "v3");
  EXPECT_EQ(store.loadVersioned<NoteRecord>(composed, aliceOwner).revision, 3);
  EXPECT_EQ(RawDatabase(location.url).scalar("SELECT COUNT(*) FROM \"Context\";"), "1");
}

// The page bound: 10,000 rows at most, however many are asked for; the next page starts where it stopped.
TEST_F(SecureLocalStoreOperations, AListPageHoldsAtMostTenThousandRows) {
  std::vector<NoteRecord> notes;
  for (int index = 0; index < 10'001; ++index) {
    char id[16];
    // The dates are equal, so identifiers decide the order, and five padded digits keep text order
    // the same as index order up to n10000.
    std::snprintf(id, sizeof id, "n%05d", index);
    notes.push_back(testing::note(id, "alice", "", Date{700'000'000.0}));
  }
  store.saveAtomically(notes);
  const auto page = store.list<NoteRecord>(aliceOwner, 1'000'000, 0);
  ASSERT_EQ(page.size(), 10'000u);
  EXPECT_EQ(page.front().id.raw, "n00000");
  EXPECT_EQ(page.back().id.raw, "n09999");
  // Offset 10,000 picks up exactly the one row that the bounded page left out, with no gap or
  // repeat.
  EXPECT_EQ(ids(store.list<NoteRecord>(aliceOwner, 1'000'000, 10'000)), (std::vector<std::string>{"n10000"}));
  EXPECT_EQ(store.scanToleratingCorruption<NoteRecord>(aliceOwner, 1'000'000, 0).entries.size(), 10'000u);
}

TEST_F(SecureLocalStoreOperations, SaveAtomicallyWritesAllOrNothing) {
  const auto page = [](const std::string& id) {
    return PageRecord{id, TestOwner{"alice"}, Bytes{1, 2, 3}, Date{1.0}, Date{1.0}};
  };
  store.saveAtomically(std::vector<PageRecord>{page("journal_meta"), page("journal_page_0")});
  EXPECT_EQ(store.load<PageRecord>("journal_page_0", aliceOwner).payload, (Bytes{1, 2, 3}));
  // An empty batch is accepted and does nothing; an exception here would fail the test.
  store.saveAtomically(std::vector<PageRecord>{});

  // The third delivery collides with the first's event: none of the three is stored.
  const auto delivery = [](const std::string& id, const std::string& event) {
    return DeliveryRecord{TestID{id}, TestOwner{"alice"}, TestID{event}, "", Date{1.0}, Date{1.0}};
  };
  EXPECT_EQ(storeFailure([&] {
              store.saveAtomically(std::vector<DeliveryRecord>{delivery("d1", "e1"), delivery("d2", "e2"),
                                                               delivery("d3", "e1")});
            }),
            LocalStoreFailure(LocalStoreError::identityCollision));
  // Zero rows: d1 and d2 did not collide with anything, yet they are rolled back together with d3.
  EXPECT_EQ(RawDatabase(location.url).scalar("SELECT COUNT(*) FROM SpeechDelivery;"), "0");
}

TEST_F(SecureLocalStoreOperations, CommitSyncStateIsOneTransaction) {
  const auto state = PageRecord{"sync-state-1", aliceOwner, Bytes{}, Date{1.0}, Date{1.0}};
  const auto outbox = testing::note("o1", "alice");
  // A delivery takes the tombstone's place because the rule of one delivery per event gives the
  // commit a way to fail.
  const auto tombstone = DeliveryRecord{TestID{"t1"}, aliceOwner, TestID{"e1"}, "", Date{1.0}, Date{1.0}};
  // The outbox record and the tombstones are optional; the state alone is written, at revision 1.
  store.commitSyncState(state, std::optional<NoteRecord>{}, std::vector<DeliveryRecord>{});
  EXPECT_EQ(store.loadVersioned<PageRecord>("sync-state-1", aliceOwner).revision, 1);
  // Occupies event e1 beforehand, so the tombstone t1 for the same event collides in the next
  // commit.
  store.save(DeliveryRecord{TestID{"t0"}, aliceOwner, TestID{"e1"}, "", Date{1.0}, Date{1.0}});
  EXPECT_EQ(storeFailure([&] {
              store.commitSyncState(state, std::optional<NoteRecord>{outbox}, std::vector<DeliveryRecord>{tombstone});
            }),
            LocalStoreFailure(LocalStoreError::identityCollision));
  // Without the rollback the state would stand at 2, since the second commit also carried it.
  EXPECT_EQ(store.loadVersioned<PageRecord>("sync-state-1", aliceOwner).revision, 1);
  EXPECT_EQ(storeFailure([&] { (void)store.load<NoteRecord>("o1", aliceOwner); }),
            LocalStoreFailure(LocalStoreError::recordNotFound));
}

TEST_F(SecureLocalStoreOperations, CallersOnManyThreadsRunOneAtATime) {
  store.save(testing::note("counter", "alice", "0"));
  constexpr int threads = 4;
  constexpr int increments = 25;
  std::vector<std::thread> workers;
  for (int worker = 0; worker < threads; ++worker) {
    // The worker number is captured by value: the loop changes its variable while the threads are
    // running, and a reference would mix up the identifiers built from it.
    workers.emplace_back([&, worker] {
      for (int index = 0; index < increments; ++index) {
        (void)store.update<NoteRecord>("counter", aliceOwner,
                                       [](NoteRecord& r) { r.body = std::to_string(std::stoi(r.body) + 1); });
        // Worker and index together make the identifier unique, so these saves add 100 separate
        // rows among the counter updates.
        store.save(testing::note("w" + std::to_string(worker) + "-" + std::to_string(index), "alice"));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const auto counter = store.loadVersioned<NoteRecord>("counter", aliceOwner);
  // Four workers adding 25 each give 100. If two updates read the same old value, one increment
  // would be lost and the sum would fall short.
  EXPECT_EQ(counter.record.body, std::to_string(threads * increments));
  // The first save made revision 1 and 100 updates follow, so 101. The row count below is also
  // 101: 100 worker notes and the counter.
  EXPECT_EQ(counter.revision, threads * increments + 1);
  EXPECT_EQ(store.list<NoteRecord>(aliceOwner, 10'000, 0).size(), static_cast<std::size_t>(threads * increments + 1));
}

}  // namespace
}  // namespace roridud
