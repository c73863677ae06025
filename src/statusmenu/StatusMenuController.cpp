/*
 * Builds the tray menu once as a tree of shared items, then keeps it current by editing those
 * items in place. The constructor creates the items, binds their actions and arranges the
 * submenus; the update methods rely on that layout. Each update writes titles, symbols and flags
 * and reports through `changed`, which calls the listener if one is bound. Task, result and health
 * rows vary in number, so their updates remember what was last shown and replace the rows when it
 * differs. In the other direction, `activate` runs an item's action, which calls whichever
 * callback is bound at that moment.
 */
#include "statusmenu/StatusMenuController.hpp"

#include <algorithm>
#include <utility>

#include "base/DictationKeyName.hpp"

namespace roridud {

namespace {

using Item = StatusMenuController::Item;

Item makeItem(std::string title, std::string symbol = {}, bool enabled = true) {
  auto item = std::make_shared<StatusMenuItem>();
  item->title = std::move(title);
  item->symbol = std::move(symbol);
  item->enabled = enabled;
  return item;
}

// Disabled as well as marked, and `activate` refuses it on either ground.
Item makeSeparator() {
  auto item = std::make_shared<StatusMenuItem>();
  item->separator = true;
  item->enabled = false;
  return item;
}

// Calls the callback when it is bound: an action whose callback is unset does nothing.
template <class... Arguments>
std::function<void(const StatusMenuItem&)> firing(const std::function<void(Arguments...)>& callback,
                                                  Arguments... arguments) {
  // The callback is held by reference, because the actions are bound in the constructor, before an
  // owner can assign the callbacks; a click reads whatever is bound by then. The reference points
  // into the controller, so the controller must stay at its address and outlive any use of the
  // action. The arguments are copied into the closure.
  return [&callback, arguments...](const StatusMenuItem&) {
    if (callback) callback(arguments...);
  };
}

// Items are shared pointers, so `erase` compares identity, not titles: a fixed row with the same
// words as a dynamic one stays. The list is emptied afterwards so that it again names just the
// rows present in the menu.
void removeItems(StatusMenu& menu, std::vector<Item>& dynamicItems) {
  for (const Item& item : dynamicItems) std::erase(menu.items, item);
  dynamicItems.clear();
}

// Writes one line per item, two spaces deeper for each level. A checked "自动" one level down
// becomes "  [x] 自动".
void dumpInto(const StatusMenu& menu, int depth, std::string& out) {
  for (const Item& item : menu.items) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    if (item->separator) {
      out += "---\n";
      continue;
    }
    if (item->checked) out += "[x] ";
    out += item->title;
    if (!item->symbol.empty()) out += " {" + item->symbol + "}";
    // Super replaces Ctrl and Shift is added in front: the recent-result item prints "
    // <shift+ctrl+r>", the Agent Island item " <shift+super+i>" and quit " <ctrl+q>".
    if (!item->keyEquivalent.empty()) out += std::string(" <") + (item->shiftModifier ? "shift+" : "") +
                                              (item->superModifier ? "super+" : "ctrl+") +
                                              item->keyEquivalent + ">";
    if (!item->enabled) out += " (off)";
    out += '\n';
    // Children follow their parent's line, also when the parent is disabled.
    if (item->submenu) dumpInto(*item->submenu, depth + 1, out);
  }
}

}  // namespace

std::string dumpStatusMenu(const StatusMenu& menu) {
  std::string out;
  dumpInto(menu, 0, out);
  return out;
}

