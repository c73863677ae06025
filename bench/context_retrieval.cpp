// The local personal context source's full search over the owner's context records in the encrypted store (on
// disk in a temporary home): with its index current, after one save, and after a wipe, beside the store's own
// reading of every record; the first search through the memory writer's store (facts and proposals in one
// table) before, while and after the launch builds the index, beside the store's reading of that store; and the hub's retrieval race over four sources that
// each answer after the same short wait, against that wait alone: the race's own cost is the difference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProposalCopies.hpp"
#include "../tests/support/ScopedEnvironment.hpp"
#include "LatencyDistribution.hpp"
#include "base/Uuid.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SleepFor.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/ThreadPool.hpp"
#include "context/ContextHub.hpp"
#include "context/ContextTombstoneIndex.hpp"
#include "context/LocalEncryptedContextSource.hpp"
#include "foundation/ContextRecord.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "memory/MemoryProposalDigests.hpp"
#include "memory/MemoryWriteCoordinator.hpp"

namespace {

using namespace roridud;
using namespace std::chrono_literals;

class FixedKey final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x5a)); }
};

const OwnerID kOwner{"owner-bench"};

// A store of `count` context records of the local source, one sentence each, built once per size.
struct FilledStore {
  explicit FilledStore(std::int64_t count) {
    const Date start = SystemClock::shared().wallNow().adding(-static_cast<double>(count));
    std::vector<ContextRecord> page;
    for (std::int64_t i = 0; i < count; ++i) {
      const Date created = start.adding(static_cast<double>(i));
      page.push_back(ContextRecord{StableRuntimeID<ContextRecordIDScope>("fact-" + std::to_string(i)), kOwner,
                                   "local-personal", std::nullopt, "user",
                                   "note " + std::to_string(i) + ": the weekly review moved to the second floor",
                                   std::nullopt, created, created});
      if (page.size() == 1000) {
        store.saveAtomically(page);
        page.clear();
      }
    }
    if (!page.empty()) store.saveAtomically(page);
  }
  testing::TemporaryHome home;
  FixedKey key;
  SecureLocalStore store{home.path() / "runtime.sqlite3", key};
};

constexpr std::string_view kQueryText = "where is the weekly review";

LocalEncryptedContextSource benchSource(FilledStore& filled) {
  return LocalEncryptedContextSource(
      kOwner, LocalEncryptedContextSource::localPersonalManifest(SystemClock::shared().wallNow()), filled.store,
      SystemClock::shared());
}

std::vector<ContextHit> searchOnce(const LocalEncryptedContextSource& source) {
  const ContextQuery query{std::string(kQueryText), 16, {"fact", "preference", "lexicon"}, {}};
  ContextRetrievalAuthorization authorization;
  return source.search(query, authorization, {});
}

const auto kMax = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };

// A search as the hub meets it once the source is open: the index is built, the store unchanged since.
void BM_LocalSearch(benchmark::State& state) {
  FilledStore filled(state.range(0));
  LocalEncryptedContextSource source = benchSource(filled);
  source.prepareIndex();
  for (auto _ : state) {
    std::vector<ContextHit> hits = searchOnce(source);
    benchmark::DoNotOptimize(hits);
  }
  state.counters["records"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_LocalSearch)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5)
    ->ComputeStatistics("max", kMax);

// A search right after the owner saved one more fact: the index rereads that one row.
void BM_LocalSearchAfterOneSave(benchmark::State& state) {
  FilledStore filled(state.range(0));
  LocalEncryptedContextSource source = benchSource(filled);
  source.prepareIndex();
  const Date created = SystemClock::shared().wallNow();
  int saved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    filled.store.save(ContextRecord{StableRuntimeID<ContextRecordIDScope>("saved-" + std::to_string(saved++)), kOwner,
                                    "local-personal", std::nullopt, "user", "the weekly review is on friday",
                                    std::nullopt, created, created});
    state.ResumeTiming();
    std::vector<ContextHit> hits = searchOnce(source);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_LocalSearchAfterOneSave)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(10)
    ->Repetitions(5)->ComputeStatistics("max", kMax);

