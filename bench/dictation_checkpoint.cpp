// One checkpoint step of a long dictation: a full 300-second segment (14,400,000 bytes of PCM) persisted
// through the recovery queue into the encrypted store, as one sealed row of Base64 JSON, against the same
// number of bytes written with one write and one fsync to a plain file in the same folder.
//
// Memory: each benchmark reports the resident size before its first step (the held audio included) and how far
// resident memory rose above it during the steps, sampled every millisecond.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "../tests/support/ResidentMemory.hpp"
#include "../tests/support/ScopedEnvironment.hpp"
#include "base/async/SystemClock.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"
#include "durability/SecureDictationCheckpointSlotStore.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/TurnJournalRecord.hpp"

namespace {

using namespace roridud;

constexpr std::size_t fullSegmentBytes = 14'400'000;

class BenchKey final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x5a)); }
};

constexpr double bytesPerMiB = 1024.0 * 1024.0;

Bytes speechLikePCM() {
  Bytes pcm(fullSegmentBytes);
  std::uint32_t state = 0x1234567;
  for (auto& byte : pcm) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return pcm;
}

struct QueueFixture {
  testing::TemporaryDirectory folder;
  BenchKey key;
  SecureLocalStore store{folder.path() / "runtime.sqlite3", key};
  SecureDictationCheckpointSlotStore slots{OwnerID("owner_bench"), store, 12};
  DictationCheckpointRecoveryQueue queue{slots, std::numeric_limits<std::int64_t>::max()};
};

// Appending the segment: the slot is written with all of its audio.
void BM_QueueAppendFullSegment(benchmark::State& state) {
  QueueFixture fixture;
  const Bytes pcm = speechLikePCM();
  const double before = static_cast<double>(testing::residentBytes()) / bytesPerMiB;
  testing::PeakResidentSampler memory;
  for (auto _ : state) {
    const auto segment = fixture.queue.append(pcm, DictationCheckpointSegmentKind::checkpoint, "Editor", std::nullopt,
                                              SystemClock::shared().wallNow());
    state.PauseTiming();
    fixture.queue.purgeSessionAndExternalDeliveryIntent(segment.sessionID);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fullSegmentBytes));
  state.counters["rss_before_MiB"] = before;
  state.counters["step_peak_growth_MiB"] = static_cast<double>(memory.growth()) / bytesPerMiB;
}
BENCHMARK(BM_QueueAppendFullSegment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// A later change of the held segment (a failed attempt): the whole slot, audio included, is written again.
void BM_QueueRewriteFullSegment(benchmark::State& state) {
  QueueFixture fixture;
  const auto segment = fixture.queue.append(speechLikePCM(), DictationCheckpointSegmentKind::checkpoint, "Editor",
                                            std::nullopt, SystemClock::shared().wallNow());
  const double before = static_cast<double>(testing::residentBytes()) / bytesPerMiB;
  testing::PeakResidentSampler memory;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.queue.markFailure(segment.id, SystemClock::shared().wallNow()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fullSegmentBytes));
  state.counters["rss_before_MiB"] = before;
  state.counters["step_peak_growth_MiB"] = static_cast<double>(memory.growth()) / bytesPerMiB;
}
BENCHMARK(BM_QueueRewriteFullSegment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// For the breakdown: the runtime store's own part of a rewrite, saving the already encoded slot row (its
// JSON is Base64 again inside the sealed record).
void BM_StoreSaveOfEncodedSlotRow(benchmark::State& state) {
  QueueFixture fixture;
  DictationCheckpointSlot slot{1, DictationCheckpointSegment{}};
  slot.segment->pcm16 = speechLikePCM();
  const Bytes payload = toBytes(slot.canonicalJSON());
  const Date now = SystemClock::shared().wallNow();
  const double before = static_cast<double>(testing::residentBytes()) / bytesPerMiB;
  testing::PeakResidentSampler memory;
  for (auto _ : state) {
    fixture.store.save(
        TurnJournalRecord{"dictation_checkpoint_recovery_v1_slot_0", OwnerID("owner_bench"), payload, now, now});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fullSegmentBytes));
  state.counters["rss_before_MiB"] = before;
  state.counters["step_peak_growth_MiB"] = static_cast<double>(memory.growth()) / bytesPerMiB;
}
BENCHMARK(BM_StoreSaveOfEncodedSlotRow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The baseline: the same bytes, one write and one fsync into a plain file.
void BM_PlainWriteFsyncFullSegment(benchmark::State& state) {
  testing::TemporaryDirectory folder;
  const Bytes pcm = speechLikePCM();
  const std::string path = (folder.path() / "segment.pcm").string();
  const double before = static_cast<double>(testing::residentBytes()) / bytesPerMiB;
  testing::PeakResidentSampler memory;
  for (auto _ : state) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0 || ::write(descriptor, pcm.data(), pcm.size()) != static_cast<ssize_t>(pcm.size()) ||
        ::fsync(descriptor) != 0) {
      state.SkipWithError("plain write failed");
    }
    ::close(descriptor);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fullSegmentBytes));
  state.counters["rss_before_MiB"] = before;
  state.counters["step_peak_growth_MiB"] = static_cast<double>(memory.growth()) / bytesPerMiB;
}
BENCHMARK(BM_PlainWriteFsyncFullSegment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
