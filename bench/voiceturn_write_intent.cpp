// Write-intent classification of a 2,048-byte command that no pattern decides before the last table, so every
// pattern runs: with the tables compiled once for the process (what the application does), against compiling
// them for each classification.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "voiceturn/VoiceTurnWriteMutationAdmissionPolicy.hpp"

namespace {

using namespace roridud;

std::string longestPlainStatement() {
  std::string command = "Roridud";
  const std::string words[] = {" alpha", " 进展", " beta", " 顺利", " gamma", " 交付"};
  for (std::size_t i = 0;; ++i) {
    const std::string& next = words[i % std::size(words)];
    if (command.size() + next.size() > VoiceTurnWriteMutationAdmissionPolicy::maximumCommandBytes) break;
    command += next;
  }
  command.append(VoiceTurnWriteMutationAdmissionPolicy::maximumCommandBytes - command.size(), 'x');
  return command;
}

const std::string& command() {
  static const std::string text = [] {
    std::string built = longestPlainStatement();
    if (VoiceTurnWriteMutationAdmissionPolicy::classify(built) != VoiceTurnWriteIntentKind::fidelityArtifact) {
      std::abort();  // the command must reach the plain-statement table
    }
    return built;
  }();
  return text;
}

void BM_ClassifyPatternsCompiledOnce(benchmark::State& state) {
  const std::string& text = command();
  for (auto _ : state) benchmark::DoNotOptimize(VoiceTurnWriteMutationAdmissionPolicy::classify(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ClassifyPatternsCompiledPerCall(benchmark::State& state) {
  const std::string& text = command();
  for (auto _ : state) {
    const VoiceTurnWriteIntentPatterns patterns;
    benchmark::DoNotOptimize(VoiceTurnWriteMutationAdmissionPolicy::classify(text, patterns));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ClassifyPatternsCompiledOnce)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyPatternsCompiledPerCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
