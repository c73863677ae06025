// The Memory Card's real window on an Xvfb server with openbox: a pending proposal put up by the controller until
// the X server has the card's window on screen (drawn and mapped by the window manager), against a bare Qt tool
// window of the same size shown the same way; and an Alt+Super+Return chord sent through XTest until the
// controller on the main thread has taken the card to its save in flight, against a bare key press reaching a
// Qt window through the same server.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/MainExecutor.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "base/async/Task.hpp"
#include "memory/MemoryCardCoordinating.hpp"
#include "memoryreview/MemoryCardController.hpp"
#include "memoryreview/view/MemoryCardPanel.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/ProcessBudget.hpp"
#include "support/QtDesktopProbe.hpp"
#include "support/XTestTyping.hpp"

namespace roridud {
namespace {

using Clock = std::chrono::steady_clock;

MemoryCard pendingCard(int serial) {
  MemoryCard card;
  card.proposalID = MemoryProposalID("proposal-" + std::to_string(serial));
  card.exactContent = "I take my coffee black, and tea after three in the afternoon.";
  card.destination = MemoryDestination{"local-memory", "Local memory", "preferences"};
  card.retention = MemoryRetentionDisclosure{"Until I delete it"};
  card.originTurn = MemoryOriginTurn{"turn-1", 3, "conversation-1"};
  card.expiresAt = SystemClock::shared().wallNow().adding(600);
  return card;
}

// Refuses every save: what is timed is the chord's way to the controller, which issues the save before it asks.
class PendingCoordinator final : public MemoryCardCoordinating {
 public:
  MemoryCard card(const MemoryProposalID& id) override {
    MemoryCard card = pendingCard(0);
    card.proposalID = id;
    return card;
  }
  std::optional<MemoryCommitReceipt> committedReceiptReadback(const MemoryProposalID&) override { return {}; }
  MemoryCard cancel(const MemoryProposalID& id) override { return card(id); }
  Task<MemorySaveOutcome> save(MemoryProposalID, CancellationToken) override {
    throw std::runtime_error("not answered");
    co_return MemorySaveOutcome{};
  }
  Task<MemorySaveOutcome> reconcile(MemoryProposalID id, CancellationToken cancellation) override {
    return save(std::move(id), std::move(cancellation));
  }
};

// Xvfb and openbox, with no accessibility bus: a desktop without an assistive tool, as most users have it.
struct Desk {
  testing::XvfbDisplay server;
  std::unique_ptr<testing::ChildProgram> windowManager;
  std::unique_ptr<QApplication> application;
  std::unique_ptr<MainExecutor> main;
  xcb_connection_t* c = nullptr;
  std::string display;
  bool ready = false;

