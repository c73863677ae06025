// Memory writing's costs: proposing a write until the pending proposal is durable in the real encrypted store
// (synchronous=FULL, so the WAL's fsync is inside every proposal), beside the store's own save of a record of the
// same shape and a bare 4 KiB write + fdatasync in the same folder, which quote the durability cost apart; saving a
// proposal to the local store (three durable writes: committing, the memory, committed), whose CPU time is its cost
// with the fsyncs apart; a lifecycle maintenance pass over 10,000 proposals, with the longest wait it imposes on
// another thread's store call (what the main thread would feel) and its longest single page; and the tombstone
// index that retrieval consults for every hit, with 10,000 forgotten records (an exact hit, a hit through the "*"
// wildcard, a miss), on one thread and on four, and its loading from 10,000 stored tombstones at launch.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ProposalCopies.hpp"
#include "../tests/support/ScopedEnvironment.hpp"
#include "base/Bytes.hpp"
#include "base/Uuid.hpp"
#include "base/async/ManualExecutor.hpp"
#include "memory/MemoryProposalDigests.hpp"
#include "context/ContextTombstoneIndex.hpp"
#include "context/PersonalContextSource.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/TombstoneRecord.hpp"
#include "memory/MemoryWriteCoordinator.hpp"

namespace {

using namespace roridud;

const OwnerID kOwner{"bench-owner"};

class FixedKey final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x42)); }
};

// The local personal source as the coordinator sees it: its owner and manifest. Never searched here.
class LocalManifestSource final : public PersonalContextSource {
 public:
  [[nodiscard]] const OwnerID& ownerID() const override { return kOwner; }
  [[nodiscard]] PersonalContextSourceManifest manifest() const override {
    PersonalContextSourceManifest manifest;
    manifest.sourceID = "local-personal";
    manifest.displayName = "Local personal context";
    manifest.transport = PersonalContextTransport::localEncrypted;
    manifest.writeCapabilities = {ContextWriteCapability::upsertFacts, ContextWriteCapability::deleteRecords};
    manifest.supportsDelete = true;
    return manifest;
  }
  Task<ContextSourceHealth> probeHealth() override { co_return ContextSourceHealth{}; }
  Task<std::vector<ContextHit>> retrieve(ContextQuery, std::shared_ptr<ContextRetrievalAuthorization>,
                                         CancellationToken) override {
    co_return std::vector<ContextHit>{};
  }
  Task<ContextMutationReceipt> commit(ContextSourceMutation) override { throw std::logic_error("not here"); }
  Task<std::optional<ContextMutationReceipt>> reconcile(ContextSourceMutation) override {
    throw std::logic_error("not here");
  }
};

struct RealStore {
  testing::TemporaryHome home;
  FixedKey keys;
  SecureLocalStore store{home.path() / "store" / "runtime.sqlite3", keys};
};

MemoryWriteRequest request() {
  MemoryWriteRequest request;
  request.exactContent = "I take my tea with oat milk, and never before nine in the morning.";
  request.namespaceName = "preferences";
  request.retention = MemoryRetentionDisclosure{"Kept until you forget it."};
  request.originTurn = MemoryOriginTurn{"turn-1", 1, "conversation-1"};
  return request;
}

void BM_ProposeWriteUntilDurable(benchmark::State& state) {
  RealStore real;
  MemoryWriteCoordinator coordinator(kOwner, real.store, {std::make_shared<LocalManifestSource>()},
                                     std::make_shared<ContextTombstoneIndex>(), [] {
                                       return std::map<std::string, MemoryWriteGrant>{
                                           {"local-personal", builtinLocalPersonalMemoryWriteGrant()}};
                                     });
  const MemoryWriteRequest write = request();
  for (auto _ : state) benchmark::DoNotOptimize(coordinator.proposeWrite(write, 600));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProposeWriteUntilDurable)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Runs a task of the coordinator to its end on this thread (its store calls are synchronous), so that the CPU
// time column is the save's own work.
template <class T>
T runHere(Task<T> task) {
  ManualExecutor executor;
  std::optional<Outcome<T>> outcome;
  spawn<T>(executor, std::move(task), [&](Outcome<T> result) { outcome.emplace(std::move(result)); });
  executor.runUntilIdle();
  if (!outcome || !outcome->hasValue()) throw std::runtime_error("the save failed");
  return std::move(*outcome).value();
}

MemoryWriteCoordinator localCoordinator(SecureLocalStore& store) {
  return MemoryWriteCoordinator(kOwner, store, {std::make_shared<LocalManifestSource>()},
                                std::make_shared<ContextTombstoneIndex>(), [] {
                                  return std::map<std::string, MemoryWriteGrant>{
                                      {"local-personal", builtinLocalPersonalMemoryWriteGrant()}};
                                });
}

