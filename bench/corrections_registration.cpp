// Correction learning: registering one observation into an engine that holds 5,000 memories (our own time, over a
// store whose save keeps nothing), the store's write of that snapshot apart (encoding, digest and the sealed row
// of the encrypted store), and the two hot-word lists one dictation request asks for (also right after a change,
// when the lists are published again), and those lists read while another thread's registrations keep the
// engine busy saving into the encrypted store. Then a year of learning (1,000, 5,000 and 10,000 corrections):
// one registration with its save, the rare whole write, and a launch's opening with changes waiting.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corrections/CorrectionLearningEngine.hpp"
#include "delivery/CorrectionDigest.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "support/ScopedEnvironment.hpp"

namespace {

using namespace roridud;

const OwnerID kBenchOwner("bench-owner");

class NoSave final : public CorrectionLearningStore {
 public:
  explicit NoSave(CorrectionLearningSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID&) override { return snapshot_; }
  void saveCorrectionSnapshot(const CorrectionLearningSnapshot&) override {}
  void saveCorrectionChange(const CorrectionLearningSnapshot&, const CorrectionSnapshotChange&) override {}
  [[nodiscard]] std::optional<std::size_t> storedPayloadBytes() const override { return std::nullopt; }

 private:
  CorrectionLearningSnapshot snapshot_;
};

// `count` lexicon memories, one in four still a candidate, each with its one ledger entry.
CorrectionLearningSnapshot fiveThousandMemories(int count = 5'000) {
  CorrectionLearningSnapshot snapshot;
  snapshot.ownerID = kBenchOwner;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    CorrectionMemory memory;
    memory.memoryID = "correction_" + n;
    memory.ownerID = kBenchOwner;
    memory.cue = "cue " + n;
    memory.preferredValue = "Value" + n;
    memory.stage = i % 4 == 0 ? CorrectionEvidenceStage::candidate : CorrectionEvidenceStage::promoted;
    memory.confidence = i % 4 == 0 ? 0.65 : 0.92;
    memory.why = "3 independently attributed correction(s); stage promoted.";
    CorrectionProvenance provenance{.signalID = "signal-" + n,
                                    .sourceTurnID = VoiceTurnID("turn-" + n),
                                    .sourceKind = CorrectionEvidenceSourceKind::anchoredInsertionEdit,
                                    .receiptID = "receipt-" + n,
                                    .evidenceDigest = CorrectionDigest::parts({n}),
                                    .occurredAt = Date::fromSinceReference(i)};
    memory.provenance = {provenance};
    memory.receipt.receiptID = CorrectionLearningEngine::memoryReceiptID(memory.memoryID, memory.provenance);
    memory.updatedAt = Date::fromSinceReference(i);
    if (i % 4 == 0) memory.expiresAt = Date::fromSinceReference(1e9);
    snapshot.evidence.push_back({.signalID = provenance.signalID,
                                 .memoryID = memory.memoryID,
                                 .sourceTurnID = provenance.sourceTurnID,
                                 .receiptID = provenance.receiptID,
                                 .sourceKind = provenance.sourceKind,
                                 .evidenceDigest = provenance.evidenceDigest,
                                 .occurredAt = provenance.occurredAt,
                                 .retractedAt = std::nullopt});
    snapshot.memories.push_back(std::move(memory));
  }
  return snapshot;
}

CorrectionObservation observation(std::int64_t index) {
  const std::string n = std::to_string(index);
  const std::string original = "I saw teh" + n + " cat";
  const AnchoredInsertionAnchor anchor{"hmac-sha256:a", "hmac-sha256:w", "hmac-sha256:d", "hmac-sha256:s"};
  return {.signalID = "bench-signal-" + n,
          .sourceTurnID = VoiceTurnID("bench-turn-" + n),
          .kind = CorrectionMemoryKind::lexicon,
          .scope = {},
          .cue = "teh" + n,
          .preferredValue = "the" + n,
          .attribution = AnchoredEditAttribution{
              .receipt = {.receiptID = "insertion-" + n,
                          .sourceTurnID = VoiceTurnID("bench-turn-" + n),
                          .anchor = anchor,
                          .injectedTextHash = CorrectionDigest::privateParts({CorrectionDigest::kTextLabel, original}),
                          .injectedAt = Date::fromSinceReference(2e8)},
              .currentAnchor = anchor,
              .originalInjectedText = original,
              .editedText = "I saw the" + n + " cat"},
          .occurredAt = Date::fromSinceReference(2e8)};
}

