#include "app/AppStatusMenu.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QGridLayout>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>

#include "app/AppSyncReportLine.hpp"
#include "base/ChildSpawn.hpp"
#include "base/DictationKeyName.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Text.hpp"
#include "base/UniqueDescriptor.hpp"
#include "base/Uuid.hpp"
#include "corrections/CorrectionLearningEngine.hpp"
#include "island/view/AgentIslandController.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "delivery/SensitiveClipboard.hpp"
#include "durability/RecentDeliveryLog.hpp"
#include "agentvoice/AnnouncementTriage.hpp"
#include "sync/SyncRootKey.hpp"
#include "sync/SyncRuntimeController.hpp"
#include "promptreview/personalization/SessionCorrectionHotwords.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "response/surfaces/ResponseModeApplication.hpp"
#include "statusmenu/StatusMenuController.hpp"

extern char** environ;

namespace roridud {

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A memory's stage in the words the dialog's own text uses for it.
const char* stageWord(CorrectionEvidenceStage stage) {
  switch (stage) {
    case CorrectionEvidenceStage::oneShot:
      return "本轮生效";
    case CorrectionEvidenceStage::candidate:
      return "待确认";
    case CorrectionEvidenceStage::promoted:
      return "长期生效";
  }
  return "oneShot";
}

// Whether the click being handled came from the pointer or the keyboard. Any client of the session may press a
// button through the accessibility interface, which clicks it with neither; a confirmation that hands out a secret
// takes only a person's press. The mark lasts for the input event's own dispatch.
class PressedByAPerson final : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        if (!marked_) QTimer::singleShot(0, this, [this] { marked_ = false; });
        marked_ = true;
        break;
      default:
        break;
    }
    return false;
  }
  [[nodiscard]] bool marked() const { return marked_; }

 private:
  bool marked_ = false;
};

// A modal message box whose buttons keep the order given (all of one role), named for a test to find.
struct Alert {
  QMessageBox box;
  std::vector<QPushButton*> buttons;
  PressedByAPerson input;
  std::optional<bool> clickedByAPerson;

  Alert(std::string_view name, QMessageBox::Icon icon, std::string_view message, std::string_view informative,
        std::initializer_list<std::string_view> titles) {
    box.setObjectName(q(name));
    box.setIcon(icon);
    box.setText(q(message));
    box.setInformativeText(q(informative));
    for (std::string_view title : titles) buttons.push_back(box.addButton(q(title), QMessageBox::ActionRole));
    // The first button is the default, as the confirmations of a change ask ("Cancel").
    if (!buttons.empty()) box.setDefaultButton(buttons.front());
    box.installEventFilter(&input);
    for (QPushButton* button : buttons) {
      button->installEventFilter(&input);
      QObject::connect(button, &QAbstractButton::clicked, &input, [this] { clickedByAPerson = input.marked(); });
    }
  }

  // An accessory (the list, the key, the field) between the texts and the button row.
  void addAboveButtons(QWidget* accessory) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) return;
    auto* row = box.findChild<QDialogButtonBox*>();
    const int at = row != nullptr ? grid->indexOf(row) : -1;
    int line = grid->rowCount(), column = 0, lines = 1, columns = grid->columnCount();
    if (at >= 0) {
      grid->getItemPosition(at, &line, &column, &lines, &columns);
      grid->removeWidget(row);
      grid->addWidget(row, line + 1, column, lines, columns);
    }
    grid->addWidget(accessory, line, column, 1, columns);
  }

  // The index of the button chosen; none when the box was closed otherwise, or, with `personOnly`, when the
  // button was pressed through the accessibility interface rather than with the pointer or the keyboard.
  std::optional<std::size_t> run(bool personOnly = false) {
    box.exec();
    const auto found = std::find(buttons.begin(), buttons.end(), box.clickedButton());
    if (found == buttons.end()) return std::nullopt;
    if (personOnly && clickedByAPerson != std::optional<bool>(true)) return std::nullopt;
    return static_cast<std::size_t>(found - buttons.begin());
  }
};

}  // namespace

