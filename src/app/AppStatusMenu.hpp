#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/sessions/AgentSession.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/WeakPtr.hpp"
#include "delivery/TextDeliveryControlLane.hpp"
#include "response/envelope/model/ResponseMode.hpp"
#include "shell/InterfaceState.hpp"
#include "speech/model/VoiceProfileID.hpp"
#include "statusmenu/StatusMenuState.hpp"

namespace roridud {

class AgentIslandController;
class AnchoredInsertionLedger;
class AnnouncementTriage;
class RecentDeliveryLog;
class CorrectionLearningEngine;
class ResponseModeApplication;
class ResponseModeStore;
class SessionCorrectionHotwords;
class Pasteboard;
class PasteboardSnapshotCapturing;
class SensitiveClipboardExpiry;
class StatusMenuController;
namespace sync {
class SyncRootKeyManaging;
class SyncRuntimeController;
}  // namespace sync

// The application's side of the status menu: it binds every callback of the menu, the output, health,
// configuration, task-status, personalization, sync and announce-all actions to its own answers and the voice,
// recent-result, style-profile, screen-context, memory-review and reload entries to what the composition built, refreshes those sections whenever the menu opens (the
// health section from a fresh snapshot, the exact sessions read off the main loop), and answers each action on the
// single status line. The dialogs are Qt message boxes run modally, each named so that a test can find it.
//
// Threading: main loop only; the sessions document and the count of learned corrections are read on a queue of
// its own, and the personal MCP sources probed on theirs; the answers come back to main and are dropped once this
// object is gone.
class AppStatusMenu {
 public:
  static constexpr std::string_view kCorrectionsDialog = "roridud.learned-corrections";
  static constexpr std::string_view kClearCorrectionsDialog = "roridud.clear-corrections";
  static constexpr std::string_view kMissingConfigDialog = "roridud.missing-gateway-config";
  static constexpr std::string_view kPersonalContextDialog = "roridud.personal-mcp-setup";
  static constexpr std::string_view kSyncFolderDialog = "roridud.sync-folder";
  static constexpr std::string_view kPairingKeyDialog = "roridud.sync-pairing-key";
  static constexpr std::string_view kImportPairingKeyDialog = "roridud.sync-import-pairing-key";
  static constexpr std::string_view kDisableSyncDialog = "roridud.sync-disable";
  static constexpr std::string_view kPermissionsDialog = "roridud.permissions";
  static constexpr std::string_view kNotOpenedDialog = "roridud.not-opened";

  // The entries whose work belongs to other parts of the composition, handed on as chosen; each must be safe to
  // call while this object lives.
  struct Elsewhere {
    std::function<void(VoiceProfileID)> selectVoiceProfile;
    std::function<void()> previewSelectedVoice;
    // Without an id: the sensitive result held in memory, else the latest kept answer.
    std::function<void(const std::optional<std::string>& responseID)> showRecentResult;
    std::function<void(const std::optional<std::string>& responseID)> copyRecentResult;
    std::function<void()> showStyleProfile;
    std::function<void()> toggleScreenContext;
    std::function<void()> captureScreenContext;
    std::function<void()> showDeferredMemoryReview;
    std::function<void()> reloadConfig;
  };

  struct Dependencies {
    StatusMenuController& menu;
    Executor& main;
    InterfaceState& status;
    ResponseModeStore& modes;
    ResponseModeApplication& modeApplication;
    // Everything the health section shows but the exact sessions and the personal MCP probe's answer.
    std::function<StatusMenuHealthInputs()> healthInputs;
    // Probes the personal MCP sources off the main loop; the answer may come on any thread, and is nothing when
    // the probe was cut short (a privacy boundary, the quit).
    std::function<void(std::function<void(std::optional<PersonalMCPHealthSummary>)>)> probePersonalMCP;
    std::function<void(std::string_view)> log;
    // The recent-result section from the answers kept now (an expired one is no longer offered).
    std::function<void()> refreshRecentResults;
    // The sessions document; called on this object's own queue, so it must be safe off main.
    std::function<std::vector<AgentSession>()> readSessions;
    // The owner's learned corrections; null until the store opened or when they could not be loaded. The
    // engine must outlive this object.
    std::function<CorrectionLearningEngine*()> corrections;
    SessionCorrectionHotwords& hotwords;
    AnchoredInsertionLedger& insertionLedger;
    // What was written lately, which a spoken "不是X，是Y" corrects; emptied with everything learned.
    RecentDeliveryLog& deliveries;
    // The explicit clipboard copy (through the privacy fence and the delivery lane).
    std::function<void(std::string text, std::function<void(ExplicitClipboardCopyOutcome)> done)> copy;
    std::function<void()> activateSecureInputBoundary;
    std::function<std::optional<std::string>()> lastAgentStatus;
    // The agent runs' task lines by run id, as the runtime's outputs left them; empty without agents.
    std::function<std::map<std::string, StatusMenuTaskLine>()> taskLines;
    // The Agent Island, whose question or approval the keyboard entry focuses; null without agents or a display.
    std::function<AgentIslandController*()> island;
    // The desktop's default opener for a file or folder; `done` learns, on main, whether it opened it.
    std::function<void(const std::filesystem::path&, std::function<void(bool opened)> done)> open;
    std::filesystem::path home;
    // Folder sync; null until the store is open. A pass runs on this object's queue, so the controller must
    // outlive it.
    std::function<sync::SyncRuntimeController*()> sync;
    std::function<sync::SyncRootKeyManaging*()> pairing;
    // Where the pairing key is offered, concealed, and the capture of what the clipboard held before.
    std::shared_ptr<Pasteboard> pasteboard;
    std::function<PasteboardSnapshotCapturing&()> clipboardSnapshots;
    Clock& clock;
    // The screen-context submenu, rendered again as the menu opens; unset: left as it is.
    std::function<void()> refreshScreenContext = {};
    // The board whose mode the announce-all toggle switches between every agent's progress and only what needs the
    // user; must outlive this object. Null: the toggle is left unbound.
    AnnouncementTriage* announcements = nullptr;
    Elsewhere elsewhere = {};
  };