void BM_SaveLocalWriteUntilCommitted(benchmark::State& state) {
  RealStore real;
  MemoryWriteCoordinator coordinator = localCoordinator(real.store);
  const MemoryWriteRequest write = request();
  for (auto _ : state) {
    state.PauseTiming();
    const MemoryProposalID proposal = coordinator.proposeWrite(write, 600).proposalID;
    state.ResumeTiming();
    benchmark::DoNotOptimize(runHere(coordinator.save(proposal)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SaveLocalWriteUntilCommitted)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The calling thread's CPU time: what a pass costs apart from the machine's load.
double threadCPUMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// 10,000 pending proposals, made a second apart and still open for review (what a launch finds: every one is loaded and verified, none
// is due), stored in one transaction as proposing would have stored them.
void storeTenThousandProposals(SecureLocalStore& store, MemoryWriteCoordinator& coordinator) {
  const MemoryProposalSnapshot model = coordinator.loadProposal(coordinator.proposeWrite(request(), 3600).proposalID);
  std::vector<ContextRecord> records;
  for (int n = 0; n < 10'000; ++n) {
    // Made one after another, a second apart.
    records.push_back(bench::copyOfProposal(model, kOwner.rawValue(), n));
  }
  store.saveAtomically(records);
}

// One whole pass, page by page, on a background thread as the application runs it, while this thread keeps
// making small store reads as the main thread would: "main_thread_max_wait_ms" is the longest of those reads,
// "main_thread_waits_over_2ms" how many of them (of "main_thread_reads") took longer, "longest_page_ms" the
// longest single call of the pass, "pass_cpu_ms" the pass thread's own CPU time. The baseline,
// "idle_max_wait_ms" and "idle_waits_over_2ms", is the same reads for as long with no pass running: what the
// machine's own load does to them.
void BM_MaintenancePassOverTenThousandProposals(benchmark::State& state) {
  RealStore real;
  MemoryWriteCoordinator coordinator = localCoordinator(real.store);
  storeTenThousandProposals(real.store, coordinator);
  const std::string probeID = real.store.list<ContextRecord>(kOwner, 1, 0).front().id.rawValue();
  double longestWait = 0;
  double longestPage = 0;
  std::int64_t inspected = 0;
  std::int64_t longWaits = 0;
  double passCPU = 0;
  std::int64_t probes = 0;
  const auto probe = [&](double& longest, std::int64_t& overTwo) {
    ++probes;
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(real.store.load<ContextRecord>(probeID, kOwner));
    const double waited =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    longest = std::max(longest, waited);
    if (waited > 2.0) ++overTwo;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::atomic<bool> done = false;
    std::thread pass([&] {
      const double cpuBegan = threadCPUMilliseconds();
      std::optional<MemoryProposalMaintenanceCursor> cursor;
      do {
        const auto started = std::chrono::steady_clock::now();
        const auto page = coordinator.maintainProposalLifecycle(cursor);
        longestPage = std::max(longestPage, std::chrono::duration<double, std::milli>(
                                                std::chrono::steady_clock::now() - started).count());
        inspected += page.inspectedRecordCount;
        cursor = page.nextCursor;
      } while (cursor);
      passCPU += threadCPUMilliseconds() - cpuBegan;
      done = true;
    });
    while (!done) probe(longestWait, longWaits);
    pass.join();
  }
  const auto passesTook = std::chrono::steady_clock::now() - began;
  const std::int64_t probesDuringPasses = probes;
  double idleLongest = 0;
  std::int64_t idleLongWaits = 0;
  for (const auto idleBegan = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - idleBegan < passesTook;) {
    probe(idleLongest, idleLongWaits);
  }
  state.counters["main_thread_max_wait_ms"] = longestWait;
  state.counters["main_thread_waits_over_2ms"] = static_cast<double>(longWaits);
  state.counters["main_thread_reads"] = static_cast<double>(probesDuringPasses);
  state.counters["idle_max_wait_ms"] = idleLongest;
  state.counters["idle_waits_over_2ms"] = static_cast<double>(idleLongWaits);
  state.counters["longest_page_ms"] = longestPage;
  state.counters["pass_cpu_ms"] = passCPU / static_cast<double>(state.iterations());
  state.counters["inspected_per_pass"] = static_cast<double>(inspected) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MaintenancePassOverTenThousandProposals)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Baseline: the store's own reads of that pass, the anchor row and the 500-row page (sorted by creation time and
// identifier under an offset), nothing else; "longest_scan_ms" is its longest single store call.
void BM_StorePagesOfTenThousandProposals(benchmark::State& state) {
  RealStore real;
  MemoryWriteCoordinator coordinator = localCoordinator(real.store);
  storeTenThousandProposals(real.store, coordinator);
  double longest = 0;
  for (auto _ : state) {
    for (std::int64_t offset = 0; offset < 10'001; offset += 500) {
      for (const std::int64_t limit : {std::int64_t{1}, std::int64_t{500}}) {
        if (limit == 1 && offset == 0) continue;
        const auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(real.store.scanToleratingCorruption<ContextRecord>(kOwner, limit,
                                                                                    limit == 1 ? offset - 1 : offset));
        longest = std::max(longest, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - started).count());
      }
    }
  }
  state.counters["longest_scan_ms"] = longest;
}
BENCHMARK(BM_StorePagesOfTenThousandProposals)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Baseline: the store's own durable save of a context record of the proposal's size.
void BM_StoreSaveOfAProposalSizedRecord(benchmark::State& state) {
  RealStore real;
  const std::string provenance(900, 'p');
  for (auto _ : state) {
    const ContextRecord record{StableRuntimeID<ContextRecordIDScope>(Uuid::random().lowercaseString()), kOwner,
                               "__memory_write_v1_proposal__", std::nullopt, provenance, request().exactContent,
                               Date{1}, Date{1}, Date{1}};
    real.store.save(record);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSaveOfAProposalSizedRecord)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: what one fsync costs on this disk.
void BM_FourKiBWriteAndFdatasync(benchmark::State& state) {
  const testing::TemporaryDirectory folder;
  const int descriptor = ::open((folder.path() / "sync").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  const std::string block(4096, 'x');
  for (auto _ : state) {
    if (::pwrite(descriptor, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) ||
        ::fdatasync(descriptor) != 0) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(descriptor);
}
BENCHMARK(BM_FourKiBWriteAndFdatasync)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kTombstones = 10'000;

std::string recordID(int n) { return "memory-" + std::to_string(100'000'000 + n) + "0123456789abcdef0123"; }

ContextTombstoneIndex& tenThousandTombstones() {
  static ContextTombstoneIndex* index = [] {
    std::vector<std::pair<std::string, std::string>> keys;
    for (int n = 0; n < kTombstones; ++n) {
      // A tenth forgotten in every source, the rest in one MCP source.
      keys.emplace_back(n % 10 == 0 ? "*" : "mcp.notes", recordID(n));
    }
    return new ContextTombstoneIndex(keys);
  }();
  return *index;
}

// Argument 0: exact hits; 1: hits through "*"; 2: misses (both probes).
void BM_TombstoneLookup(benchmark::State& state) {
  ContextTombstoneIndex& index = tenThousandTombstones();
  std::vector<std::pair<std::string, std::string>> probes;
  for (int n = 0; n < 1024; ++n) {
    const int base = (n * 37) % kTombstones;
    switch (state.range(0)) {
      case 0: probes.emplace_back("mcp.notes", recordID(base % 10 == 0 ? base + 1 : base)); break;
      case 1: probes.emplace_back("local-personal", recordID(base - base % 10)); break;
      default: probes.emplace_back("mcp.notes", recordID(kTombstones + base)); break;
    }
  }
  std::size_t next = 0;
  std::int64_t found = 0;
  for (auto _ : state) {
    const auto& [source, record] = probes[next++ & 1023];
    found += index.contains(source, record) ? 1 : 0;
  }
  if (found != (state.range(0) == 2 ? 0 : static_cast<std::int64_t>(state.iterations()))) {
    state.SkipWithError("wrong answer");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TombstoneLookup)->Arg(0)->Arg(1)->Arg(2)->ThreadRange(1, 4)->UseRealTime();

void BM_LoadIndexFromTenThousandStoredTombstones(benchmark::State& state) {
  RealStore real;
  std::vector<TombstoneRecord> rows;
  for (int n = 0; n < kTombstones; ++n) {
    rows.push_back(TombstoneRecord{StableRuntimeID<TombstoneIDScope>("t" + std::to_string(n)), kOwner,
                                   n % 10 == 0 ? "context" : "memory:mcp.notes", recordID(n), 1, Date{1.0 * n},
                                   Date{1.0 * n}});
  }
  real.store.saveAtomically(rows);
  for (auto _ : state) {
    const ContextTombstoneIndex index(kOwner, real.store);
    benchmark::DoNotOptimize(index.contains("mcp.notes", recordID(1)));
  }
}
BENCHMARK(BM_LoadIndexFromTenThousandStoredTombstones)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