// The titles set here are what the menu shows until the first update of each section. Items
// created with `false` start disabled: some are plain information, others wait for an update to
// enable them.
StatusMenuController::StatusMenuController(std::function<void()> terminate)
    : terminate_(std::move(terminate)), menu_(std::make_shared<StatusMenu>()) {
  Items& i = items;
  i.activityItem = makeItem("Roridud · 启动中…", "sparkles", false);
  // The title stays empty until `nameKeyInTitles` fills it below; the permissions item is handled
  // the same way.
  i.shortcutItem = makeItem({}, "keyboard", false);
  i.responseModeRoot = makeItem("输出 · 自动", "speaker.wave.2");
  i.responseModeAuto = makeItem("自动");
  i.responseModeSilent = makeItem("静音（只关闭语音）");
  i.responseModeFullySilent = makeItem("完全静音（包括提示音）");
  i.voiceRoot = makeItem("声音 · 原声女声", "waveform");
  i.voiceFemaleOriginal = makeItem("原声女声");
  i.voiceMalePrimary = makeItem("男声 · 尚未认证");
  i.voicePreview = makeItem("试听当前声音");
  i.screenRoot = makeItem("屏幕上下文 · 关闭", "rectangle.inset.filled.and.person.filled");
  i.screenStatus = makeItem("状态 · 关闭", {}, false);
  i.screenScope = makeItem("授权范围 · 未设置", {}, false);
  i.screenReceipt = makeItem("最近凭证 · 无", {}, false);
  i.screenToggle = makeItem("开启屏幕上下文");
  i.screenCapture = makeItem("捕获当前窗口一次");
  i.tasksRoot = makeItem("任务 · 暂无运行", "checklist");
  i.taskSummary = makeItem("当前没有运行中的任务", {}, false);
  // Stays off until `updateTasks` reports a task that waits for input.
  i.focusAgentIsland = makeItem("键盘操作 Agent Island（Shift+Super+I）", {}, false);
  i.focusAgentIsland->keyEquivalent = "i";
  i.focusAgentIsland->shiftModifier = true;
  i.focusAgentIsland->superModifier = true;
  i.copyAgentStatus = makeItem("复制最近 Agent 状态", {}, false);
  i.announceAllToggle = makeItem("播报全部后台 agent 进度");
  i.recentResultRoot = makeItem("最近结果 · 暂无", "doc.text.magnifyingglass");
  i.recentResultStatus = makeItem("当前没有可取回的结果", {}, false);
  i.showRecentResult = makeItem("显示最近结果", {}, false);
  i.showRecentResult->keyEquivalent = "r";
  i.showRecentResult->shiftModifier = true;
  i.copyRecentResult = makeItem("复制最近结果", {}, false);
  i.personalizationRoot = makeItem("个性化与数据", "person.crop.circle.badge.checkmark");
  i.personalization = makeItem("查看纠错记忆…");
  i.styleProfile = makeItem("查看风格画像…");
  i.personalContext = makeItem("Personal MCP · 未配置");
  i.deferredMemoryReview = makeItem("待确认记忆操作 · 暂无", {}, false);
  i.syncRoot = makeItem("端到端同步 · 未配置", "lock.icloud");
  i.configureSync = makeItem("选择 E2EE 同步文件夹…");
  i.syncNow = makeItem("立即同步");
  i.copySyncPairingKey = makeItem("复制配对密钥…");
  i.importSyncPairingKey = makeItem("导入配对密钥…");
  i.disableSync = makeItem("停用端到端同步");
  i.healthRoot = makeItem("设置与健康 · 检查中", "checkmark.shield");
  i.healthSummary = makeItem("正在检查本机设置…", {}, false);
  i.openConfig = makeItem("打开 Gateway 配置…");
  i.reloadConfig = makeItem("重新加载 Gateway 配置");
  i.refreshSessions = makeItem("刷新精确会话");
  i.showPermissions = makeItem({});
  i.quit = makeItem("退出 Roridud");
  i.quit->keyEquivalent = "q";
  // `checkable` marks a row as one that can carry a check and is set once; `checked` is the state
  // that later updates move. The list holds copies of the pointers, so the loop still edits the
  // shared items.
  for (const Item& toggle : {i.responseModeAuto, i.responseModeSilent, i.responseModeFullySilent, i.voiceFemaleOriginal,
                             i.voiceMalePrimary, i.screenToggle, i.announceAllToggle}) {
    toggle->checkable = true;
  }
  // Both calls dereference the items, so they must come after the whole block of creation above.
  nameKeyInTitles();
  buildMenu();
}

