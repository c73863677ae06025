// One checkpoint step of a long dictation: a full 300-second segment (14,400,000 bytes of PCM) persisted
// through the recovery queue into the encrypted store (the raw audio sealed into a file of its own, then the
// slot's small row naming it), against the same number of bytes written with one write and one fsync to a plain
// file in the same folder; and what of a checkpoint the main executor still does when the write runs on the
// writer.
//
// Memory: each benchmark reports the resident size before its first step (the held audio included) and how far
// resident memory rose above it during the steps, sampled every millisecond. The queue keeps its own copy of
// the segment's audio, so one slot (13.7 MiB) of growth is the queue's; the goal is at most 1.2 slots.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "../tests/support/ResidentMemory.hpp"
#include "../tests/durability/DictationDurabilityHarness.hpp"
#include "../tests/support/ScopedEnvironment.hpp"
#include "base/async/SerialQueue.hpp"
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
  roridud::testing::TemporaryDirectory folder;
  BenchKey key;
  SecureLocalStore store{folder.path() / "runtime.sqlite3", key};
  SecureDictationCheckpointSlotStore slots{OwnerID("owner_bench"), store, 12};
  DictationCheckpointRecoveryQueue queue{slots, std::numeric_limits<std::int64_t>::max()};
};

// Appending the segment: the audio file, the slot's row, and the queue's own copy (the writer's part of a
// checkpoint).
void BM_QueueAppendFullSegment(benchmark::State& state) {
  QueueFixture fixture;
  const Bytes pcm = speechLikePCM();
  const double before = static_cast<double>(roridud::testing::residentBytes()) / bytesPerMiB;
  roridud::testing::PeakResidentSampler memory;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto segment = fixture.queue.append(pcm, DictationCheckpointSegmentKind::checkpoint, "Editor", std::nullopt,
                                              SystemClock::shared().wallNow());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    fixture.queue.purgeSessionAndExternalDeliveryIntent(segment.sessionID);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fullSegmentBytes));
  state.counters["rss_before_MiB"] = before;
  state.counters["step_peak_growth_MiB"] = static_cast<double>(memory.growth()) / bytesPerMiB;
}
// Timed by hand: pausing the timer around the purge cost about 12 ms a step here.
BENCHMARK(BM_QueueAppendFullSegment)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// The audio file alone (sealed, written, its data and name synced), without the slot's row.
void BM_StoreSealedFileFullSegment(benchmark::State& state) {
  QueueFixture fixture;
  const Bytes pcm = speechLikePCM();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto file = fixture.store.writeSealedFile("bench", "owner_bench", pcm);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    fixture.store.removeSealedFiles("bench", "owner_bench", std::nullopt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fullSegmentBytes));
}
BENCHMARK(BM_StoreSealedFileFullSegment)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// A later change of the held segment (a failed attempt): only the slot's small row is written again.
void BM_QueueRewriteFullSegment(benchmark::State& state) {
  QueueFixture fixture;
  const auto segment = fixture.queue.append(speechLikePCM(), DictationCheckpointSegmentKind::checkpoint, "Editor",
                                            std::nullopt, SystemClock::shared().wallNow());
  const double before = static_cast<double>(roridud::testing::residentBytes()) / bytesPerMiB;
  roridud::testing::PeakResidentSampler memory;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.queue.markFailure(segment.id, SystemClock::shared().wallNow()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fullSegmentBytes));
  state.counters["rss_before_MiB"] = before;
  state.counters["step_peak_growth_MiB"] = static_cast<double>(memory.growth()) / bytesPerMiB;
}
BENCHMARK(BM_QueueRewriteFullSegment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The earlier form, for comparison: the slot as one sealed record whose JSON carries the audio as Base64 (and
// the record's JSON Base64 again around it).
void BM_StoreSaveOfEncodedSlotRow(benchmark::State& state) {
  QueueFixture fixture;
  DictationCheckpointSlot slot{1, DictationCheckpointSegment{}};
  slot.segment->pcm16 = speechLikePCM();
  const Bytes payload = toBytes(slot.canonicalJSON());
  const Date now = SystemClock::shared().wallNow();
  const double before = static_cast<double>(roridud::testing::residentBytes()) / bytesPerMiB;
  roridud::testing::PeakResidentSampler memory;
  for (auto _ : state) {
    fixture.store.save(TurnJournalRecord{"dictation_checkpoint_recovery_v1_slot_0", OwnerID("owner_bench"), payload, now, now});
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fullSegmentBytes));
  state.counters["rss_before_MiB"] = before;
  state.counters["step_peak_growth_MiB"] = static_cast<double>(memory.growth()) / bytesPerMiB;
}
BENCHMARK(BM_StoreSaveOfEncodedSlotRow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The baseline: the same bytes, one write and one fsync into a plain file.
void BM_PlainWriteFsyncFullSegment(benchmark::State& state) {
  roridud::testing::TemporaryDirectory folder;
  const Bytes pcm = speechLikePCM();
  const std::string path = (folder.path() / "segment.pcm").string();
  const double before = static_cast<double>(roridud::testing::residentBytes()) / bytesPerMiB;
  roridud::testing::PeakResidentSampler memory;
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

// The main executor's part of one checkpoint, with the write on a writer queue: the hand-over (rotation, the
// capture limit re-armed, the job posted) and, once the slot is durable, the rest (the commit of the turn, the
// pending dictation, the status). The write itself is not timed here; it is BM_QueueAppendFullSegment.
void BM_CheckpointMainExecutorPart(benchmark::State& state) {
  const Bytes pcm = speechLikePCM();
  const TurnReference turn{*Uuid::parse("88888888-8888-4888-8888-888888888888"), 1, TurnMode::dictate};
  const double before = static_cast<double>(roridud::testing::residentBytes()) / bytesPerMiB;
  double worstMilliseconds = 0.0;
  for (auto _ : state) {
    SerialQueue writer("bench-checkpoint-writes");
    roridud::testing::TemporaryDirectory folder;
    BenchKey key;
    SecureLocalStore store{folder.path() / "runtime.sqlite3", key};
    roridud::testing::DurabilityHarness harness(nullptr, nullptr, nullptr, &writer);
    harness.recovery.configureDictationRecovery(OwnerID("owner_bench"), store);
    harness.host.startDictation(turn);
    harness.host.capture(pcm);

    const auto handOverStart = std::chrono::steady_clock::now();
    harness.recovery.checkpointDictationSegment();
    const auto handedOver = std::chrono::steady_clock::now();
    writer.sync([] {});  // the slot is durable and the rest is posted to the main executor
    const auto restStart = std::chrono::steady_clock::now();
    harness.main.runUntilIdle();
    const auto restEnd = std::chrono::steady_clock::now();
    if (harness.recovery.checkpointWriteOutstanding() || !harness.host.pending) state.SkipWithError("no checkpoint");
    const double seconds = std::chrono::duration<double>(handedOver - handOverStart).count() +
                           std::chrono::duration<double>(restEnd - restStart).count();
    worstMilliseconds = std::max(worstMilliseconds, seconds * 1000.0);
    state.SetIterationTime(seconds);
  }
  state.counters["rss_before_MiB"] = before;
  state.counters["worst_main_ms"] = worstMilliseconds;
}
BENCHMARK(BM_CheckpointMainExecutorPart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
