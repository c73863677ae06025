// A snapshot of a 1 MiB clipboard through the helper program (spawn, the helper's X11 read, the frame through
// the pipe, decode) against reading the same selection in this process, on a private X server. This process owns
// the selection and serves it (in parts) from the X11 adapter's thread in both cases.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/async/SystemClock.hpp"
#include "delivery/ClipboardSnapshotHelperClient.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "platform/linux/x11/X11Pasteboard.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/XvfbDisplay.hpp"

namespace {

struct SnapshotBenchDesktop {
  roridud::testing::XvfbDisplay xvfb;
  roridud::testing::ScopedEnvironment environment;
  std::unique_ptr<roridud::X11Pasteboard> pasteboard;
  std::size_t heldBytes = 0;

  SnapshotBenchDesktop() {
    if (xvfb.display().empty()) return;
    environment.set("DISPLAY", xvfb.display());
    pasteboard = std::make_unique<roridud::X11Pasteboard>();
  }
  bool hold(std::size_t bytes) {
    if (!pasteboard) return false;
    if (heldBytes == bytes) return true;
    (void)pasteboard->clearContents();
    // One representation, as another application's copy of a large text may be (our own texts also go out under
    // the other X11 text targets).
    const roridud::Pasteboard::Item item{{std::string(roridud::Pasteboard::kPlainTextType), roridud::Bytes(bytes, 'x')}};
    heldBytes = pasteboard->writeItems({item}) ? bytes : 0;
    return heldBytes == bytes;
  }
};

SnapshotBenchDesktop& snapshotBenchDesktop() {
  static SnapshotBenchDesktop desktop;
  return desktop;
}

std::uint64_t snapshotBenchDeadline() {
  return static_cast<std::uint64_t>(roridud::SystemClock::shared().uptime().count()) + 2'000'000'000;
}

void checkSnapshot(benchmark::State& state, const auto& result, std::size_t bytes) {
  const auto* captured = std::get_if<roridud::CapturedPasteboardSnapshot>(&result);
  if (captured == nullptr || captured->snapshot.items.size() != 1 ||
      captured->snapshot.items[0].at(std::string(roridud::Pasteboard::kPlainTextType)).size() != bytes) {
    state.SkipWithError("the snapshot did not hold the clipboard");
  }
}

void BM_SnapshotThroughHelper(benchmark::State& state) {
  auto& desktop = snapshotBenchDesktop();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  if (!desktop.hold(bytes)) {
    state.SkipWithError("no X server or no clipboard");
    return;
  }
  roridud::ClipboardSnapshotHelperConfiguration configuration;
  // Another helper program (an older build's, to compare) may be named in the environment.
  const char* other = std::getenv("RORIDUD_BENCH_SNAPSHOT_HELPER");
  configuration.executableURL = other != nullptr ? other : RORIDUD_SNAPSHOT_HELPER;
  configuration.requiresSignedBundle = false;  // the helper lies beside roridud, not beside this benchmark
  roridud::ClipboardSnapshotHelperClient client(configuration, roridud::SystemClock::shared());
  for (auto _ : state) {
    auto result = client.capture(*desktop.pasteboard, snapshotBenchDeadline());
    checkSnapshot(state, result, bytes);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_SnapshotInProcess(benchmark::State& state) {
  auto& desktop = snapshotBenchDesktop();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  if (!desktop.hold(bytes)) {
    state.SkipWithError("no X server or no clipboard");
    return;
  }
  roridud::InProcessPasteboardSnapshotCapturer capturer;
  for (auto _ : state) {
    auto result = capturer.capture(*desktop.pasteboard, snapshotBenchDeadline());
    checkSnapshot(state, result, bytes);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_SnapshotThroughHelper)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotInProcess)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