// Keeps the two titles that name the dictation key in one place, for construction and for a later
// rename. It does not report a change itself; `renameDictationKey` does that.
void StatusMenuController::nameKeyInTitles() {
  items.shortcutItem->title = withDictationKey("按住或轻点 {key} 说话 · 写、问、做、聊、记、控走同一回路");
  items.showPermissions->title = withDictationKey("权限与 {key} 键设置…");
}

void StatusMenuController::renameDictationKey() {
  nameKeyInTitles();
  changed();
}

// Runs once, from the constructor. The order of rows matters to the updates: tasks and health
// insert their lines at index 1, so the summary must stay first in both submenus, and result
// entries are appended at the end of theirs.
void StatusMenuController::buildMenu() {
  Items& i = items;
  // The children are shared pointers, so the tree and `items` refer to the same objects. An update
  // that writes through `items` therefore changes what the menu shows without searching the tree.
  const auto submenu = [](const Item& root, std::vector<Item> children) {
    root->submenu = std::make_shared<StatusMenu>();
    root->submenu->items = std::move(children);
  };

  // The mode is fixed into each action. A click does not move the check marks by itself; they
  // follow when `updateResponseMode` is called with the new mode.
  i.responseModeAuto->action = firing(onSetResponseMode, ResponseMode::automatic);
  i.responseModeSilent->action = firing(onSetResponseMode, ResponseMode::silent);
  i.responseModeFullySilent->action = firing(onSetResponseMode, ResponseMode::fullySilent);
  submenu(i.responseModeRoot, {i.responseModeAuto, i.responseModeSilent, i.responseModeFullySilent});

  i.voiceFemaleOriginal->action = firing(onSelectVoiceProfile, VoiceProfileID::femaleOriginal);
  i.voiceMalePrimary->action = firing(onSelectVoiceProfile, VoiceProfileID::malePrimary);
  i.voicePreview->action = firing(onPreviewSelectedVoice);
  submenu(i.voiceRoot, {i.voiceFemaleOriginal, i.voiceMalePrimary, makeSeparator(), i.voicePreview});

  i.screenToggle->action = firing(onToggleScreenContext);
  i.screenCapture->action = firing(onCaptureScreenContext);
  // The last row is a fixed notice: it has no entry in `items`, so no update here can reach it.
  submenu(i.screenRoot, {i.screenStatus, i.screenScope, i.screenReceipt, makeSeparator(), i.screenToggle,
                         i.screenCapture, makeSeparator(),
                         makeItem("浏览器仅限获准域名；隐私页与未知 URL 拒绝", {}, false)});

  i.focusAgentIsland->action = firing(onFocusAgentIsland);
  i.copyAgentStatus->action = firing(onCopyLastAgentStatus);
  // Carries no new value, only the wish to toggle; the check mark of this row is not changed here.
  i.announceAllToggle->action = firing(onToggleAnnounceAll);
  submenu(i.tasksRoot, {i.taskSummary, makeSeparator(), i.focusAgentIsland, makeSeparator(), i.copyAgentStatus,
                        makeSeparator(), i.announceAllToggle});

  i.showRecentResult->action = firing(onShowRecentResult);
  i.copyRecentResult->action = firing(onCopyRecentResult);
  i.recentResultStatus->accessibilityLabel = "最近结果状态";
  i.showRecentResult->accessibilityLabel = "显示最近结果";
  // A Linux desktop has no key that opens a tray menu: the panel shows it from its status icon, and the result
  // window that opens takes no keyboard.
  i.showRecentResult->accessibilityHelp = "从面板的 Roridud 状态图标打开菜单后选择此项；结果窗口不取键盘焦点，当前输入焦点不变";
  i.copyRecentResult->accessibilityLabel = "复制最近结果";
  i.copyRecentResult->accessibilityHelp = "仅在明确选择后复制；执行前再次复验隐私与响应权限";
  i.recentResultRoot->accessibilityLabel = "最近结果";
  submenu(i.recentResultRoot, {i.recentResultStatus, makeSeparator(), i.showRecentResult, i.copyRecentResult});

  i.configureSync->action = firing(onConfigureSync);
  i.syncNow->action = firing(onSyncNow);
  i.copySyncPairingKey->action = firing(onCopySyncPairingKey);
  i.importSyncPairingKey->action = firing(onImportSyncPairingKey);
  i.disableSync->action = firing(onDisableSync);
  submenu(i.syncRoot, {i.configureSync, i.syncNow, makeSeparator(), i.copySyncPairingKey, i.importSyncPairingKey,
                       makeSeparator(), i.disableSync});

  i.personalization->action = firing(onShowPersonalization);
  i.styleProfile->action = firing(onShowStyleProfile);
  i.personalContext->action = firing(onShowPersonalContextSetup);
  i.deferredMemoryReview->action = firing(onShowDeferredMemoryReview);
  i.deferredMemoryReview->accessibilityLabel = "重新打开待确认记忆操作";
  i.deferredMemoryReview->accessibilityHelp = "只重新打开本机已存在的 Memory Card；不会重试 Save";
  // The sync submenu hangs below personalization, which is why `syncRoot` is missing from the top
  // level at the end of this method.
  submenu(i.personalizationRoot, {i.personalization, i.styleProfile, i.personalContext, i.deferredMemoryReview,
                                  makeSeparator(), i.syncRoot});

  i.openConfig->action = firing(onOpenConfig);
  i.reloadConfig->action = firing(onReloadConfig);
  i.refreshSessions->action = firing(onRefreshSessions);
  i.showPermissions->action = firing(onShowPermissions);
  submenu(i.healthRoot, {i.healthSummary, makeSeparator(), i.openConfig, i.reloadConfig, i.refreshSessions,
                         i.showPermissions});

  // Captures `this`, so the controller must still exist when the item is chosen. Without a
  // terminate function the click does nothing.
  i.quit->action = [this](const StatusMenuItem&) {
    if (terminate_) terminate_();
  };
  menu_->items = {i.activityItem,     i.shortcutItem,        makeSeparator(), i.responseModeRoot,
                  i.voiceRoot,        i.screenRoot,          i.tasksRoot,     i.recentResultRoot,
                  i.personalizationRoot, i.healthRoot,       makeSeparator(), i.quit};
}

