// The dictation road on the production combination (see ProductionDictation.hpp), beside a processor hog on
// every core and on a quiet machine: from the moment the gateway sends the final to the moment the text is in the
// editor's field, one dictation per iteration, reported as a distribution. The Qt test editor stamps the change of
// its text itself; the system editor's field is read through AT-SPI every few milliseconds, which adds up to one
// such pause to each sample.
//
// Arguments: the editor (0 the Qt test editor, 1 mousepad, 2 gedit, 3 a Chromium text area), and whether the hog
// runs (1) or not (0). An editor that is not installed is skipped with that said.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <utility>

#include "LatencyDistribution.hpp"
#include "ProductionDictation.hpp"
#include "support/CpuHogProcess.hpp"

namespace roridud::bench {
namespace {

void BM_GatewayFinalToTextInTheEditor(benchmark::State& state) {
  const Editor editor = static_cast<Editor>(state.range(0));
  for (const auto& [needing, program] : {std::pair{Editor::gedit, "/usr/bin/gedit"}, std::pair{Editor::chromium, "/usr/bin/chromium"}}) {
    if (editor == needing && !std::filesystem::exists(program)) {
      return state.SkipWithError((std::string(program) + " is not installed").c_str());
    }
  }
  if (!productionDesktop().error().empty()) {
    state.SkipWithError(("the desktop could not start: " + productionDesktop().error()).c_str());
    return;
  }
  std::optional<testing::CpuHog> hog;
  if (state.range(1) != 0) hog.emplace();
  testing::TemporaryDirectory home, runtime, gatewayFiles, editorHome;
  const auto gateway =
      productionDesktop().startGateway(gatewayFiles.path(), distinctFinalsScenario(state.max_iterations));
  ProductionProgram program(*gateway, home.path(), runtime.path());
  if (!program.error().empty()) return state.SkipWithError(program.error().c_str());
  EditorWindow window(editor, editorHome.path());
  if (!window.error().empty()) return state.SkipWithError(window.error().c_str());
  std::string expected = window.text().value_or("");
  std::vector<double> samples;
  int unmeasured = 0;
  for (auto _ : state) {
    const DictationOutcome outcome = program.dictate(window, expected);
    if (outcome.finalToTextMilliseconds) {
      samples.push_back(*outcome.finalToTextMilliseconds);
    } else {
      ++unmeasured;
    }
  }
  reportDistribution(state, samples);
  state.counters["not_landed"] = unmeasured;
}
BENCHMARK(BM_GatewayFinalToTextInTheEditor)
    ->ArgNames({"editor", "hog"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 0}})
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace roridud::bench

BENCHMARK_MAIN();
