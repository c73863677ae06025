// Opening the tray's menu: the refresh the opening runs on main (the health snapshot with 50 cached exact
// sessions counted, 50 task lines ordered and numbered, 20 recent results judged and titled) and the Qt menu
// mirrored from the model, against the same menu mirrored with nothing refreshed; and the application's own
// refresh (`AppStatusMenu`: the output mode read from its store, the 50 task lines, the recent results,
// the health snapshot over 50 cached exact sessions, the sessions read handed to its queue and its answer applied
// on main). The budget is one frame (16 ms).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMenu>

#include <map>
#include <string>
#include <vector>

#include "agents/sessions/AgentSession.hpp"
#include "app/AppStatusMenu.hpp"
#include "app/StatusMenuTrayView.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "durability/RecentDeliveryLog.hpp"
#include "promptreview/personalization/SessionCorrectionHotwords.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "response/surfaces/ResponseModeApplication.hpp"
#include "response/surfaces/RecentResults.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "platform/sim/SimPasteboard.hpp"
#include "support/ScopedEnvironment.hpp"
#include "response/envelope/model/ResponseCompiler.hpp"
#include "speechout/FixedSpeechPrewarmer.hpp"
#include "statusmenu/StatusMenuController.hpp"
#include "statusmenu/StatusMenuState.hpp"

namespace {

using namespace roridud;

struct Fixture {
  std::vector<AgentSession> sessions;
  std::map<std::string, StatusMenuTaskLine> tasks;
  std::vector<ResponseEnvelope> recent;

  Fixture() {
    for (int i = 0; i < 50; ++i) {
      AgentSession session;
      session.source = i % 3 == 0 ? AgentSource::claude : AgentSource::codex;
      sessions.push_back(session);
      tasks.emplace("run-" + std::to_string(i),
                    StatusMenuTaskLine{"project-" + std::to_string(i % 7), i % 2 == 0 ? ProviderKind::codex
                                                                                     : ProviderKind::claude,
                                       i % 9 == 0 ? StatusMenuTaskState::waiting : StatusMenuTaskState::running,
                                       std::nullopt});
    }
    for (int i = 0; i < 20; ++i) {
      ResponseCompiler compiler(ResponseEnvelopeOpen("r" + std::to_string(i), "T1", 7, "zh",
                                                     ResponseSensitivity::personal, ResponseOutcome::answer, {},
                                                     std::nullopt, {}, false, ResponseDeliveryHint::automatic,
                                                     ResponseTextMutationSource::none, std::nullopt));
      recent.push_back(compiler.seal("明天上午十点在三楼会议室评审第 " + std::to_string(i) +
                                         " 版设计稿，请带上打印好的材料和上周的反馈记录。",
                                     std::nullopt, Date{800'000'000.0 + i}));
    }
  }

  void refresh(StatusMenuController& menu) const {
    StatusMenuHealthInputs inputs;
    inputs.gatewayConfigured = inputs.gatewayConnected = true;
    inputs.microphone = MicrophoneAuthorization::authorized;
    inputs.accessibilityGranted = inputs.keyListeningGranted = inputs.screenCaptureGranted = true;
    inputs.runtimeEnvironmentPresent = true;
    inputs.personalMCPSourceCount = 2;
    inputs.speechReadiness = FixedSpeechReadiness::ready;
    inputs.sessionsLoaded = true;
    for (const AgentSession& session : sessions) {
      ++(session.source == AgentSource::codex ? inputs.codexSessions : inputs.claudeSessions);
    }
    menu.updateTasks(orderedStatusMenuTasks(tasks), true);
    menu.updateRecentResult(StatusMenuRecentResultView::envelopes(recent));
    menu.updateSync(true, true, false);
    menu.updatePersonalization(12, true, personalMCPMenuLabel(true, 2, std::nullopt));
    menu.updateHealth(makeStatusMenuHealthSnapshot(inputs));
  }
};

QApplication& application() {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "bench-statusmenu-open";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

void BM_OpenMenuWithRefresh(benchmark::State& state) {
  application();
  const Fixture fixture;
  StatusMenuTrayView view;
  view.controller().onWillOpen = [&] { fixture.refresh(view.controller()); };
  for (auto _ : state) {
    emit view.menu().aboutToShow();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpenMenuWithRefresh)->Unit(benchmark::kMillisecond);

void BM_OpenMenuThroughTheApplicationsRefresh(benchmark::State& state) {
  application();
  const Fixture fixture;
  StatusMenuTrayView view;
  ManualExecutor main;
  ManualClock clock{Date{800'000'000}};
  InterfaceState status{main, clock};
  testing::TemporaryDirectory home;
  ResponseModeStore modes{std::make_shared<ResponseModeFilePersistence>(home.path() / "response-mode.json")};
  ResponseModeApplication modeApplication{modes, {}};
  SessionCorrectionHotwords hotwords;
  AnchoredInsertionLedger ledger;
  RecentDeliveryLog deliveries;
  auto pasteboard = std::make_shared<SimPasteboard>();
  InProcessPasteboardSnapshotCapturer snapshots;
  StatusMenuRecentResultSnapshot recent;
  recent.state = StatusMenuRecentResultSnapshot::State::entries;
  recent.envelopes = fixture.recent;
  AppStatusMenu menu(AppStatusMenu::Dependencies{
      view.controller(), main, status, modes, modeApplication,
      [] {
        StatusMenuHealthInputs inputs;
        inputs.gatewayConfigured = inputs.gatewayConnected = true;
        inputs.microphone = MicrophoneAuthorization::authorized;
        inputs.accessibilityGranted = inputs.keyListeningGranted = true;
        inputs.runtimeEnvironmentPresent = true;
        inputs.personalMCPSourceCount = 0;
        inputs.speechReadiness = FixedSpeechReadiness::ready;
        return inputs;
      },
      // No personal MCP source is loaded here, so nothing is ever probed.
      [](const auto& answer) { answer(std::nullopt); }, [](std::string_view) {},
      [&] { view.updateRecentResult(recent); }, [&] { return fixture.sessions; }, [] { return nullptr; }, hotwords,
      ledger, deliveries, [](std::string, std::function<void(ExplicitClipboardCopyOutcome)>) {}, [] {},
      [] { return std::optional<std::string>("Codex 正在运行"); }, [&] { return fixture.tasks; }, [] { return nullptr; },
      [](const std::filesystem::path&, const std::function<void(bool)>& done) { done(true); },
      home.path(), [] { return nullptr; }, [] { return nullptr; }, pasteboard,
      [&]() -> PasteboardSnapshotCapturing& { return snapshots; }, clock});
  // The sessions cached once, as after the first read.
  while (view.controller().items.healthRoot->title != "设置与健康 · 正常") main.runUntilIdle();
  for (auto _ : state) {
    emit view.menu().aboutToShow();
    main.runUntilIdle();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpenMenuThroughTheApplicationsRefresh)->Unit(benchmark::kMillisecond);

void BM_OpenMenuWithoutRefresh(benchmark::State& state) {
  application();
  StatusMenuTrayView view;
  for (auto _ : state) {
    emit view.menu().aboutToShow();
    view.controller().changed();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpenMenuWithoutRefresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