// Compares addresses, so opening a submenu does not count: the callback fires for the root menu
// alone.
void StatusMenuController::menuWillOpen(const StatusMenu& opened) {
  if (&opened == menu_.get() && onWillOpen) onWillOpen();
}

void StatusMenuController::activate(const StatusMenuItem& item) {
  // The flags are tested again at the click, so a row that was disabled after the panel drew it
  // does not fire. Information rows have no action and end here too.
  if (item.separator || !item.enabled || !item.action) return;
  // The action may rebuild the menu: keep the item alive through its own call.
  const std::function<void(const StatusMenuItem&)> action = item.action;
  action(item);
}

// The common end of the updates. Before a listener is bound it does nothing, and the edited items
// still hold the new state for whoever reads the menu later.
void StatusMenuController::changed() {
  if (onChanged) onChanged();
}

// An error changes the symbol of the menu row, while the tray button keeps its usual one. The
// tooltip repeats the application name before the text; the accessibility value leaves it out,
// because the label already says it.
void StatusMenuController::updateActivity(const std::string& text, bool isError) {
  items.activityItem->title = "Roridud · " + text;
  items.activityItem->symbol = isError ? "exclamationmark.triangle.fill" : "sparkles";
  button_.toolTip = "Roridud · " + text;
  button_.symbol = "sparkles";
  button_.accessibilityDescription = "Roridud";
  button_.accessibilityLabel = "Roridud";
  button_.accessibilityValue = text;
  button_.accessibilityHelp = "打开 Roridud 当前状态与设置";
  changed();
}