void AppStatusMenu::openWithDesktop(const std::filesystem::path& path, std::function<void(bool opened)> done) {
  // What the opener prints (which handlers it tried and why none fit) is not for the log; its status says it all.
  pid_t pid = -1;
  int spawned = ENOEXEC;
  try {
    ChildSpawn spawn;
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      spawned = posix_spawn_file_actions_addopen(&spawn.actions, stream, "/dev/null",
                                                 stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      if (spawned != 0) break;
    }
    std::string program = "xdg-open";
    std::string file = path.string();
    char* const argv[] = {program.data(), file.data(), nullptr};
    if (spawned == 0) spawned = spawn.spawn(pid, program.c_str(), argv, environ, STDERR_FILENO, true);
  } catch (const std::system_error&) {
  }
  if (spawned != 0) {
    done(false);
    return;
  }
  auto pidfd = std::make_shared<UniqueDescriptor>(::pidfd_open(pid, 0));
  if (!pidfd->valid()) {
    // Without a handle on it the opener's end cannot be heard; the file is then as good as not opened.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    done(false);
    return;
  }
  // Owned by the application, so that an opener still running at the quit (one that waits for the editor it
  // started) leaves nothing behind but the child itself.
  auto* ended = new QSocketNotifier(static_cast<qintptr>(pidfd->get()), QSocketNotifier::Read,
                                    QCoreApplication::instance());
  QObject::connect(ended, &QSocketNotifier::activated, ended, [ended, pidfd, done = std::move(done)] {
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd->get()), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return;
    ended->setEnabled(false);
    ended->deleteLater();
    done(info.si_code == CLD_EXITED && info.si_status == 0);
  });
}

AppStatusMenu::AppStatusMenu(Dependencies dependencies) : d_(std::move(dependencies)) {
  StatusMenuController& menu = d_.menu;
  const auto weak = weakFactory_.weakPtr();
  menu.onWillOpen = [weak] {
    if (auto* self = weak.get()) self->refresh();
  };
  menu.onSetResponseMode = [weak](ResponseMode mode) {
    if (auto* self = weak.get()) self->setResponseMode(mode);
  };
  menu.onRefreshSessions = [weak] {
    if (auto* self = weak.get()) self->refreshSessionHealth();
  };
  menu.onOpenConfig = [weak] {
    if (auto* self = weak.get()) self->openConfig();
  };
  menu.onCopyLastAgentStatus = [weak] {
    if (auto* self = weak.get()) self->copyLastAgentStatus();
  };
  menu.onShowPersonalization = [weak] {
    if (auto* self = weak.get()) self->showPersonalization();
  };
  menu.onShowPersonalContextSetup = [weak] {
    if (auto* self = weak.get()) self->showPersonalContextSetup();
  };
  menu.onFocusAgentIsland = [weak] {
    if (auto* self = weak.get()) {
      if (AgentIslandController* island = self->d_.island()) (void)island->focusInteractionControls();
    }
  };
  menu.onShowPermissions = [weak] {
    if (auto* self = weak.get()) self->showPermissionSetup();
  };
  menu.onConfigureSync = [weak] {
    if (auto* self = weak.get()) self->configureSyncFolder();
  };
  menu.onSyncNow = [weak] {
    if (auto* self = weak.get()) self->syncNow();
  };
  menu.onCopySyncPairingKey = [weak] {
    if (auto* self = weak.get()) self->copySyncPairingKey();
  };
  menu.onImportSyncPairingKey = [weak] {
    if (auto* self = weak.get()) self->importSyncPairingKey();
  };
  menu.onDisableSync = [weak] {
    if (auto* self = weak.get()) self->disableSync();
  };
  if (d_.announcements != nullptr) {
    menu.onToggleAnnounceAll = [weak] {
      if (auto* self = weak.get()) self->toggleAnnounceAll();
    };
  }
  // The others are the composition's; this object goes before it, and unbinds them first.
  const Elsewhere& e = d_.elsewhere;
  menu.onSelectVoiceProfile = e.selectVoiceProfile;
  menu.onPreviewSelectedVoice = e.previewSelectedVoice;
  if (e.showRecentResult) {
    menu.onShowRecentResult = [show = e.showRecentResult] { show(std::nullopt); };
    menu.onShowRecentResultEntry = [show = e.showRecentResult](const std::string& responseID) { show(responseID); };
  }
  if (e.copyRecentResult) {
    menu.onCopyRecentResult = [copy = e.copyRecentResult] { copy(std::nullopt); };
    menu.onCopyRecentResultEntry = [copy = e.copyRecentResult](const std::string& responseID) { copy(responseID); };
  }
  menu.onShowStyleProfile = e.showStyleProfile;
  menu.onToggleScreenContext = e.toggleScreenContext;
  menu.onCaptureScreenContext = e.captureScreenContext;
  menu.onShowDeferredMemoryReview = e.showDeferredMemoryReview;
  menu.onReloadConfig = e.reloadConfig;
  pairingKeyExpiry_ = std::make_unique<SensitiveClipboardExpiry>(d_.pasteboard, d_.clock, d_.main);
  refresh();
}

