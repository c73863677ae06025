#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "SyncTestSupport.hpp"
#include "base/SystemCalls.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "sync/FolderSyncTransport.hpp"

namespace roridud::sync::pass_test {
namespace {

namespace fs = std::filesystem;
using sync_test::kOwner;
using sync_test::Mac;
using Code = SyncRejectionCode;

using sync_test::lexicon;

struct SharedFolder {
  testing::TemporaryDirectory root;
  fs::path objects = root.path() / "Roridud E2EE Sync" / "objects-v1";
  FolderSyncTransport transport() const { return {root.path(), 50'000}; }
};

SyncReport pass(SyncEngine& engine, const SharedFolder& folder, std::int64_t batch = 100, std::int64_t batches = 8) {
  auto transport = folder.transport();
  return engine.synchronize(transport, batch, batches);
}

// An envelope as another device would write it, sealed by hand so that its content can be anything.
Bytes sealed(const SyncOperation& operation, std::uint8_t rootKey = 9, std::string deviceID = "mac-two") {
  const SyncKeys keys(Bytes(32, rootKey));
  const std::string text = encodeEnvelope(keys.seal(operation, deviceID, Date::fromUnixSeconds(1'765'000'000)));
  return {text.begin(), text.end()};
}

std::string envelopeID(const Bytes& data) {
  return decodeEnvelope(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())).header.envelopeID;
}

void put(const SharedFolder& folder, const std::string& id, const Bytes& data) {
  auto transport = folder.transport();
  transport.push({{id, data}});
}

// Dates an object `seconds` back: a pull takes the newest first.
void age(const SharedFolder& folder, const std::string& id, int seconds) {
  fs::last_write_time(folder.objects / (id + ".vlmsync"), fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
}

TEST(SyncPass, TwoDevicesExchangeThroughTheFolder) {
  SharedFolder folder;
  Mac one;
  Mac two;
  {
    auto engine = one.engine("mac-one");
    EXPECT_EQ(pass(*engine, folder), SyncReport{});  // nothing anywhere: every counter 0, nothing written
    engine->enqueue(lexicon("Roridud"), "lexicon:1");
    engine->enqueue(lexicon("Roridud"), "lexicon:2");
    engine->deleteRecord(SyncRecordKind::lexicon, "lexicon:2", std::nullopt);
    const SyncReport report = pass(*engine, folder);
    EXPECT_EQ(report.pushed, 3);
    EXPECT_EQ(report.received, 0);  // its own envelopes are seen already
    EXPECT_EQ(report.pendingOutbox, 0);
    EXPECT_TRUE(one.outbox().empty());
  }
  auto engine = two.engine("mac-two");
  engine->enqueue(lexicon("RoriDud"), "lexicon:9");
  SyncReport report = pass(*engine, folder);
  EXPECT_EQ(report.pushed, 1);
  EXPECT_EQ(report.received, 3);
  // Envelopes come newest first, and those written in one tick of the clock in identifier order, which is random:
  // the deletion may come before the upsert it ends, which then changes nothing.
  EXPECT_EQ(report.applied + report.duplicates, 3);
  EXPECT_GE(report.applied, 2);
  EXPECT_TRUE(report.rejected.empty());
  EXPECT_EQ(engine->snapshot().logicalClock, 3U);  // raised to the sender's
  EXPECT_TRUE(engine->isTombstoned(SyncRecordKind::lexicon, "lexicon:2"));
  // The received deletion left its durable row with the key's one identifier.
  const auto tombstones = two.store.list<TombstoneRecord>(kOwner, 100, 0);
  ASSERT_EQ(tombstones.size(), 1U);
  EXPECT_EQ(tombstones[0].id.rawValue(), engine->tombstoneID({SyncRecordKind::lexicon, "lexicon:2"}));
  // A later engine adopts what the pass committed; a second pass finds nothing new.
  auto again = two.engine("mac-two");
  EXPECT_EQ(again->snapshot(), engine->snapshot());
  report = pass(*again, folder);
  EXPECT_EQ(report.received, 0);
  EXPECT_EQ(report.applied, 0);
  // The first device receives the second's record.
  report = pass(*one.engine("mac-one"), folder);
  EXPECT_EQ(report.applied, 1);
  EXPECT_EQ(one.engine("mac-one")->currentEntries().size(), 3U);
}

// Whatever lands in the shared folder, the valid envelope beside it is applied; what can never be opened is
// remembered and not read again, what is refused after opening is marked seen.
TEST(SyncPass, AHostileFolderNeverStopsTheValidEnvelopes) {
  const SyncVersionedRecord valid{{SyncRecordKind::lexicon, "lexicon:1"}, "mac-two", 1, lexicon("Roridud"), 1};
  struct Row {
    std::string label;
    std::function<void(const SharedFolder&)> arrange;
    std::vector<Code> rejected;
    std::int64_t strays = 0;
  };
  const auto writeRaw = [](const SharedFolder& f, const std::string& name, const std::string& bytes, mode_t mode) {
    std::ofstream(f.objects / name, std::ios::binary) << bytes;
    ::chmod((f.objects / name).c_str(), mode);
  };
  const std::vector<Row> rows = {
      {"group-readable file", [&](const SharedFolder& f) { writeRaw(f, "env_0000mode.vlmsync", "{}", 0644); }, {}, 1},
      {"link", [&](const SharedFolder& f) { fs::create_symlink("/etc/hostname", f.objects / "env_00link1.vlmsync"); }, {}, 1},
      {"bad name", [&](const SharedFolder& f) { writeRaw(f, "env 0000 bad.vlmsync", "{}", 0600); }, {}, 1},
      {"garbage", [&](const SharedFolder& f) { put(f, "env_0000garbage", Bytes(100, 0xff)); }, {Code::malformed}, 0},
      {"another owner's envelope",
       [&](const SharedFolder& f) {
         const Bytes data = sealed({valid}, 0x44);
         put(f, envelopeID(data), data);
       },
       {Code::wrongOwner}, 0},
      {"renamed envelope",
       [&](const SharedFolder& f) { put(f, "env_0000renamed", sealed({valid})); }, {Code::malformed}, 0},
      {"tampered ciphertext",
       [&](const SharedFolder& f) {
         // One bit of the box, not one character of its text: a character may be part of the JSON escape of "/",
         // and the envelope would then no longer parse at all.
         const Bytes data = sealed({valid});
         SyncEncryptedEnvelope envelope =
             decodeEnvelope(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
         envelope.ciphertext[20] ^= 0x01;
         const std::string text = encodeEnvelope(envelope);
         put(f, envelope.header.envelopeID, Bytes(text.begin(), text.end()));
       },
       {Code::authentication}, 0},
      {"event deleted",
       [&](const SharedFolder& f) {
         const Bytes data = sealed({SyncDeletion{{SyncRecordKind::event, "event:1"}, "mac-two", 2, 1, std::nullopt}});
         put(f, envelopeID(data), data);
       },
       {Code::appendOnlyConflict}, 0},
      {"correction deletion without its metadata",
       [&](const SharedFolder& f) {
         const Bytes data =
             sealed({SyncDeletion{{SyncRecordKind::correction, "correction-tombstone:t1"}, "mac-two", 2, 1, std::nullopt}});
         put(f, envelopeID(data), data);
       },
       {Code::policy}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SharedFolder folder;
    (void)folder.transport();
    const Bytes good = sealed({valid});
    put(folder, envelopeID(good), good);
    row.arrange(folder);
    Mac mac;
    SyncReport report = pass(*mac.engine(), folder);
    EXPECT_EQ(report.applied, 1);
    EXPECT_EQ(report.rejected, row.rejected);
    EXPECT_EQ(report.strayObjects, row.strays);
    EXPECT_EQ(report.transportFailures, 0);
    // A later pass, by a new engine, reads none of them again (strays are reported again: they are still there).
    report = pass(*mac.engine(), folder);
    EXPECT_EQ(report.received, 0);
    EXPECT_TRUE(report.rejected.empty());
    EXPECT_EQ(report.strayObjects, row.strays);
  }
}

// Unopenable objects that sort first once stopped all sync for good: each pass pulled and refused the same ones.
TEST(SyncPass, EnvelopesRefusedAtOpeningAreNotPulledAgain) {
  SharedFolder folder;
  const Bytes good = sealed({SyncVersionedRecord{{SyncRecordKind::lexicon, "lexicon:1"}, "mac-two", 1, lexicon("R"), 1}});
  put(folder, envelopeID(good), good);
  age(folder, envelopeID(good), 60);
  int secondsAgo = 30;
  for (const char* id : {"env_000000000001", "env_000000000002", "env_000000000003"}) {
    put(folder, id, Bytes(8, 'x'));
    age(folder, id, secondsAgo--);
  }
  Mac mac;
  SyncReport report = pass(*mac.engine(), folder, 2, 1);
  EXPECT_EQ(report.rejected, (std::vector{Code::malformed, Code::malformed}));
  report = pass(*mac.engine(), folder, 2, 1);
  EXPECT_EQ(report.rejected, std::vector{Code::malformed});
  EXPECT_EQ(report.applied, 1);
  std::vector<std::string> refused;
  for (const std::string& entry : mac.engine()->snapshot().refusedEnvelopes) refused.push_back(entry.substr(0, entry.find('@')));
  EXPECT_EQ(refused, (std::vector<std::string>{"env_000000000003", "env_000000000002", "env_000000000001"}));
  EXPECT_EQ(pass(*mac.engine(), folder, 2, 1).received, 0);
}

// An envelope met while it was still being copied into the folder (a sync tool writing in place) is refused for
// that file only: once the copy is complete it is read again and applied, and then no longer counted as refused.
TEST(SyncPass, AnEnvelopeRefusedWhileItWasCopiedInIsAppliedOnceComplete) {
  SharedFolder folder;
  (void)folder.transport();
  const Bytes good = sealed({SyncVersionedRecord{{SyncRecordKind::lexicon, "lexicon:1"}, "mac-two", 1, lexicon("R"), 1}});
  const fs::path file = folder.objects / (envelopeID(good) + ".vlmsync");
  const auto write = [&](std::size_t bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(good.data()),
                                                                   static_cast<std::streamsize>(bytes));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  };
  write(good.size() / 2);
  Mac mac;
  EXPECT_EQ(pass(*mac.engine(), folder).rejected, std::vector{Code::malformed});
  EXPECT_EQ(pass(*mac.engine(), folder).received, 0) << "an unchanged refused file is read again";
  write(good.size());
  const SyncReport report = pass(*mac.engine(), folder);
  EXPECT_EQ(report.rejected, std::vector<Code>{});
  EXPECT_EQ(report.applied, 1);
  EXPECT_EQ(mac.engine()->snapshot().refusedEnvelopes, std::vector<std::string>{});
  EXPECT_EQ(pass(*mac.engine(), folder).received, 0);
}

class FlakyTransport final : public SyncTransport {
 public:
  explicit FlakyTransport(SyncTransport& inner) : inner_(inner) {}
  const std::string& transportID() const override { return inner_.transportID(); }
  void push(const std::vector<SyncTransportObject>& objects) override {
    if (failPushes) throw SyncError(SyncError::Case::transportBoundaryViolation);
    inner_.push(objects);
  }
  std::vector<SyncTransportObject> pull(const std::set<std::string>& excluding, std::int64_t limit) override {
    ++pulls;
    if (beforePull) beforePull(pulls);
    if (failPulls) throw SyncError(SyncError::Case::transportBoundaryViolation);
    return inner_.pull(excluding, limit);
  }
  std::vector<SyncStrayObject> takeStrays() override { return inner_.takeStrays(); }
  bool lastListingMetEntryLimit() const override { return inner_.lastListingMetEntryLimit(); }
  std::set<std::string> lastListedObjectIDs() const override { return inner_.lastListedObjectIDs(); }
  bool failPushes = false;
  bool failPulls = false;
  int pulls = 0;
  std::function<void(int pull)> beforePull;

 private:
  SyncTransport& inner_;
};

// Years of syncing fill this device's memory of seen envelopes: it forgets those the folder no longer holds, and
// what arrives is applied and remembered again instead of being refused at every pass.
TEST(SyncPass, AFullMemoryOfSeenEnvelopesForgetsWhatTheFolderNoLongerHolds) {
  SharedFolder folder;
  Mac mac;
  mac.rewriteState([](SyncStateSnapshotRecord& stored) {
    for (std::size_t n = 0; n < maximumSeenEnvelopes; ++n) stored.seenEnvelopeIDs.insert("env_gone" + std::to_string(n));
  });
  const Bytes good = sealed({SyncVersionedRecord{{SyncRecordKind::lexicon, "lexicon:1"}, "mac-two", 1, lexicon("R"), 1}});
  put(folder, envelopeID(good), good);
  SyncReport report = pass(*mac.engine(), folder);
  EXPECT_EQ(report.applied, 1);
  EXPECT_TRUE(report.rejected.empty());
  EXPECT_FALSE(report.seenEnvelopeBoundMet);
  EXPECT_EQ(mac.engine()->snapshot().seenEnvelopeIDs, std::set<std::string>{envelopeID(good)});
  EXPECT_EQ(pass(*mac.engine(), folder).received, 0);
  // Publishing needs no room in that memory either.
  mac.rewriteState([](SyncStateSnapshotRecord& stored) {
    for (std::size_t n = stored.seenEnvelopeIDs.size(); n < maximumSeenEnvelopes; ++n) {
      stored.seenEnvelopeIDs.insert("env_gone" + std::to_string(n));
    }
  });
  EXPECT_NO_THROW(mac.engine()->enqueue(lexicon("RoriDud"), "lexicon:2"));
}

// A merged state that holds as many records as it may still takes changes of the records it holds; a new record
// is refused and the pass says the bound was met.
TEST(SyncPass, AFullMergedStateStillTakesChangesOfItsRecords) {
  SharedFolder folder;
  Mac mac;
  mac.fillMergedState();
  const Bytes changed =
      sealed({SyncVersionedRecord{{SyncRecordKind::lexicon, "lexicon:filled-7"}, "mac-two", 5, lexicon("Newer"), 2}});
  const Bytes fresh = sealed({SyncVersionedRecord{{SyncRecordKind::lexicon, "lexicon:new"}, "mac-two", 6, lexicon("R"), 1}});
  put(folder, envelopeID(changed), changed);
  put(folder, envelopeID(fresh), fresh);
  const SyncReport report = pass(*mac.engine(), folder);
  EXPECT_EQ(report.applied, 1);
  EXPECT_EQ(report.rejected, std::vector{Code::capacity});
  EXPECT_TRUE(report.mergedEntryBoundMet);
  EXPECT_FALSE(mac.engine()->isTombstoned(SyncRecordKind::lexicon, "lexicon:filled-7"));
  EXPECT_EQ(mac.engine()->currentEntries().size(), maximumMergedEntries);
}

TEST(SyncPass, FailedPushesWaitLongerEachTimeAndFailedPullsEndThePulling) {
  SharedFolder folder;
  auto real = folder.transport();
  FlakyTransport flaky(real);
  Mac mac;
  auto engine = mac.engine();
  engine->enqueue(lexicon("Roridud"), "lexicon:1");
  flaky.failPushes = true;
  flaky.failPulls = true;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    mac.seconds += 1'000;  // past any delay
    const double passTime = mac.seconds + 1.0005;
    const SyncReport report = engine->synchronize(flaky, 100, 8);
    EXPECT_EQ(report.transportFailures, 2);  // the push and the pull
    EXPECT_EQ(report.pendingOutbox, 1);
    const auto rows = mac.outbox();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].attemptCount, attempt);
    ASSERT_TRUE(rows[0].nextAttemptAt);
    EXPECT_NEAR(rows[0].nextAttemptAt->unixSeconds(), passTime + (1 << attempt), 1e-3);
  }
  EXPECT_EQ(flaky.pulls, 3);
  // Not yet due: neither pushed nor a failure.
  flaky.failPushes = false;
  flaky.failPulls = false;
  SyncReport report = engine->synchronize(flaky, 100, 8);
  EXPECT_EQ(report.transportFailures, 0);
  EXPECT_EQ(report.pushed, 0);
  EXPECT_EQ(report.pendingOutbox, 1);
  mac.seconds += 10;
  report = engine->synchronize(flaky, 100, 8);
  EXPECT_EQ(report.pushed, 1);
  EXPECT_EQ(report.pendingOutbox, 0);
}

// The outbox leaves at most 100 rows a pass, oldest first; a row pushed but not removed goes out again next time
// and finds its own object already in the folder.
TEST(SyncPass, OneHundredRowsAPassAndARowPushedButNotRemovedIsPushedAgain) {
  SharedFolder folder;
  Mac mac;
  auto engine = mac.engine();
  for (int i = 0; i < 150; ++i) engine->enqueue(lexicon("Roridud"), "lexicon:" + std::to_string(i));
  const auto oldest = mac.outbox();
  SyncReport report = pass(*engine, folder);
  EXPECT_EQ(report.pushed, 100);
  EXPECT_EQ(report.pendingOutbox, 50);
  std::set<std::string> left;
  for (const auto& row : mac.outbox()) left.insert(row.id.rawValue());
  for (std::size_t i = 0; i < oldest.size(); ++i) {
    EXPECT_EQ(left.contains(oldest[i].id.rawValue()), i >= 100) << i;
  }

  mac.refuseWritesTo("Outbox", "DELETE");
  report = pass(*engine, folder);
  EXPECT_EQ(report.pushed, 0);
  EXPECT_EQ(report.transportFailures, 50);
  EXPECT_EQ(report.pendingOutbox, 50);
  mac.allowWritesTo("Outbox", "DELETE");
  mac.seconds += 1'000;  // past the delay
  report = pass(*engine, folder);
  EXPECT_EQ(report.pushed, 50);
  EXPECT_EQ(report.transportFailures, 0);
  EXPECT_EQ(report.pendingOutbox, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.objects), fs::directory_iterator()), 150);
}

// The publishing steps of a pass as the folder sees them, counted, and one of them failed at its n-th call, as a
// full disk, a lost device or a crash there would leave it.
struct PublishSteps {
  enum class Step { none, objectWrite, objectFlush, rename, folderFlush };
  Step failing = Step::none;
  int failAt = 0;
  int objectFlushes = 0;
  int renames = 0;
  int folderFlushes = 0;
  // Renames made before the object renamed had been flushed, and rows gone from the outbox before the folder flush.
  int renamesBeforeTheirFlush = 0;
  std::function<void()> atFolderFlush;
  int calls[5] = {};