// The three marks are each compared with the same mode, so at most one is set and the old one is
// cleared in the same call. The storage warning goes last: "输出 · 静音 · 设置存储异常".
void StatusMenuController::updateResponseMode(ResponseMode mode, bool persistenceHealthy) {
  std::string title = "输出 · ";
  switch (mode) {
    case ResponseMode::automatic:
      title += "自动";
      items.responseModeRoot->symbol = "speaker.wave.2";
      break;
    case ResponseMode::silent:
      title += "静音";
      items.responseModeRoot->symbol = "speaker.slash";
      break;
    case ResponseMode::fullySilent:
      title += "完全静音";
      items.responseModeRoot->symbol = "speaker.slash.fill";
      break;
  }
  if (!persistenceHealthy) title += " · 设置存储异常";
  items.responseModeRoot->title = title;
  items.responseModeAuto->checked = mode == ResponseMode::automatic;
  items.responseModeSilent->checked = mode == ResponseMode::silent;
  items.responseModeFullySilent->checked = mode == ResponseMode::fullySilent;
  changed();
}

// Suffixes are added in a fixed order: availability, the note that answers are not spoken, then
// the storage warning. A selected male voice that is still a candidate reads "声音 · ", its name, "
// · 待认证", " · 回答不朗读，选原声女声恢复".
void StatusMenuController::updateVoice(const AppVoiceRuntime::MenuSnapshot& snapshot, bool audioAllowed) {
  std::string title = "声音 · " + snapshot.selectedName;
  if (snapshot.selectedAvailability == VoiceProfileAvailability::unavailable) title += " · 不可用";
  if (snapshot.selectedAvailability == VoiceProfileAvailability::candidate) title += " · 待认证";
  // The choice is kept, and from then on no answer is spoken: the row says so once more, and the way back.
  if (snapshot.selectedID == VoiceProfileID::malePrimary &&
      snapshot.selectedAvailability != VoiceProfileAvailability::certified) {
    title += " · 回答不朗读，选原声女声恢复";
  }
  if (!snapshot.persistenceHealthy) title += " · 设置存储异常";
  items.voiceRoot->title = title;
  for (const AppVoiceRuntime::MenuProfile& profile : snapshot.profiles) {
    // There are two voice rows, and an id other than `malePrimary` lands on the female one. A
    // further profile would need its own row and its own case here.
    StatusMenuItem& item =
        profile.id == VoiceProfileID::malePrimary ? *items.voiceMalePrimary : *items.voiceFemaleOriginal;
    item.title = profile.displayName;
    // The item says what the owner must do ("尚未配置") where the root says what the voice is ("不可用").
    if (profile.availability == VoiceProfileAvailability::unavailable) item.title += " · 尚未配置";
    if (profile.availability == VoiceProfileAvailability::candidate) item.title += " · 待认证";
    item.checked = profile.selected;
    // A voice that is not certified stays visible but cannot be chosen. It can still be checked,
    // since the mark follows the selection and not the availability.
    item.enabled = profile.availability == VoiceProfileAvailability::certified;
  }
  // Two separate conditions: the selected voice is certified, and the caller allows audio at this
  // time.
  items.voicePreview->enabled =
      snapshot.selectedAvailability == VoiceProfileAvailability::certified && audioAllowed;
  changed();
}

