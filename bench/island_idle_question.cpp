// The program's island showing a question while nothing changes: the island as the application builds it on X
// (makeLinuxAgentIsland, on an Xvfb server of the benchmark's own), fed by the real conversation runtime over the
// encrypted store through the runtime coordinator on the Qt main loop, as the application composes them. Its dwell
// clock ticks four times a second; the runtime is asked whether the question may still be answered only when it
// reported a change or the question's expiry came. Measured, once the island has settled (its show animation
// over): the share of one core the whole process spends over 10 and over 60 seconds, beside what the same process
// spends waking as often with nothing to do, and what the island's question costs when asked.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ProcessUsage.hpp"
#include "app/LinuxAgentIsland.hpp"
#include "app/MainExecutor.hpp"
#include "island/runtime/AgentIslandRuntimeCoordinator.hpp"
#include "island/runtime/ConversationRuntimeIslandAdapter.hpp"
#include "island/view/AgentIslandController.hpp"
#include "runtime_conversation/ConversationHarness.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

// The benchmark's own X server and Qt application, shared by what is measured on them.
struct IdleDesktop {
  IdleDesktop() {
    if (server.display().empty()) return;
    environment.set("HOME", home.path().string());
    environment.set("DISPLAY", server.display());
    environment.set("QT_QPA_PLATFORM", "xcb");
    environment.unset("WAYLAND_DISPLAY");
    application = std::make_unique<QApplication>(argc, argv);
  }
  ~IdleDesktop() { application.reset(); }
  IdleDesktop(const IdleDesktop&) = delete;
  IdleDesktop& operator=(const IdleDesktop&) = delete;

  testing::XvfbDisplay server;
  testing::TemporaryDirectory home;
  testing::ScopedEnvironment environment;
  int argc = 1;
  char name[32] = "bench_island_idle_question";
  char* argv[2] = {name, nullptr};
  std::unique_ptr<QApplication> application;
};

IdleDesktop& idleDesktop() {
  static auto* desktop = new IdleDesktop();
  return *desktop;
}

// The share of one core the whole process spends while its event loop runs for `seconds`.
double processorShareOver(int seconds) {
  const double before = bench::processorNanoseconds(getpid());
  QElapsedTimer wall;
  wall.start();
  QEventLoop loop;
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  const double used = bench::processorNanoseconds(getpid()) - before;
  return 100.0 * used / (static_cast<double>(wall.elapsed()) * 1e6);
}

// The island and the runtime behind it, a question of a running agent on screen. Null members when the X server
// did not start or the question never came.
struct ShownQuestion {
  ShownQuestion() {
    if (!idleDesktop().application) return;
    main = std::make_unique<MainExecutor>();
    world = std::make_unique<conversation_test::ConversationWorld>(idleDesktop().home.path());
    island = makeLinuxAgentIsland([](const std::string&) {}, idleDesktop().server.display());
    coordinator = std::make_unique<AgentIslandRuntimeCoordinator>(
        std::make_shared<ConversationRuntimeIslandAdapter>(world->runtime), *island, *main,
        AgentIslandRuntimeCoordinator::Dependencies{.now = [] { return Date{1000}; }, .log = {}});
    const auto run = world->acceptedRun("thread-1");
    run->sink(world->interaction(*run, AgentEventKind::question, "ask-1"));
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 30'000) {
      QApplication::processEvents(QEventLoop::AllEvents, 20);
      const AgentIslandContentView* content = island->content();
      if (content != nullptr && content->answerField() != nullptr && island->panel()->isVisible()) {
        shown = island->presentation().interactionTarget;
        break;
      }
    }
    // Idle is what follows the show: its animation and first paints are not part of it.
    QElapsedTimer settling;
    settling.start();
    while (shown && settling.elapsed() < 2'000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  ~ShownQuestion() {
    if (coordinator) coordinator->stop();
    coordinator.reset();
    island.reset();
    world.reset();
    main.reset();
  }
  ShownQuestion(const ShownQuestion&) = delete;
  ShownQuestion& operator=(const ShownQuestion&) = delete;

  std::unique_ptr<MainExecutor> main;
  std::unique_ptr<conversation_test::ConversationWorld> world;
  std::unique_ptr<AgentIslandController> island;
  std::unique_ptr<AgentIslandRuntimeCoordinator> coordinator;
  // The question's authority, once the island shows it answerable.
  std::optional<PendingInteractionAuthority> shown;
};

// What waking four times a second costs on this machine by itself: the same application with a window shown and
// an empty quarter-second timer, before the island exists. The island's own share is what it adds to this.
void BM_QuarterSecondWakeupsAloneProcessorShare(benchmark::State& state) {
  IdleDesktop& desktop = idleDesktop();
  if (!desktop.application) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  QWidget window;
  window.resize(380, 196);
  window.show();
  QTimer tick;
  tick.setInterval(250);
  QObject::connect(&tick, &QTimer::timeout, [] {});
  tick.start();
  for (auto _ : state) state.counters["cpu_percent"] = processorShareOver(static_cast<int>(state.range(0)));
}
BENCHMARK(BM_QuarterSecondWakeupsAloneProcessorShare)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

ShownQuestion& shownQuestion() {
  static auto* question = new ShownQuestion();
  return *question;
}

// The event loop runs for the given seconds with the question on screen.
void BM_IdleIslandShowingAQuestionProcessorShare(benchmark::State& state) {
  ShownQuestion& question = shownQuestion();
  if (!question.shown) {
    state.SkipWithError("the island never showed the question (Xvfb, or the runtime)");
    return;
  }
  for (auto _ : state) state.counters["cpu_percent"] = processorShareOver(static_cast<int>(state.range(0)));
  state.counters["still_answerable"] = question.island->content() != nullptr &&
                                               question.island->content()->answerField() != nullptr
                                           ? 1
                                           : 0;
}
BENCHMARK(BM_IdleIslandShowingAQuestionProcessorShare)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

// The island's question whether the shown question may still be answered, as a dwell tick asks it.
void BM_DwellTickActionability(benchmark::State& state) {
  ShownQuestion& question = shownQuestion();
  if (!question.shown) {
    state.SkipWithError("the island never showed the question (Xvfb, or the runtime)");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(question.island->interactionActionability(*question.shown));
  }
}
BENCHMARK(BM_DwellTickActionability)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();
