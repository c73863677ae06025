// Loading the largest fixed-phrase cache file (384,108 bytes: eight seconds of 24 kHz PCM) with every check (the
// owner-only read, the identity and binding digests, SHA-256 of the PCM, the audibility scan), against the
// natural baseline: the same file read into a fresh buffer with plain POSIX calls and nothing checked.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "../tests/support/ScopedEnvironment.hpp"
#include "base/Sha256Hex.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "speechout/FixedSpeechCache.hpp"

namespace {

using namespace roridud;

struct LargestCacheFile {
  testing::TemporaryDirectory root;
  ResolvedVoiceSnapshot voice;
  std::filesystem::path url = root.path() / "female.original" / "1" / "2" / "phrase.vuzuze";

  LargestCacheFile() {
    voice.rendererBindingDigest = crypto::sha256Hex("binding");
    Bytes pcm(FixedSpeechCache::maximumPCMBytes);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::uint8_t>(i * 37);
    FixedSpeechCache::save(pcm, "我在听。", voice, 2, url);
    if (std::filesystem::file_size(url) != 384'108) std::abort();
  }
};

void loadLargestFixedSpeechCacheFile(benchmark::State& state) {
  LargestCacheFile file;
  for (auto _ : state) {
    auto pcm = FixedSpeechCache::load(file.url, "我在听。", file.voice, 2);
    if (!pcm) state.SkipWithError("the cache file did not load");
    benchmark::DoNotOptimize(pcm);
  }
}
BENCHMARK(loadLargestFixedSpeechCacheFile)->Unit(benchmark::kMicrosecond);

void baselinePlainReadOfTheSameFile(benchmark::State& state) {
  LargestCacheFile file;
  for (auto _ : state) {
    Bytes buffer(384'108);
    const int descriptor = ::open(file.url.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(descriptor, buffer.data() + total, buffer.size() - total)) > 0;) total += n;
    ::close(descriptor);
    benchmark::DoNotOptimize(total);
    benchmark::DoNotOptimize(buffer);
  }
}
BENCHMARK(baselinePlainReadOfTheSameFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