// The first search after a privacy boundary wiped the index (or after a change the store cannot account for
// row by row): the whole index is built again.
void BM_LocalSearchAfterWipe(benchmark::State& state) {
  FilledStore filled(state.range(0));
  LocalEncryptedContextSource source = benchSource(filled);
  for (auto _ : state) {
    source.wipeIndex();
    std::vector<ContextHit> hits = searchOnce(source);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_LocalSearchAfterWipe)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5)
    ->Repetitions(3);

// The baseline: the store's own reading of the same records in one transaction, without matching.
void BM_StoreReadAlone(benchmark::State& state) {
  FilledStore filled(state.range(0));
  for (auto _ : state) {
    std::size_t read = filled.store.withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
      std::size_t count = 0;
      transaction.visitAll<ContextRecord>(kOwner, [&](SecureStoreRowRecord<ContextRecord>&&) { ++count; });
      return count;
    });
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_StoreReadAlone)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);

// The memory writer's store: `count` facts of the local source, and as many proposals of the memory writer beside
// them in the same table (each a record of its own source whose provenance is the proposal's metadata), made once
// per size. Proposals are written as proposing writes them.
struct WritersStore {
  explicit WritersStore(std::int64_t count) : facts(count) {
    auto destination = std::make_shared<LocalEncryptedContextSource>(
        kOwner, LocalEncryptedContextSource::localPersonalManifest(SystemClock::shared().wallNow()), facts.store,
        SystemClock::shared());
    MemoryWriteCoordinator writer(kOwner, facts.store, {destination}, std::make_shared<ContextTombstoneIndex>(), [] {
      return std::map<std::string, MemoryWriteGrant>{{"local-personal", builtinLocalPersonalMemoryWriteGrant()}};
    });
    MemoryWriteRequest request;
    request.exactContent = "I take my tea with oat milk, and never before nine in the morning.";
    request.namespaceName = "preferences";
    request.retention = MemoryRetentionDisclosure{"Kept until you forget it."};
    request.originTurn = MemoryOriginTurn{"turn-1", 1, "conversation-1"};
    const MemoryProposalSnapshot model = writer.loadProposal(writer.proposeWrite(request, 3600).proposalID);
    std::vector<ContextRecord> page;
    for (std::int64_t n = 1; n < count; ++n) {
      page.push_back(bench::copyOfProposal(model, kOwner.rawValue(), static_cast<double>(n)));
      if (page.size() == 1000) {
        facts.store.saveAtomically(page);
        page.clear();
      }
    }
    if (!page.empty()) facts.store.saveAtomically(page);
  }
  FilledStore facts;
};

double millisecondsSince(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
}

