#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "response/envelope/model/ResponseMode.hpp"
#include "speech/AppVoiceRuntime.hpp"
#include "speech/model/VoiceProfileID.hpp"
#include "statusmenu/lines/StatusMenuLines.hpp"

namespace roridud {

struct StatusMenu;

// One entry of the status menu as the tray shows it. The tray's view mirrors these values; it keeps no state of
// its own, so what the controller (or the application, for the screen-context items) last set is what shows.
struct StatusMenuItem {
  std::string title;
  // A symbol name the view maps onto an icon theme name; empty for none.
  std::string symbol;
  bool separator = false;
  bool enabled = true;
  // Has an on/off state (the modes, the voices, the screen toggle, the announce-all toggle); `checked` is it.
  bool checkable = false;
  bool checked = false;
  // A key equivalent ("q" with Ctrl, "i" with Shift+Ctrl ...); empty for none. `superModifier` puts Super in
  // Ctrl's place, for an entry that names a shortcut the desktop delivers from any window (the island's).
  std::string keyEquivalent;
  bool shiftModifier = false;
  bool superModifier = false;
  std::string accessibilityLabel;
  std::string accessibilityHelp;
  std::string accessibilityValue;
  // The response id an entry's show and copy items carry.
  std::optional<std::string> representedObject;
  std::function<void(const StatusMenuItem&)> action;
  std::shared_ptr<StatusMenu> submenu;
};

struct StatusMenu {
  std::vector<std::shared_ptr<StatusMenuItem>> items;
};

// What the tray's icon says about the application: never a warning symbol, whatever the activity.
struct StatusMenuButton {
  std::string symbol = "sparkles";
  std::string accessibilityDescription = "Roridud";
  std::string toolTip = "Roridud · 启动中";
  std::string accessibilityLabel = "Roridud";
  std::string accessibilityValue = "启动中";
  std::string accessibilityHelp = "打开 Roridud 当前状态与设置";
};

// The one status item and its menu: activity, output and voice choices, screen context, tasks, recent results,
// personalization, end-to-end sync and the health checks. It holds no policy: it builds the tree once, shows what
// the application tells it through the update operations, and reports every choice through the callbacks the
// application binds. The only action it performs itself is quitting.
//
// Threading: main loop only.
class StatusMenuController {
 public:
  // `terminate` ends the application (the quit item).
  explicit StatusMenuController(std::function<void()> terminate);
  StatusMenuController(const StatusMenuController&) = delete;
  StatusMenuController& operator=(const StatusMenuController&) = delete;

  std::function<void()> onWillOpen;
  std::function<void(ResponseMode)> onSetResponseMode;
  std::function<void(VoiceProfileID)> onSelectVoiceProfile;
  std::function<void()> onPreviewSelectedVoice;
  std::function<void()> onToggleScreenContext;
  std::function<void()> onCaptureScreenContext;
  std::function<void()> onShowPersonalization;
  std::function<void()> onShowStyleProfile;
  std::function<void()> onShowPersonalContextSetup;
  std::function<void()> onShowDeferredMemoryReview;
  std::function<void()> onConfigureSync;
  std::function<void()> onSyncNow;
  std::function<void()> onCopySyncPairingKey;
  std::function<void()> onImportSyncPairingKey;
  std::function<void()> onDisableSync;
  std::function<void()> onShowRecentResult;
  std::function<void()> onCopyRecentResult;
  std::function<void(const std::string& responseID)> onShowRecentResultEntry;
  std::function<void(const std::string& responseID)> onCopyRecentResultEntry;
  std::function<void()> onCopyLastAgentStatus;
  std::function<void()> onFocusAgentIsland;
  std::function<void()> onOpenConfig;
  std::function<void()> onReloadConfig;
  std::function<void()> onRefreshSessions;
  std::function<void()> onShowPermissions;
  std::function<void()> onToggleAnnounceAll;

  // Told after every change of the tree or the button, for the view to show it.
  std::function<void()> onChanged;

  using Item = std::shared_ptr<StatusMenuItem>;
  // Created once and kept; the screen-context items and the announce-all toggle are set by the application
  // directly (followed by `changed()`).
  struct Items {
    Item activityItem, shortcutItem, responseModeRoot, responseModeAuto, responseModeSilent, responseModeFullySilent,
        voiceRoot, voiceFemaleOriginal, voiceMalePrimary, voicePreview, screenRoot, tasksRoot, recentResultRoot,
        personalizationRoot, healthRoot, announceAllToggle, screenStatus, screenScope, screenToggle, screenCapture,
        screenReceipt, taskSummary, focusAgentIsland, copyAgentStatus, recentResultStatus, showRecentResult,
        copyRecentResult, personalization, styleProfile, personalContext, deferredMemoryReview, syncRoot,
        configureSync, syncNow, copySyncPairingKey, importSyncPairingKey, disableSync, healthSummary, openConfig,
        reloadConfig, refreshSessions, showPermissions, quit;
  };
  Items items;

  [[nodiscard]] const StatusMenu& menu() const { return *menu_; }
  [[nodiscard]] const StatusMenu& healthMenu() const { return *healthRoot().submenu; }
  [[nodiscard]] const StatusMenuButton& button() const { return button_; }

  // The view reports a menu being opened; only the top-level menu fires `onWillOpen`, every time.
  void menuWillOpen(const StatusMenu& opened);
  // The view reports a click. A disabled item, a separator or an unbound callback does nothing.
  void activate(const StatusMenuItem& item);
  // Tells the view; for the application's direct edits of the screen items and the toggle.
  void changed();

  void updateActivity(const std::string& text, bool isError);
  void updateResponseMode(ResponseMode mode, bool persistenceHealthy);
  void updateVoice(const AppVoiceRuntime::MenuSnapshot& snapshot, bool audioAllowed);
  void updateTasks(const StatusMenuTaskSnapshot& snapshot, bool canCopyAgentStatus);
  void updateRecentResult(const StatusMenuRecentResultView& view);
  void updatePersonalization(std::optional<int> count, bool available, const std::string& personalMCPLabel);
  void updateSync(bool available, bool configured, bool inProgress);
  void updateDeferredMemoryReview(int count);
  void updateHealth(const StatusMenuHealthSnapshot& snapshot);
  // Names the configured dictation key (base/DictationKeyName) in the rows that speak of it, once the
  // configuration has been read.
  void renameDictationKey();

  // The tree as indented lines (title, symbol, state), for tests and for reading what the user sees.
  [[nodiscard]] std::string dump() const;

 private:
  [[nodiscard]] const StatusMenuItem& healthRoot() const { return *items.healthRoot; }
  void buildMenu();
  void nameKeyInTitles();

  std::function<void()> terminate_;
  std::shared_ptr<StatusMenu> menu_;
  StatusMenuButton button_;
  std::vector<Item> taskLineItems_;
  std::vector<Item> recentResultLineItems_;
  std::vector<Item> healthLineItems_;
  // What the dynamic items show now: an update with the same lines keeps them (and the view's entries) as they are.
  std::optional<std::vector<std::string>> taskLineTitles_;
  std::optional<std::vector<StatusMenuRecentResultEntry>> recentResultEntries_;
  std::optional<std::vector<StatusMenuHealthLine>> healthLines_;
};

// The tree below `menu` as the controller's dump writes it.
[[nodiscard]] std::string dumpStatusMenu(const StatusMenu& menu);

}  // namespace roridud
