// Correction learning: registering one observation into an engine that holds 5,000 memories (our own time, over a
// store whose save keeps nothing), the store's write of that snapshot apart (encoding, digest and the sealed row
// of the encrypted store), and the two hot-word lists one dictation request asks for (also right after a change,
// when the lists are ordered again).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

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

 private:
  CorrectionLearningSnapshot snapshot_;
};

// 5,000 lexicon memories, one in four still a candidate, each with its one ledger entry.
CorrectionLearningSnapshot fiveThousandMemories() {
  CorrectionLearningSnapshot snapshot;
  snapshot.ownerID = kBenchOwner;
  for (int i = 0; i < 5'000; ++i) {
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

// The store's part of each registration: the whole snapshot encoded, digested and sealed into its row.
void BM_StoreWriteOfFiveThousandMemories(benchmark::State& state) {
  testing::TemporaryDirectory folder;
  struct Keys final : LocalStoreKeyProviding {
    crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 7)); }
  } keys;
  SecureLocalStore encrypted(folder.path() / "runtime.sqlite3", keys);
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