AppStatusMenu::~AppStatusMenu() {
  StatusMenuController& menu = d_.menu;
  menu.onWillOpen = nullptr;
  menu.onSetResponseMode = nullptr;
  menu.onRefreshSessions = nullptr;
  menu.onOpenConfig = nullptr;
  menu.onCopyLastAgentStatus = nullptr;
  menu.onShowPersonalization = nullptr;
  menu.onShowPersonalContextSetup = nullptr;
  menu.onShowPermissions = nullptr;
  menu.onFocusAgentIsland = nullptr;
  menu.onConfigureSync = nullptr;
  menu.onSyncNow = nullptr;
  menu.onCopySyncPairingKey = nullptr;
  menu.onImportSyncPairingKey = nullptr;
  menu.onDisableSync = nullptr;
  menu.onToggleAnnounceAll = nullptr;
  menu.onSelectVoiceProfile = nullptr;
  menu.onPreviewSelectedVoice = nullptr;
  menu.onShowRecentResult = nullptr;
  menu.onShowRecentResultEntry = nullptr;
  menu.onCopyRecentResult = nullptr;
  menu.onCopyRecentResultEntry = nullptr;
  menu.onShowStyleProfile = nullptr;
  menu.onToggleScreenContext = nullptr;
  menu.onCaptureScreenContext = nullptr;
  menu.onShowDeferredMemoryReview = nullptr;
  menu.onReloadConfig = nullptr;
}

void AppStatusMenu::refresh() {
  updateResponseModeMenu();
  updateAnnounceMenu();
  updatePersonalizationMenu();
  updateSyncMenu();
  updateTasksMenu();
  d_.refreshRecentResults();
  if (d_.refreshScreenContext) d_.refreshScreenContext();
  refreshHealth();
  refreshSessionHealth();
}

void AppStatusMenu::refreshHealth() { d_.menu.updateHealth(makeStatusMenuHealthSnapshot()); }

void AppStatusMenu::updateTasksMenu() {
  const std::optional<std::string> status = d_.lastAgentStatus();
  d_.menu.updateTasks(orderedStatusMenuTasks(d_.taskLines()), status && !status->empty());
}

void AppStatusMenu::updateAnnounceMenu() {
  if (d_.announcements == nullptr) return;
  const bool all = d_.announcements->mode() == AnnouncementTriage::Mode::all;
  if (d_.menu.items.announceAllToggle->checked == all) return;
  d_.menu.items.announceAllToggle->checked = all;
  d_.menu.changed();
}

void AppStatusMenu::toggleAnnounceAll() {
  AnnouncementTriage& board = *d_.announcements;
  board.setMode(board.mode() == AnnouncementTriage::Mode::all ? AnnouncementTriage::Mode::primaryOnly
                                                              : AnnouncementTriage::Mode::all);
  updateAnnounceMenu();
}

void AppStatusMenu::updateResponseModeMenu() {
  d_.menu.updateResponseMode(d_.modes.snapshot().mode, d_.modes.isHealthy());
}

void AppStatusMenu::setResponseMode(ResponseMode mode) {
  d_.modeApplication.set(mode);
  // The store holds the committed mode at once (or the fully silent one a failed save fell back to).
  updateResponseModeMenu();
}

