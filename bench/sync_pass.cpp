// Folder sync pass: one pass of a device that has seen 1,000, 5,000 or 10,000 envelopes of the shared folder and
// finds 100 new ones (listing the files, reading, opening, validating and merging the new ones, one batch commit),
// and one over a folder past the listing's bound; and one
// pass that pushes 100 outbox rows (each object written, flushed, renamed into place, its folder flushed, read back,
// and its row removed), in a folder on tmpfs (where a flush costs nothing: the figure without the flushes) and
// in the temporary folder. And the first pass after a backlog: 1,000 and 2,000 promoted corrections learned before a
// folder was chosen, all published by one pass (the outbox takes 1,000 at a time, so the pass pushes and exports in
// rounds); 2,000 should cost about twice 1,000, not four times. Beside it, the disk's floor for as many objects.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corrections/CorrectionLearningEngine.hpp"
#include "corrections/CorrectionLearningStore.hpp"
#include "corrections/CorrectionTestSupport.hpp"
#include "foundation/OutboxRecord.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "support/ScopedEnvironment.hpp"
#include "sync/FolderSyncTransport.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncRootKey.hpp"
#include "sync/SyncRuntimeController.hpp"

namespace {

namespace fs = std::filesystem;
using namespace roridud;
using namespace roridud::sync;

const OwnerID kOwner("owner-1");

class StoreKey final : public LocalStoreKeyProviding {
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x5a)); }
};
class RootKey final : public SyncRootKeyProviding {
  crypto::SymmetricKey loadOrCreateRootKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 9)); }
};

SyncOperation lexiconUpdate(std::uint64_t clock) {
  return {SyncVersionedRecord{{SyncRecordKind::lexicon, "lexicon:" + std::to_string(clock % 100)}, "mac-two", clock,
                              {SyncLexiconPayload{"rori dud", "Roridud " + std::to_string(clock), "en"}},
                              1'765'000'000'000}};
}

// Written as another device's transport would leave it, without the flushes (this is only the setup).
void writeObject(const fs::path& objects, const SyncEncryptedEnvelope& envelope) {
  const std::string text = encodeEnvelope(envelope);
  const fs::path path = objects / (envelope.header.envelopeID + ".vlmsync");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::fchmod(fd, 0600);
  ::close(fd);
}

// A device that has seen N envelopes of the shared folder (1,000, 5,000, 10,000: a year of records) finds 100 new
// ones; and one whose folder holds 55,100 objects, past what a listing takes in (it has seen the 10,000 oldest):
// its pass lists the newest 50,000 and takes the newest 800 it has not seen. folder_bound says whether the pass
// met the listing's bound.
void BM_SyncPassOverAYearOfRecords(benchmark::State& state) {
  const auto objectCount = static_cast<std::uint64_t>(state.range(0)) + 100;
  const std::uint64_t seenCount = std::min<std::uint64_t>(static_cast<std::uint64_t>(state.range(0)), 10'000);
  testing::TemporaryDirectory root;
  const fs::path folder = root.path() / "shared";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  { FolderSyncTransport made(folder, 10); }
  const fs::path objects = folder / "Roridud E2EE Sync" / "objects-v1";

  StoreKey storeKey;
  RootKey rootKey;
  SecureLocalStore store(root.path() / "runtime.sqlite3", storeKey);
  const SyncKeys keys(Bytes(32, 9));
  SyncMergedState seen = SyncEngine(kOwner, "mac-one", store, rootKey).snapshot();
  // The older an object, the older its file: a pull takes the newest first.
  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (std::uint64_t clock = 1; clock <= objectCount; ++clock) {
    const SyncOperation operation = lexiconUpdate(clock);
    const SyncEncryptedEnvelope envelope = keys.seal(operation, "mac-two", Date{});
    writeObject(objects, envelope);
    fs::last_write_time(objects / (envelope.header.envelopeID + ".vlmsync"),
                        written + std::chrono::milliseconds(clock));
    if (clock <= seenCount) {
      (void)SyncEngine::merge(operation, seen);
      seen.seenEnvelopeIDs.insert(envelope.header.envelopeID);
      seen.logicalClock = clock;
    }
  }
  const SyncStateSnapshotRecord before = toRecord(seen);
  SyncReport report;
  for (auto _ : state) {
    state.PauseTiming();
    store.commitSyncState(before, std::optional<OutboxRecord>{}, std::vector<TombstoneRecord>{});
    state.ResumeTiming();
    SyncEngine engine(kOwner, "mac-one", store, rootKey);
    FolderSyncTransport transport(folder, FolderSyncTransport::maximumDirectoryEntries);
    report = engine.synchronize(transport, 100, 8);
    if (seenCount == static_cast<std::uint64_t>(state.range(0)) && (report.received != 100 || report.applied != 100)) {
      state.SkipWithError("the pass did not take the 100 new envelopes");
    }
  }
  state.counters["received"] = static_cast<double>(report.received);
  state.counters["folder_bound"] = report.folderEntryBoundMet ? 1 : 0;
}
BENCHMARK(BM_SyncPassOverAYearOfRecords)
    ->Arg(1'000)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Arg(55'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Argument 0: the folder on tmpfs (/dev/shm); 1: in the temporary folder.
void BM_SyncPassPushHundredRows(benchmark::State& state) {
  const bool onTmpfs = state.range(0) == 0 && fs::is_directory("/dev/shm");
  state.SetLabel(onTmpfs ? "tmpfs" : fs::temp_directory_path().string());
  testing::TemporaryDirectory root;
  // On tmpfs the store goes there too: removing each pushed row commits a store transaction, flushed as well.
  const fs::path base = onTmpfs ? fs::path("/dev/shm") / ("roridud-bench-sync-" + std::to_string(::getpid())) : root.path();
  fs::create_directories(base);
  fs::permissions(base, fs::perms::owner_all);
  StoreKey storeKey;
  RootKey rootKey;
  auto store = std::make_unique<SecureLocalStore>(base / "runtime.sqlite3", storeKey);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path folder = base / ("folder-" + std::to_string(round++));
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    {
      SyncEngine engine(kOwner, "mac-one", *store, rootKey);
      for (int i = 0; i < 100; ++i) (void)engine.enqueue({SyncLexiconPayload{"rori dud", "Roridud", "en"}}, "lexicon:" + std::to_string(i));
    }
    state.ResumeTiming();
    SyncEngine engine(kOwner, "mac-one", *store, rootKey);
    FolderSyncTransport transport(folder, FolderSyncTransport::maximumDirectoryEntries);
    const SyncReport report = engine.synchronize(transport, 100, 8);
    state.PauseTiming();
    if (report.pushed != 100) state.SkipWithError("the pass did not push the 100 rows");
    fs::remove_all(folder);
    state.ResumeTiming();
  }
  store.reset();
  if (onTmpfs) fs::remove_all(base);
}
BENCHMARK(BM_SyncPassPushHundredRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// Corrections learned in this process; saving keeps nothing (the pass's own costs are measured).
class UnsavedCorrections final : public CorrectionLearningStore {
 public:
  std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID&) override { return std::nullopt; }
  void saveCorrectionSnapshot(const CorrectionLearningSnapshot&) override {}
  void saveCorrectionChange(const CorrectionLearningSnapshot&, const CorrectionSnapshotChange&) override {}
  [[nodiscard]] std::optional<std::size_t> storedPayloadBytes() const override { return std::nullopt; }
};

// A word from the index alone: the cue and the spelling must read as words, not as numbers or secrets.
std::string letters(int index) {
  std::string word;
  do {
    word.push_back(static_cast<char>('a' + index % 26));
    index /= 26;
  } while (index > 0);
  return word;
}

// `count` spellings, each corrected three times in turns of their own: promoted, as a year of use leaves them.
void learnPromoted(CorrectionLearningEngine& engine, int count) {
  const double now = Date::fromUnixSeconds(static_cast<double>(::time(nullptr))).sinceReference;
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < 3; ++k) {
      const std::string signal = "signal-" + std::to_string(i) + "-" + std::to_string(k);
      (void)engine.registerObservation(testing::spokenCorrection(signal, "turn-" + signal, "rori " + letters(i),
                                                                 "Rori" + letters(i), now - 600 + k));
    }
  }
}

