// Reopening the latest answer from the tray: the status menu's show action, the recent results, the delivery
// coordinator's explicit re-projection and the slip controller, until the Qt slip window is mapped and exposed on
// a private X server with a window manager; against showing a bare tool window of the same size.
#include <benchmark/benchmark.h>

#include <QAction>
#include <QApplication>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "app/StatusMenuTrayView.hpp"
#include "statusmenu/StatusMenuController.hpp"
#include "foundation/PrivacyEffectFence.hpp"
#include "response/delivery/EphemeralSensitiveResultSlot.hpp"
#include "response/delivery/ResponseDeliveryCoordinator.hpp"
#include "response/delivery/ResultSlipController.hpp"
#include "response/delivery/view/QtResultSlipPanel.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "response/store/LastResponseBuffer.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "response/surfaces/RecentResults.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/XvfbDisplay.hpp"

namespace {

using namespace roridud;

// Xvfb with openbox, started before Qt reads DISPLAY.
struct SlipBenchDesktop {
  // Members are destroyed in reverse order, so the window manager ends while the X server it talks
  // to is still running.
  testing::XvfbDisplay display;
  std::unique_ptr<testing::ChildProgram> windowManager;
  SlipBenchDesktop() {
    ::setenv("DISPLAY", display.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Started in the body and not as an initialiser, because it needs the name of a display that
    // already exists. The result of the wait below is dropped: a window manager that does not come
    // up shows later as a window that is not mapped in time.
    windowManager = std::make_unique<testing::ChildProgram>(
        testing::windowManagerCommand(),
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", display.display()}});
    (void)testing::waitUntilManaging(*windowManager, testing::processBudget);
  }
};

SlipBenchDesktop& slipBenchDesktop() {
  // Made on the first call and kept by pointer, so that main decides when it ends. After main has
  // deleted it the reference is dangling, and this function must not be called again.
  static auto* desktop = new SlipBenchDesktop();
  return *desktop;
}

// Runs the Qt loop until `done` holds (bounded, so that a broken desktop ends the benchmark instead of hanging it).
template <class Done>
bool slipBenchSpin(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the clock, so one that already holds returns true without
  // running any events. The event pass does not sleep when nothing is pending, which keeps a
  // polling interval out of the measured time.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

bool slipBenchMapped(const QWidget& window) {
  // Visibility alone is too early a sign: Qt sets it in show(), while exposure waits for the
  // window system. The handle is null until the native window exists, so it is checked before it
  // is used.
  return window.isVisible() && window.windowHandle() != nullptr && window.windowHandle()->isExposed();
}

void BM_BareToolWindowShowToMapped(benchmark::State& state) {
  QWidget window;
  window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  window.setAttribute(Qt::WA_ShowWithoutActivating);
  window.setAttribute(Qt::WA_TranslucentBackground);
  QWidget content(&window);
  content.setGeometry(0, 0, QtResultSlipPanel::kWidth, QtResultSlipPanel::kCollapsedHeight);
  window.setFixedSize(QtResultSlipPanel::kWidth, QtResultSlipPanel::kCollapsedHeight);
  for (auto _ : state) {
    // The first show also creates the native window. hide() keeps it, so later iterations measure
    // mapping it again.
    window.show();
    if (!slipBenchSpin([&] { return slipBenchMapped(window); })) {
      // SkipWithError records the failure but does not leave the loop, hence the break.
      state.SkipWithError("never mapped");
      break;
    }
    // Hiding is not part of the measurement. The wait matters all the same: a window still exposed
    // from this round would satisfy the next round's check at once.
    state.PauseTiming();
    window.hide();
    (void)slipBenchSpin([&] { return !window.windowHandle()->isExposed(); });
    state.ResumeTiming();
  }
}
// Real time, because much of the work happens in the X server and the window manager, whose
// processor time is not counted for this process.
BENCHMARK(BM_BareToolWindowShowToMapped)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReopenFromTrayToSlipMapped(benchmark::State& state) {
  auto fence = std::make_shared<PrivacyEffectFence>();
  ResponseModeStore modes(nullptr);
  LastResponseBuffer buffer(OwnerID("bench-owner"), fence->responsePrivacyEpoch(), nullptr);
  EphemeralSensitiveResultSlot slot(OwnerID("bench-owner"));
  // Declared empty because the objects form a circle: the slip asks the recent results for the
  // visibility boundary, they need the coordinator, and the coordinator needs the slip. The slip's
  // lambda captures this pointer by reference, so no boundary may be asked for before it is filled
  // below.
  std::unique_ptr<RecentResults> recent;
  auto slip = std::make_shared<ResultSlipController>(
      QtResultSlipPanel::defaultTargetScreen, true, [&recent] { return recent->admitVisibilityBoundary(); },
      [](ResultSlipController& c) { return std::make_unique<QtResultSlipPanel>(c); });
  ResponseDeliveryCoordinator coordinator(slip, std::make_shared<AppResponseDeliveryPorts>(),
                                          [&modes](std::uint64_t g) { return g == modes.snapshot().generation; });
  StatusMenuTrayView tray;
  recent = std::make_unique<RecentResults>(RecentResults::Dependencies{
      fence, [] { return false; }, [] { return false; }, [] {}, &coordinator, &modes, &buffer, &slot,
      [&tray](const StatusMenuRecentResultSnapshot& s) { tray.updateRecentResult(s); }});
  tray.controller().onShowRecentResult = [&recent] { recent->showRecentResult(std::nullopt); };
  ResponseCompiler compiler(ResponseEnvelopeOpen("answer-t1-1", "t1", 1, "en", ResponseSensitivity::personal,
                                                 ResponseOutcome::answer, {}, std::nullopt, {}, false,
                                                 ResponseDeliveryHint::text, ResponseTextMutationSource::none,
                                                 std::nullopt));
  (void)buffer.store(compiler.seal("The meeting moved to Friday at ten.\nRoom 4B.", std::nullopt, Date{787'000'000}));
  recent->updateRecentResultMenu();

  for (auto _ : state) {
    tray.showRecentResultAction().trigger();
    // Read after the trigger, as the panel may not exist before the first show. The cast holds
    // because the factory given to the slip above makes this very type.
    auto* panel = static_cast<QtResultSlipPanel*>(slip->panel());
    if (panel == nullptr || !slipBenchSpin([&] { return slipBenchMapped(panel->window()); })) {
      state.SkipWithError("the slip never mapped");
      break;
    }
    state.PauseTiming();
    // Takes the slip down outside the measured time, so that the next trigger starts from an
    // unmapped window. The panel pointer is used again in the wait, so the panel has to survive
    // the revocation.
    coordinator.revokeAll();
    (void)slipBenchSpin([&] { return !panel->window().windowHandle()->isExposed(); });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReopenFromTrayToSlipMapped)->Iterations(50)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  SlipBenchDesktop* desktop = &slipBenchDesktop();
  int status = 0;
  {
    // The inner scope ends the application, and with it the connection to the X server, before the
    // desktop is deleted. A Qt program that loses its X server while connected is ended by the xcb
    // plugin.
    QApplication application(argc, argv);
    // Removes the flags it knows from argv, after QApplication has taken its own. Whatever is left
    // is reported as unrecognised and gives exit status 1 without running a benchmark.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      status = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
  }
  // The desktop ends before the program does.
  delete desktop;
  return status;
}
