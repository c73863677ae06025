// What the spoken-text gate costs per character: every spoken or shown text is classified before it leaves,
// so the classifier runs over agent sentences and whole paragraphs. The baseline is one compiled ICU regular
// expression (a single credential pattern) searched over the same text; the gate runs sixteen such patterns,
// path, command and code scans, normalization, and repeats them on the normalized text when that differs.
#include <algorithm>
#include <array>
#include <string>

#include <benchmark/benchmark.h>

#include "AdversarialTextShapes.hpp"
#include "base/SensitiveDataFilter.hpp"
#include "base/Regex.hpp"
#include "base/Text.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/SemanticSpeechClauseStream.hpp"

namespace {

using namespace roridud;

// About 200 characters: what an agent says when it reports a step.
const std::string kAgentSentence =
    "I updated the settings page so that the voice menu shows both profiles, reran the unit tests for the speech "
    "module, and everything passed; the remaining warning is about an unused variable in the old parser.";

// Safe prose of 4 KiB with a line break per sentence: nothing fires, so every rule runs over all of it.
std::string paragraph() {
  std::string text;
  while (text.size() < 4096) {
    text += "The review of the second milestone went well, and the team agreed to keep the current schedule ";
    text += "while the documentation is finished over the next few days.\n";
  }
  text.resize(4096);
  return text;
}

void setCharacterRate(benchmark::State& state, const std::string& text) {
  const auto characters = static_cast<double>(text::graphemeCount(text));
  state.counters["chars"] = characters;
  state.counters["per_char"] =
      benchmark::Counter(characters, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_UnsafeContentSentence(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SafeSpeechPolicy::unsafeContent(kAgentSentence));
  setCharacterRate(state, kAgentSentence);
}
BENCHMARK(BM_UnsafeContentSentence);

void BM_UnsafeContentParagraph(benchmark::State& state) {
  const std::string text = paragraph();
  for (auto _ : state) benchmark::DoNotOptimize(SafeSpeechPolicy::unsafeContent(text));
  setCharacterRate(state, text);
}
BENCHMARK(BM_UnsafeContentParagraph);

const Regex& baselinePattern() {
  static const Regex pattern(R"((?i)\b(?:authorization\s*[:=]?\s*)?bearer\s+\S+)");
  return pattern;
}

void BM_BaselineOneRegexSentence(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(baselinePattern().matches(kAgentSentence));
  setCharacterRate(state, kAgentSentence);
}
BENCHMARK(BM_BaselineOneRegexSentence);

void BM_BaselineOneRegexParagraph(benchmark::State& state) {
  const std::string text = paragraph();
  for (auto _ : state) benchmark::DoNotOptimize(baselinePattern().matches(text));
  setCharacterRate(state, text);
}
BENCHMARK(BM_BaselineOneRegexParagraph);

// The gate over 64 KiB of each adversarial shape (the goal: at most 1 us per character), and the credential
// detector alone over it.
void BM_UnsafeContentAdversarial(benchmark::State& state) {
  const auto& shape = bench::kAdversarialShapes.at(static_cast<std::size_t>(state.range(0)));
  const std::string text = bench::adversarialText(shape, 64 * 1024);
  state.SetLabel(std::string(shape.name));
  for (auto _ : state) benchmark::DoNotOptimize(SafeSpeechPolicy::unsafeContent(text));
  setCharacterRate(state, text);
}
BENCHMARK(BM_UnsafeContentAdversarial)->DenseRange(0, bench::kAdversarialShapes.size() - 1)->Unit(benchmark::kMillisecond);

void BM_CredentialDetectorAdversarial(benchmark::State& state) {
  const auto& shape = bench::kAdversarialShapes.at(static_cast<std::size_t>(state.range(0)));
  const std::string text = bench::adversarialText(shape, 64 * 1024);
  state.SetLabel(std::string(shape.name));
  for (auto _ : state) benchmark::DoNotOptimize(SensitiveDataFilter::containsCredential(text));
  setCharacterRate(state, text);
}
BENCHMARK(BM_CredentialDetectorAdversarial)
    ->DenseRange(0, bench::kAdversarialShapes.size() - 1)
    ->Unit(benchmark::kMillisecond);

// A whole answer of 256 KiB in one delta (the goal: under 50 ms): short clauses, sentences of prose (the
// baseline), one clause without any terminator until the end, and 32,768 clauses of one word each ended by an
// ellipsis, a terminator that waits for what follows it.
void BM_ClauseStreamOneDelta256KiB(benchmark::State& state) {
  struct Shape {
    std::string_view unit;
    const char* label;
  };
  static const std::array<Shape, 4> shapes{{{"Go on. ", "short clauses"},
                                            {kAgentSentence, "sentences"},
                                            {"word ", "no terminator"},
                                            {"wait\u2026 ", "ellipsis clauses"}}};
  const Shape& shape = shapes.at(static_cast<std::size_t>(state.range(0)));
  std::string answer;
  while (answer.size() + shape.unit.size() + 1 <= SemanticSpeechClauseStream::bufferLimitBytes) answer += shape.unit;
  answer += state.range(0) == 1 ? "\n" : "";
  std::size_t clauses = 0;
  for (auto _ : state) {
    SemanticSpeechClauseStream stream("en");
    clauses = stream.append(answer).size();
    clauses += stream.finish().size();
  }
  state.SetLabel(shape.label);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
  state.counters["clauses"] = static_cast<double>(clauses);
  state.counters["per_clause"] = benchmark::Counter(static_cast<double>(clauses),
                                                    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ClauseStreamOneDelta256KiB)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// An answer streamed in deltas of 256 bytes that is one clause of 64 KiB (white space ends no clause) of the
// authorization shape: the gate meets the whole clause when the stream finishes (the goal: at most 1 us per
// character).
void BM_ClauseStreamAuthorizationShape(benchmark::State& state) {
  const auto shape = std::ranges::find(bench::kAdversarialShapes, std::string_view("authorization_spaces"),
                                       &bench::AdversarialShape::name);
  const std::string answer = bench::adversarialText(*shape, 64 * 1024);
  for (auto _ : state) {
    SemanticSpeechClauseStream stream("en");
    for (std::size_t at = 0; at < answer.size(); at += 256) benchmark::DoNotOptimize(stream.append(answer.substr(at, 256)));
    benchmark::DoNotOptimize(stream.finish());
  }
  setCharacterRate(state, answer);
}
BENCHMARK(BM_ClauseStreamAuthorizationShape)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