  // The desktop's default opener (xdg-open), its output dropped; `done` runs on the Qt loop with whether it
  // ended well (it ends with an error when no application on this desktop opens the file). An opener that
  // outlives the program is left running, never waited for at the quit.
  static void openWithDesktop(const std::filesystem::path& path, std::function<void(bool opened)> done);

  explicit AppStatusMenu(Dependencies dependencies);
  ~AppStatusMenu();
  AppStatusMenu(const AppStatusMenu&) = delete;
  AppStatusMenu& operator=(const AppStatusMenu&) = delete;

  // Every section this object owns, the health section last; starts a sessions read unless one runs.
  void refresh();
  void refreshSessionHealth();
  // The health section alone, from the inputs as they are now.
  void refreshHealth();

  void setResponseMode(ResponseMode mode);
  void openConfig();
  void copyLastAgentStatus();
  void copyToPasteboard(const std::string& text);
  void showPersonalization();
  void showPersonalContextSetup();
  void showPermissionSetup();
  void updatePersonalizationMenu();
  void refreshPersonalMCPHealth();
  void updateSyncMenu();
  void updateTasksMenu();
  // The toggle's check mark from the board's mode.
  void updateAnnounceMenu();
  void toggleAnnounceAll();
  void configureSyncFolder();
  void syncNow();
  void copySyncPairingKey();
  void importSyncPairingKey();
  void disableSync();

  [[nodiscard]] StatusMenuHealthSnapshot makeStatusMenuHealthSnapshot() const;
  [[nodiscard]] std::filesystem::path configFile() const;

 private:
  void updateResponseModeMenu();
  [[nodiscard]] std::string personalMCPLabel() const;
  void forget(CorrectionLearningEngine& engine, const std::string& memoryID, const std::string& cue,
              const std::string& preferredValue);
  void clearAll(CorrectionLearningEngine& engine);
  // Opens `target` with the desktop's opener; when nothing opened it, a dialog titled `title` says where it is.
  void openOrSayWhere(const std::filesystem::path& target, std::string title);

  Dependencies d_;
  std::vector<AgentSession> cachedSessions_;
  bool sessionHealthLoaded_ = false;
  bool sessionHealthRefreshInFlight_ = false;
  std::optional<int> personalizationCount_;
  bool personalizationRefreshInFlight_ = false;
  std::optional<PersonalMCPHealthSummary> personalMCPHealth_;
  bool personalMCPHealthRefreshInFlight_ = false;
  bool personalMCPColdStartDisclosureLogged_ = false;
  bool syncConfigured_ = false;
  bool syncConfigurationLoaded_ = false;
  bool syncConfigurationReadInFlight_ = false;
  // Takes the pairing key off the clipboard after 60 s unless something else was copied meanwhile.
  std::unique_ptr<SensitiveClipboardExpiry> pairingKeyExpiry_;
  // Both drain on destruction, after the factory below has dropped every answer still to come. A sync pass has a
  // queue of its own: a first pass after a backlog takes seconds, and the menu's reads (session health, the
  // personalization count) must not wait behind it.
  SerialQueue syncPasses_{"com.internal.roridud.sync-passes"};
  SerialQueue reads_{"com.internal.roridud.status-menu-reads"};
  WeakPtrFactory<AppStatusMenu> weakFactory_{this};
};

}  // namespace roridud