void StatusMenuController::updateTasks(const StatusMenuTaskSnapshot& snapshot, bool canCopyAgentStatus) {
  StatusMenu* submenu = items.tasksRoot->submenu.get();
  // The submenu is created by `buildMenu`; without it there is nowhere to put the lines.
  if (submenu == nullptr) return;
  items.tasksRoot->title = snapshot.rootTitle();
  // Three tasks of which one waits give "活动 3  ·  待输入 1".
  items.taskSummary->title = snapshot.lines.empty() ? std::string("当前没有运行中的任务")
                                                    : "活动 " + std::to_string(snapshot.lines.size()) +
                                                          "  ·  待输入 " + std::to_string(snapshot.waitingCount());
  std::vector<std::string> titles;
  for (const StatusMenuTaskLine& line : snapshot.lines) titles.push_back(line.title());
  // The same titles in the same order keep the existing row objects, so the submenu is not
  // rebuilt. The root title, the summary and the two flags can still differ, hence the report
  // before returning.
  if (taskLineTitles_ == titles) {
    items.copyAgentStatus->enabled = canCopyAgentStatus;
    items.focusAgentIsland->enabled = snapshot.waitingCount() > 0;
    changed();
    return;
  }
  taskLineTitles_ = std::move(titles);
  // The old rows must go before the new ones are inserted, or both sets would stand in the
  // submenu.
  removeItems(*submenu, taskLineItems_);
  // Index 0 is the summary. With three tasks the new rows take 1, 2 and 3 in snapshot order and
  // push the separator down to 4.
  std::size_t index = 1;
  for (const StatusMenuTaskLine& line : snapshot.lines) {
    // A state other than confirming or running falls through to the question mark.
    const char* symbol = line.state == StatusMenuTaskState::confirming ? "hourglass"
                         : line.state == StatusMenuTaskState::running  ? "circle.fill"
                                                                       : "questionmark.circle.fill";
    Item item = makeItem(line.title(), symbol, false);
    submenu->items.insert(submenu->items.begin() + static_cast<std::ptrdiff_t>(index++), item);
    // The menu received its own copy of the pointer just before, so this one can be moved.
    // `removeItems` later needs it to find the row again.
    taskLineItems_.push_back(std::move(item));
  }
  items.copyAgentStatus->enabled = canCopyAgentStatus;
  items.focusAgentIsland->enabled = snapshot.waitingCount() > 0;
  changed();
}

void StatusMenuController::updateRecentResult(const StatusMenuRecentResultView& view) {
  items.recentResultRoot->title = view.rootTitle();
  items.recentResultStatus->title = view.statusTitle();
  items.recentResultStatus->accessibilityValue = view.statusTitle();
  // A sensitive result may be shown but not copied: in `sensitiveOnly` this item is enabled and
  // the copy item below is not.
  items.showRecentResult->enabled = view.state == StatusMenuRecentResultState::sensitiveOnly ||
                                    view.state == StatusMenuRecentResultState::available;
  items.copyRecentResult->enabled = view.state == StatusMenuRecentResultState::available;
  StatusMenu* submenu = items.recentResultRoot->submenu.get();
  // Rows are rebuilt when the entries differ from those last shown; the titles and flags above are
  // written on each call.
  if (submenu != nullptr && recentResultEntries_ != view.entries) {
    recentResultEntries_ = view.entries;
    removeItems(*submenu, recentResultLineItems_);
    // With fewer than two entries nothing is added below the fixed show and copy items. Three
    // entries add four rows, a separator and one row each. The separator is tracked like the
    // others, so when the list shrinks to one entry it disappears with them.
    if (view.entries.size() >= 2) {
      recentResultLineItems_.push_back(makeSeparator());
      submenu->items.push_back(recentResultLineItems_.back());
      for (const StatusMenuRecentResultEntry& entry : view.entries) {
        Item show = makeItem("显示此条");
        // The response id travels on the item, and the action reads it from the sender. A choice
        // is thus tied to its response and not to a position that the next update may shift.
        show->representedObject = entry.responseID;
        show->action = [this](const StatusMenuItem& sender) {
          if (sender.representedObject && onShowRecentResultEntry) onShowRecentResultEntry(*sender.representedObject);
        };
        Item copy = makeItem("复制此条");
        copy->representedObject = entry.responseID;
        copy->action = [this](const StatusMenuItem& sender) {
          if (sender.representedObject && onCopyRecentResultEntry) onCopyRecentResultEntry(*sender.representedObject);
        };
        Item line = makeItem(entry.title());
        // A screen reader gets the same words as the visible title.
        line->accessibilityLabel = line->title;
        line->submenu = std::make_shared<StatusMenu>();
        line->submenu->items = {std::move(show), std::move(copy)};
        submenu->items.push_back(line);
        recentResultLineItems_.push_back(std::move(line));
      }
    }
  }
  changed();
}

