/*
 * Checks the tray menu that StatusMenuController builds in its constructor and then changes in
 * place. Update methods rewrite titles, symbols, checks and enabled flags, and swap the rows of
 * the health, task and recent-result sections; activate() goes the other way and runs the callback
 * bound to an item. The tests look at the result through dump(), which prints the tree as text,
 * through find(), or through the controller's items, which point at single rows. onChanged reports
 * a redraw, and some tests count its calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/DictationKeyName.hpp"
#include "statusmenu/StatusMenuController.hpp"

namespace roridud {
namespace {

// Every item that fires, found by its title under the top-level menu.
const StatusMenuItem* find(const StatusMenu& menu, const std::string& title) {
  // Depth first in menu order, a row before its submenu, so of two equal titles the earlier one is
  // returned. Titles must match in full: "自动" finds the choice, not its parent "输出 · 自动". The
  // result points into the menu and is null when nothing matches.
  for (const auto& item : menu.items) {
    if (item->title == title) return item.get();
    if (item->submenu) {
      if (const StatusMenuItem* found = find(*item->submenu, title)) return found;
    }
  }
  return nullptr;
}

// The format of dump(): two spaces of indent per level, the symbol in braces, the shortcut in
// angle brackets, "(off)" for a disabled row and "---" for a separator; a checked row, of which
// there is none yet, starts with "[x]". The comparison is exact, so a change to a row's words,
// order or starting state has to be repeated here.
constexpr const char* kInitialTree = R"(Roridud · 启动中… {sparkles} (off)
按住或轻点 右 Ctrl 说话 · 写、问、做、聊、记、控走同一回路 {keyboard} (off)
---
输出 · 自动 {speaker.wave.2}
  自动
  静音（只关闭语音）
  完全静音（包括提示音）
声音 · 原声女声 {waveform}
  原声女声
  男声 · 尚未认证
  ---
  试听当前声音
屏幕上下文 · 关闭 {rectangle.inset.filled.and.person.filled}
  状态 · 关闭 (off)
  授权范围 · 未设置 (off)
  最近凭证 · 无 (off)
  ---
  开启屏幕上下文
  捕获当前窗口一次
  ---
  浏览器仅限获准域名；隐私页与未知 URL 拒绝 (off)
任务 · 暂无运行 {checklist}
  当前没有运行中的任务 (off)
  ---
  键盘操作 Agent Island（Shift+Super+I） <shift+super+i> (off)
  ---
  复制最近 Agent 状态 (off)
  ---
  播报全部后台 agent 进度
最近结果 · 暂无 {doc.text.magnifyingglass}
  当前没有可取回的结果 (off)
  ---
  显示最近结果 <shift+ctrl+r> (off)
  复制最近结果 (off)
个性化与数据 {person.crop.circle.badge.checkmark}
  查看纠错记忆…
  查看风格画像…
  Personal MCP · 未配置
  待确认记忆操作 · 暂无 (off)
  ---
  端到端同步 · 未配置 {lock.icloud}
    选择 E2EE 同步文件夹…
    立即同步
    ---
    复制配对密钥…
    导入配对密钥…
    ---
    停用端到端同步
设置与健康 · 检查中 {checkmark.shield}
  正在检查本机设置… (off)
  ---
  打开 Gateway 配置…
  重新加载 Gateway 配置
  刷新精确会话
  权限与 右 Ctrl 键设置…
---
退出 Roridud <ctrl+q>
)";

// No update method runs first, so this pins what the constructor alone produces. The null argument
// is the quit callback, which is not needed until the quit row is activated.
TEST(StatusMenuControllerTest, BuildsTheWholeTreeOnce) {
  StatusMenuController controller(nullptr);
  EXPECT_EQ(controller.dump(), kInitialTree);
}

// The tray is drawn before the configuration is read: once it is, the rows that name the key name the configured one.
TEST(StatusMenuControllerTest, TheRowsThatNameTheKeyNameTheConfiguredOne) {
  // The controller is made before the key is named, as in the real start order; rows built after
  // the naming would not exercise the renaming.
  StatusMenuController controller(nullptr);
  int changes = 0;
  controller.onChanged = [&] { ++changes; };
  nameDictationKey("F9");
  // Takes no argument: it picks up the name set by nameDictationKey, so the two calls must come in
  // this order.
  controller.renameDictationKey();
  const std::string tree = controller.dump();
  nameDictationKey("");
  // Two rows are renamed, but the change is reported once.
  EXPECT_EQ(changes, 1);
  EXPECT_NE(tree.find("\n按住或轻点 F9 说话 · "), std::string::npos) << tree;
  EXPECT_NE(tree.find("\n  权限与 F9 键设置…\n"), std::string::npos) << tree;
  // The search is case-sensitive: it catches a title left with the old key name and passes over
  // shortcuts such as "<ctrl+q>", which are printed in lower case.
  EXPECT_EQ(tree.find("Ctrl"), std::string::npos) << tree;
}

// The callbacks append to one list, so comparing it as a whole catches a wrong callback, a missing
// one and one that fires twice.
TEST(StatusMenuControllerTest, EveryActionFiresItsCallbackAndAnUnboundOneDoesNothing) {
  int quits = 0;
  StatusMenuController controller([&] { ++quits; });
  const StatusMenu& menu = controller.menu();
  // Unbound: nothing happens and nothing fails.
  controller.activate(*find(menu, "立即同步"));

  std::vector<std::string> fired;
  // The returned closure holds its own copy of the name, since the parameter is gone once record()
  // returns, and a reference to the shared list.
  const auto record = [&](std::string name) { return [&fired, name] { fired.push_back(name); }; };
  // The numbers come from the enum values, so the expected "mode0" to "mode2" and "voice0",
  // "voice1" also pin which value each row passes on.
  controller.onSetResponseMode = [&](ResponseMode mode) { fired.push_back("mode" + std::to_string(int(mode))); };
  controller.onSelectVoiceProfile = [&](VoiceProfileID id) { fired.push_back("voice" + std::to_string(int(id))); };
  controller.onPreviewSelectedVoice = record("preview");
  controller.onToggleScreenContext = record("screenToggle");
  controller.onCaptureScreenContext = record("capture");
  controller.onShowPersonalization = record("personalization");
  controller.onShowStyleProfile = record("style");
  controller.onShowPersonalContextSetup = record("mcp");
  controller.onConfigureSync = record("configureSync");
  controller.onSyncNow = record("syncNow");
  controller.onCopySyncPairingKey = record("copyKey");
  controller.onImportSyncPairingKey = record("importKey");
  controller.onDisableSync = record("disableSync");
  controller.onOpenConfig = record("openConfig");
  controller.onReloadConfig = record("reloadConfig");
  controller.onRefreshSessions = record("refreshSessions");
  controller.onShowPermissions = record("permissions");
  controller.onToggleAnnounceAll = record("announce");
  // Titles as they stand at construction, in the order of the expected list below. There are 22 of
  // them: 21 append to the list, and the quit row goes to the callback given to the constructor.
  for (const char* title : {"自动", "静音（只关闭语音）", "完全静音（包括提示音）", "原声女声", "男声 · 尚未认证",
                            "试听当前声音", "开启屏幕上下文", "捕获当前窗口一次", "查看纠错记忆…", "查看风格画像…",
                            "Personal MCP · 未配置", "选择 E2EE 同步文件夹…", "立即同步", "复制配对密钥…",
                            "导入配对密钥…", "停用端到端同步", "打开 Gateway 配置…", "重新加载 Gateway 配置",
                            "刷新精确会话", "权限与 右 Ctrl 键设置…", "播报全部后台 agent 进度", "退出 Roridud"}) {
    const StatusMenuItem* item = find(menu, title);
    // Stops the test on a missing title, because the next line dereferences the pointer.
    ASSERT_NE(item, nullptr) << title;
    controller.activate(*item);
  }
  EXPECT_EQ(fired, (std::vector<std::string>{"mode0", "mode1", "mode2", "voice0", "voice1", "preview", "screenToggle",
                                             "capture", "personalization", "style", "mcp", "configureSync", "syncNow",
                                             "copyKey", "importKey", "disableSync", "openConfig", "reloadConfig",
                                             "refreshSessions", "permissions", "announce"}));
  EXPECT_EQ(quits, 1);

  // Only the top-level menu fires the opening callback, every time.
  int opened = 0;
  controller.onWillOpen = [&] { ++opened; };
  controller.menuWillOpen(*controller.items.healthRoot->submenu);
  controller.menuWillOpen(menu);
  controller.menuWillOpen(menu);
  EXPECT_EQ(opened, 2);
}

// Each update is made twice with the same data: an update that added rows without removing its
// earlier ones would show them twice.
TEST(StatusMenuControllerTest, DynamicSectionsReplaceTheirItemsAndSitBelowTheirSummaries) {
  StatusMenuController controller(nullptr);
  const StatusMenuHealthSnapshot health{{{"Gateway", "正在重连", StatusMenuHealthLevel::attention},
                                         {"精确会话", "检查中", StatusMenuHealthLevel::inactive}}};
  controller.updateHealth(health);
  controller.updateHealth(health);
  const StatusMenuTaskSnapshot tasks{{{"p", ProviderKind::codex, StatusMenuTaskState::waiting, {}}}};
  controller.updateTasks(tasks, true);
  controller.updateTasks(tasks, true);
  // The view is filled by hand after withState(), so the controller is tested apart from the code
  // that derives a view from envelopes.
  StatusMenuRecentResultView recent = StatusMenuRecentResultView::withState(StatusMenuRecentResultState::available);
  recent.summary = "两条";
  recent.entries = {{"r1", false, Date{}, "一"}, {"r2", true, Date{}, ""}};
  controller.updateRecentResult(recent);
  controller.updateRecentResult(recent);
  const std::string dump = controller.dump();
  // The text runs from the root to the first separator, so it also pins that the rows sit right
  // below the summary. Of the two lines one needs attention and one is inactive, hence a count of
  // 1.
  EXPECT_NE(dump.find("设置与健康 · 1 项待处理 {checkmark.shield}\n"
                      "  有 1 项需要处理 {hourglass} (off)\n"
                      "  Gateway · 正在重连 {exclamationmark.triangle.fill} (off)\n"
                      "  精确会话 · 检查中 {minus.circle} (off)\n"
                      "  ---\n"),
            std::string::npos)
      << dump;
  // The keyboard and copy rows print without "(off)" here, though both are disabled at
  // construction.
  EXPECT_NE(dump.find("任务 · 1 项待输入 {checklist}\n"
                      "  活动 1  ·  待输入 1 (off)\n"
                      "  p · Codex · 等待输入 {questionmark.circle.fill} (off)\n"
                      "  ---\n"
                      "  键盘操作 Agent Island（Shift+Super+I） <shift+super+i>\n"
                      "  ---\n"
                      "  复制最近 Agent 状态\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("  复制最近结果\n  ---\n  回应 · "), std::string::npos) << dump;
  // Four fixed rows (status, separator, show, copy), then a separator and two entries.
  EXPECT_EQ(controller.items.recentResultRoot->submenu->items.size(), 4u + 3u);

  // An entry's show and copy carry its id; one entry lists nothing.
  std::vector<std::string> shown;
  controller.onShowRecentResultEntry = [&](const std::string& id) { shown.push_back("show " + id); };
  controller.onCopyRecentResultEntry = [&](const std::string& id) { shown.push_back("copy " + id); };
  // Index 5 is the first entry: 0 to 3 are the fixed rows and 4 is the separator. Its submenu
  // holds show, then copy. The reference must not be used after the next updateRecentResult, which
  // replaces these rows.
  const auto& entry = *controller.items.recentResultRoot->submenu->items[5];
  controller.activate(*entry.submenu->items[0]);
  controller.activate(*entry.submenu->items[1]);
  EXPECT_EQ(shown, (std::vector<std::string>{"show r1", "copy r1"}));
  recent.entries.pop_back();
  controller.updateRecentResult(recent);
  // With a single entry left, the separator above the list goes too: 7 rows become 4.
  EXPECT_EQ(controller.items.recentResultRoot->submenu->items.size(), 4u);
}

// A key chord a title or a help text names is one the menu binds: a help that sends the user to a key this
// desktop does not have (the original platform's menu-bar key) helps nobody.
TEST(StatusMenuControllerTest, EveryKeyChordAnEntryNamesIsBound) {
  StatusMenuController controller(nullptr);
  // "Shift+Super+I", "Control-F2", "ctrl+q" in one form: lower case, the modifiers sorted, the key last.
  const auto chord = [](std::vector<std::string> parts) {
    // Lower-casing comes first so that "Control" is recognized as "control" and renamed.
    // "Shift+Super+I" and an item's super, shift, "i" both end as "shift+super+i".
    for (std::string& part : parts) {
      // The cast matters: std::tolower is undefined for a negative char other than EOF.
      for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (part == "control") part = "ctrl";
    }
    // The sort stops before the last element so that the key stays last. The range needs at least
    // one part, which both callers provide.
    std::sort(parts.begin(), parts.end() - 1);
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "+") + part;
    return joined;
  };
  std::set<std::string> bound;
  std::vector<std::pair<std::string, std::string>> named;  // the chord and where it was named
  // A modifier followed by one or more parts joined with "-" or "+", in either case. It also lists
  // modifiers that the menu does not bind, so that a chord naming one of them is found and then
  // fails the test.
  const std::regex pattern(R"((?:control|ctrl|shift|super|alt|meta|option|command|cmd|fn)(?:[-+][a-z0-9]+)+)",
                           std::regex::icase);
  // A std::function rather than auto, because the lambda calls itself by name for submenus and
  // captures itself by reference.
  std::function<void(const StatusMenu&)> walk = [&](const StatusMenu& menu) {
    for (const auto& item : menu.items) {
      if (!item->keyEquivalent.empty()) {
        // An item without the super flag is bound with ctrl: the quit row, with key "q" and no
        // flags, gives "ctrl+q".
        std::vector<std::string> parts{item->superModifier ? "super" : "ctrl"};
        if (item->shiftModifier) parts.emplace_back("shift");
        parts.push_back(item->keyEquivalent);
        bound.insert(chord(parts));
      }
      for (const std::string& text : {item->title, item->accessibilityHelp}) {
        // The iterator refers into text, which stays alive because the list holding the two copies
        // lasts for the whole loop.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
          std::vector<std::string> parts;
          std::string part;
          for (const char c : it->str()) {
            if (c == '+' || c == '-') {
              // Hands over the finished part and leaves an empty one for the characters that
              // follow.
              parts.push_back(std::exchange(part, {}));
            } else {
              part += c;
            }
          }
          // No separator follows the key, so the last part is added here: in "Shift+Super+I" the
          // loop pushes two parts and this pushes "I".
          parts.push_back(part);
          named.emplace_back(chord(parts), text);
        }
      }
      if (item->submenu) walk(*item->submenu);
    }
  };
  // The whole tree is walked before anything is compared, since a chord may be named in a row that
  // comes before the one binding it.
  walk(controller.menu());
  // If the pattern matched nothing, the loop below would pass without checking anything.
  ASSERT_FALSE(named.empty());
  for (const auto& [keys, text] : named) EXPECT_TRUE(bound.contains(keys)) << keys << " in \"" << text << "\"";
}

// One controller goes through all the steps, so state left by one step carries into the next and
// their order matters.
TEST(StatusMenuControllerTest, EnablementFollowsEachState) {
  StatusMenuController controller(nullptr);
  const auto& i = controller.items;
  struct SyncCase {
    bool available, configured, inProgress;
    // Expected flags; "copy" stands for both pairing-key rows, copy and import.
    bool root, choose, now, copy, disable;
  };
  // Unavailable disables everything. Without a folder there is nothing to sync or disable, but a
  // folder can be chosen and keys handled. While a sync runs, choosing, syncing and disabling are
  // held back and the key rows stay enabled.
  for (const SyncCase& c : std::vector<SyncCase>{{false, false, false, false, false, false, false, false},
                                                 {true, false, false, true, true, false, true, false},
                                                 {true, true, false, true, true, true, true, true},
                                                 {true, true, true, true, false, false, true, false}}) {
    controller.updateSync(c.available, c.configured, c.inProgress);
    EXPECT_EQ(i.syncRoot->enabled, c.root);
    EXPECT_EQ(i.configureSync->enabled, c.choose);
    EXPECT_EQ(i.syncNow->enabled, c.now);
    EXPECT_EQ(i.copySyncPairingKey->enabled, c.copy);
    EXPECT_EQ(i.importSyncPairingKey->enabled, c.copy);
    EXPECT_EQ(i.disableSync->enabled, c.disable);
  }
  // The last case was configured, so the row now offers to replace the folder; at construction it
  // offered to choose one.
  EXPECT_EQ(i.configureSync->title, "更换 E2EE 同步文件夹…");

  // A sensitive result may be opened on screen but not put on the clipboard.
  controller.updateRecentResult(StatusMenuRecentResultView::withState(StatusMenuRecentResultState::sensitiveOnly));
  EXPECT_TRUE(i.showRecentResult->enabled);
  EXPECT_FALSE(i.copyRecentResult->enabled);

  AppVoiceRuntime::MenuSnapshot voices;
  voices.selectedName = "男声";
  voices.selectedID = VoiceProfileID::malePrimary;
  voices.selectedAvailability = VoiceProfileAvailability::candidate;
  voices.persistenceHealthy = true;
  voices.profiles = {{VoiceProfileID::femaleOriginal, "原声女声", VoiceProfileAvailability::certified, false},
                     {VoiceProfileID::malePrimary, "男声", VoiceProfileAvailability::candidate, true}};
  // The selected voice is only a candidate: its row stays checked, to show the choice, but cannot
  // be picked again or previewed, and the root title says how to get spoken answers back.
  controller.updateVoice(voices, true);
  EXPECT_EQ(i.voiceRoot->title, "声音 · 男声 · 待认证 · 回答不朗读，选原声女声恢复");
  EXPECT_EQ(i.voiceMalePrimary->title, "男声 · 待认证");
  EXPECT_TRUE(i.voiceMalePrimary->checked);
  EXPECT_FALSE(i.voiceMalePrimary->enabled);
  EXPECT_FALSE(i.voicePreview->enabled);

  // The false flag adds the storage warning to the title; the mode itself is still applied, and
  // the check sits on one row of the three.
  controller.updateResponseMode(ResponseMode::fullySilent, false);
  EXPECT_EQ(i.responseModeRoot->title, "输出 · 完全静音 · 设置存储异常");
  EXPECT_EQ(i.responseModeRoot->symbol, "speaker.slash.fill");
  EXPECT_TRUE(i.responseModeFullySilent->checked && !i.responseModeAuto->checked && !i.responseModeSilent->checked);

  // No count yet means still checking, which differs from a count of zero: the row stays disabled
  // until a number arrives.
  controller.updatePersonalization(std::nullopt, true, "未配置");
  EXPECT_EQ(i.personalizationRoot->title, "个性化与数据 · 检查中");
  EXPECT_FALSE(i.personalization->enabled);
  controller.updatePersonalization(3, true, "已连接 1 个来源");
  EXPECT_EQ(i.personalizationRoot->title, "个性化与数据 · 3 条记忆");
  EXPECT_EQ(i.personalization->title, "查看纠错记忆… (3)");
  EXPECT_EQ(i.personalContext->title, "Personal MCP · 已连接 1 个来源");
  // With the flag false the root title reports partial unavailability instead of a count of 0.
  controller.updatePersonalization(0, false, "运行时不可用");
  EXPECT_EQ(i.personalizationRoot->title, "个性化与数据 · 部分不可用");

  int changes = 0;
  controller.onChanged = [&] { ++changes; };
  // Starting from none pending, 2 is a change, the second 2 is not, 0 is a change and the second 0
  // is not: two reports. onChanged is set just above, so earlier updates are not counted.
  for (const int count : {2, 2, 0, 0}) controller.updateDeferredMemoryReview(count);
  EXPECT_EQ(changes, 2) << "an unchanged count redraws nothing";
  // The loop ended at 0, so the count is raised again before the enabled form of the row is
  // checked.
  controller.updateDeferredMemoryReview(2);
  EXPECT_EQ(i.deferredMemoryReview->title, "重新打开待确认记忆操作… (2)");
  EXPECT_TRUE(i.deferredMemoryReview->enabled);

  controller.updateActivity("E2EE Sync 未完成；加密 outbox 保留待重试", true);
  EXPECT_EQ(i.activityItem->title, "Roridud · E2EE Sync 未完成；加密 outbox 保留待重试");
  EXPECT_EQ(i.activityItem->symbol, "exclamationmark.triangle.fill");
  // The warning symbol goes on the activity row and the tray button keeps its own. The button's
  // accessibility value is the bare message, without the "Roridud · " prefix the row carries.
  EXPECT_EQ(controller.button().symbol, "sparkles");
  EXPECT_EQ(controller.button().accessibilityValue, "E2EE Sync 未完成；加密 outbox 保留待重试");
}

}  // namespace
}  // namespace roridud
