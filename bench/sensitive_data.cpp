// What the one sensitive-data detector costs per question: on every log line (plain ASCII, and Chinese, which
// takes the reading with its compatibility forms), on an outbound note of the size the context policy sends,
// and on a line hiding a credential behind full-width and look-alike letters; beside one compiled regular
// expression searched over the same line.
#include <string>

#include <benchmark/benchmark.h>

#include "base/Regex.hpp"
#include "base/SensitiveDataFilter.hpp"

namespace {

using namespace roridud;

const std::string kAsciiLine =
    "dictation finished session 1234abcd route=default in 812 ms, 14 words, upstream: 502 from gateway";
const std::string kChineseLine = "音频帧属于已被取代的 turn，已丢弃（seq 3）；已写入 3 条记录，耗时 12 ms，会话派发完成";
const std::string kHiddenLine = "request failed: \uFF50\uFF41\uFF53\uFF53\uFF57\uFF4F\uFF52\uFF44 p\u0430ssw\u043Erd: hunter2xyz";

std::string outboundNote() {
  std::string note;
  while (note.size() < 400) note += "Oat milk in coffee, two sugars; the team meets on Tuesday afternoons. ";
  return note;
}

void BM_ContainsCredentialAsciiLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SensitiveDataFilter::containsCredential(kAsciiLine));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainsCredentialAsciiLine);

void BM_ContainsCredentialChineseLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SensitiveDataFilter::containsCredential(kChineseLine));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContainsCredentialChineseLine);

void BM_RedactCredentialsHiddenLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SensitiveDataFilter::redactCredentials(kHiddenLine, "[c]"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedactCredentialsHiddenLine);

void BM_ClassifyOutboundNote(benchmark::State& state) {
  const std::string note = outboundNote();
  for (auto _ : state) benchmark::DoNotOptimize(SensitiveDataFilter::classify(note));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClassifyOutboundNote);

void BM_BaselineOneRegexMatchAsciiLine(benchmark::State& state) {
  static const Regex pattern(R"((?i)\bpassword\s*[:=]\s*\S)");
  for (auto _ : state) benchmark::DoNotOptimize(pattern.matches(kAsciiLine));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineOneRegexMatchAsciiLine);

}  // namespace

BENCHMARK_MAIN();
