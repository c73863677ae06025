// The island's two latencies: a runtime output handed to the coordinator's observer until the island has drawn
// it (the offscreen platform's backing store stands in for the screen), against the bare main-thread hop; and
// Shift+Super+I pressed inside the application until the island's panel has asked for activation with its answer
// field focused (our own time: the window manager's grant comes on top).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/async/ManualExecutor.hpp"
#include "island/IslandOutputs.hpp"
#include "island/runtime/AgentIslandRuntimeCoordinator.hpp"
#include "island/view/AgentIslandController.hpp"

namespace roridud {
namespace {

QApplication& islandScreenBenchApp() {
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_island_output_to_screen";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A runtime that only hands its outputs to the coordinator's observer; no interaction is ever acted on.
class OutputOnlyRuntime final : public AgentIslandRuntime {
 public:
  Uuid observeOutputs(Observer observer) override {
    observer_ = std::move(observer);
    return Uuid::random();
  }
  void removeOutputObserver(const Uuid&) override { observer_ = nullptr; }
  std::optional<Date> interactionActionableUntil(const PendingInteractionAuthority&) override {
    return Date::fromSinceReference(1e12);
  }
  Uuid observeInteractionChanges(ChangeObserver) override { return Uuid::random(); }
  void removeInteractionChangeObserver(const Uuid&) override {}
  PendingInteractionRecord pendingInteraction(const InteractionID&) override { throw std::runtime_error("none"); }
  Task<void> answerBound(InteractionID, PendingInteractionAuthority, std::string,
                         std::shared_ptr<ProviderEffectAuthorization>) override {
    co_return;
  }
  Task<void> approveBound(InteractionID, PendingInteractionAuthority, std::string,
                          std::shared_ptr<ProviderEffectAuthorization>) override {
    co_return;
  }
  Task<void> interrupt(AgentRunID) override { co_return; }

  void send(const RuntimeOutput& output) { observer_(output); }

 private:
  Observer observer_;
};

AgentIslandController::Providers benchProviders() {
  return AgentIslandController::Providers{
      .now = {},
      .targetScreenProvider = [] { return std::optional(AgentIslandScreen{"DP-1", QRect(0, 0, 1440, 900), 1}); },
      .topAttachmentInsetProvider = {},
      .compositorTopBleedProvider = {},
      .accessibilityOptionsProvider = [] { return AgentIslandController::AccessibilityOptions{true, false}; },
      .frontmostApplicationProvider = {},
      .applicationActivator = {},
      .focusOwnershipProvider = {},
      .windowServerPresentationEnabled = true};
}

// Each output a new progress line of one run: every one changes what the island shows.
void BM_RuntimeOutputToIslandDrawn(benchmark::State& state) {
  islandScreenBenchApp();
  ManualExecutor main;
  auto runtime = std::make_shared<OutputOnlyRuntime>();
  AgentIslandController controller(AgentIslandModel(AgentIslandModel::Configuration{}), benchProviders());
  AgentIslandRuntimeCoordinator coordinator(runtime, controller, main);
  island_test::OutputMaker maker;
  runtime->send(maker.make("run-1", RuntimeOutputKind::started));
  main.runUntilIdle();
  QApplication::processEvents();
  int line = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const RuntimeOutput output =
        maker.make("run-1", RuntimeOutputKind::progress, "Ran the parser tests, step " + std::to_string(++line));
    state.ResumeTiming();
    runtime->send(output);
    main.runUntilIdle();
    controller.panel()->repaint();
    QApplication::processEvents();
  }
  coordinator.stop();
}
BENCHMARK(BM_RuntimeOutputToIslandDrawn)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Baseline: the same output across the same main-thread hop, drawn nowhere.
void BM_RuntimeOutputMainThreadHop(benchmark::State& state) {
  ManualExecutor main;
  island_test::OutputMaker maker;
  int received = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const RuntimeOutput output = maker.make("run-1", RuntimeOutputKind::progress, "step");
    state.ResumeTiming();
    main.post([&received, output] { received += static_cast<int>(output.text.size()); });
    main.runUntilIdle();
  }
  benchmark::DoNotOptimize(received);
}
BENCHMARK(BM_RuntimeOutputMainThreadHop)->Unit(benchmark::kMillisecond);

// Shift+Super+I inside the application until the panel asked for activation with its answer field focused.
void BM_FocusShortcutToIslandKeyWindow(benchmark::State& state) {
  islandScreenBenchApp();
  AgentIslandController controller(AgentIslandModel(AgentIslandModel::Configuration{}), benchProviders());
  island_test::OutputMaker maker;
  controller.consume(maker.asking("run-1", RuntimeOutputKind::question, island_test::OutputMaker::freeQuestion()),
                     false);
  QApplication::processEvents();
  for (auto _ : state) {
    QKeyEvent shortcut(QEvent::KeyPress, Qt::Key_I, Qt::ShiftModifier | Qt::MetaModifier, "I");
    QCoreApplication::sendEvent(controller.panel(), &shortcut);
    while (!controller.panel()->allowsTextInput() ||
           controller.panel()->focusWidget() != controller.content()->preferredKeyboardResponder()) {
      QApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    state.PauseTiming();
    controller.endTextFocus(false);
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FocusShortcutToIslandKeyWindow)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();