void BM_RegisterIntoFiveThousandMemories(benchmark::State& state) {
  CorrectionLearningEngine engine(kBenchOwner, std::make_shared<NoSave>(fiveThousandMemories()));
  std::int64_t index = 0;
  for (auto _ : state) benchmark::DoNotOptimize(engine.registerObservation(observation(index++)));
}
BENCHMARK(BM_RegisterIntoFiveThousandMemories)->Unit(benchmark::kMicrosecond);

// An encrypted store in a temporary folder, under a fixed key.
struct EncryptedStore {
  struct Keys final : LocalStoreKeyProviding {
    crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 7)); }
  };
  testing::TemporaryDirectory folder;
  Keys keys;
  SecureLocalStore store{folder.path() / "runtime.sqlite3", keys};
};

// The store's part of each registration: the whole snapshot encoded, digested and sealed into its row.
void BM_StoreWriteOfFiveThousandMemories(benchmark::State& state) {
  EncryptedStore sealedStore;
  SecureLocalStore& encrypted = sealedStore.store;
  SecureCorrectionLearningStore store(kBenchOwner, encrypted);
  const auto snapshot = fiveThousandMemories();
  state.counters["payload_bytes"] = static_cast<double>(encodeCorrectionSnapshot(snapshot).size());
  for (auto _ : state) store.saveCorrectionSnapshot(snapshot);
}
BENCHMARK(BM_StoreWriteOfFiveThousandMemories)->Unit(benchmark::kMillisecond);

// What one dictation request asks: 48 promoted and 16 candidate spellings.
void BM_HotwordsForOneRequest(benchmark::State& state) {
  CorrectionLearningEngine engine(kBenchOwner, std::make_shared<NoSave>(fiveThousandMemories()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.promotedLexiconHotwords(48));
    benchmark::DoNotOptimize(engine.candidateLexiconHotwords(16));
  }
}
BENCHMARK(BM_HotwordsForOneRequest)->Unit(benchmark::kMicrosecond);

