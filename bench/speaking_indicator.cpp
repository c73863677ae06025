// One frame of the speaking indicator at 30 fps: the level submitted from the audio thread, the controller's
// smoothing tick, and the wave view painting into a 232 x 48 image; against painting an empty image of that size.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <memory>

#include "audio/SpeakingIndicatorController.hpp"
#include "audio/SpeakingIndicatorWave.hpp"
#include "audio/view/QtSpeakingIndicatorPanel.hpp"
#include "audio/view/SpeakingWaveView.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"

namespace {

using roridud::SpeakingIndicatorMode;

QImage indicatorImage() {
  QImage image(roridud::SpeakingIndicatorPanel::kWidth, roridud::SpeakingIndicatorPanel::kHeight,
               QImage::Format_ARGB32_Premultiplied);
  return image;
}

void BM_EmptyImagePaint(benchmark::State& state) {
  QImage image = indicatorImage();
  for (auto _ : state) {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
}
BENCHMARK(BM_EmptyImagePaint);

// Arg: 0 wave (dictation), 1 thinking dots, 2 orb listening, 3 orb thinking.
void BM_IndicatorFrame(benchmark::State& state) {
  roridud::ManualClock clock;
  roridud::ManualExecutor main;
  roridud::QtSpeakingIndicatorPanel* panel = nullptr;
  roridud::SpeakingIndicatorController controller(clock, main, [&panel] {
    auto made = std::make_unique<roridud::QtSpeakingIndicatorPanel>();
    panel = made.get();
    return made;
  });
  const auto style = state.range(0);
  controller.show(style >= 2 ? SpeakingIndicatorMode::questionAnswer : SpeakingIndicatorMode::dictation);
  main.runUntilIdle();
  if (style == 1 || style == 3) {
    controller.showProcessing();
    main.runUntilIdle();
  }
  QImage image = indicatorImage();
  const auto frame = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / 30));
  float level = 0.1F;
  for (auto _ : state) {
    controller.submitLevel(level);
    level = level > 0.9F ? 0.1F : level + 0.07F;
    clock.advance(frame);
    main.runUntilIdle();
    image.fill(Qt::transparent);
    QPainter painter(&image);
    panel->waveView().render(painter);
    painter.end();
    benchmark::DoNotOptimize(image.constBits());
  }
  controller.hideImmediately();
}
BENCHMARK(BM_IndicatorFrame)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// The audio thread's share: the level of one 0.1 s chunk.
void BM_RmsLevelOfATenthOfASecond(benchmark::State& state) {
  roridud::Bytes chunk(4'800);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 37);
  for (auto _ : state) benchmark::DoNotOptimize(roridud::SpeakingIndicatorWave::rmsLevel(chunk));
}
BENCHMARK(BM_RmsLevelOfATenthOfASecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // The offscreen platform warns that it cannot raise windows or set their opacity; that is not measured here.
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