StatusMenuHealthSnapshot AppStatusMenu::makeStatusMenuHealthSnapshot() const {
  StatusMenuHealthInputs in = d_.healthInputs();
  in.personalMCPHealth = personalMCPHealth_;
  in.sessionsLoaded = sessionHealthLoaded_;
  in.codexSessions = in.claudeSessions = in.otherSessions = 0;
  for (const AgentSession& session : cachedSessions_) {
    ++(session.source == AgentSource::codex ? in.codexSessions : in.claudeSessions);
  }
  return roridud::makeStatusMenuHealthSnapshot(in);
}

void AppStatusMenu::refreshSessionHealth() {
  if (sessionHealthRefreshInFlight_) return;
  sessionHealthRefreshInFlight_ = true;
  reads_.post([read = d_.readSessions, &main = d_.main, weak = weakFactory_.weakPtr()] {
    std::vector<AgentSession> sessions;
    try {
      sessions = read();
    } catch (const std::exception&) {
      // A missing, stale or invalid document: no exact session can be used.
    }
    main.post(weak.bind([sessions = std::move(sessions)](AppStatusMenu& self) mutable {
      self.cachedSessions_ = std::move(sessions);
      self.sessionHealthLoaded_ = true;
      self.sessionHealthRefreshInFlight_ = false;
      self.d_.menu.updateHealth(self.makeStatusMenuHealthSnapshot());
    }));
  });
}

std::filesystem::path AppStatusMenu::configFile() const { return d_.home / ".config" / "roridud" / "config.json"; }

void AppStatusMenu::openConfig() {
  const std::filesystem::path file = configFile();
  std::error_code ignored;
  if (std::filesystem::exists(file, ignored)) {
    openOrSayWhere(file, "无法打开 Gateway 配置");
    return;
  }
  Alert alert(kMissingConfigDialog, QMessageBox::Warning, "Gateway 配置尚不存在",
              "预期路径：\n" + file.string() +
                  "\n\n在 Roridud 仓库根目录运行：\nmake install\n\n随后填写 Gateway 地址，并在隐藏输入中填写个人 "
                  "token；非交互安装请用\nscripts/install-config --gateway-url <URL> --token-stdin\n（token 从标准输入"
                  "的第一行读入）。地址和 token 由管理员分配；Roridud 不会自动生成或猜测凭证。",
              {"打开配置目录", "复制配置路径", "关闭"});
  const auto chosen = alert.run();
  if (chosen == 1) {
    copyToPasteboard(file.string());
  } else if (chosen == 0) {
    try {
      SecureLocalFile::prepareOwnerOnlyDirectory(file.parent_path());
    } catch (const std::exception&) {
      d_.status.set(AppState::error, "无法安全创建 Gateway 配置目录");
      return;
    }
    openOrSayWhere(file.parent_path(), "无法打开配置目录");
  }
}

void AppStatusMenu::openOrSayWhere(const std::filesystem::path& target, std::string title) {
  d_.open(target, [&main = d_.main, weak = weakFactory_.weakPtr(), target, title = std::move(title)](bool opened) {
    if (opened) return;
    main.post(weak.bind([target, title](AppStatusMenu& self) {
      Alert alert(kNotOpenedDialog, QMessageBox::Warning, title,
                  "这台电脑上没有能打开它的程序。它在：\n" + target.string() + "\n\n可复制这个路径，用你的编辑器或文件管理器打开。",
                  {"复制路径", "关闭"});
      if (alert.run() == 0) self.copyToPasteboard(target.string());
    }));
  });
}

void AppStatusMenu::copyToPasteboard(const std::string& text) {
  if (text.empty()) return;
  d_.copy(text, [&main = d_.main, weak = weakFactory_.weakPtr()](ExplicitClipboardCopyOutcome outcome) {
    main.post(weak.bind([outcome](AppStatusMenu& self) {
      switch (outcome) {
        case ExplicitClipboardCopyOutcome::copied:
          return;
        case ExplicitClipboardCopyOutcome::secureInputActive:
          self.d_.activateSecureInputBoundary();
          return;
        case ExplicitClipboardCopyOutcome::clipboardChanged:
          self.d_.status.set(AppState::error, "剪贴板刚被更新；已保留你的新内容，本次未复制");
          return;
        case ExplicitClipboardCopyOutcome::failed:
          self.d_.status.set(AppState::error, "剪贴板不可用；本次未复制");
          return;
      }
    }));
  });
}