// The request's read while saves hold the engine's lock: a second thread registers one observation after another
// into the encrypted store (each save writes the whole snapshot), and the benchmark's thread reads both lists.
// p50/p99/max_read_us are over single reads (the longest includes the loaded machine's preemptions);
// reads_in_save counts the reads that began while a save was running.
void BM_HotwordsWhileSavesHoldTheEngine(benchmark::State& state) {
  EncryptedStore sealedStore;
  SecureLocalStore& encrypted = sealedStore.store;
  struct Watched final : CorrectionLearningStore {
    explicit Watched(SecureCorrectionLearningStore& inner) : inner(inner) {}
    std::optional<CorrectionLearningSnapshot> loadCorrectionSnapshot(const OwnerID& owner) override {
      return inner.loadCorrectionSnapshot(owner);
    }
    void saveCorrectionSnapshot(const CorrectionLearningSnapshot& snapshot) override {
      saving = true;
      inner.saveCorrectionSnapshot(snapshot);
      saving = false;
      ++saves;
    }
    void saveCorrectionChange(const CorrectionLearningSnapshot& snapshot, const CorrectionSnapshotChange& change) override {
      saving = true;
      inner.saveCorrectionChange(snapshot, change);
      saving = false;
      ++saves;
    }
    [[nodiscard]] std::optional<std::size_t> storedPayloadBytes() const override { return inner.storedPayloadBytes(); }
    SecureCorrectionLearningStore& inner;
    std::atomic<bool> saving = false;
    std::atomic<int> saves = 0;
  };
  SecureCorrectionLearningStore sealed(kBenchOwner, encrypted);
  sealed.saveCorrectionSnapshot(fiveThousandMemories(static_cast<int>(state.range(0))));
  auto store = std::make_shared<Watched>(sealed);
  CorrectionLearningEngine engine(kBenchOwner, store);
  std::atomic<bool> stop = false;
  std::thread registering([&] {
    for (std::int64_t index = 0; !stop; ++index) (void)engine.registerObservation(observation(index));
  });
  while (store->saves == 0) std::this_thread::yield();
  std::vector<double> reads;
  reads.reserve(4'000'000);
  std::int64_t duringSave = 0;
  for (auto _ : state) {
    const bool saving = store->saving;
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(engine.promotedLexiconHotwords(48));
    benchmark::DoNotOptimize(engine.candidateLexiconHotwords(16));
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    if (reads.size() < reads.capacity()) reads.push_back(took.count());
    if (saving) ++duringSave;
  }
  stop = true;
  registering.join();
  std::sort(reads.begin(), reads.end());
  const auto quantile = [&](double q) { return reads[static_cast<std::size_t>(q * static_cast<double>(reads.size() - 1))]; };
  state.counters["p50_read_us"] = quantile(0.5);
  state.counters["p99_read_us"] = quantile(0.99);
  state.counters["p9999_read_us"] = quantile(0.9999);
  state.counters["max_read_us"] = reads.back();
  state.counters["reads_in_save"] = static_cast<double>(duringSave);
  state.counters["saves"] = store->saves.load();
}
BENCHMARK(BM_HotwordsWhileSavesHoldTheEngine)->Arg(500)->Arg(2'000)->Arg(5'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A year of learning as the user meets it: N corrections registered one by one (each its memory, its ledger entry
// and its audit event, as registration writes them; past the engine's mark the least valued are retired), the
// snapshot saved whole into an encrypted store, and the engine opened over it as at a launch.
struct AYearOfCorrections {
  explicit AYearOfCorrections(std::int64_t corrections) : corrections(corrections) {
    CorrectionLearningSnapshot empty;
    empty.ownerID = kBenchOwner;
    CorrectionLearningEngine learning(kBenchOwner, std::make_shared<NoSave>(empty));
    for (std::int64_t index = 0; index < corrections; ++index) (void)learning.registerObservation(observation(index));
    kept = learning.currentSnapshot();
    SecureCorrectionLearningStore(kBenchOwner, sealedStore.store).saveCorrectionSnapshot(kept);
  }
  std::int64_t corrections;
  EncryptedStore sealedStore;
  CorrectionLearningSnapshot kept;
};

// The year's sizes, in milliseconds of real time.
void overAYear(benchmark::internal::Benchmark* benchmark) {
  benchmark->Arg(1'000)->Arg(5'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();
}

std::shared_ptr<SecureCorrectionLearningStore> sealedStoreOf(AYearOfCorrections& year) {
  return std::make_shared<SecureCorrectionLearningStore>(kBenchOwner, year.sealedStore.store);
}

// One more registration at a time into that store, its save included (each a change of its own; the first,
// untimed, retires when the year left the snapshot past the mark). payload_bytes and memories: what is kept.
void BM_RegisterIntoAYearOfCorrections(benchmark::State& state) {
  AYearOfCorrections year(state.range(0));
  CorrectionLearningEngine engine(kBenchOwner, sealedStoreOf(year));
  std::int64_t index = year.corrections;
  (void)engine.registerObservation(observation(index++));
  for (auto _ : state) benchmark::DoNotOptimize(engine.registerObservation(observation(index++)));
  const CorrectionLearningSnapshot kept = engine.currentSnapshot();
  state.counters["payload_bytes"] = static_cast<double>(encodeCorrectionSnapshot(kept).size());
  state.counters["memories"] = static_cast<double>(kept.memories.size());
}
BENCHMARK(BM_RegisterIntoAYearOfCorrections)->Apply(overAYear)->Iterations(100);

// The rare whole write of that snapshot (a forget, a clear, a merge, a retirement, and once in 1,024 changes),
// which no longer reads back what it wrote before.
void BM_WholeSaveOfAYearOfCorrections(benchmark::State& state) {
  AYearOfCorrections year(state.range(0));
  SecureCorrectionLearningStore store(kBenchOwner, year.sealedStore.store);
  (void)store.loadCorrectionSnapshot(kBenchOwner);
  for (auto _ : state) store.saveCorrectionSnapshot(year.kept);
  state.counters["payload_bytes"] = static_cast<double>(encodeCorrectionSnapshot(year.kept).size());
}
BENCHMARK(BM_WholeSaveOfAYearOfCorrections)->Apply(overAYear)->Iterations(5);

// A launch's opening of that learning with 1,000 changes waiting beside the snapshot (the most before a whole
// write), as a session of corrections leaves it.
void BM_OpenAYearOfCorrections(benchmark::State& state) {
  AYearOfCorrections year(state.range(0));
  {
    CorrectionLearningEngine engine(kBenchOwner, sealedStoreOf(year));
    for (std::int64_t index = 0; index < 1'000; ++index) {
      (void)engine.registerObservation(observation(year.corrections + index));
    }
  }
  for (auto _ : state) {
    CorrectionLearningEngine engine(kBenchOwner, sealedStoreOf(year));
    benchmark::DoNotOptimize(engine.promotedLexiconHotwords(1));
  }
}
BENCHMARK(BM_OpenAYearOfCorrections)->Apply(overAYear)->Iterations(3);

// The first request after a change orders the lists again: a registration followed by one request.
void BM_RegisterThenHotwordsForOneRequest(benchmark::State& state) {
  CorrectionLearningEngine engine(kBenchOwner, std::make_shared<NoSave>(fiveThousandMemories()));
  std::int64_t index = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine.registerObservation(observation(index++)));
    benchmark::DoNotOptimize(engine.promotedLexiconHotwords(48));
    benchmark::DoNotOptimize(engine.candidateLexiconHotwords(16));
  }
}
BENCHMARK(BM_RegisterThenHotwordsForOneRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