  Desk() {
    display = server.display();
    if (display.empty()) return;
    windowManager = std::make_unique<testing::ChildProgram>(
        testing::windowManagerCommand(),
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", display}});
    if (!testing::waitUntilManaging(*windowManager, testing::processBudget)) return;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    static int argc = 1;
    static char name[] = "bench_memory_card_window";
    static char* argv[] = {name, nullptr};
    application = std::make_unique<QApplication>(argc, argv);
    main = std::make_unique<MainExecutor>();
    c = xcb_connect(display.c_str(), nullptr);
    ready = testing::makeFocusedUserWindow(c, XCB_EVENT_MASK_FOCUS_CHANGE) != 0;
  }
  bool viewable(const QWidget* window) { return testing::isViewable(c, static_cast<xcb_window_t>(window->winId())); }
  void waitUntil(const auto& condition) {
    while (!condition()) QApplication::processEvents(QEventLoop::AllEvents, 1);
  }
};

// The window and its controller, on the main loop, their coordinator calls on a queue of their own.
struct CardOnDesk {
  explicit CardOnDesk(Desk& d)
      : controller(std::make_shared<PendingCoordinator>(), panel, *d.main, background, SystemClock::shared()) {
    panel.routeTo(controller);
  }
  SerialQueue background{"bench-memory-card"};
  MemoryCardPanel panel{MemoryCardPanel::Options{true, {}}};
  MemoryCardController controller;
};

Desk& desk() {
  static auto* shared = new Desk();
  return *shared;
}

void BM_MemoryReviewOutcomeToCardOnScreen(benchmark::State& state) {
  Desk& d = desk();
  if (!d.ready) {
    state.SkipWithError("no desktop");
    return;
  }
  CardOnDesk shown(d);
  MemoryCardPanel& panel = shown.panel;
  MemoryCardController& controller = shown.controller;
  int serial = 0;
  for (auto _ : state) {
    const MemoryCard card = pendingCard(++serial);
    const auto start = Clock::now();
    controller.present(card);
    d.waitUntil([&] { return d.viewable(panel.window()); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    controller.dismiss();
    d.waitUntil([&] { return !d.viewable(panel.window()); });
  }
}
BENCHMARK(BM_MemoryReviewOutcomeToCardOnScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_BareToolWindowToScreen(benchmark::State& state) {
  Desk& d = desk();
  if (!d.ready) {
    state.SkipWithError("no desktop");
    return;
  }
  QWidget window(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  window.setAttribute(Qt::WA_ShowWithoutActivating);
  window.setGeometry(366, 54, 548, 330);
  for (auto _ : state) {
    const auto start = Clock::now();
    window.show();
    d.waitUntil([&] { return d.viewable(&window); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    window.hide();
    d.waitUntil([&] { return !d.viewable(&window); });
  }
}
BENCHMARK(BM_BareToolWindowToScreen)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// From the chord's key press at the X server until the controller has the card's save in flight, and the longest
// stretch the main loop was held meanwhile.
void BM_ChordToActionOnTheMainThread(benchmark::State& state) {
  Desk& d = desk();
  if (!d.ready) {
    state.SkipWithError("no desktop");
    return;
  }
  CardOnDesk shown(d);
  MemoryCardPanel& panel = shown.panel;
  MemoryCardController& controller = shown.controller;
  std::optional<Clock::time_point> issued;
  controller.onEvent = [&](const MemoryCardControllerEvent& event) {
    if (event.kind == MemoryCardControllerEvent::Kind::actionIssued) issued = Clock::now();
  };
  testing::XTestKey alt(d.display.c_str(), testing::kAltKeysym);
  testing::XTestKey super(d.display.c_str(), testing::kSuperKeysym);
  testing::XTestKey enter(d.display.c_str(), testing::kReturnKeysym);
  int serial = 0;
  for (auto _ : state) {
    controller.present(pendingCard(++serial));
    d.waitUntil([&] { return d.viewable(panel.window()) && panel.chordsGrabbed(); });
    alt.send({{XCB_KEY_PRESS}});
    super.send({{XCB_KEY_PRESS}});
    issued.reset();
    const auto start = Clock::now();
    enter.send({{XCB_KEY_PRESS}});
    d.waitUntil([&] { return issued.has_value(); });
    state.SetIterationTime(std::chrono::duration<double>(*issued - start).count());
    enter.send({{XCB_KEY_RELEASE}});
    super.send({{XCB_KEY_RELEASE}});
    alt.send({{XCB_KEY_RELEASE}});
  }
  controller.dismiss();
}
BENCHMARK(BM_ChordToActionOnTheMainThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// A bare key press at the X server until a focused Qt window has it: the server's and Qt's share of the above.
void BM_BareKeyPressToQtWindow(benchmark::State& state) {
  Desk& d = desk();
  if (!d.ready) {
    state.SkipWithError("no desktop");
    return;
  }
  struct Receiver final : QWidget {
    std::optional<Clock::time_point> pressed;
    void keyPressEvent(QKeyEvent*) override { pressed = Clock::now(); }
  } window;
  window.setGeometry(100, 100, 300, 200);
  window.show();
  d.waitUntil([&] { return d.viewable(&window); });
  testing::askToActivate(d.c, static_cast<xcb_window_t>(window.winId()));
  d.waitUntil([&] { return testing::inputFocus(d.c) == static_cast<xcb_window_t>(window.winId()); });
  testing::XTestKey key(d.display.c_str(), 0x61);
  for (auto _ : state) {
    window.pressed.reset();
    const auto start = Clock::now();
    key.send({{XCB_KEY_PRESS}});
    d.waitUntil([&] { return window.pressed.has_value(); });
    state.SetIterationTime(std::chrono::duration<double>(*window.pressed - start).count());
    key.send({{XCB_KEY_RELEASE}});
  }
}
BENCHMARK(BM_BareKeyPressToQtWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();