void AppStatusMenu::copyLastAgentStatus() {
  const std::optional<std::string> status = d_.lastAgentStatus();
  if (status && !status->empty()) copyToPasteboard(*status);
}

std::string AppStatusMenu::personalMCPLabel() const {
  const StatusMenuHealthInputs in = d_.healthInputs();
  return personalMCPMenuLabel(in.runtimeEnvironmentPresent, in.personalMCPSourceCount, personalMCPHealth_);
}

void AppStatusMenu::refreshPersonalMCPHealth() {
  const StatusMenuHealthInputs in = d_.healthInputs();
  if (!in.runtimeEnvironmentPresent || !in.personalMCPSourceCount || *in.personalMCPSourceCount <= 0) {
    personalMCPHealth_.reset();
    personalMCPHealthRefreshInFlight_ = false;
    return;
  }
  if (personalMCPHealthRefreshInFlight_) return;
  if (!personalMCPColdStartDisclosureLogged_) {
    personalMCPColdStartDisclosureLogged_ = true;
    d_.log("Personal MCP 后台 initialize 已启动；冷启动首个检索可能在本地索引就绪前返回空结果");
  }
  personalMCPHealthRefreshInFlight_ = true;
  d_.probePersonalMCP(
      [&main = d_.main, weak = weakFactory_.weakPtr()](std::optional<PersonalMCPHealthSummary> summary) {
        main.post(weak.bind([summary = std::move(summary)](AppStatusMenu& self) {
          self.personalMCPHealthRefreshInFlight_ = false;
          // A probe cut short says nothing about the sources; the next opening asks again.
          if (!summary) return;
          self.personalMCPHealth_ = summary;
          self.d_.menu.updatePersonalization(self.personalizationCount_, self.d_.corrections() != nullptr,
                                             self.personalMCPLabel());
          self.d_.menu.updateHealth(self.makeStatusMenuHealthSnapshot());
        }));
      });
}

void AppStatusMenu::updatePersonalizationMenu() {
  refreshPersonalMCPHealth();
  const std::string label = personalMCPLabel();
  CorrectionLearningEngine* engine = d_.corrections();
  if (engine == nullptr) {
    d_.menu.updatePersonalization(std::nullopt, false, label);
    return;
  }
  d_.menu.updatePersonalization(personalizationCount_, true, label);
  if (personalizationRefreshInFlight_) return;
  personalizationRefreshInFlight_ = true;
  reads_.post([engine, &main = d_.main, weak = weakFactory_.weakPtr()] {
    const CorrectionLearningSnapshot snapshot = engine->currentSnapshot();
    const auto count = static_cast<int>(std::count_if(
        snapshot.memories.begin(), snapshot.memories.end(), [&](const CorrectionMemory& memory) {
          return !CorrectionLearningEngine::isMemoryForgotten(memory.memoryID, snapshot);
        }));
    main.post(weak.bind([count](AppStatusMenu& self) {
      self.personalizationRefreshInFlight_ = false;
      self.personalizationCount_ = count;
      self.d_.menu.updatePersonalization(count, self.d_.corrections() != nullptr, self.personalMCPLabel());
    }));
  });
}

