// The encrypted recording segment store with a five-minute 16 kHz segment (9,600,000 bytes of 16-bit PCM) on an
// ext4 folder: `persist` of a staged segment (header, ten AES-256-GCM frames, the owner-only atomic write with its
// file and folder fsync, then the whole read-back proof), the read-back proof alone (`persist` of a segment whose
// file is already in place: read, SHA-256, decrypt and compare), and the parts apart: the same 9.6 MB written
// durably in the clear with plain POSIX calls (temporary file, write, fsync, rename, folder fsync: the fsync
// share) and the sealing of its frames in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../tests/support/ScopedEnvironment.hpp"
#include "base/Crypto.hpp"
#include "base/SymmetricKey.hpp"
#include "bounded/store/BoundedRecordingEncryptedSegmentStore.hpp"
#include "foundation/LocalStoreKeyProviding.hpp"

namespace {

using namespace roridud;

constexpr std::size_t fiveMinutesAt16kHz = 5 * 60 * 16'000 * 2;

class BenchKey final : public LocalStoreKeyProviding {
 public:
  crypto::SymmetricKey loadOrCreateKey() override { return crypto::SymmetricKey::fromBytes(Bytes(32, 0x42)); }
};

Bytes segmentPCM() {
  Bytes pcm(fiveMinutesAt16kHz);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  return pcm;
}

BoundedSessionArbiter::RecordingSegment segmentNumber(std::uint32_t ordinal) {
  return {BoundedSessionArbiter::SessionID{"session-1"},
          BoundedSessionArbiter::SegmentID{"segment-" + std::to_string(ordinal)}, ordinal, 1};
}

// A folder on the disk, not in memory, so that fsync does its real work.
std::filesystem::path diskFolder() {
  return std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/var/tmp") / ".cache" /
         ("roridud-bench-segments-" + std::to_string(::getpid()));
}

void persistFiveMinuteSegment(benchmark::State& state) {
  const auto folder = diskFolder();
  BenchKey key;
  BoundedRecordingEncryptedSegmentStore store("owner-1", folder, key);
  const Bytes pcm = segmentPCM();
  std::uint32_t ordinal = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto segment = segmentNumber(ordinal++);
    store.stage(pcm, segment);
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.persist({Uuid::random(), 1, segment}));
    state.PauseTiming();
    std::filesystem::remove(store.fileURL(segment));
    state.ResumeTiming();
  }
  std::filesystem::remove_all(folder);
}

void readBackProofOfFiveMinuteSegment(benchmark::State& state) {
  const auto folder = diskFolder();
  BenchKey key;
  BoundedRecordingEncryptedSegmentStore store("owner-1", folder, key);
  const Bytes pcm = segmentPCM();
  const auto segment = segmentNumber(0);
  store.stage(pcm, segment);
  (void)store.persist({Uuid::random(), 1, segment});
  for (auto _ : state) {
    state.PauseTiming();
    store.stage(pcm, segment);
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.persist({Uuid::random(), 1, segment}));
  }
  std::filesystem::remove_all(folder);
}

void plainDurableWriteOfTheSameBytes(benchmark::State& state) {
  const auto folder = diskFolder();
  std::filesystem::create_directories(folder);
  const Bytes pcm = segmentPCM();
  const auto temporary = folder / ".segment.tmp";
  const auto target = folder / "segment";
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  for (auto _ : state) {
    const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, 0600);
    if (file < 0 || ::write(file, pcm.data(), pcm.size()) != static_cast<ssize_t>(pcm.size()) ||
        ::fsync(file) != 0 || ::close(file) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0 ||
        ::fsync(directory) != 0) {
      state.SkipWithError("plain write failed");
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
  }
  ::close(directory);
  std::filesystem::remove_all(folder);
}

void sealFramesInMemory(benchmark::State& state) {
  crypto::aesGcm::PreparedKey key(crypto::SymmetricKey::fromBytes(Bytes(32, 0x42)));
  const Bytes pcm = segmentPCM();
  const std::string associated(300, 'a');
  for (auto _ : state) {
    for (std::size_t offset = 0; offset < pcm.size(); offset += 1'048'576) {
      const std::size_t length = std::min<std::size_t>(1'048'576, pcm.size() - offset);
      benchmark::DoNotOptimize(key.seal(ByteView(pcm).subspan(offset, length), asBytes(associated)));
    }
  }
}

}  // namespace

BENCHMARK(persistFiveMinuteSegment)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(readBackProofOfFiveMinuteSegment)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(plainDurableWriteOfTheSameBytes)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(sealFramesInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