  bool fails(Step step) { return step == failing && ++calls[static_cast<int>(step)] == failAt; }
};
PublishSteps* gSteps = nullptr;

const SystemCalls kPublishSteps = [] {
  SystemCalls calls = realSystemCalls();
  calls.write = [](int fd, const void* data, size_t size) -> ssize_t {
    if (gSteps->fails(PublishSteps::Step::objectWrite)) {
      errno = ENOSPC;
      return -1;
    }
    return realSystemCalls().write(fd, data, size);
  };
  calls.fsync = [](int fd) {
    struct stat status {};
    (void)::fstat(fd, &status);
    if (S_ISDIR(status.st_mode)) {
      if (gSteps->atFolderFlush) gSteps->atFolderFlush();
      if (gSteps->fails(PublishSteps::Step::folderFlush)) return errno = EIO, -1;
      ++gSteps->folderFlushes;
    } else {
      if (gSteps->fails(PublishSteps::Step::objectFlush)) return errno = EIO, -1;
      ++gSteps->objectFlushes;
    }
    return realSystemCalls().fsync(fd);
  };
  calls.renameat2 = [](int from, const char* a, int to, const char* b, unsigned int flags) {
    if (gSteps->fails(PublishSteps::Step::rename)) return errno = EIO, -1;
    if (gSteps->objectFlushes <= gSteps->renames) ++gSteps->renamesBeforeTheirFlush;
    ++gSteps->renames;
    return realSystemCalls().renameat2(from, a, to, b, flags);
  };
  return calls;
}();

// A pass that fails at any step of publishing leaves a folder every reader opens whole (no torn object, no
// temporary file), loses nothing (each envelope is in the folder or still waits in the outbox, and a row leaves
// the outbox only after the folder flush that made its object's name durable), and the next pass publishes the
// rest. Each object is flushed once and the folder once for the batch: a flush of the folder per object made a
// backlog of corrections cost three flushes each.
TEST(SyncPass, APassFailingAtAnyStepOfPublishingLeavesAReadableFolderAndLosesNothing) {
  using Step = PublishSteps::Step;
  struct Row {
    std::string label;
    Step failing;
    int failAt;
    bool refuseRemoval;
    std::int64_t pushed;
  };
  const std::vector<Row> rows = {
      {"no failure", Step::none, 0, false, 5},
      {"the third object's write", Step::objectWrite, 3, false, 4},
      {"the third object's flush", Step::objectFlush, 3, false, 4},
      {"the third object's rename", Step::rename, 3, false, 4},
      {"the folder's flush", Step::folderFlush, 1, false, 0},
      {"the outbox's removal of the published rows", Step::none, 0, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SharedFolder folder;
    Mac mac;
    auto engine = mac.engine();
    for (int i = 0; i < 5; ++i) engine->enqueue(lexicon("Roridud"), "lexicon:" + std::to_string(i));
    std::set<std::string> published;
    for (const OutboxRecord& waiting : mac.outbox()) published.insert(envelopeID(waiting.encryptedSyncEnvelope));
    if (row.refuseRemoval) mac.refuseWritesTo("Outbox", "DELETE");
    PublishSteps steps;
    steps.failing = row.failing;
    steps.failAt = row.failAt;
    std::size_t waitingAtFolderFlush = 0;
    steps.atFolderFlush = [&] { waitingAtFolderFlush = mac.outbox().size(); };
    SyncReport report;
    {
      gSteps = &steps;
      const ScopedSystemCalls faults(kPublishSteps);
      report = pass(*engine, folder);
      gSteps = nullptr;
    }
    if (row.refuseRemoval) mac.allowWritesTo("Outbox", "DELETE");
    EXPECT_EQ(report.pushed, row.pushed);
    EXPECT_EQ(report.transportFailures, 5 - row.pushed);
    EXPECT_EQ(steps.renamesBeforeTheirFlush, 0);
    EXPECT_EQ(steps.folderFlushes, row.failing == Step::folderFlush ? 0 : 1);
    EXPECT_EQ(waitingAtFolderFlush, 5U);
    EXPECT_LE(steps.objectFlushes, 5);

    std::set<std::string> inFolder;
    for (const auto& entry : fs::directory_iterator(folder.objects)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name.ends_with(".vlmsync")) << name;
      inFolder.insert(name.substr(0, name.size() - std::string_view(".vlmsync").size()));
    }
    auto reader = folder.transport();
    EXPECT_EQ(reader.pull({}, 100).size(), inFolder.size());
    EXPECT_TRUE(reader.takeStrays().empty());
    std::set<std::string> kept = inFolder;
    for (const OutboxRecord& waiting : mac.outbox()) kept.insert(envelopeID(waiting.encryptedSyncEnvelope));
    EXPECT_EQ(kept, published);
    EXPECT_EQ(mac.outbox().size(), static_cast<std::size_t>(5 - row.pushed));

    mac.seconds += 1'000;  // past the delay
    report = pass(*engine, folder);
    EXPECT_EQ(report.pushed, 5 - row.pushed);
    EXPECT_EQ(report.transportFailures, 0);
    EXPECT_TRUE(mac.outbox().empty());
    Mac other;
    EXPECT_EQ(pass(*other.engine("mac-two"), folder).applied, 5);
  }
}

// A batch whose commit fails ends the pass with the store's error; the batches before it stay, and its objects are
// pulled again by the next pass. The batch size and count are held to 1 ... 500 and 1 ... 20.
TEST(SyncPass, AFailedBatchCommitKeepsTheEarlierBatchesAndIsPulledAgain) {
  SharedFolder folder;
  for (int i = 1; i <= 25; ++i) {
    const Bytes data = sealed({SyncVersionedRecord{
        {SyncRecordKind::lexicon, "lexicon:" + std::to_string(i)}, "mac-two", static_cast<std::uint64_t>(i), lexicon("R"), 1}});
    put(folder, envelopeID(data), data);
  }
  Mac mac;
  auto real = folder.transport();
  FlakyTransport hooked(real);
  hooked.beforePull = [&](int pull) {
    if (pull == 2) mac.refuseWritesTo("SyncState");
  };
  EXPECT_THROW((void)mac.engine()->synchronize(hooked, 1, 8), LocalStoreFailure);
  EXPECT_EQ(mac.engine()->snapshot().seenEnvelopeIDs.size(), 1U);
  mac.allowWritesTo("SyncState");

  EXPECT_EQ(pass(*mac.engine(), folder, 0, 0).received, 1);
  EXPECT_EQ(pass(*mac.engine(), folder, 1, 100).received, 20);
  const SyncReport report = pass(*mac.engine(), folder, 10'000, 1);
  EXPECT_EQ(report.received, 3);
  EXPECT_EQ(report.applied, 3);
  EXPECT_EQ(mac.engine()->currentEntries().size(), 25U);
}

}  // namespace
}  // namespace roridud::sync::pass_test