void AppStatusMenu::showPersonalization() {
  CorrectionLearningEngine* engine = d_.corrections();
  if (engine == nullptr) return;
  const std::vector<CorrectionMemory> memories = engine->viewMemories();
  if (memories.empty()) {
    Alert alert(kCorrectionsDialog, QMessageBox::Information, "Roridud Personalization",
                "还没有学到的纠错。对着 Roridud（问答键起手）说「不是X，是Y」即可当场教它；纠错本轮立即生效，独立重复后长期"
                "生效。",
                {"Close"});
    (void)alert.run();
    return;
  }
  const auto promoted = std::count_if(memories.begin(), memories.end(), [](const CorrectionMemory& memory) {
    return memory.stage == CorrectionEvidenceStage::promoted;
  });
  Alert alert(kCorrectionsDialog, QMessageBox::Information, "Roridud Personalization",
              "共 " + std::to_string(memories.size()) + " 条（" + std::to_string(promoted) +
                  " 条已晋升长期生效）。选中一条可单独遗忘；遗忘是永久的，同步数据不会悄悄复活它。",
              {"Close", "Forget Selected", "Clear All…"});
  auto* choices = new QComboBox(&alert.box);
  choices->setObjectName(QStringLiteral("roridud.learned-corrections.list"));
  choices->setFixedSize(400, 26);
  for (const CorrectionMemory& memory : memories) {
    choices->addItem(q(std::string("[") + stageWord(memory.stage) + "] " + memory.cue + " → " + memory.preferredValue));
  }
  alert.addAboveButtons(choices);
  const auto chosen = alert.run();
  if (chosen == 1) {
    const int index = choices->currentIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= memories.size()) return;
    const CorrectionMemory& memory = memories[static_cast<std::size_t>(index)];
    forget(*engine, memory.memoryID, memory.cue, memory.preferredValue);
  } else if (chosen == 2) {
    Alert confirm(kClearCorrectionsDialog, QMessageBox::Critical, "Clear all correction personalization?",
                  "Everything learned is forgotten for good: synchronized data cannot silently restore it.",
                  {"Cancel", "Clear All"});
    if (confirm.run() == 1) clearAll(*engine);
  }
}

void AppStatusMenu::forget(CorrectionLearningEngine& engine, const std::string& memoryID, const std::string& cue,
                           const std::string& preferredValue) {
  try {
    (void)engine.forget(memoryID, "ui_forget_" + Uuid::random().lowercaseString());
  } catch (const std::exception&) {
    d_.status.set(AppState::error, "遗忘失败；未声称已删除");
    return;
  }
  d_.hotwords.forget(preferredValue);
  updatePersonalizationMenu();
  d_.status.set(AppState::idle, "已遗忘：" + cue + " → " + preferredValue);
}

void AppStatusMenu::clearAll(CorrectionLearningEngine& engine) {
  try {
    (void)engine.clearPersonalization("ui_clear_" + Uuid::random().lowercaseString());
  } catch (const std::exception&) {
    d_.status.set(AppState::error, "个性化清理失败；未声称已删除");
    return;
  }
  d_.insertionLedger.clear();
  d_.hotwords.clear();
  d_.deliveries.clear();
  updatePersonalizationMenu();
  d_.status.set(AppState::idle, "纠错个性化已清空；同步数据不会让它们复活");
}

void AppStatusMenu::updateSyncMenu() {
  sync::SyncRuntimeController* controller = d_.sync();
  if (controller == nullptr) {
    d_.menu.updateSync(false, false, false);
    return;
  }
  d_.menu.updateSync(true, syncConfigured_, false);
  if (syncConfigurationLoaded_ || syncConfigurationReadInFlight_) return;
  // Asked of the keyring off the main loop: an unlock prompt nobody answers must not hold the menu. A keyring that
  // cannot be read yet is asked again at the next opening, never taken for "not chosen".
  syncConfigurationReadInFlight_ = true;
  reads_.post([controller, &main = d_.main, weak = weakFactory_.weakPtr()] {
    const sync::SyncFolderConfiguration configuration = controller->configuration();
    main.post(weak.bind([configuration](AppStatusMenu& self) {
      self.syncConfigurationReadInFlight_ = false;
      // A choice made meanwhile is newer than what was read.
      if (self.syncConfigurationLoaded_ || configuration == sync::SyncFolderConfiguration::unknown) return;
      self.syncConfigured_ = configuration == sync::SyncFolderConfiguration::configured;
      self.syncConfigurationLoaded_ = true;
      self.updateSyncMenu();
    }));
  });
}