// The first search through the memory writer's store (argument: facts, and as many proposals) as the hub asks it
// after a launch: "before_index_ms" with no index yet (or after a privacy boundary wiped it), "while_building_ms"
// asked 2 ms after the launch's build began on another thread (the search waits for what is left of it), and
// "built_ms" once the index is built. Each within the hub's 150 ms deadline, and meant within 50 ms. The fastest
// of each ("before_min_ms", "while_min_ms") is the figure other load on the machine touches least.
void BM_FirstSearchThroughTheWritersStore(benchmark::State& state) {
  WritersStore filled(state.range(0));
  LocalEncryptedContextSource source = benchSource(filled.facts);
  std::vector<double> before;
  std::vector<double> whileBuilding;
  std::vector<double> built;
  for (auto _ : state) {
    source.wipeIndex();
    auto began = std::chrono::steady_clock::now();
    if (searchOnce(source).empty()) state.SkipWithError("the search found nothing");
    before.push_back(millisecondsSince(began));
    began = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(searchOnce(source));
    built.push_back(millisecondsSince(began));
    source.wipeIndex();
    std::thread launch([&] { source.prepareIndex(); });
    std::this_thread::sleep_for(2ms);
    began = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(searchOnce(source));
    whileBuilding.push_back(millisecondsSince(began));
    launch.join();
  }
  state.counters["before_min_ms"] = *std::min_element(before.begin(), before.end());
  state.counters["while_min_ms"] = *std::min_element(whileBuilding.begin(), whileBuilding.end());
  bench::reportDistribution(state, before, "before_index_");
  bench::reportDistribution(state, whileBuilding, "while_building_");
  bench::reportDistribution(state, built, "built_");
}
BENCHMARK(BM_FirstSearchThroughTheWritersStore)->Arg(1'000)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(15);

// The baseline: the store's own reading of every record of that store in one transaction.
void BM_StoreReadOfTheWritersStore(benchmark::State& state) {
  WritersStore filled(state.range(0));
  std::vector<double> read;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    std::size_t count = filled.facts.store.withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
      std::size_t visited = 0;
      transaction.visitAll<ContextRecord>(kOwner, [&](SecureStoreRowRecord<ContextRecord>&&) { ++visited; });
      return visited;
    });
    read.push_back(millisecondsSince(began));
    benchmark::DoNotOptimize(count);
  }
  bench::reportDistribution(state, read);
}
BENCHMARK(BM_StoreReadOfTheWritersStore)->Arg(1'000)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->Iterations(15);

// Answers one hit after `wait`, as a quick remote server would.
class WaitingSource final : public PersonalContextSource {
 public:
  WaitingSource(std::string id, std::chrono::milliseconds wait) : wait_(wait) {
    manifest_.sourceID = std::move(id);
    manifest_.readCapabilities = {ContextReadCapability::keywordSearch};
    manifest_.dataClasses = {"fact"};
    manifest_.supportsCitations = true;
  }
  [[nodiscard]] const OwnerID& ownerID() const override { return kOwner; }
  [[nodiscard]] PersonalContextSourceManifest manifest() const override { return manifest_; }
  Task<ContextSourceHealth> probeHealth() override { co_return manifest_.health; }
  Task<std::vector<ContextHit>> retrieve(ContextQuery, std::shared_ptr<ContextRetrievalAuthorization>,
                                         CancellationToken cancellation) override {
    co_await sleepFor(SystemClock::shared(), wait_, cancellation);
    const std::string& id = manifest_.sourceID;
    co_return std::vector<ContextHit>{ContextHit{id, "r1", "fact", "text", 1.0, ContextCitation{id, "r1", "loc:" + id, "label"},
                                                 "user", SystemClock::shared().wallNow(), std::nullopt,
                                                 UntrustedContextPolicy::canonical()}};
  }
  Task<ContextMutationReceipt> commit(ContextSourceMutation) override { co_return ContextMutationReceipt{}; }
  Task<std::optional<ContextMutationReceipt>> reconcile(ContextSourceMutation) override { co_return std::nullopt; }

 private:
  PersonalContextSourceManifest manifest_;
  std::chrono::milliseconds wait_;
};

template <class T>
T runOn(SerialQueue& queue, Task<T> task) {
  std::promise<T> done;
  std::future<T> future = done.get_future();
  spawn<T>(queue, std::move(task), [&done](Outcome<T> outcome) { done.set_value(std::move(outcome).value()); });
  return future.get();
}

constexpr auto kSourceWait = 5ms;

void BM_RetrievalRace(benchmark::State& state) {
  ThreadPool pool("bench-context", 4);
  std::vector<std::shared_ptr<PersonalContextSource>> sources;
  for (int i = 0; i < state.range(0); ++i) sources.push_back(std::make_shared<WaitingSource>("s" + std::to_string(i), kSourceWait));
  ContextHub hub(kOwner, sources, 150, nullptr, pool, SystemClock::shared());
  SerialQueue caller("bench-caller");
  for (auto _ : state) {
    ContextBundle bundle = runOn(caller, hub.retrieve(ContextQuery{"review", 16, {"fact"}, {}}, {}));
    if (bundle.hits.size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("a source was skipped");
  }
}
BENCHMARK(BM_RetrievalRace)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

// The baseline: the slowest source's wait on its own, awaited the same way.
Task<int> waitAlone() {
  co_await sleepFor(SystemClock::shared(), kSourceWait);
  co_return 0;
}

void BM_SlowestSourceAlone(benchmark::State& state) {
  SerialQueue caller("bench-caller");
  for (auto _ : state) benchmark::DoNotOptimize(runOn(caller, waitAlone()));
}
BENCHMARK(BM_SlowestSourceAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
