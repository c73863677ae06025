// Folder sync: sealing and opening one 4 KiB record (against the bare AES-256-GCM seal and open of the same
// plaintext); merging 10,000 opened operations into an empty state, and reading, opening and merging 10,000
// sealed envelopes of two devices into an engine's state, as a device does with what it pulls.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/Crypto.hpp"
#include "sync/SyncEngine.hpp"
#include "sync/SyncMerge.hpp"

namespace {

using namespace roridud;
using namespace roridud::sync;

SyncOperation fourKiBRecord(std::size_t index) {
  return {SyncVersionedRecord{{SyncRecordKind::fact, "fact:" + std::to_string(index)}, "mac-one", index + 1,
                              {SyncFactPayload{"key", std::string(4096 - 200, 'f'), "typed", SyncFactOrigin::explicitUser}},
                              1765000000000}};
}

// The envelope as a value: sealed (serializing the operation and its header, deriving the device key) and opened.
void BM_SyncSealAndOpen4KiB(benchmark::State& state) {
  const SyncKeys keys(Bytes(32, 3));
  const SyncOperation operation = fourKiBRecord(0);
  for (auto _ : state) benchmark::DoNotOptimize(keys.open(keys.seal(operation, "mac-one", Date{})));
}
BENCHMARK(BM_SyncSealAndOpen4KiB);

// The same, with the envelope written as the outbox row's bytes and read back from them, as it travels.
void BM_SyncSealWriteReadOpen4KiB(benchmark::State& state) {
  const SyncKeys keys(Bytes(32, 3));
  const SyncOperation operation = fourKiBRecord(0);
  for (auto _ : state) {
    const std::string text = encodeEnvelope(keys.seal(operation, "mac-one", Date{}));
    benchmark::DoNotOptimize(keys.open(decodeEnvelope(text)));
  }
}
BENCHMARK(BM_SyncSealWriteReadOpen4KiB);

void BM_BareAesGcmSealAndOpen4KiB(benchmark::State& state) {
  const Bytes key(32, 3);
  const std::string plaintext = encodeOperation(fourKiBRecord(0));
  for (auto _ : state) {
    const Bytes box = crypto::aesGcm::seal(ByteView(key), asBytes(plaintext), {});
    benchmark::DoNotOptimize(crypto::aesGcm::open(ByteView(key), box, {}));
  }
}
BENCHMARK(BM_BareAesGcmSealAndOpen4KiB);

void BM_SyncMerge10000(benchmark::State& state) {
  std::vector<SyncOperation> operations;
  for (std::size_t i = 0; i < 10'000; ++i) {
    operations.push_back({SyncVersionedRecord{{SyncRecordKind::lexicon, "lexicon:" + std::to_string(i)}, "mac-two", i + 1,
                                              {SyncLexiconPayload{"t", "r", "en"}}, 1}});
  }
  for (auto _ : state) {
    std::vector<SyncMergedEntry> entries;
    for (const auto& operation : operations) benchmark::DoNotOptimize(merge(operation, entries));
  }
}
BENCHMARK(BM_SyncMerge10000)->Unit(benchmark::kMillisecond)->Iterations(1);

// 10,000 envelopes of two devices over 5,000 keys, so half the merges meet an entry already there.
void BM_SyncOpenAndMerge10000Envelopes(benchmark::State& state) {
  const SyncKeys keys(Bytes(32, 3));
  std::vector<std::string> envelopes;
  for (std::size_t i = 0; i < 10'000; ++i) {
    const std::string device = i % 2 == 0 ? "mac-one" : "mac-two";
    const SyncOperation operation{SyncVersionedRecord{{SyncRecordKind::lexicon, "lexicon:" + std::to_string(i / 2)},
                                                      device, i + 1, {SyncLexiconPayload{"rori dud", "Roridud", "en"}},
                                                      1765000000000}};
    envelopes.push_back(encodeEnvelope(keys.seal(operation, device, Date{})));
  }
  for (auto _ : state) {
    SyncMergedState merged{"sync-state-1", OwnerID("owner-1"), "mac-three", {}, {}, 0, Date{}, Date{}, {}};
    for (const auto& text : envelopes) {
      benchmark::DoNotOptimize(SyncEngine::merge(keys.open(decodeEnvelope(text)), merged));
    }
  }
}
BENCHMARK(BM_SyncOpenAndMerge10000Envelopes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
