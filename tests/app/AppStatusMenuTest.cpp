// The status menu's actions over the tray drawn offscreen: the learned-corrections dialog (a Qt message box run
// modally, answered here as a user would) forgets one correction or clears them all in the owner's real engine, the
// output entries commit the mode to its file, and the health section is rebuilt at each opening. A screenshot of
// the health section and of each dialog is written into the build folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agentvoice/AnnouncementTriage.hpp"
#include "app/AppStatusMenu.hpp"
#include "app/StatusMenuTrayView.hpp"
#include "base/Uuid.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "corrections/CorrectionTestSupport.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "durability/RecentDeliveryLog.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "delivery/SensitiveClipboard.hpp"
#include "platform/sim/InMemoryPreferences.hpp"
#include "platform/sim/SimPasteboard.hpp"
#include "platform/sim/SimulatedSecretStore.hpp"
#include "sync/SyncRootKey.hpp"
#include "sync/SyncRuntimeController.hpp"
#include "sync/SyncTestSupport.hpp"
#include "promptreview/personalization/SessionCorrectionHotwords.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "response/surfaces/ResponseModeApplication.hpp"
#include "speechout/FixedSpeechPrewarmer.hpp"
#include "statusmenu/StatusMenuController.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;

// One per test: a QApplication gone at the test's end lets go of its fonts.
struct OffscreenApplication {
  bool offscreen = qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[16] = "app-status-menu";
  char* argv[2] = {name, nullptr};
  QApplication app{argc, argv};
};

// What a dialog showed: its name, message, informative text, buttons and list entries.
struct Shown {
  std::string name, text, informative;
  std::vector<std::string> buttons, entries;
};

// Answers the modal dialogs in turn while an action runs: each answer picks a button (and an entry of the list).
class DialogScript {
 public:
  struct Answer {
    Answer(std::string buttonTitle, int entryIndex = -1, std::string screenshotFile = {}, std::string typed = {})
        : button(std::move(buttonTitle)),
          entry(entryIndex),
          screenshot(std::move(screenshotFile)),
          text(std::move(typed)) {}
    // A folder dialog: the folder chosen (its button is "Use Folder"), or "" to cancel.
    static Answer folder(std::string path, std::string screenshotFile = {}) {
      Answer answer("", -1, std::move(screenshotFile));
      answer.chosenFolder = std::move(path);
      answer.isFolder = true;
      return answer;
    }
    std::string button;
    int entry = -1;
    // Where the dialog is drawn, when set.
    std::string screenshot;
    // Typed into the dialog's text field.
    std::string text;
    bool isFolder = false;
    std::string chosenFolder;
    // Pressed by another client of the session through the accessibility interface, not by a person.
    bool throughAccessibility = false;
  };

  explicit DialogScript(std::deque<Answer> answers) : answers_(std::move(answers)) {
    QObject::connect(&poll_, &QTimer::timeout, &poll_, [this] { answer(); });
    poll_.start(5);
  }

  std::vector<Shown> shown;
  [[nodiscard]] bool done() const { return answers_.empty(); }

