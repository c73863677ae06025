// Captured chunk to audio frame at the gateway, over loopback: 500 chunks of 20 ms (960 bytes) handed to the
// dictation controller as the audio thread does, each drained on the main queue, claimed from the capture buffer,
// numbered by the turn ledger and sent by the gateway stream through the Beast transport to the fake gateway.
// Reported: the median and 99th percentile from the chunk's arrival to the gateway's receipt of its frame (both on
// CLOCK_MONOTONIC), so the figure includes the loopback write and the gateway's read. The baseline sends the same
// chunks straight through the stream (no ingress, no controller). One chunk at a time: each waits for the
// previous frame's credit, so no queueing is measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "../tests/dictation/support/DictationHarness.hpp"
#include "../tests/dictation/support/LiveGatewayStream.hpp"
#include "../tests/gateway/support/FakeGatewayProcess.hpp"
#include "../tests/gateway/support/LiveStream.hpp"
#include "../tests/support/ScopedEnvironment.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"

namespace {

using namespace roridud;

constexpr std::size_t kChunkBytes = 960;
constexpr std::uint32_t kChunks = 500;

std::filesystem::path fakeGatewayProgram() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "fake-gateway";
}

json::Value forwardingScenario() { return fixtures::FakeGatewayProcess::creditingScenario(262'144, 32'768); }

double forwardingPercentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::uint64_t monotonicNow() { return static_cast<std::uint64_t>(SystemClock::shared().uptime().count()); }

// Arrival to gateway receipt of every frame of the run, in microseconds; empty when frames went missing.
std::vector<double> latencies(const fixtures::FakeGatewayProcess& gateway,
                              const std::vector<std::uint64_t>& arrivedAt) {
  (void)gateway.waitForRecords(
      [](const std::vector<json::Value>& r) {
        return std::count_if(r.begin(), r.end(), [](const json::Value& e) { return e["kind"] == "binary"; }) == kChunks;
      },
      std::chrono::seconds(60));
  std::vector<double> out;
  for (const auto& record : gateway.records()) {
    if (record["kind"] != "binary") continue;
    const auto sequence = record["sequence"].get<std::uint32_t>();
    out.push_back(static_cast<double>(record["receipt_ns"].get<std::uint64_t>() - arrivedAt[sequence]) / 1e3);
  }
  if (out.size() != kChunks) out.clear();
  return out;
}

void report(benchmark::State& state, const std::vector<double>& values) {
  if (values.empty()) return state.SkipWithError("frames missing at the gateway");
  state.counters["median_us"] = forwardingPercentile(values, 0.5);
  state.counters["p99_us"] = forwardingPercentile(values, 0.99);
}

void chunkToFrameThroughController(benchmark::State& state) {
  for (auto _ : state) {
    testing::TemporaryDirectory directory;
    fixtures::FakeGatewayProcess gateway(fakeGatewayProgram().string(), directory.path(), forwardingScenario());
    SystemClock& clock = SystemClock::shared();
    SerialQueue main("dictation-bench-main");
    BeastWebSocketConnector connector;
    RuntimeTrace trace(clock);
    std::shared_ptr<GatewayStream> stream;
    std::unique_ptr<fixtures::DictationWorld> world;
    main.sync([&] {
      stream = fixtures::makeLiveGatewayStream(main, clock, connector, trace, gateway.httpURL());
      world = std::make_unique<fixtures::DictationWorld>(main, clock);
      world->stream = stream.get();
      world->config = fixtures::testConfig(gateway.httpURL());
      (void)stream->openConnection();
    });
    const auto until = [&](const std::function<bool()>& condition) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!main.sync(condition)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
      return true;
    };
    if (!until([&] { return stream->isConnected(); })) return state.SkipWithError("no connection");
    main.sync(
        [&] { world->controller->handlePhysicalFnPress(static_cast<double>(monotonicNow()) / 1e9, world->permit()); });
    if (!until([&] { return world->controller->wsStartSent() && stream->audioFlowSnapshot().windowBytes > 0; })) {
      return state.SkipWithError("turn.start was not acknowledged");
    }
    const CapturedPCMMetadata metadata = main.sync([&] { return world->engine.metadata(); });
    Bytes chunk(kChunkBytes);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint64_t> arrivedAt(kChunks);
    for (std::uint32_t sequence = 0; sequence < kChunks; ++sequence) {
      if (!until([&] {
            const auto flow = stream->audioFlowSnapshot();
            return flow.pendingBytes + flow.inFlightBytes == 0 &&
                   world->ledger.current()->nextAudioSequence == sequence;
          })) {
        return state.SkipWithError("a chunk was not forwarded");
      }
      arrivedAt[sequence] = monotonicNow();
      world->controller->onCapturedChunk(chunk, metadata);  // this thread stands for the audio thread
    }
    report(state, latencies(gateway, arrivedAt));
    main.sync([&] {
      world.reset();
      stream->disconnect();
      stream.reset();
    });
  }
}
BENCHMARK(chunkToFrameThroughController)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void chunkToFrameStreamOnly(benchmark::State& state) {
  for (auto _ : state) {
    testing::TemporaryDirectory directory;
    fixtures::FakeGatewayProcess gateway(fakeGatewayProgram().string(), directory.path(), forwardingScenario());
    fixtures::LiveStream live(gateway.httpURL(), SystemClock::shared());
    (void)live.onMain([](GatewayStream& s) { return s.openConnection(); });
    if (!live.waitFor<GatewayStreamEvent::Connected>()) return state.SkipWithError("no connection");
    const TurnReference turn{Uuid::random(), 1, TurnMode::dictate};
    live.onMain([&](GatewayStream& s) {
      s.sendJSON(json::Value{{"type", "turn.start"},
                             {"protocol", 2},
                             {"turn_id", turn.idString()},
                             {"generation", 1},
                             {"mode", "dictate"}});
    });
    (void)live.waitUntil([](GatewayStream& s) { return s.audioFlowSnapshot().windowBytes > 0; });
    Bytes chunk(kChunkBytes);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
    std::vector<std::uint64_t> arrivedAt(kChunks);
    for (std::uint32_t sequence = 0; sequence < kChunks; ++sequence) {
      while (live.onMain([](GatewayStream& s) {
        const auto flow = s.audioFlowSnapshot();
        return flow.pendingBytes + flow.inFlightBytes;
      }) != 0) {
        std::this_thread::yield();
      }
      arrivedAt[sequence] = monotonicNow();
      if (!live.onMain([&](GatewayStream& s) { return s.sendAudio(chunk, turn, sequence); })) {
        return state.SkipWithError("chunk refused");
      }
    }
    report(state, latencies(gateway, arrivedAt));
  }
}
BENCHMARK(chunkToFrameStreamOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
