// The island's hot paths: folding runtime outputs into its model and drawing one frame of the working glyph (the
// processor time of the program's island while it shows a question is bench/island_idle_question).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <string>
#include <vector>

#include "island/AgentIslandModel.hpp"
#include "island/IslandOutputs.hpp"
#include "island/view/AgentIslandContentView.hpp"
#include "island/view/AgentIslandShellView.hpp"

namespace roridud {
namespace {

QApplication& islandBenchApp() {
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_island";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// 1,000 outputs as a busy runtime sends them: 50 runs, each confirmed, started, with progress, and completed.
std::vector<RuntimeOutput> thousandOutputs() {
  island_test::OutputMaker maker;
  std::vector<RuntimeOutput> outputs;
  for (int run = 0; run < 50; ++run) {
    for (int step = 0; step < 20; ++step) {
      const RuntimeOutputKind kind = step == 0    ? RuntimeOutputKind::confirming
                                     : step == 1  ? RuntimeOutputKind::started
                                     : step == 19 ? RuntimeOutputKind::completed
                                                  : RuntimeOutputKind::progress;
      RuntimeOutput output =
          maker.make("run-" + std::to_string(run), kind, "Ran the unit tests, 3 of 120 failed in the parser");
      output.projectTitle = "/Users/ada/src/voice-app";
      outputs.push_back(std::move(output));
    }
  }
  return outputs;
}

void BM_IslandConsumesThousandOutputs(benchmark::State& state) {
  const auto outputs = thousandOutputs();
  for (auto _ : state) {
    AgentIslandModel model(AgentIslandModel::Configuration{6.0, 40, 180});
    for (const auto& output : outputs) {
      benchmark::DoNotOptimize(model.consume(output, output.createdAt));
    }
    benchmark::DoNotOptimize(model.makePresentation());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(outputs.size()));
}
BENCHMARK(BM_IslandConsumesThousandOutputs)->Unit(benchmark::kMillisecond);

// Baseline: the same outputs only copied into a vector, the least any consumer does.
void BM_CopyThousandOutputs(benchmark::State& state) {
  const auto outputs = thousandOutputs();
  for (auto _ : state) {
    std::vector<RuntimeOutput> copy(outputs.begin(), outputs.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyThousandOutputs)->Unit(benchmark::kMillisecond);

// One 60 Hz frame of the working glyph on the compact pill: the glyph advanced and the pill drawn again.
void BM_WorkingGlyphFrame(benchmark::State& state) {
  islandBenchApp();
  AgentIslandPresentation shown;
  shown.surface = AgentIslandSurface::compact;
  shown.state = AgentIslandStateKind::working;
  shown.visibleRunCount = 1;
  shown.activeRunCount = 1;
  AgentIslandContentView::Options options;
  options.presentation = shown;
  AgentIslandContentView view(QSize(240, 36), options);
  QImage frame(view.size(), QImage::Format_ARGB32_Premultiplied);
  double phase = 0;
  for (auto _ : state) {
    phase = phase + 1.0 / 60 >= 1 ? 0 : phase + 1.0 / 60;
    for (auto* glyph : view.workingGlyphViews()) glyph->phase = phase;
    frame.fill(Qt::transparent);
    view.render(&frame, QPoint(), QRegion(), QWidget::DrawChildren);
    benchmark::DoNotOptimize(frame.constBits());
  }
}
BENCHMARK(BM_WorkingGlyphFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();
