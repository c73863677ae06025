// What the synthetic campaign's semantic text rules cost on a 1,000-character transcript (English with clock
// times, number words and decimals, then mixed Chinese and Latin): the normalization alone, one atom matched
// (which normalizes both sides), and the review reference digest; beside one compiled pattern replacing over
// the same text.
#include <string>

#include <benchmark/benchmark.h>

#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "qa/SyntheticQACampaign.hpp"

namespace {

using namespace roridud;

std::string transcript(std::string_view piece) {
  std::string text;
  while (text::codePointCount(text) < 1000) text += piece;
  return std::string(text::graphemePrefix(text, 1000));
}

const std::string kEnglish = transcript(
    "At 3:15 P.M. we flew to New York, fifteen seconds late; the gate moved 8 point 12 metres and Café Crème "
    "opened at 10:45 am. ");
const std::string kMixed = transcript("下午三点十五分我们去了New York，今天天气很好，版本 2.0 发布了。");

void BM_NormalizeEnglish1000(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SyntheticQACampaign::normalizedSemanticText(kEnglish));
}
BENCHMARK(BM_NormalizeEnglish1000)->Unit(benchmark::kMicrosecond);

void BM_MatchAtomEnglish1000(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SyntheticQACampaign::matches("new york today", kEnglish));
}
BENCHMARK(BM_MatchAtomEnglish1000)->Unit(benchmark::kMicrosecond);

void BM_MatchCJKAtomMixed1000(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SyntheticQACampaign::matches("天气很好", kMixed));
}
BENCHMARK(BM_MatchCJKAtomMixed1000)->Unit(benchmark::kMicrosecond);

void BM_ReviewReferenceDigestMixed1000(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SyntheticQACampaign::reviewReferenceDigest(kMixed));
}
BENCHMARK(BM_ReviewReferenceDigestMixed1000)->Unit(benchmark::kMicrosecond);

void BM_OnePatternReplaceEnglish1000(benchmark::State& state) {
  const Regex clock(R"((?<![\d.:])([1-9]|1[0-2]):([0-5]\d)(?![\d.:]))");
  for (auto _ : state) benchmark::DoNotOptimize(clock.replaceAll(kEnglish, "clock$1h$2"));
}
BENCHMARK(BM_OnePatternReplaceEnglish1000)->Unit(benchmark::kMicrosecond);

// What keeping the compiled patterns saves each call: compiling the sixteen word patterns and the seven
// replacement patterns of the normalization once.
void BM_CompileTheNormalizationPatterns(benchmark::State& state) {
  const char* const words[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
                               "ten", "eleven", "twelve", "fifteen", "thirty", "fifty"};
  const char* const patterns[] = {R"(([ap])\s*\.\s*m\s*\.?)",
                                  R"((?<=\d)\s+(?:point|dot)\s+(?=\d))",
                                  R"((?<!\d)([1-9]|1[0-2]):([0-5]\d)\s*(am|pm)\b)",
                                  R"((?<![\d.:])([1-9]|1[0-2]):([0-5]\d)(?![\d.:]))",
                                  R"(下午\s*([0-2]?\d)\s*点\s*([0-5]?\d)\s*分?)",
                                  R"(上午\s*([0-2]?\d)\s*点\s*([0-5]?\d)\s*分?)",
                                  R"((?<=\d)\.(?=\d))"};
  for (auto _ : state) {
    for (const char* word : words) benchmark::DoNotOptimize(Regex("\\b" + std::string(word) + "\\b"));
    for (const char* pattern : patterns) benchmark::DoNotOptimize(Regex(pattern));
  }
}
BENCHMARK(BM_CompileTheNormalizationPatterns)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