 private:
  void answer() {
    if (auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        files != nullptr && files->isVisible() && !answers_.empty() && answers_.front().isFolder) {
      const Answer next = answers_.front();
      answers_.pop_front();
      shown.push_back({files->objectName().toStdString(), files->windowTitle().toStdString(), "", {}, {}});
      if (!next.screenshot.empty()) files->grab().save(QString::fromStdString(next.screenshot));
      if (next.chosenFolder.empty()) {
        files->reject();
        return;
      }
      files->setDirectory(QString::fromStdString(fs::path(next.chosenFolder).parent_path().string()));
      files->selectFile(QString::fromStdString(next.chosenFolder));
      QMetaObject::invokeMethod(files, "accept");
      return;
    }
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || answers_.empty() || !box->isVisible()) return;
    const Answer next = answers_.front();
    answers_.pop_front();
    Shown seen{box->objectName().toStdString(), box->text().toStdString(), box->informativeText().toStdString(), {},
               {}};
    for (QAbstractButton* button : box->buttons()) seen.buttons.push_back(button->text().toStdString());
    auto* list = box->findChild<QComboBox*>();
    if (list != nullptr) {
      for (int i = 0; i < list->count(); ++i) seen.entries.push_back(list->itemText(i).toStdString());
      if (next.entry >= 0) list->setCurrentIndex(next.entry);
    }
    for (auto* field : box->findChildren<QLineEdit*>()) {
      seen.entries.push_back(field->text().toStdString());
      if (!next.text.empty()) field->setText(QString::fromStdString(next.text));
    }
    shown.push_back(std::move(seen));
    if (!next.screenshot.empty()) box->grab().save(QString::fromStdString(next.screenshot));
    for (QAbstractButton* button : box->buttons()) {
      if (button->text().toStdString() == next.button) {
        if (next.throughAccessibility) {
          button->click();  // what an accessibility client's press action does: no pointer, no key
        } else {
          pressAsAPerson(button);
        }
        return;
      }
    }
    box->reject();
  }

  // The pointer's press and release over the button, as the window system delivers them.
  static void pressAsAPerson(QAbstractButton* button) {
    const QPointF centre = QRectF(button->rect()).center();
    const QPointF global = button->mapToGlobal(centre);
    QMouseEvent press(QEvent::MouseButtonPress, centre, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(button, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(button, &release);
  }

  std::deque<Answer> answers_;
  QTimer poll_;
};

struct Fixture {
  Fixture() { interfaceState.setStatusActivityDisplay(&view); }
  ~Fixture() { interfaceState.setStatusActivityDisplay(nullptr); }

  AppStatusMenu::Dependencies dependencies(CorrectionLearningEngine* engine) {
    return AppStatusMenu::Dependencies{
        view.controller(),
        main,
        interfaceState,
        modes,
        modeApplication,
        [this] {
          StatusMenuHealthInputs in;
          in.gatewayConfigured = true;
          in.gatewayConnected = gatewayConnected;
          in.microphone = MicrophoneAuthorization::authorized;
          in.accessibilityGranted = accessibilityGranted;
          in.keyListeningGranted = true;
          in.runtimeEnvironmentPresent = runtimePresent;
          in.personalMCPSourceCount = mcpSources;
          in.speechReadiness = FixedSpeechReadiness::ready;
          return in;
        },
        [this](std::function<void(std::optional<PersonalMCPHealthSummary>)> answer) {
          probes.push_back(std::move(answer));
        },
        [this](std::string_view line) { logged.emplace_back(line); },
        [this] { ++recentRefreshes; },
        [this] { return sessions; },
        [engine] { return engine; },
        hotwords,
        ledger,
        deliveries,
        [this](std::string text, std::function<void(ExplicitClipboardCopyOutcome)> done) {
          copied.push_back(std::move(text));
          done(ExplicitClipboardCopyOutcome::copied);
        },
        [] {},
        [this] { return agentStatus; },
        [this] { return tasks; },
        [] { return nullptr; },
        [this](const fs::path& path, std::function<void(bool)> done) {
          opened.push_back(path);
          if (!desktopOpener) return done(true);
          AppStatusMenu::openWithDesktop(path, [this, done = std::move(done)](bool answer) {
            openerAnswers.push_back(answer);
            done(answer);
          });
        },
        home.path(),
        [this] { return sync; },
        [this] { return pairing; },
        pasteboard,
        [this]() -> PasteboardSnapshotCapturing& { return snapshots; },
        clock,
        {}};
  }

  // Runs main's jobs and the Qt loop's until `done` holds (the reads come back from the menu's own queue, the
  // opener's end through the loop).
  bool settle(const std::function<bool()>& done) {
    for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
         std::chrono::steady_clock::now() < bound;) {
      QCoreApplication::processEvents();
      main.runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  QAction& entry(const std::shared_ptr<StatusMenuItem>& item) { return view.action(*item); }
  StatusMenuController::Items& items() { return view.controller().items; }

  OffscreenApplication qt;
  ManualExecutor main;
  ManualClock clock{Date{800'000'000}};
  InterfaceState interfaceState{main, clock};
  StatusMenuTrayView view;
  testing::TemporaryDirectory home;
  fs::path modeFile = home.path() / "response-mode.json";
  ResponseModeStore modes{std::make_shared<ResponseModeFilePersistence>(modeFile)};
  ResponseModeApplication modeApplication{modes, {}};
  SessionCorrectionHotwords hotwords;
  AnchoredInsertionLedger ledger;
  RecentDeliveryLog deliveries;
  bool gatewayConnected = false;
  std::optional<std::string> agentStatus;
  std::map<std::string, StatusMenuTaskLine> tasks;
  bool accessibilityGranted = true;
  bool runtimePresent = true;
  std::optional<int> mcpSources = 0;
  // The personal MCP probes asked for, each answered by the test.
  std::vector<std::function<void(std::optional<PersonalMCPHealthSummary>)>> probes;
  std::vector<std::string> logged;
  int recentRefreshes = 0;
  std::vector<AgentSession> sessions;
  std::vector<std::string> copied;
  std::vector<fs::path> opened;
  // Whether the desktop's real opener runs (found through PATH), and what it answered.
  bool desktopOpener = false;
  std::vector<bool> openerAnswers;
  sync::SyncRuntimeController* sync = nullptr;
  sync::SyncRootKeyManaging* pairing = nullptr;
  std::shared_ptr<SimPasteboard> pasteboard = std::make_shared<SimPasteboard>();
  InProcessPasteboardSnapshotCapturer snapshots;
};

// Every callback of the menu is bound by this one object, those of the composition's other parts handed on to them,
// and every one unbound when it goes, before the composition they reach. The announce-all toggle switches the
// board's mode, which its preferences keep.
TEST(AppStatusMenuTest, BindsEveryEntryOfTheMenuAndUnbindsThemAllWhenItGoes) {
  Fixture f;
  StatusMenuController& c = f.view.controller();
#define ROW(name) {#name, [&c] { return static_cast<bool>(c.name); }}
  const std::vector<std::pair<std::string, std::function<bool()>>> callbacks = {
      ROW(onWillOpen), ROW(onSetResponseMode), ROW(onSelectVoiceProfile), ROW(onPreviewSelectedVoice),
      ROW(onToggleScreenContext), ROW(onCaptureScreenContext), ROW(onShowPersonalization), ROW(onShowStyleProfile),
      ROW(onShowPersonalContextSetup), ROW(onShowDeferredMemoryReview), ROW(onConfigureSync), ROW(onSyncNow),
      ROW(onCopySyncPairingKey), ROW(onImportSyncPairingKey), ROW(onDisableSync), ROW(onShowRecentResult),
      ROW(onCopyRecentResult), ROW(onShowRecentResultEntry), ROW(onCopyRecentResultEntry), ROW(onCopyLastAgentStatus),
      ROW(onFocusAgentIsland), ROW(onOpenConfig), ROW(onReloadConfig), ROW(onRefreshSessions), ROW(onShowPermissions),
      ROW(onToggleAnnounceAll)};
#undef ROW
  ASSERT_EQ(callbacks.size(), 26U);
  InMemoryPreferences preferences;
  preferences.set(AnnouncementTriage::modeKey, R"("all")");
  AnnouncementTriage board(preferences);
  std::vector<std::string> handed;
  const auto note = [&handed](std::string what) { return [&handed, what] { handed.push_back(what); }; };
  AppStatusMenu::Dependencies dependencies = f.dependencies(nullptr);
  dependencies.announcements = &board;
  dependencies.elsewhere = {
      [&](VoiceProfileID profile) { handed.push_back("voice " + std::to_string(static_cast<int>(profile))); },
      note("preview"),
      [&](const std::optional<std::string>& id) { handed.push_back("show " + id.value_or("latest")); },
      [&](const std::optional<std::string>& id) { handed.push_back("copy " + id.value_or("latest")); },
      note("style"),
      note("screen"),
      note("capture"),
      note("memory"),
      note("reload")};
  {
    AppStatusMenu menu(std::move(dependencies));
    for (const auto& [name, bound] : callbacks) EXPECT_TRUE(bound()) << name;
    c.onSelectVoiceProfile(VoiceProfileID::malePrimary);
    c.onPreviewSelectedVoice();
    c.onShowRecentResult();
    c.onShowRecentResultEntry("r-2");
    c.onCopyRecentResult();
    c.onCopyRecentResultEntry("r-2");
    c.onShowStyleProfile();
    c.onToggleScreenContext();
    c.onCaptureScreenContext();
    c.onShowDeferredMemoryReview();
    c.onReloadConfig();
    EXPECT_EQ(handed, (std::vector<std::string>{"voice 1", "preview", "show latest", "show r-2", "copy latest",
                                                "copy r-2", "style", "screen", "capture", "memory", "reload"}));

    // The mode the preferences kept shows at once; a click switches it and the mark follows.
    EXPECT_TRUE(f.items().announceAllToggle->checked);
    f.entry(f.items().announceAllToggle).trigger();
    EXPECT_FALSE(f.items().announceAllToggle->checked);
    EXPECT_EQ(preferences.value(AnnouncementTriage::modeKey), R"("primaryOnly")");
    EXPECT_FALSE(f.entry(f.items().announceAllToggle).isChecked());
  }
  for (const auto& [name, bound] : callbacks) EXPECT_FALSE(bound()) << name;
}

TEST(AppStatusMenuTest, TheCorrectionsDialogForgetsTheChosenOneAndClearsAllOnlyOnceConfirmed) {
  Fixture f;
  auto store = std::make_shared<testing::SwitchableStore>();
  CorrectionLearningEngine engine{testing::kOwner, store, [] { return testing::at(1000); }};
  ASSERT_NE(testing::accepted(engine.registerObservation(testing::spokenCorrection("s1", "turn-1", "teh", "the", 10))),
            nullptr);
  ASSERT_NE(testing::accepted(
                engine.registerObservation(testing::spokenCorrection("s2", "turn-2", "recieve", "receive", 20))),
            nullptr);
  f.hotwords.noteSessionCorrectionHotword("keep");
  f.hotwords.noteSessionCorrectionHotword("THE");
  AppStatusMenu menu(f.dependencies(&engine));
  ASSERT_TRUE(f.settle([&] { return f.items().personalization->title == "查看纠错记忆… (2)"; }))
      << f.items().personalization->title;
  EXPECT_EQ(f.items().personalizationRoot->title, "个性化与数据 · 2 条记忆");

  const fs::path screenshots = fs::path(RORIDUD_BINARY_DIR);
  {
    // The newest first; the second is forgotten, and its spelling stops being a hint in any letter case.
    DialogScript script({{"Forget Selected", 1, (screenshots / "status-menu-corrections.png").string()}});
    f.entry(f.items().personalization).trigger();
    ASSERT_TRUE(script.done());
    ASSERT_EQ(script.shown.size(), 1U);
    const Shown& shown = script.shown[0];
    EXPECT_EQ(shown.name, AppStatusMenu::kCorrectionsDialog);
    EXPECT_EQ(shown.text, "Roridud Personalization");
    EXPECT_EQ(shown.informative,
              "共 2 条（0 条已晋升长期生效）。选中一条可单独遗忘；遗忘是永久的，同步数据不会悄悄复活它。");
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Close", "Forget Selected", "Clear All…"}));
    EXPECT_EQ(shown.entries, (std::vector<std::string>{"[本轮生效] recieve → receive", "[本轮生效] teh → the"}));
  }
  ASSERT_EQ(engine.viewMemories().size(), 1U);
  EXPECT_EQ(engine.viewMemories()[0].cue, "recieve");
  EXPECT_EQ(f.hotwords.words(), std::vector<std::string>{"keep"});
  EXPECT_TRUE(f.settle([&] { return f.items().activityItem->title == "Roridud · 已遗忘：teh → the"; }))
      << f.items().activityItem->title;
  EXPECT_TRUE(f.settle([&] { return f.items().personalization->title == "查看纠错记忆… (1)"; }));

  // A store that cannot save: the correction stays and the line says nothing was deleted.
  store->failSaves = true;
  {
    DialogScript script({{"Forget Selected", 0}});
    f.entry(f.items().personalization).trigger();
    ASSERT_TRUE(script.done());
  }
  EXPECT_EQ(engine.viewMemories().size(), 1U);
  EXPECT_TRUE(f.settle([&] { return f.items().activityItem->title == "Roridud · 遗忘失败；未声称已删除"; }))
      << f.items().activityItem->title;
  store->failSaves = false;

  {
    // "Clear All…" then "Cancel": nothing changes; then confirmed, everything learned goes, and so does what was
    // written lately, which a spoken correction right after would otherwise still find.
    f.deliveries.append(*DeliveredTurnRecord::make(Uuid::random(), 1, "result-1", "Cubanetes", "Cubanetes",
                                                   VoiceTurnWriteMutationSource::fidelityArtifact, std::nullopt,
                                                   std::nullopt, f.clock.wallNow()));
    DialogScript script({{"Clear All…"}, {"Cancel"}, {"Clear All…"},
                         {"Clear All", -1, (screenshots / "status-menu-clear-corrections.png").string()}});
    f.entry(f.items().personalization).trigger();
    EXPECT_EQ(engine.viewMemories().size(), 1U);
    EXPECT_TRUE(f.deliveries.immediatePreviousDelivery(f.clock.wallNow()));
    f.entry(f.items().personalization).trigger();
    ASSERT_TRUE(script.done());
    ASSERT_EQ(script.shown.size(), 4U);
    EXPECT_EQ(script.shown[1].name, AppStatusMenu::kClearCorrectionsDialog);
    EXPECT_EQ(script.shown[1].text, "Clear all correction personalization?");
    EXPECT_EQ(script.shown[1].buttons, (std::vector<std::string>{"Cancel", "Clear All"}));
    EXPECT_EQ(script.shown[1].informative,
              "Everything learned is forgotten for good: synchronized data cannot silently restore it.");
  }
  EXPECT_TRUE(engine.viewMemories().empty());
  EXPECT_TRUE(f.hotwords.words().empty());
  EXPECT_EQ(f.deliveries.immediatePreviousDelivery(f.clock.wallNow()), std::nullopt);
  EXPECT_TRUE(f.settle([&] { return f.items().activityItem->title == "Roridud · 纠错个性化已清空；同步数据不会让它们复活"; }))
      << f.items().activityItem->title;
  EXPECT_TRUE(f.settle([&] { return f.items().personalization->title == "查看纠错记忆… (0)"; }));
  EXPECT_EQ(f.items().personalizationRoot->title, "个性化与数据");

  {
    DialogScript script({{"Close"}});
    f.entry(f.items().personalization).trigger();
    ASSERT_EQ(script.shown.size(), 1U);
    EXPECT_EQ(script.shown[0].buttons, std::vector<std::string>{"Close"});
    EXPECT_EQ(script.shown[0].informative.rfind("还没有学到的纠错。", 0), 0U) << script.shown[0].informative;
  }

}

TEST(AppStatusMenuTest, WithoutLearnedCorrectionsTheSectionSaysSoAndTheDialogStaysShut) {
  Fixture f;
  AppStatusMenu menu(f.dependencies(nullptr));
  EXPECT_EQ(f.items().personalization->title, "纠错记忆 · 不可用");
  EXPECT_FALSE(f.items().personalization->enabled);
  EXPECT_EQ(f.items().personalizationRoot->title, "个性化与数据 · 部分不可用");
  EXPECT_EQ(f.items().personalContext->title, "Personal MCP · 未配置");
  f.runtimePresent = false;
  emit f.view.menu().aboutToShow();
  EXPECT_EQ(f.items().personalContext->title, "Personal MCP · 运行时不可用");
}

// The personal MCP words follow the sources' probe, asked when the menu opens, at most one at a time, and answered
// off the main loop; a probe cut short leaves them checking until the next opening asks again.
TEST(AppStatusMenuTest, ThePersonalMCPLineAndHealthRowFollowTheSourcesProbe) {
  Fixture f;
  f.mcpSources = 2;
  AppStatusMenu menu(f.dependencies(nullptr));
  const auto healthItem = [&]() -> const StatusMenuItem& {
    for (const auto& item : f.view.controller().healthMenu().items) {
      if (item->title.rfind("Personal MCP", 0) == 0) return *item;
    }
    static const StatusMenuItem none;
    return none;
  };
  const auto healthRow = [&] { return healthItem().title; };
  const auto answer = [&](std::optional<PersonalMCPHealthSummary> summary) {
    std::thread([probe = f.probes.back(), summary] { probe(summary); }).join();
  };
  ASSERT_EQ(f.probes.size(), 1U);
  EXPECT_EQ(f.items().personalContext->title, "Personal MCP · 已配置 2 个 · 检查中");
  EXPECT_EQ(healthRow(), "Personal MCP · 已配置 2 个 · 检查中");
  emit f.view.menu().aboutToShow();
  EXPECT_EQ(f.probes.size(), 1U);

  answer(std::nullopt);
  f.main.runUntilIdle();
  EXPECT_EQ(f.items().personalContext->title, "Personal MCP · 已配置 2 个 · 检查中");
  emit f.view.menu().aboutToShow();
  ASSERT_EQ(f.probes.size(), 2U);

  struct Case {
    PersonalMCPHealthSummary summary;
    std::string label;
    std::string row;
    StatusMenuHealthLevel level;
  };
  const std::vector<Case> cases{
      {{1, 1, 0, 0, Date{1}}, "已连接 1 个来源", "已连接 1 个来源", StatusMenuHealthLevel::ready},
      {{2, 0, 1, 1, Date{2}}, "可用 0/2", "部分可用 0/2", StatusMenuHealthLevel::attention},
      {{2, 1, 0, 1, Date{3}}, "可用 1/2", "部分可用 1/2", StatusMenuHealthLevel::attention},
      {{2, 0, 0, 2, Date{4}}, "已配置 2 个 · 不可用", "已配置但不可用", StatusMenuHealthLevel::attention},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    answer(c.summary);
    ASSERT_TRUE(f.settle([&] { return f.items().personalContext->title == "Personal MCP · " + c.label; }))
        << f.items().personalContext->title;
    EXPECT_EQ(healthRow(), "Personal MCP · " + c.row);
    EXPECT_EQ(healthItem().symbol, statusMenuHealthSymbol(c.level));
    const std::size_t asked = f.probes.size();
    emit f.view.menu().aboutToShow();
    ASSERT_EQ(f.probes.size(), asked + 1);
  }
  EXPECT_EQ(std::count(f.logged.begin(), f.logged.end(),
                       "Personal MCP 后台 initialize 已启动；冷启动首个检索可能在本地索引就绪前返回空结果"),
            1);

  // A refused file, then none: nothing is probed, and what was found before is forgotten.
  const std::size_t asked = f.probes.size();
  f.mcpSources.reset();
  emit f.view.menu().aboutToShow();
  EXPECT_EQ(f.items().personalContext->title, "Personal MCP · 配置被拒绝");
  EXPECT_EQ(healthRow(), "Personal MCP · 配置被安全拒绝");
  f.mcpSources = 0;
  emit f.view.menu().aboutToShow();
  EXPECT_EQ(f.items().personalContext->title, "Personal MCP · 未配置");
  f.mcpSources = 1;
  emit f.view.menu().aboutToShow();
  EXPECT_EQ(f.items().personalContext->title, "Personal MCP · 已配置 1 个 · 检查中");
  EXPECT_EQ(f.probes.size(), asked + 1);
}

// The output entries commit the mode (the store's file holds it) and move the check mark; every opening rebuilds
// the health section from what holds then, the exact sessions read off the main loop.
TEST(AppStatusMenuTest, TheOutputEntriesCommitTheModeAndEachOpeningRebuildsTheHealthSection) {
  Fixture f;
  CorrectionLearningEngine* none = nullptr;
  AppStatusMenu menu(f.dependencies(none));
  const auto healthLines = [&] {
    std::vector<std::string> lines;
    for (const auto& item : f.view.controller().healthMenu().items) {
      if (!item->separator && !item->enabled) lines.push_back(item->title);
    }
    return lines;
  };
  ASSERT_TRUE(f.settle([&] { return f.items().healthRoot->title == "设置与健康 · 2 项待处理"; }))
      << f.items().healthRoot->title;
  EXPECT_EQ(healthLines(), (std::vector<std::string>{
                               "有 2 项需要处理", "Gateway · 正在重连", "麦克风 · 已允许", "右 Ctrl 键监听 · 已允许",
                               "屏幕录制 · 未授权（按需）", "本地 Agent 运行时 · 加密存储正常",
                               "Voice 首声 · Fish 快路径已就绪", "精确会话 · 未发现可用 Codex / Claude session",
                               "Personal MCP · 未配置"}));

  f.gatewayConnected = true;
  AgentSession codex;
  codex.source = AgentSource::codex;
  AgentSession claude;
  claude.source = AgentSource::claude;
  f.sessions = {codex, codex, claude};
  // The agents' task lines and their last status, shown at the opening; the status can then be copied.
  f.tasks = {{"run-2", {"roridud", ProviderKind::codex, StatusMenuTaskState::running, std::nullopt}},
             {"run-1", {"roridud", ProviderKind::codex, StatusMenuTaskState::waiting, std::nullopt}}};
  f.agentStatus = "Codex 已完成构建";
  const int recentBefore = f.recentRefreshes;
  emit f.view.menu().aboutToShow();
  EXPECT_EQ(f.recentRefreshes, recentBefore + 1);
  ASSERT_TRUE(f.settle([&] { return f.items().healthRoot->title == "设置与健康 · 正常"; }))
      << f.items().healthRoot->title;
  EXPECT_EQ(healthLines()[0], "所有必要设置均正常");
  EXPECT_EQ(healthLines()[7], "精确会话 · Codex 2 · Claude 1");
  EXPECT_EQ(f.items().tasksRoot->title, "任务 · 1 项待输入");
  const auto& taskItems = f.items().tasksRoot->submenu->items;
  EXPECT_EQ(taskItems.at(1)->title, "roridud · Codex · 任务 1 · 等待输入");
  EXPECT_EQ(taskItems.at(2)->title, "roridud · Codex · 任务 2 · 运行中");
  ASSERT_TRUE(f.items().copyAgentStatus->enabled);
  f.entry(f.items().copyAgentStatus).trigger();
  EXPECT_EQ(f.copied, std::vector<std::string>{"Codex 已完成构建"});
  QMenu* health = f.entry(f.items().healthRoot).menu();
  ASSERT_NE(health, nullptr);
  health->adjustSize();
  health->grab().save(QString::fromStdString((fs::path(RORIDUD_BINARY_DIR) / "status-menu-health.png").string()));

  {
    f.accessibilityGranted = false;
    DialogScript script({{"关闭"}});
    f.entry(f.items().showPermissions).trigger();
    ASSERT_EQ(script.shown.size(), 1U);
    EXPECT_EQ(script.shown[0].text, "Roridud 权限与 右 Ctrl 键");
    EXPECT_EQ(script.shown[0].informative, "麦克风：已允许\n辅助功能：需要权限\n输入监控：已允许");
  }

  for (const auto& [item, mode, title] :
       std::vector<std::tuple<std::shared_ptr<StatusMenuItem>, ResponseMode, std::string>>{
           {f.items().responseModeSilent, ResponseMode::silent, "输出 · 静音"},
           {f.items().responseModeFullySilent, ResponseMode::fullySilent, "输出 · 完全静音"},
           {f.items().responseModeAuto, ResponseMode::automatic, "输出 · 自动"}}) {
    SCOPED_TRACE(title);
    f.entry(item).trigger();
    EXPECT_EQ(ResponseModeStore(std::make_shared<ResponseModeFilePersistence>(f.modeFile)).snapshot().mode, mode);
    EXPECT_EQ(f.items().responseModeRoot->title, title);
    EXPECT_TRUE(f.entry(item).isChecked());
  }
}

// The sync entries over the real controller: the folder chosen in Qt's folder dialog is remembered (and forgotten
// once "Disable" is confirmed), a pass runs off the main loop, the pairing key is read once the user agreed and goes
// on the clipboard only as a concealed item that is taken back after a minute, and an import goes through a password
// field that refuses a key other than the one kept.
TEST(AppStatusMenuTest, TheSyncEntriesRememberTheFolderRunAPassAndHandThePairingKeyOverConcealedForAMinute) {
  Fixture f;
  sync::sync_test::Mac mac;
  SimulatedSecretStore secrets;
  sync::KeychainSyncFolderBookmarkStore bookmarks{secrets};
  sync::KeychainSyncRootKeyProvider rootKey{secrets};
  sync::SyncRuntimeController controller{sync::sync_test::kOwner, "mac-one", mac.store, bookmarks, rootKey, nullptr};
  f.sync = &controller;
  f.pairing = &rootKey;
  AppStatusMenu menu(f.dependencies(nullptr));
  auto& i = f.items();
  const auto state = [&] {
    return i.syncRoot->title + " | " + i.configureSync->title + (i.configureSync->enabled ? "" : " (off)") + " | " +
           (i.syncNow->enabled ? "now" : "now (off)") + " | " + (i.disableSync->enabled ? "disable" : "disable (off)") +
           " | " + (i.copySyncPairingKey->enabled && i.importSyncPairingKey->enabled ? "keys" : "keys (off)");
  };
  EXPECT_TRUE(f.settle([&] {
    return state() == "端到端同步 · 未配置 | 选择 E2EE 同步文件夹… | now (off) | disable (off) | keys";
  })) << state();
  const auto activity = [&](const std::string& text) {
    return f.settle([&] { return i.activityItem->title == "Roridud · " + text; });
  };

  // Asked before anything is read: cancelled on a device without a key, it makes none (which would refuse the
  // other device's key at the import).
  {
    DialogScript script({{"Cancel"}});
    f.entry(i.copySyncPairingKey).trigger();
    ASSERT_TRUE(script.done());
    EXPECT_EQ(script.shown[0].name, AppStatusMenu::kPairingKeyDialog);
    EXPECT_EQ(secrets.read(sync::KeychainSyncRootKeyProvider::kService, sync::KeychainSyncRootKeyProvider::kAccount)
                  .status,
              secret_status::itemNotFound);
  }

  testing::TemporaryDirectory folder;
  std::filesystem::permissions(folder.path(), std::filesystem::perms::owner_all);
  const fs::path screenshots = fs::path(RORIDUD_BINARY_DIR);
  {
    DialogScript script({DialogScript::Answer::folder("")});
    f.entry(i.configureSync).trigger();
    ASSERT_TRUE(script.done());
    EXPECT_FALSE(controller.isConfigured());
  }
  {
    DialogScript script({DialogScript::Answer::folder(folder.path().string(),
                                                      (screenshots / "status-menu-sync-folder.png").string())});
    f.entry(i.configureSync).trigger();
    ASSERT_TRUE(script.done());
    ASSERT_EQ(script.shown.size(), 1U);
    EXPECT_EQ(script.shown[0].name, AppStatusMenu::kSyncFolderDialog);
    EXPECT_EQ(script.shown[0].text, "Choose a private folder for Roridud E2EE Sync");
  }
  EXPECT_TRUE(controller.isConfigured());
  EXPECT_TRUE(activity("E2EE Sync 已配置；根密钥与文件权限保存在系统密钥环")) << i.activityItem->title;
  EXPECT_EQ(state(), "端到端同步 · 已配置 | 更换 E2EE 同步文件夹… | now | disable | keys");

  f.entry(i.syncNow).trigger();
  EXPECT_EQ(state(), "端到端同步 · 已配置 | 更换 E2EE 同步文件夹… (off) | now (off) | disable (off) | keys");
  EXPECT_TRUE(activity("E2EE Sync 完成：push 0 · apply 0 · reject 0")) << i.activityItem->title;
  EXPECT_EQ(state(), "端到端同步 · 已配置 | 更换 E2EE 同步文件夹… | now | disable | keys");

  // The pairing key: cancelled, nothing is copied; copied, it is there concealed, and a minute later it is gone.
  f.pasteboard->replaceByOtherApplication({{{std::string(Pasteboard::kPlainTextType), Bytes{'m', 'e'}}}});
  const std::string key(rootKey.exportPairingCode().view());
  ASSERT_EQ(key.size(), 44U);
  {
    // Another client of the session presses the confirmation through the accessibility interface: nothing is
    // read or copied (on a machine without a key, none is made).
    DialogScript::Answer pressedByAnotherClient("Copy for 60 Seconds");
    pressedByAnotherClient.throughAccessibility = true;
    DialogScript script({pressedByAnotherClient});
    f.entry(i.copySyncPairingKey).trigger();
    ASSERT_TRUE(script.done());
    EXPECT_EQ(f.pasteboard->string(Pasteboard::kPlainTextType), "me");
  }
  {
    DialogScript script({{"Cancel"}, {"Copy for 60 Seconds", -1, (screenshots / "status-menu-pairing-key.png").string()}});
    f.entry(i.copySyncPairingKey).trigger();
    EXPECT_EQ(f.pasteboard->string(Pasteboard::kPlainTextType), "me");
    f.entry(i.copySyncPairingKey).trigger();
    ASSERT_TRUE(script.done());
    EXPECT_EQ(script.shown[1].name, AppStatusMenu::kPairingKeyDialog);
    EXPECT_EQ(script.shown[1].buttons, (std::vector<std::string>{"Cancel", "Copy for 60 Seconds"}));
    EXPECT_EQ(script.shown[1].entries, std::vector<std::string>{}) << "the key is read only once the user agreed";
  }
  EXPECT_EQ(f.pasteboard->string(Pasteboard::kPlainTextType), key);
  EXPECT_TRUE(f.pasteboard->string(SensitiveClipboard::concealedType).has_value());
  EXPECT_TRUE(activity("E2EE pairing key 已临时复制；60 秒后自动清除")) << i.activityItem->title;
  f.clock.advance(std::chrono::seconds(59));
  f.main.runUntilIdle();
  EXPECT_EQ(f.pasteboard->string(Pasteboard::kPlainTextType), key);
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(f.settle([&] { return f.pasteboard->items().empty(); }));

  {
    std::string other = key;
    other[0] = other[0] == 'A' ? 'B' : 'A';
    DialogScript script({{"Import", -1, (screenshots / "status-menu-import-pairing-key.png").string(), other},
                         {"Import", -1, {}, key}});
    f.entry(i.importSyncPairingKey).trigger();
    EXPECT_TRUE(activity("Pairing key 无效或本机已配置不同密钥；未覆盖")) << i.activityItem->title;
    f.entry(i.importSyncPairingKey).trigger();
    ASSERT_TRUE(script.done());
    EXPECT_EQ(script.shown[0].entries, std::vector<std::string>{""}) << "the field starts empty";
  }
  EXPECT_TRUE(activity("E2EE pairing key 已安全写入系统密钥环")) << i.activityItem->title;
  EXPECT_EQ(rootKey.exportPairingCode().view(), key);

  {
    DialogScript script({{"Cancel"}, {"Disable"}});
    f.entry(i.disableSync).trigger();
    EXPECT_TRUE(controller.isConfigured());
    f.entry(i.disableSync).trigger();
    ASSERT_TRUE(script.done());
  }
  EXPECT_FALSE(controller.isConfigured());
  EXPECT_TRUE(activity("E2EE Sync 已停用；本地数据保持加密")) << i.activityItem->title;
  EXPECT_EQ(state(), "端到端同步 · 未配置 | 选择 E2EE 同步文件夹… | now (off) | disable (off) | keys");
}

// The configuration entry opens the file when it exists; otherwise its dialog says how to make it, copies its path,
// or makes the owner-only folder and opens that. The personal MCP dialog offers its file the same way.
TEST(AppStatusMenuTest, TheConfigurationDialogsCopyThePathOrOpenTheOwnerOnlyFolder) {
  Fixture f;
  AppStatusMenu menu(f.dependencies(nullptr));
  const fs::path folder = f.home.path() / ".config" / "roridud";
  const fs::path config = folder / "config.json";
  {
    DialogScript script({{"复制配置路径", -1, (fs::path(RORIDUD_BINARY_DIR) / "status-menu-missing-config.png").string()},
                         {"关闭"},
                         {"打开配置目录"}});
    for (int i = 0; i < 3; ++i) f.entry(f.items().openConfig).trigger();
    ASSERT_TRUE(script.done());
    EXPECT_EQ(script.shown[0].name, AppStatusMenu::kMissingConfigDialog);
    EXPECT_EQ(script.shown[0].text, "Gateway 配置尚不存在");
    EXPECT_EQ(script.shown[0].informative.rfind("预期路径：\n" + config.string() + "\n\n在 Roridud 仓库根目录运行：", 0), 0U)
        << script.shown[0].informative;
    // The installers it names are this checkout's: the Makefile's target and the script with its own flags.
    for (const char* command : {"\nmake install\n", "\nscripts/install-config --gateway-url <URL> --token-stdin\n"}) {
      EXPECT_NE(script.shown[0].informative.find(command), std::string::npos) << command;
    }
    EXPECT_EQ(script.shown[0].buttons, (std::vector<std::string>{"打开配置目录", "复制配置路径", "关闭"}));
  }
  EXPECT_EQ(f.copied, std::vector<std::string>{config.string()});
  EXPECT_EQ(f.opened, std::vector<fs::path>{folder});
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(config)) << "the file itself is never made here";

  std::ofstream(config) << "{}";
  f.entry(f.items().openConfig).trigger();
  EXPECT_EQ(f.opened.back(), config);

  {
    DialogScript script({{"复制配置路径"}, {"打开配置目录"}});
    f.entry(f.items().personalContext).trigger();
    f.entry(f.items().personalContext).trigger();
    ASSERT_TRUE(script.done());
    EXPECT_EQ(script.shown[0].text, "Personal MCP 设置");
    EXPECT_NE(script.shown[0].informative.find("当前状态：未配置"), std::string::npos) << script.shown[0].informative;
  }
  EXPECT_EQ(f.copied.back(), (folder / "context-sources.json").string());
  EXPECT_EQ(f.opened.back(), folder);
}

// The opener is the desktop's xdg-open, which ends with an error when nothing on this desktop opens a JSON file (or
// a folder): the dialog then says so and where the file is, and offers its path. The opener starts owner-only, as
// every child does, and what it prints never reaches the program's output.
TEST(AppStatusMenuTest, WhatTheDesktopCannotOpenIsSaidWithWhereItIs) {
  struct Case {
    const char* name;
    std::optional<int> openerStatus;  // none: no xdg-open on the search path
    bool said;
  };
  const Case cases[] = {
      {"no application for JSON files", 3, true},
      {"no opener installed", std::nullopt, true},
      {"opened", 0, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.desktopOpener = true;
    testing::ScopedEnvironment environment;
    const fs::path bin = f.home.path() / "bin";
    fs::create_directories(bin);
    environment.set("PATH", bin.string());
    if (c.openerStatus) {
      std::ofstream(bin / "xdg-open") << "#!/bin/sh\nstreams=$(/bin/readlink /proc/$$/fd/1 /proc/$$/fd/2)\n"
                                      << "/bin/grep Umask /proc/$$/status > \"$HOME/opener\"\n"
                                      << "echo \"$streams\" >> \"$HOME/opener\"\n"
                                      << "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit "
                                      << *c.openerStatus << "\n";
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    environment.set("HOME", f.home.path().string());
    const mode_t programMask = ::umask(022);
    AppStatusMenu menu(f.dependencies(nullptr));
    const fs::path config = f.home.path() / ".config" / "roridud" / "config.json";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << "{}";
    DialogScript script({{"复制路径"}});
    f.entry(f.items().openConfig).trigger();
    ASSERT_TRUE(f.settle([&] { return !f.openerAnswers.empty() && (!c.said || script.done()); })) << c.name;
    f.main.runUntilIdle();
    ::umask(programMask);
    EXPECT_EQ(f.openerAnswers, std::vector<bool>{!c.said}) << c.name;
    if (c.said) {
      ASSERT_EQ(script.shown.size(), 1U) << c.name;
      EXPECT_EQ(script.shown[0].name, AppStatusMenu::kNotOpenedDialog);
      EXPECT_EQ(script.shown[0].text, "无法打开 Gateway 配置");
      EXPECT_NE(script.shown[0].informative.find("它在：\n" + config.string() + "\n"), std::string::npos)
          << script.shown[0].informative;
      EXPECT_EQ(f.copied, std::vector<std::string>{config.string()}) << c.name;
    } else {
      EXPECT_TRUE(script.shown.empty()) << c.name << ": " << script.shown[0].text;
    }
    if (c.openerStatus) {
      std::ifstream recorded(f.home.path() / "opener");
      const std::string seen((std::istreambuf_iterator<char>(recorded)), std::istreambuf_iterator<char>());
      EXPECT_EQ(seen, "Umask:\t0077\n/dev/null\n/dev/null\n") << c.name;
    }
  }
}

}  // namespace
}  // namespace roridud