// Unavailability is tested first and wins even when a count is given; an absent count means the
// check is still running. A count of 12 puts "12 条记忆" in the root title. A count of 0 leaves the
// number out there, but the item still shows "(0)" and can be opened.
void StatusMenuController::updatePersonalization(std::optional<int> count, bool available,
                                                 const std::string& personalMCPLabel) {
  if (!available) {
    items.personalizationRoot->title = "个性化与数据 · 部分不可用";
    items.personalization->title = "纠错记忆 · 不可用";
    items.personalization->enabled = false;
  } else if (!count) {
    items.personalizationRoot->title = "个性化与数据 · 检查中";
    items.personalization->title = "纠错记忆 · 检查中";
    items.personalization->enabled = false;
  } else {
    items.personalizationRoot->title =
        *count != 0 ? "个性化与数据 · " + std::to_string(*count) + " 条记忆" : std::string("个性化与数据");
    items.personalization->title = "查看纠错记忆… (" + std::to_string(*count) + ")";
    items.personalization->enabled = true;
  }
  // Independent of the memory count, so it is set in all three cases.
  items.personalContext->title = "Personal MCP · " + personalMCPLabel;
  changed();
}

// While a sync runs, changing the folder, syncing again and disabling are all blocked. The two
// pairing-key items depend on availability alone and stay usable. Without availability the root is
// disabled along with its items.
void StatusMenuController::updateSync(bool available, bool configured, bool inProgress) {
  items.syncRoot->title = std::string("端到端同步 · ") + (configured ? "已配置" : "未配置");
  items.syncRoot->enabled = available;
  items.configureSync->title = configured ? "更换 E2EE 同步文件夹…" : "选择 E2EE 同步文件夹…";
  items.configureSync->enabled = available && !inProgress;
  items.syncNow->enabled = available && configured && !inProgress;
  items.disableSync->enabled = available && configured && !inProgress;
  items.copySyncPairingKey->enabled = available;
  items.importSyncPairingKey->enabled = available;
  changed();
}

void StatusMenuController::updateDeferredMemoryReview(int count) {
  // Asked again after every result of a running recording, mostly with the same count: an unchanged entry is not
  // drawn again.
  std::string title = count < 1 ? "待确认记忆操作 · 暂无" : "重新打开待确认记忆操作… (" + std::to_string(count) + ")";
  StatusMenuItem& entry = *items.deferredMemoryReview;
  // Title and flag start out as a count of 0 would set them, so a first call with 0 returns here
  // without a report. Counts below 1 are treated alike.
  if (entry.title == title && entry.enabled == (count >= 1)) return;
  entry.title = std::move(title);
  entry.enabled = count >= 1;
  changed();
}

void StatusMenuController::updateHealth(const StatusMenuHealthSnapshot& snapshot) {
  // Dereferenced without a test: the constructor has already built this submenu.
  StatusMenu& health = *items.healthRoot->submenu;
  items.healthRoot->title = snapshot.rootTitle();
  items.healthSummary->title = snapshot.summaryTitle();
  // A session check in progress takes precedence over lines that need attention, so the hourglass
  // shows until it is done.
  items.healthSummary->symbol = snapshot.exactSessionIsChecking() ? "hourglass"
                                : snapshot.attentionCount() > 0   ? "exclamationmark.triangle.fill"
                                                                  : "checkmark.circle.fill";
  // The rows can stay, but the root title, summary and symbol have just been written, so the
  // change is still reported.
  if (healthLines_ == snapshot.lines) {
    changed();
    return;
  }
  healthLines_ = snapshot.lines;
  removeItems(health, healthLineItems_);
  // As with the tasks, index 0 belongs to the summary and the lines follow it in snapshot order.
  std::size_t index = 1;
  for (const StatusMenuHealthLine& line : snapshot.lines) {
    Item item = makeItem(line.label + " · " + line.detail, std::string(statusMenuHealthSymbol(line.level)), false);
    health.items.insert(health.items.begin() + static_cast<std::ptrdiff_t>(index++), item);
    healthLineItems_.push_back(std::move(item));
  }
  changed();
}

// A text picture of the whole tree, submenus included. The tray button and the accessibility texts
// are not part of it.
std::string StatusMenuController::dump() const { return dumpStatusMenu(*menu_); }

}  // namespace roridud
