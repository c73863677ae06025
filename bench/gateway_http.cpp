// Two measurements of the gateway client's paths.
//
// A whole-utterance dictation upload of 60 s of audio (48,000 bytes a second) to a loopback gateway: the request
// built, sent over TCP, the answer read under its bounds, decoded and validated; against the raw byte copy of
// the same request body, the least any upload has to do.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>
#include <future>

#include "../tests/support/LoopbackHttpServer.hpp"
#include "../tests/support/ScopedEnvironment.hpp"
#include "base/Json.hpp"
#include "base/async/SerialQueue.hpp"
#include "gateway/GatewayClient.hpp"
#include "gateway/TurnFinalResult.hpp"
#include "gateway/TurnLedger.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"

namespace roridud {
namespace {

constexpr std::size_t kAudioBytes = 60 * 48'000;

Bytes sixtySecondsOfAudio() {
  Bytes audio(kAudioBytes);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return audio;
}

const TurnReference kTurn{*Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff"), 1, TurnMode::dictate};

std::string answer() {
  return json::write(json::Value{{"text", "hello"},
                                 {"turn_id", kTurn.idString()},
                                 {"generation", kTurn.generation},
                                 {"result_id", "r-1"},
                                 {"authoritative", true},
                                 {"complete", true},
                                 {"degraded", false},
                                 {"requires_confirmation", false},
                                 {"risk_flags", json::Value::array()},
                                 {"transcript_source", "challenger"}});
}

void BM_DictationUploadLoopback(benchmark::State& state) {
  const std::string body = answer();
  testing::LoopbackHttpServer server(
      [&](const testing::RecordedRequest&) { return testing::CannedReply::http(200, body); });
  auto http = std::make_shared<BeastHttpClient>();
  const GatewayClient client(GatewayClientConfig{server.url(), SecretString("bench-token-0123456789"), std::nullopt}, http);
  const Bytes audio = sixtySecondsOfAudio();
  static SerialQueue queue("bench.gateway-http");  // outlives the transport thread's last post
  for (auto _ : state) {
    std::promise<Outcome<TurnFinalResult>> done;
    spawn<TurnFinalResult>(queue, client.dictate(audio, "audio.wav", "audio/wav", "Bench", kTurn, std::nullopt, ""),
                           [&](Outcome<TurnFinalResult> outcome) { done.set_value(std::move(outcome)); });
    const TurnFinalResult result = done.get_future().get().value();
    benchmark::DoNotOptimize(result.finalText.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAudioBytes));
}
BENCHMARK(BM_DictationUploadLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawCopyOfTheSameBody(benchmark::State& state) {
  const Bytes body = GatewayClient::multipartBody("roridud-6F9619FF-8B86-D011-B42D-00C04FC964FF",
                                                  {{"app_name", "Bench"},
                                                   {"language", "auto"},
                                                   {"dictionary", ""},
                                                   {"turn_id", kTurn.idString()},
                                                   {"generation", "1"}},
                                                  "audio.wav", "audio/wav", sixtySecondsOfAudio());
  for (auto _ : state) {
    Bytes copy(body.size());
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAudioBytes));
}
BENCHMARK(BM_RawCopyOfTheSameBody)->Unit(benchmark::kMillisecond);

// Persist figures are of single persists: each repetition times exactly one write, and the aggregates are the
// median and the 95th percentile over the repetitions (a mean of many writes would hide the slow tail that an
// fsync can have). State lives across repetitions, so only the first pays for making the folder.
constexpr int kSinglePersists = 400;

double percentile95(const std::vector<double>& values) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const auto index = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(sorted.size()))) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

template <class Persist>
void timeOnePersist(benchmark::State& state, Persist&& persist) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    persist();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

// The turn ledger's write of one state change (on the main thread): the owner-only atomic replacement of
// "turn-ledger.json" with its file and directory syncs. Each persist alternates between a new turn and its
// cancellation so that every write changes the document.
void BM_TurnLedgerSinglePersist(benchmark::State& state) {
  static testing::TemporaryDirectory directory;
  static TurnLedger ledger(directory.path() / "Roridud" / "turn-ledger.json");
  static std::uint32_t generation = 0;
  timeOnePersist(state, [] {
    if (generation % 2 == 0) {
      ledger.startTurn(TurnReference{kTurn.id, generation + 1, TurnMode::dictate});
    } else {
      ledger.cancel();
    }
    ++generation;
  });
}
BENCHMARK(BM_TurnLedgerSinglePersist)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kSinglePersists)
    ->ComputeStatistics("p95", percentile95)
    ->ReportAggregatesOnly(true);

// The durability floor of the same change: a document of the same size written to a temporary file, synced,
// renamed over the target and the directory synced, with plain system calls and no checks.
void BM_PlainAtomicReplaceSinglePersist(benchmark::State& state) {
  static testing::TemporaryDirectory directory;
  static const std::string document =
      TurnLedger::encode(TurnLedger::Snapshot{kTurn, 0, 0, TurnLedger::InsertionState::ready, {"r-1"}});
  static const std::string target = (directory.path() / "turn-ledger.json").string();
  static const std::string temporary = target + ".tmp";
  static const int folder = ::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  timeOnePersist(state, [&state] {
    const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(file, document.data(), document.size()) != static_cast<ssize_t>(document.size())) {
      state.SkipWithError("write");
    }
    ::fsync(file);
    ::close(file);
    ::rename(temporary.c_str(), target.c_str());
    ::fsync(folder);
  });
}
BENCHMARK(BM_PlainAtomicReplaceSinglePersist)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kSinglePersists)
    ->ComputeStatistics("p95", percentile95)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();
