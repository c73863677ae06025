// 300 seconds of synthetic audio (100 ms chunks of 4,800 bytes) through the gateway stream's send window and
// the Beast transport to the loopback fake gateway, which returns credit for every frame. Reported per run:
// the time per chunk from enqueue to the gateway's receipt (median and 99th percentile, both on
// CLOCK_MONOTONIC), how many times faster than real time the audio went through, and the process's peak
// resident memory.
//
// stopAndWait enqueues a chunk only once the previous one was acknowledged (latency without queueing);
// flood enqueues as fast as the 2 MiB window bound allows (throughput).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "../tests/gateway/support/FakeGatewayProcess.hpp"
#include "../tests/gateway/support/LiveStream.hpp"
#include "../tests/support/ScopedEnvironment.hpp"
#include "base/async/SystemClock.hpp"

namespace {

using namespace roridud;

constexpr std::size_t chunkBytes = 4'800;
constexpr std::size_t chunks = 3'000;  // 300 s at 48,000 bytes a second

std::filesystem::path fakeGateway() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "fake-gateway";
}

json::Value scenario() { return fixtures::FakeGatewayProcess::creditingScenario(262'144, 32'768); }

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

void streamLoopback(benchmark::State& state) {
  const bool stopAndWait = state.range(0) != 0;
  for (auto _ : state) {
    testing::TemporaryDirectory directory;
    fixtures::FakeGatewayProcess gateway(fakeGateway().string(), directory.path(), scenario());
    fixtures::LiveStream live(gateway.httpURL(), SystemClock::shared());
    (void)live.onMain([](GatewayStream& s) { return s.openConnection(); });
    if (!live.waitFor<GatewayStreamEvent::Connected>()) {
      state.SkipWithError("no connection");
      return;
    }
    const TurnReference turn{Uuid::random(), 1, TurnMode::dictate};
    live.onMain([&](GatewayStream& s) {
      s.sendJSON(json::Value{{"type", "turn.start"}, {"protocol", 2}, {"turn_id", turn.idString()},
                             {"generation", 1}, {"mode", "dictate"}});
    });
    (void)live.waitUntil([](GatewayStream& s) { return s.audioFlowSnapshot().windowBytes > 0; });

    Bytes chunk(chunkBytes);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint64_t> enqueuedAt(chunks);
    const auto started = SystemClock::shared().uptime();
    for (std::uint32_t sequence = 0; sequence < chunks; ++sequence) {
      // Wait for room: the acknowledgement of the previous chunk, or space under the 2 MiB bound.
      for (;;) {
        const auto flow = live.onMain([](GatewayStream& s) { return s.audioFlowSnapshot(); });
        const auto held = flow.pendingBytes + flow.inFlightBytes;
        if (stopAndWait ? held == 0 : held + static_cast<std::int64_t>(chunkBytes) <= flow.highWaterBytes) break;
        std::this_thread::yield();
      }
      const bool accepted = live.onMain([&](GatewayStream& s) {
        enqueuedAt[sequence] = static_cast<std::uint64_t>(SystemClock::shared().uptime().count());
        return s.sendAudio(chunk, turn, sequence);
      });
      if (!accepted) {
        state.SkipWithError("chunk refused");
        return;
      }
    }
    (void)gateway.waitForRecords(
        [](const std::vector<json::Value>& r) {
          return std::count_if(r.begin(), r.end(), [](const json::Value& e) { return e["kind"] == "binary"; }) ==
                 static_cast<long>(chunks);
        },
        std::chrono::seconds(60));
    std::vector<double> latencies;
    std::uint64_t lastReceipt = 0;
    for (const auto& record : gateway.records()) {
      if (record["kind"] != "binary") continue;
      const auto receipt = record["receipt_ns"].get<std::uint64_t>();
      lastReceipt = std::max(lastReceipt, receipt);
      latencies.push_back(static_cast<double>(receipt - enqueuedAt[record["sequence"].get<std::uint32_t>()]) / 1e3);
    }
    if (latencies.size() != chunks) {
      state.SkipWithError("frames missing at the gateway");
      return;
    }
    const double elapsedSeconds = static_cast<double>(lastReceipt - static_cast<std::uint64_t>(started.count())) / 1e9;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["median_us"] = percentile(latencies, 0.5);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["x_realtime"] = 300.0 / elapsedSeconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
}
BENCHMARK(streamLoopback)->Arg(1)->Arg(0)->ArgName("stopAndWait")->Iterations(1)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
