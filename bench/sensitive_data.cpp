// What the one sensitive-data detector costs per question: on every log line (plain ASCII, and Chinese, which
// takes the reading with its compatibility forms), on an outbound note of the size the context policy sends,
// and on a line hiding a credential behind full-width and look-alike letters; beside one compiled regular
// expression searched over the same line. Then the detector by bytes, 1 KiB to 1 MiB, in ns per byte: plain
// prose, where no shape's literal occurs, and a credential-shaped text, a key word followed by a run that almost
// is a value ("token a.a.a..."), where every shape that knows "token" searches all of it; each through the
// detector's question, through its cut of every credential and personal datum, and through the spoken-text
// gate, which asks the detector and then its own path, command and code rules.
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "AdversarialTextShapes.hpp"
#include "base/Regex.hpp"
#include "base/SensitiveDataFilter.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"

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

// range(0) is the size in bytes, range(1) the shape: plain prose that holds key words as prose does ("access",
// "a password manager", "the session"), the credential shape, and Chinese and look-alike prose, which take the
// reading's compatibility forms and its second, look-alike reading.
constexpr std::string_view kProseShapes[] = {
    "Our team reviewed access to the shared calendar one more time; nobody needs a password manager for that, and "
    "the session ended early on a strong note. ",
    "",
    "音频帧属于已被取代的 turn，已丢弃（seq 3）；已写入 3 条记录，耗时 12 ms，会话派发完成。我们明天在中山路见面。",
    "The p\u0430ssword manager is a t\u043Eken of the team's trust in the shared notes of the week. ",
};
constexpr std::string_view kShapeNames[] = {"plain prose", "token a.a.a.", "Chinese prose", "look-alike prose"};

std::string textOfShape(const benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  if (state.range(1) == 1) return bench::adversarialText(bench::kAdversarialShapes.at(0), bytes);
  const std::string_view unit = kProseShapes[state.range(1)];
  std::string text;
  while (text.size() + unit.size() <= bytes) text += unit;
  // Filled up to the size with ASCII, so that no character is cut.
  text.append(bytes - text.size(), '.');
  return text;
}

void setNanosecondsPerByte(benchmark::State& state, const std::string& text) {
  state.SetLabel(std::string(kShapeNames[state.range(1)]));
  // An inverted rate of bytes per nanosecond reads as nanoseconds per byte.
  state.counters["ns_per_B"] = benchmark::Counter(static_cast<double>(text.size()) * 1e-9,
                                                  benchmark::Counter::kIsIterationInvariantRate |
                                                      benchmark::Counter::kInvert);
}

void bySizeAndShape(benchmark::internal::Benchmark* bench) {
  bench->ArgsProduct({benchmark::CreateRange(1 << 10, 1 << 20, 4), {0, 1, 2, 3}})->Unit(benchmark::kMillisecond);
}

void BM_ContainsCredentialByBytes(benchmark::State& state) {
  const std::string text = textOfShape(state);
  for (auto _ : state) benchmark::DoNotOptimize(SensitiveDataFilter::containsCredential(text));
  setNanosecondsPerByte(state, text);
}
BENCHMARK(BM_ContainsCredentialByBytes)->Apply(bySizeAndShape);

void BM_RedactSensitiveDataByBytes(benchmark::State& state) {
  const std::string text = textOfShape(state);
  for (auto _ : state) benchmark::DoNotOptimize(SensitiveDataFilter::redactSensitiveData(text, "[x]"));
  setNanosecondsPerByte(state, text);
}
BENCHMARK(BM_RedactSensitiveDataByBytes)->Apply(bySizeAndShape);

void BM_SpeechSanitizeByBytes(benchmark::State& state) {
  const std::string text = textOfShape(state);
  for (auto _ : state) benchmark::DoNotOptimize(SafeSpeechPolicy::sanitize(text, std::nullopt, "en"));
  setNanosecondsPerByte(state, text);
}
BENCHMARK(BM_SpeechSanitizeByBytes)->Apply(bySizeAndShape);

}  // namespace

BENCHMARK_MAIN();
