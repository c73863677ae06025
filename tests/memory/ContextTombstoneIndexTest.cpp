/*
 * Checks how stored tombstones turn into (source, record) lookup keys, and how the coordinator
 * keeps the store and the running index in step when a record is forgotten. Tests save rows
 * through the fixture, then either build a new ContextTombstoneIndex, which shows what the next
 * launch would load, or query the fixture's `tombstones`, which the coordinator updates. The last
 * argument of makeTombstone and persistTombstone picks the local path, stored as kind "context",
 * or the remote one, stored as "memory:" and the source. The concurrency test needs no store and
 * works on an index alone.
 */
#include <gtest/gtest.h>

#include <atomic>

#include <string>
#include <thread>
#include <vector>

#include "base/Hex.hpp"
#include "foundation/LocalStoreError.hpp"
#include "MemoryTestSupport.hpp"

namespace roridud::memory_test {
namespace {

// Adds direct access to the store beside the coordinator under test. Inserting into `tombstones`
// changes memory only and writes no row, which lets a test set the two apart on purpose.
class ContextTombstoneIndexTest : public ::testing::Test, public CoordinatorFixture {
 protected:
  // Goes round the coordinator, so a test can store any kind text, including kinds the coordinator
  // does not produce.
  void saveTombstone(const std::string& id, const std::string& kind, const std::string& recordID) {
    store.save(TombstoneRecord{StableRuntimeID<TombstoneIDScope>(id), kOwner, kind, recordID, 1, kNow, kNow});
  }
  void saveLocalRow(const std::string& id) {
    store.save(ContextRecord{MemoryProposalID(id), kOwner, "local-personal", "fact", "user", "tea", std::nullopt,
                             kNow, kNow});
  }
  bool localRowExists(const std::string& id) {
    try {
      (void)store.load<ContextRecord>(id, kOwner);
      return true;
    } catch (const LocalStoreFailure& error) {
      // Only recordNotFound means the row is gone. Other failures are passed on, so an unreadable
      // row is not taken for a deleted one.
      if (error.code() != LocalStoreError::recordNotFound) throw;
      return false;
    }
  }
  std::vector<TombstoneRecord> storedTombstones() { return store.list<TombstoneRecord>(kOwner, 10'000, 0); }
};

TEST_F(ContextTombstoneIndexTest, StoredKindsBecomeKeysExactly) {
  EXPECT_FALSE(ContextTombstoneIndex(kOwner, store).contains("s", "r"));
  // Kind "context" covers its record in every source. "memory:" covers it only in the source named
  // after the colon, so "memory:mcp.notes" gives source "mcp.notes" and a bare "memory:" gives the
  // empty source.
  saveTombstone("t1", "context", "everywhere");
  saveTombstone("t2", "memory:mcp.notes", "only-notes");
  saveTombstone("t3", "memory:", "empty-source");
  saveTombstone("t4", "Context", "capital");
  saveTombstone("t5", "memory", "no-colon");
  saveTombstone("t6", "sync:record", "other-kind");
  // Same store, other owner: this row must not enter kOwner's index.
  store.save(TombstoneRecord{StableRuntimeID<TombstoneIDScope>("t7"), OwnerID("owner-2"), "context", "other-owner", 1,
                             kNow, kNow});
  const ContextTombstoneIndex index(kOwner, store);
  EXPECT_TRUE(index.contains("local-personal", "everywhere"));
  EXPECT_TRUE(index.contains("mcp.anything", "everywhere"));
  EXPECT_TRUE(index.contains("mcp.notes", "only-notes"));
  EXPECT_FALSE(index.contains("local-personal", "only-notes"));
  EXPECT_TRUE(index.contains("", "empty-source"));
  EXPECT_FALSE(index.contains("mcp.notes", "empty-source"));
  // Kinds that match neither form exactly, by case or by a missing colon, give no key and do not
  // fail the load. The raw kinds, "*" and the empty source are tried too, to catch a key made from
  // unparsed text.
  for (const char* record : {"capital", "no-colon", "other-kind", "other-owner"}) {
    for (const char* source : {"*", "", "local-personal", "Context", "memory", "sync:record"}) {
      EXPECT_FALSE(index.contains(source, record)) << source << " " << record;
    }
  }
}

// Loading reads 500 rows a page: a full page is always followed by one more request.
TEST_F(ContextTombstoneIndexTest, LoadingReadsEveryPage) {
  // 500 rows fill one page exactly; 501 leave a single row for the second page.
  for (const int count : {500, 501}) {
    std::vector<TombstoneRecord> rows;
    // Starts at the number already stored, so the second round adds only t500 to the 500 rows of
    // the first.
    for (int i = static_cast<int>(storedTombstones().size()); i < count; ++i) {
      rows.push_back(TombstoneRecord{StableRuntimeID<TombstoneIDScope>("t" + std::to_string(i)), kOwner, "memory:s",
                                     "r" + std::to_string(i), 1, kNow.adding(i), kNow.adding(i)});
    }
    store.saveAtomically(rows);
    const ContextTombstoneIndex index(kOwner, store);
    for (int i = 0; i < count; ++i) EXPECT_TRUE(index.contains("s", "r" + std::to_string(i))) << i;
    // The first record number not stored, to show that the index does not simply say yes.
    EXPECT_FALSE(index.contains("s", "r" + std::to_string(count)));
  }
}

TEST_F(ContextTombstoneIndexTest, AnUnreadableTombstoneFailsTheWholeLoad) {
  saveTombstone("t1", "context", "r");
  // Cuts the ciphertext short while the row stays in place. Loading must throw rather than skip
  // it, since a skipped tombstone would let a forgotten record be found again.
  testing::RawDatabase(location.url).execute("UPDATE Tombstone SET ciphertext = substr(ciphertext, 1, 30);");
  EXPECT_THROW(ContextTombstoneIndex(kOwner, store), LocalStoreFailure);
}

TEST_F(ContextTombstoneIndexTest, ATombstoneIsAPureFunctionOfOwnerSourceAndRecord) {
  // The extra .9999 seconds shows that the logical clock is cut to whole milliseconds, not
  // rounded: 1'700'000'000'999.9 becomes 1'700'000'000'999.
  clock.setWall(Date::fromUnixSeconds(1'700'000'000.9999));
  const TombstoneRecord local = coordinator.makeTombstone("local-personal", "rec-1", true);
  EXPECT_EQ(local.deletedRecordKind, "context");
  EXPECT_EQ(local.deletedRecordID, "rec-1");
  EXPECT_EQ(local.logicalClock, 1'700'000'000'999U);
  EXPECT_EQ(local.createdAt, local.updatedAt);
  EXPECT_EQ(local.createdAt, clock.wallNow());
  const TombstoneRecord remote = coordinator.makeTombstone("local-personal", "rec-1", false);
  EXPECT_EQ(remote.deletedRecordKind, "memory:local-personal");
  // The id leaves out which path was taken, so local and remote tombstones of one pair share a
  // row.
  EXPECT_EQ(remote.id, local.id);
  EXPECT_EQ(remote.id.rawValue().substr(0, 7), "memory-");
  EXPECT_TRUE(hex::isLowercase(remote.id.rawValue().substr(7), 32));
  EXPECT_NE(coordinator.makeTombstone("local-personal", "rec-2", false).id, local.id);
  // A time before 1970 gives logical clock 0 instead of wrapping round to a huge unsigned value.
  clock.setWall(Date::fromUnixSeconds(-5));
  EXPECT_EQ(coordinator.makeTombstone("s", "r", false).logicalClock, 0U);
}

TEST_F(ContextTombstoneIndexTest, TheLocalPathDeletesTheRowAndStoresItsTombstoneTogether) {
  saveLocalRow("rec-1");
  coordinator.persistTombstone("local-personal", "rec-1", true);
  EXPECT_FALSE(localRowExists("rec-1"));
  ASSERT_EQ(storedTombstones().size(), 1U);
  EXPECT_EQ(storedTombstones()[0].deletedRecordKind, "context");
  // The running index gets the exact source only, although the stored kind "context" covers every
  // source once it is loaded again.
  EXPECT_TRUE(tombstones->contains("local-personal", "rec-1"));
  EXPECT_FALSE(tombstones->contains("mcp.notes", "rec-1"));
  // After the next launch the same record is forgotten in every source.
  EXPECT_TRUE(ContextTombstoneIndex(kOwner, store).contains("mcp.notes", "rec-1"));

  // No local row: the tombstone alone.
  coordinator.persistTombstone("local-personal", "rec-2", true);
  EXPECT_EQ(storedTombstones().size(), 2U);
  EXPECT_TRUE(tombstones->contains("local-personal", "rec-2"));
}

TEST_F(ContextTombstoneIndexTest, ACoveredPairOnTheLocalPathWritesNothing) {
  // One pair is covered by the wildcard source and the other by its exact source; either is
  // enough.
  tombstones->insert("*", "rec-1");
  tombstones->insert("local-personal", "rec-2");
  saveLocalRow("rec-1");
  saveLocalRow("rec-2");
  coordinator.persistTombstone("local-personal", "rec-1", true);
  coordinator.persistTombstone("local-personal", "rec-2", true);
  // A covered pair ends the local path early: no tombstone is stored, and the local row is not
  // deleted either.
  EXPECT_TRUE(storedTombstones().empty());
  EXPECT_TRUE(localRowExists("rec-1"));
  EXPECT_TRUE(localRowExists("rec-2"));
  EXPECT_TRUE(tombstones->contains("local-personal", "rec-1"));
}

TEST_F(ContextTombstoneIndexTest, TheRemotePathAlwaysWritesAndReplacesItsRow) {
  // The pair is already in the index, yet the remote path still writes. The second call, at a
  // later time, gets the same id, so it replaces the row and only the newer updatedAt is left.
  tombstones->insert("mcp.notes", "rec-1");
  coordinator.persistTombstone("mcp.notes", "rec-1", false);
  clock.setWall(kNow.adding(60));
  coordinator.persistTombstone("mcp.notes", "rec-1", false);
  const auto stored = storedTombstones();
  ASSERT_EQ(stored.size(), 1U);
  EXPECT_EQ(stored[0].deletedRecordKind, "memory:mcp.notes");
  EXPECT_EQ(stored[0].updatedAt, kNow.adding(60));
  EXPECT_TRUE(ContextTombstoneIndex(kOwner, store).contains("mcp.notes", "rec-1"));
}

TEST_F(ContextTombstoneIndexTest, AFailedWriteLeavesTheIndexUnchanged) {
  saveLocalRow("rec-1");
  // Damages the local row so that the local path's write fails. A key added despite that would
  // hide the record only until the next launch, as no tombstone would back it.
  testing::RawDatabase(location.url).execute("UPDATE Context SET ciphertext = substr(ciphertext, 1, 30);");
  EXPECT_THROW(coordinator.persistTombstone("local-personal", "rec-1", true), LocalStoreFailure);
  EXPECT_FALSE(tombstones->contains("local-personal", "rec-1"));
  EXPECT_TRUE(storedTombstones().empty());
}

// Retrievals look keys up from many threads while forgets add them: every key added is found once its insert
// returned, and a record never forgotten is never found.
TEST(ContextTombstoneIndexConcurrency, LookupsAndInsertsFromManyThreads) {
  ContextTombstoneIndex index(std::vector<std::pair<std::string, std::string>>{{"*", "everywhere"}});
  std::vector<std::thread> threads;
  std::atomic<int> wrong = 0;
  for (int writer = 0; writer < 4; ++writer) {
    // Takes `writer` by value, because the loop variable changes while the thread runs. Each
    // writer has its own source and record prefix, so no pair is inserted twice.
    threads.emplace_back([&, writer] {
      for (int n = 0; n < 500; ++n) {
        const std::string record = "r" + std::to_string(writer) + "-" + std::to_string(n);
        index.insert("s" + std::to_string(writer), record);
        if (!index.contains("s" + std::to_string(writer), record)) ++wrong;
      }
    });
    threads.emplace_back([&] {
      for (int n = 0; n < 500; ++n) {
        // Readers check that the wildcard key stays visible while inserts go on, and that a source
        // being written to does not match a record nobody added.
        if (!index.contains("any", "everywhere") || index.contains("s0", "never")) ++wrong;
      }
    });
  }
  // The joins come before the final checks, so all inserts are done and `wrong` is final.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(index.contains("s3", "r3-499"));
  // A real record under another writer's source: keys must match as pairs.
  EXPECT_FALSE(index.contains("s3", "r2-499"));
}

}  // namespace
}  // namespace roridud::memory_test