void AppStatusMenu::configureSyncFolder() {
  sync::SyncRuntimeController* controller = d_.sync();
  if (controller == nullptr) return;
  QFileDialog dialog;
  dialog.setObjectName(q(kSyncFolderDialog));
  dialog.setWindowTitle(QStringLiteral("Choose a private folder for Roridud E2EE Sync"));
  dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Use Folder"));
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  // Qt's own dialog, the same on every desktop (and one a test can answer).
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setDirectory(q(d_.home.string()));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().size() != 1) return;
  const std::filesystem::path folder = dialog.selectedFiles().front().toStdString();
  try {
    std::error_code error;
    if (folder.empty() || !folder.is_absolute() || !std::filesystem::is_directory(folder, error)) {
      throw sync::SyncRuntimeError(sync::SyncRuntimeError::Case::invalidFolder);
    }
    controller->chooseFolder(folder);
  } catch (const std::exception&) {
    // The folder chosen before stays chosen, unless the keyring lost it on the way: the menu asks the keyring
    // again rather than trust what it showed.
    syncConfigurationLoaded_ = false;
    updateSyncMenu();
    d_.status.set(AppState::error, "E2EE Sync 文件夹配置失败");
    return;
  }
  syncConfigured_ = true;
  syncConfigurationLoaded_ = true;
  updateSyncMenu();
  d_.status.set(AppState::idle, "E2EE Sync 已配置；根密钥与文件权限保存在系统密钥环");
}

void AppStatusMenu::syncNow() {
  sync::SyncRuntimeController* controller = d_.sync();
  if (controller == nullptr) return;
  d_.menu.updateSync(true, syncConfigured_, true);
  d_.status.set(AppState::processing, "E2EE Sync 进行中…");
  syncPasses_.post([controller, &main = d_.main, weak = weakFactory_.weakPtr()] {
    std::optional<sync::SyncReport> report;
    try {
      report = controller->synchronize();
    } catch (const std::exception&) {
      // The outbox stays sealed for the next pass; the error itself says nothing the user can act on.
    }
    main.post(weak.bind([report = std::move(report)](AppStatusMenu& self) {
      self.updateSyncMenu();
      if (!report) {
        self.d_.status.set(AppState::error, "E2EE Sync 未完成；待发送的加密数据已保留，下次同步再试");
        return;
      }
      self.d_.status.set(AppState::idle, syncReportLine(*report));
    }));
  });
}

void AppStatusMenu::copySyncPairingKey() {
  if (d_.sync() == nullptr) return;
  // Asked before the key is read: exporting makes the key on a device that has none, and a key made here before
  // the user agreed would refuse every later import of the other device's key.
  Alert alert(kPairingKeyDialog, QMessageBox::Critical, "Copy the E2EE pairing key?",
              "Anyone with this key and the sync folder can decrypt its personal data. The clipboard copy will be "
              "cleared after 60 seconds if unchanged. A clipboard history tool may still keep it.",
              {"Cancel", "Copy for 60 Seconds"});
  if (alert.run(true) != 1) {
    if (alert.clickedByAPerson == std::optional<bool>(false)) {
      d_.log("配对密钥的复制确认不是来自键盘或鼠标（辅助功能接口的按下）；未复制，也未生成密钥");
    }
    return;
  }
  sync::SyncRootKeyManaging* pairing = d_.pairing();
  std::optional<SecretString> key;
  try {
    if (pairing == nullptr) throw sync::SyncRuntimeError(sync::SyncRuntimeError::Case::pairingUnavailable);
    key = pairing->exportPairingCode();
  } catch (const std::exception& error) {
    d_.log(std::string("配对密钥无法从系统密钥环读出：") + error.what());
    d_.status.set(AppState::error, "无法导出 E2EE pairing key");
    return;
  }
  // The capture waits on the clipboard's owner in real time, whatever clock the timers run on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  const std::optional<SensitiveClipboardReceipt> receipt =
      SensitiveClipboardWriter::write(key->view(), *d_.pasteboard, d_.clipboardSnapshots(),
                                      static_cast<std::uint64_t>(deadline.time_since_epoch().count()));
  if (!receipt) {
    // The write goes only over contents captured whole within the deadline, and is checked after it.
    d_.log("配对密钥未写入剪贴板：剪贴板原有内容未能在 1.5 秒内完整保存，或写入后未通过核对");
    d_.status.set(AppState::error, "无法导出 E2EE pairing key");
    return;
  }
  pairingKeyExpiry_->arm(*receipt);
  d_.status.set(AppState::idle, "E2EE pairing key 已临时复制；60 秒后自动清除");
}