class MemoryBookmark final : public SyncFolderBookmarkPersisting {
 public:
  std::optional<Bytes> load() override { return bookmark_; }
  void save(ByteView bookmark) override { bookmark_ = Bytes(bookmark.begin(), bookmark.end()); }
  void clear() override { bookmark_.reset(); }

 private:
  std::optional<Bytes> bookmark_;
};

void BM_FirstSyncAfterABacklog(benchmark::State& state) {
  const int backlog = static_cast<int>(state.range(0));
  CorrectionLearningEngine corrections{kOwner, std::make_shared<UnsavedCorrections>()};
  learnPromoted(corrections, backlog);
  SyncReport report;
  for (auto _ : state) {
    state.PauseTiming();
    testing::TemporaryDirectory root;
    const fs::path folder = root.path() / "shared";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    StoreKey storeKey;
    RootKey rootKey;
    MemoryBookmark bookmark;
    SecureLocalStore store(root.path() / "runtime.sqlite3", storeKey);
    SyncRuntimeController controller{kOwner, "mac-one", store, bookmark, rootKey, &corrections};
    controller.chooseFolder(folder);
    state.ResumeTiming();
    report = controller.synchronize();
  }
  if (report.pushed != backlog || report.waitingToPublish != 0) state.SkipWithError("the backlog was not published");
  state.counters["pushed"] = static_cast<double>(report.pushed);
  state.counters["waiting"] = static_cast<double>(report.waitingToPublish);
}
BENCHMARK(BM_FirstSyncAfterABacklog)->Arg(1'000)->Arg(2'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The disk's floor for the same backlog: as many files of an envelope's size, in a folder of the same temporary
// folder, each written and flushed once and renamed into place, then the folder flushed once. Publishing keeps
// nothing less durable than this, so it cannot be cheaper on the same disk.
void BM_DiskFloorForABacklog(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const SyncKeys keys(Bytes(32, 9));
  const std::string envelope = encodeEnvelope(keys.seal(lexiconUpdate(1), "mac-one", Date{}));
  for (auto _ : state) {
    state.PauseTiming();
    testing::TemporaryDirectory root;
    const int folder = ::open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    state.ResumeTiming();
    for (int i = 0; i < count; ++i) {
      const std::string temporary = ".tmp-" + std::to_string(i);
      const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, envelope.data(), envelope.size()) != static_cast<ssize_t>(envelope.size()) ||
          ::fsync(fd) != 0 || ::close(fd) != 0 ||
          ::renameat(folder, temporary.c_str(), folder, ("object-" + std::to_string(i) + ".vlmsync").c_str()) != 0) {
        state.SkipWithError("a file could not be written");
        break;
      }
    }
    if (::fsync(folder) != 0) state.SkipWithError("the folder could not be flushed");
    state.PauseTiming();
    ::close(folder);
    state.ResumeTiming();
  }
  state.counters["bytes_each"] = static_cast<double>(envelope.size());
}
BENCHMARK(BM_DiskFloorForABacklog)->Arg(1'000)->Arg(2'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
