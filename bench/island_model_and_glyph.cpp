// The island's hot paths: folding runtime outputs into its model, drawing one frame of the working glyph, and
// the processor time of a shown island while nothing changes.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTimer>

#include <unistd.h>

#include <string>
#include <vector>

#include "ProcessUsage.hpp"
#include "island/AgentIslandModel.hpp"
#include "island/IslandOutputs.hpp"
#include "island/view/AgentIslandContentView.hpp"
#include "island/view/AgentIslandControls.hpp"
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

// A shown island with nothing changing, its event loop running for the given seconds: the share of one core the
// process spends.
void BM_IdleIslandProcessorShare(benchmark::State& state) {
  islandBenchApp();
  AgentIslandPresentation shown;
  shown.surface = AgentIslandSurface::compact;
  shown.state = AgentIslandStateKind::confirming;
  shown.visibleRunCount = 1;
  AgentIslandPanel panel;
  panel.resize(240, 36);
  AgentIslandContentView::Options options;
  options.presentation = shown;
  auto* view = new AgentIslandContentView(QSize(240, 36), options, &panel);
  view->move(0, 0);
  panel.show();
  QCoreApplication::processEvents();
  const auto seconds = static_cast<qint64>(state.range(0));
  for (auto _ : state) {
    const double before = bench::processorNanoseconds(getpid());
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    const double used = bench::processorNanoseconds(getpid()) - before;
    state.counters["cpu_percent"] = 100.0 * used / (static_cast<double>(wall.elapsed()) * 1e6);
  }
}
BENCHMARK(BM_IdleIslandProcessorShare)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();
