// The fence's permit check runs for every captured audio chunk and every delivery step. Compared with the bare
// lock/unlock it is built on, single-threaded and with four threads presenting permits at once. The "allocs"
// counter counts every heap allocation the process made while a benchmark ran; the check must make none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "HeapAllocationCounter.hpp"
#include "foundation/PrivacyEffectFence.hpp"


namespace {

using roridud::PrivacyEffectFence;
using roridud::PrivacyEffectPermit;

std::shared_ptr<PrivacyEffectFence> sharedFence = std::make_shared<PrivacyEffectFence>();
std::mutex sharedMutex;

// Allocations made while the timed loop ran, reported once by the first thread.
class AllocationCount {
 public:
  explicit AllocationCount(benchmark::State& state) : state_(state) {}
  ~AllocationCount() {
    if (state_.thread_index() == 0) {
      state_.counters["allocs"] = static_cast<double>(roridud::bench::heapAllocations.load() - start_);
    }
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_ = roridud::bench::heapAllocations.load();
};

void BM_FenceAcceptedEpoch(benchmark::State& state) {
  const auto permit = *sharedFence->currentPermit();
  AllocationCount count(state);
  for (auto _ : state) benchmark::DoNotOptimize(sharedFence->acceptedEpoch(permit));
}
BENCHMARK(BM_FenceAcceptedEpoch)->Threads(1)->Threads(4)->UseRealTime();

void BM_FenceWithAcceptedPermit(benchmark::State& state) {
  const auto permit = *sharedFence->currentPermit();
  std::uint64_t admitted = 0;
  AllocationCount count(state);
  for (auto _ : state) benchmark::DoNotOptimize(sharedFence->withAcceptedPermit(permit, [&] { ++admitted; }));
  benchmark::DoNotOptimize(admitted);
}
BENCHMARK(BM_FenceWithAcceptedPermit)->Threads(1)->Threads(4)->UseRealTime();

void BM_FenceRefusedPermit(benchmark::State& state) {
  const PrivacyEffectPermit stale{0};
  AllocationCount count(state);
  for (auto _ : state) benchmark::DoNotOptimize(sharedFence->acceptedEpoch(stale));
}
BENCHMARK(BM_FenceRefusedPermit)->Threads(1)->Threads(4)->UseRealTime();

// Baseline: the same critical section with nothing in it.
void BM_BareMutexLockUnlock(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard guard(sharedMutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareMutexLockUnlock)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