void AppStatusMenu::importSyncPairingKey() {
  sync::SyncRuntimeController* controller = d_.sync();
  if (controller == nullptr) return;
  Alert alert(kImportPairingKeyDialog, QMessageBox::Warning, "Import E2EE pairing key",
              "Import before the first sync on this computer. A different existing key is never overwritten.",
              {"Cancel", "Import"});
  auto* field = new QLineEdit(&alert.box);
  field->setObjectName(QStringLiteral("roridud.sync-import-pairing-key.field"));
  field->setEchoMode(QLineEdit::Password);
  field->setFixedSize(420, 24);
  field->setPlaceholderText(QStringLiteral("Paste the 44-character Base64 pairing key"));
  alert.addAboveButtons(field);
  const auto chosen = alert.run();
  SecretString pasted(field->text().toStdString());
  field->clear();
  if (chosen != 1) return;
  try {
    controller->importPairingCode(pasted.view());
  } catch (const std::exception& error) {
    // One sentence on the line for every refusal; the log tells an unreadable paste from a key already here
    // (the descriptions never carry the key or the code).
    d_.log(std::string("配对密钥未导入：") + error.what() + "（粘贴了 " +
           std::to_string(text::trimmed(pasted.view()).size()) + " 个字符）");
    d_.status.set(AppState::error, "Pairing key 无效或本机已配置不同密钥；未覆盖");
    return;
  }
  d_.status.set(AppState::idle, "E2EE pairing key 已安全写入系统密钥环");
}

void AppStatusMenu::disableSync() {
  sync::SyncRuntimeController* controller = d_.sync();
  if (controller == nullptr) return;
  Alert alert(kDisableSyncDialog, QMessageBox::Warning, "Disable E2EE folder sync?",
              "Local encrypted data stays on this computer. Existing opaque folder envelopes are not deleted automatically.",
              {"Cancel", "Disable"});
  if (alert.run() != 1) return;
  try {
    controller->clearFolder();
  } catch (const std::exception&) {
    d_.status.set(AppState::error, "E2EE Sync 停用失败");
    return;
  }
  syncConfigured_ = false;
  syncConfigurationLoaded_ = true;
  updateSyncMenu();
  d_.status.set(AppState::idle, "E2EE Sync 已停用；本地数据保持加密");
}

// What this desktop grants, row for row: a Linux session asks no permission of its own for these, so the dialog
// says what is there (the sound server's source, the accessibility bus, the X11 key watch) and opens no settings.
void AppStatusMenu::showPermissionSetup() {
  const StatusMenuHealthInputs in = d_.healthInputs();
  const auto word = [](bool granted) { return std::string(granted ? "已允许" : "需要权限"); };
  Alert alert(kPermissionsDialog, QMessageBox::Information, withDictationKey("Roridud 权限与 {key} 键"),
              "麦克风：" +
                  (in.microphone == MicrophoneAuthorization::unavailable
                       ? std::string("未找到（声音服务器未运行或没有输入设备）")
                   : in.microphone == MicrophoneAuthorization::onlyOutputMonitor
                       ? microphoneOutputMonitorRow(in.microphoneBesideMonitor)
                       : word(in.microphone == MicrophoneAuthorization::authorized)) +
                  "\n辅助功能：" + word(in.accessibilityGranted) + "\n输入监控：" + word(in.keyListeningGranted),
              {"关闭"});
  (void)alert.run();
}

void AppStatusMenu::showPersonalContextSetup() {
  const std::filesystem::path file = d_.home / ".config" / "roridud" / "context-sources.json";
  Alert alert(kPersonalContextDialog, QMessageBox::Information, "Personal MCP 设置",
              "配置路径：\n" + file.string() +
                  "\n\n文件必须属于当前用户、权限为 0600、不能是符号链接；凭证只填写系统密钥环中的名称，不能把 token "
                  "写进配置。修改后请退出并重新打开 Roridud。\n\n当前状态：" +
                  personalMCPLabel(),
              {"打开配置目录", "复制配置路径", "关闭"});
  const auto chosen = alert.run();
  if (chosen == 0) {
    openOrSayWhere(file.parent_path(), "无法打开配置目录");
  } else if (chosen == 1) {
    copyToPasteboard(file.string());
  }
}

}  // namespace roridud
