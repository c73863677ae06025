#include "app/AppStatusMenu.hpp"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>

#include <algorithm>
#include <exception>

#include "base/SecureLocalFile.hpp"
#include "base/Uuid.hpp"
#include "corrections/CorrectionLearningEngine.hpp"
#include "delivery/AnchoredInsertionLedger.hpp"
#include "promptreview/personalization/SessionCorrectionHotwords.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "response/surfaces/ResponseModeApplication.hpp"
#include "statusmenu/StatusMenuController.hpp"

namespace roridud {

namespace {

QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const char* stageWord(CorrectionEvidenceStage stage) {
  switch (stage) {
    case CorrectionEvidenceStage::oneShot:
      return "oneShot";
    case CorrectionEvidenceStage::candidate:
      return "candidate";
    case CorrectionEvidenceStage::promoted:
      return "promoted";
  }
  return "oneShot";
}

// A modal message box whose buttons keep the order given (all of one role), named for a test to find.
struct Alert {
  QMessageBox box;
  std::vector<QPushButton*> buttons;

  Alert(std::string_view name, QMessageBox::Icon icon, std::string_view message, std::string_view informative,
        std::initializer_list<std::string_view> titles) {
    box.setObjectName(q(name));
    box.setIcon(icon);
    box.setText(q(message));
    box.setInformativeText(q(informative));
    for (std::string_view title : titles) buttons.push_back(box.addButton(q(title), QMessageBox::ActionRole));
    // The first button is the default, as the confirmations of a change ask ("Cancel").
    if (!buttons.empty()) box.setDefaultButton(buttons.front());
  }

  // The index of the button chosen; none when the box was closed otherwise.
  std::optional<std::size_t> run() {
    box.exec();
    const auto found = std::find(buttons.begin(), buttons.end(), box.clickedButton());
    if (found == buttons.end()) return std::nullopt;
    return static_cast<std::size_t>(found - buttons.begin());
  }
};

}  // namespace

bool AppStatusMenu::openWithDesktop(const std::filesystem::path& path) {
  return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(path.string())});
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
  // Nothing here can sync yet: the section stays off rather than offer actions that do nothing.
  menu.updateSync(false, false, false);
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
}

void AppStatusMenu::refresh() {
  updateResponseModeMenu();
  updatePersonalizationMenu();
  d_.menu.updateTasks(StatusMenuTaskSnapshot{}, d_.lastAgentStatus && d_.lastAgentStatus().has_value() &&
                                                    !d_.lastAgentStatus()->empty());
  d_.refreshRecentResults();
  d_.menu.updateHealth(makeStatusMenuHealthSnapshot());
  refreshSessionHealth();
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
    (void)d_.open(file);
    return;
  }
  Alert alert(kMissingConfigDialog, QMessageBox::Warning, "Gateway 配置尚不存在",
              "预期路径：\n" + file.string() +
                  "\n\n在 Roridud 仓库根目录运行：\n./scripts/install.sh --gateway <URL>\n\n随后在隐藏输入中填写个人 "
                  "token；非交互安装请用 --token-stdin 或 owner-only --token-file。地址和 token 由管理员分配；Roridud "
                  "不会自动生成或猜测凭证。",
              {"打开配置目录", "复制配置路径", "关闭"});
  const auto chosen = alert.run();
  if (chosen == 1) {
    copyToPasteboard(file.string());
  } else if (chosen == 0) {
    bool opened = false;
    try {
      SecureLocalFile::prepareOwnerOnlyDirectory(file.parent_path());
      opened = d_.open(file.parent_path());
    } catch (const std::exception&) {
    }
    if (!opened) d_.status.set(AppState::error, "无法安全创建或打开 Gateway 配置目录");
  }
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

void AppStatusMenu::updatePersonalizationMenu() {
  const std::string label = personalMCPMenuLabel(true, 0, std::nullopt);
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
      self.d_.menu.updatePersonalization(count, self.d_.corrections() != nullptr,
                                         personalMCPMenuLabel(true, 0, std::nullopt));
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
                  " 条已晋升长期生效）。选中一条可单独遗忘；遗忘写入 tombstone，同步数据不会悄悄复活它。",
              {"Close", "Forget Selected", "Clear All…"});
  auto* choices = new QComboBox(&alert.box);
  choices->setObjectName(QStringLiteral("roridud.learned-corrections.list"));
  choices->setFixedSize(400, 26);
  for (const CorrectionMemory& memory : memories) {
    choices->addItem(q(std::string("[") + stageWord(memory.stage) + "] " + memory.cue + " → " + memory.preferredValue));
  }
  // The list goes above the buttons, where the message box keeps its button row.
  if (auto* grid = qobject_cast<QGridLayout*>(alert.box.layout())) {
    auto* buttons = alert.box.findChild<QDialogButtonBox*>();
    const int at = buttons != nullptr ? grid->indexOf(buttons) : -1;
    if (at >= 0) {
      int row = 0, column = 0, rows = 0, columns = 0;
      grid->getItemPosition(at, &row, &column, &rows, &columns);
      grid->removeWidget(buttons);
      grid->addWidget(choices, row, column, 1, columns);
      grid->addWidget(buttons, row + 1, column, rows, columns);
    } else {
      grid->addWidget(choices, grid->rowCount(), 0, 1, grid->columnCount());
    }
  }
  const auto chosen = alert.run();
  if (chosen == 1) {
    const int index = choices->currentIndex();
    if (index < 0 || static_cast<std::size_t>(index) >= memories.size()) return;
    const CorrectionMemory& memory = memories[static_cast<std::size_t>(index)];
    forget(*engine, memory.memoryID, memory.cue, memory.preferredValue);
  } else if (chosen == 2) {
    Alert confirm(kClearCorrectionsDialog, QMessageBox::Critical, "Clear all correction personalization?",
                  "This writes a deletion tombstone so synchronized data cannot silently restore it.",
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
  updatePersonalizationMenu();
  d_.status.set(AppState::idle, "纠错个性化已清空并写入 tombstone");
}

void AppStatusMenu::showPersonalContextSetup() {
  const std::filesystem::path file = d_.home / ".config" / "roridud" / "context-sources.json";
  Alert alert(kPersonalContextDialog, QMessageBox::Information, "Personal MCP 设置",
              "配置路径：\n" + file.string() +
                  "\n\n文件必须属于当前用户、权限为 0600、不能是符号链接；凭证只填写 Keychain 引用，不能把 token "
                  "写进配置。修改后请退出并重新打开 Roridud。\n\n当前状态：" +
                  personalMCPMenuLabel(true, 0, std::nullopt),
              {"打开配置目录", "复制配置路径", "关闭"});
  const auto chosen = alert.run();
  if (chosen == 0) {
    (void)d_.open(file.parent_path());
  } else if (chosen == 1) {
    copyToPasteboard(file.string());
  }
}

}  // namespace roridud
