#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/PendingWork.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/Timer.hpp"
#include "foundation/AppProcessMode.hpp"
#include "shell/AppConfig.hpp"
#include "shell/InterfaceState.hpp"

namespace roridud {

class AppComposition;
class AppObserverJourneys;
class AppObserverPreferences;
class AppSignedObserver;
class AppStatusMenu;
class Clock;
class SyntheticQACampaign;
class BoundedSessionResourceQACampaign;
class Executor;
class LinuxAppPorts;
class LivePerformanceQAExportState;
class LongDictationQAResultExportState;
struct TurnFinalResult;
class SecretStore;
class SingleInstanceLease;
class SpeakingIndicator;
class SpeakingIndicatorController;
class StatusMenuTrayView;

// The one coordinator of the tray application: constructed at process entry, launched just before the main loop runs,
// stopped when the loop ends. It holds the process mode, the single-instance lease, the configuration and the
// interface state, and builds the status item in the full modes and, once a configuration is loaded, the fn-key
// dictation over the desktop's adapters (`AppComposition` over `LinuxAppPorts`).
//
// Threading: main executor only, but for `releaseKeyringForQuit`.
class AppDelegate {
 public:
  // The status line's idle words while no configuration is in force.
  static constexpr std::string_view kUnconfiguredIdleTitle = "未配置，无法听写；请运行 make install";

  // What the launch reads and asks of the desktop before it builds anything: the configuration and, for one that
  // loaded, why its dictation key cannot serve (nothing when it can). It waits on other processes and touches
  // nothing the launch owns, so `prepare` starts it on a thread of its own at process entry, while Qt starts; the
  // launch takes it once the lease is held. In any mode but the normal one it finds nothing.
  struct Preparation {
    std::optional<AppConfig> config;
    // Why the file there was refused (AppConfigReading); empty when there is none.
    std::optional<std::string> configRefusal;
    std::optional<std::string> keyRefusal;
  };
  struct Preparing {
    std::future<Preparation> preparation;
    // For a key that can serve, the same thread then connects the accessibility library, which the launch first
    // needs only after it has composed the dictation. Waited for when the delegate goes.
    std::future<void> desktop;
    // What the start leaves until the tray is made (the rules' warm-ups), run once on main: right after the tray
    // is made and its icon shown if the session bus has answered, or as a mode without a tray launches. Unset:
    // nothing.
    std::function<void()> behindTheTray = {};
  };
  [[nodiscard]] static Preparing prepare(AppProcessMode mode);

  // `requestExit` ends the main loop with the given status; it is called from a posted job, never inline.
  AppDelegate(Executor& main, Clock& clock, ProcessEnvironment environment, Preparing preparing,
              std::function<void(int)> requestExit);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching();
  // Ends the main loop on its next turn; termination in order then runs in applicationWillTerminate().
  void requestTermination(int status = 0);
  void applicationWillTerminate();
  // Any thread (the quit signal's own, while main may be inside a keyring call that a prompt nobody answers keeps
  // open): once the kept results' records queued by now are written (at most a bound), every wait on the keyring
  // ends and every later call is refused, so that main gets to the quit.
  void releaseKeyringForQuit();
  // The session bus answered: the tray is shown and accessibility asked for again, which waited for it.
  void sessionBusAnswered();
  // Qt's connection to the session bus is made, which is all a panel's watcher needs to take the tray's item:
  // said from the bus's watch before the bus counts as answered (it then asks for the accessibility bus, a round
  // trip or more). From any thread; for the whole process, as Qt's connection is.
  static void toolkitConnectedToTheBus();
  // The tray icon is what a user sees of a start: its item goes up the moment Qt's connection to the session bus
  // is made, at the launch's first step after it was, and the rest is composed behind it (its menu fills in as the
  // parts come up); where no panel's watcher takes the item, Qt's own icon stands in once the bus has answered.
  // Never waits for the bus: while it has not answered, the composition goes on and the answer shows the icon.
  void showTrayOnceTheBusAnswered();
  // The accessibility bus answered after the launch: accessibility is asked for again.
  void accessibilityBusAnswered();
  // The main loop first waits for work: what the launch left for after it (the tray's microphone row, which waits
  // on the sound server) is done now.
  void loopFirstIdle();

  [[nodiscard]] bool terminationRequested() const { return terminationRequested_; }
  // Any thread: a quit signal came, which main may not have run yet (it may be inside a call that waits on the
  // bus): what main would still start on a bus is left undone.
  [[nodiscard]] bool quitSignalled() const { return quitSignalled_.load(); }
  [[nodiscard]] AppProcessMode processMode() const { return processMode_; }
  [[nodiscard]] const std::optional<AppConfig>& config() const { return config_; }
  [[nodiscard]] InterfaceState& interfaceState() { return interfaceState_; }
  // Null until launch has composed the dictation, and after termination.
  [[nodiscard]] AppComposition* composition() { return composition_.get(); }

 private:
  bool acquireSingleInstanceLease();
  // The live-performance export, armed (or left off, said in the log) when the delegate is made.
  std::unique_ptr<LivePerformanceQAExportState> livePerformanceQAExport_;
  std::unique_ptr<LongDictationQAResultExportState> longDictationQAExport_;
  // Takes the preparation and, with a usable configuration, composes the dictation; says why not otherwise.
  void launchDictation();
  // The desktop's ports for the configuration in force, and the keyring a quit releases.
  void buildDesktopPorts();
  // Each long dictation assembled from checkpoints, offered to the long-form QA export.
  [[nodiscard]] std::function<void(const TurnFinalResult&, std::size_t)> longDictationExport();
  void composeDictation();
  // Runs the preparation's `behindTheTray`, the first time only.
  void startBehindTheTray();
  void tearDownDictation();
  // The owner's durable preferences over the composition's stores, for the observer's journal; none before it.
  [[nodiscard]] std::optional<AppObserverPreferences> observerPreferences();
  // The launch recovery of what an observer run left journaled, once the composition is ready (in the normal and
  // the observer modes); logs one line when it restored something.
  void recoverObserverPreferences();
  // The synthetic QA mode's launch: its campaign loaded, or the process ended without a word; then the program
  // composed around it without the tray, the owner's store or the agents, and its turn started after its delay
  // (AppDelegateSyntheticQA.cpp).
  void launchSyntheticQA();
  void composeSyntheticQA();
  // The campaign's end: status 74 at once when its result could not be written, otherwise the termination
  // `delaySeconds` later.
  void terminateSyntheticQA(bool resultWritten, double delaySeconds);
  // The bounded-session resource QA mode's launch: its campaign loaded and started, nothing else built.
  void launchBoundedSessionResourceQA();
  // The status menu's "重新加载 Gateway 配置": the configuration file read again, and the gateway made anew for it.
  void reloadConfig();
  // The status line (also once idle again) and the log say that no configuration is in force, and why: none was
  // found, or the file was refused for `refusal`.
  void sayConfigurationUnused(const std::optional<std::string>& refusal);

  Executor& main_;
  Clock& clock_;
  const ProcessEnvironment environment_;
  const AppProcessMode processMode_;
  std::future<Preparation> preparation_;
  std::future<void> desktopPreparation_;
  std::function<void()> behindTheTray_;
  std::function<void(int)> requestExit_;
  bool terminationRequested_ = false;
  bool sessionBusAnswered_ = false;
  bool loopIdled_ = false;
  bool accessibilityAskedOnTheBus_ = false;
  // How long a requested exit waits for the voice turn's run to come back to the loop, within the quit's 2 s.
  Timer quitBound_{clock_, main_};
  std::unique_ptr<SingleInstanceLease> singleInstanceLease_;
  // The synthetic QA mode's one campaign, once its manifest was accepted.
  std::unique_ptr<SyntheticQACampaign> syntheticQA_;
  TimerHandle syntheticQATermination_;
  // The resource QA mode's one campaign, once its manifest was accepted.
  std::unique_ptr<BoundedSessionResourceQACampaign> boundedSessionResourceQA_;
  // The observer modes' campaign and driver, once the launch manifest was accepted.
  std::unique_ptr<AppSignedObserver> signedObserver_;
  // The observer journeys' steps over the composition; gone before it.
  std::unique_ptr<AppObserverJourneys> observerJourneys_;
  // The same lock in the agent voice state folder, beside "voice-lease.json".
  std::unique_ptr<SingleInstanceLease> voiceStateLease_;
  std::optional<AppConfig> config_;
  // The configuration file is there but was refused (the health section's gateway row says so).
  bool configurationRefused_ = false;
  // Why the previous run ended abnormally, as its crash marker said; the health section shows it.
  std::optional<std::string> lastAbnormalExitForMenu_;
  std::unique_ptr<StatusMenuTrayView> statusMenu_;
  std::unique_ptr<SpeakingIndicatorController> speakingIndicator_;
  std::unique_ptr<SpeakingIndicator> speakingIndicatorPort_;
  InterfaceState interfaceState_;
  // After the interface state, which they report to; torn down first, the composition before its ports.
  std::unique_ptr<LinuxAppPorts> desktopPorts_;
  std::unique_ptr<AppComposition> composition_;
  // The status menu's actions over the composition; goes before it.
  std::unique_ptr<AppStatusMenu> statusMenuActions_;
  // The ports' keyring, for `releaseKeyringForQuit`, under its own lock.
  std::mutex keyringMutex_;
  std::shared_ptr<SecretStore> keyring_;
  // The composition's kept results not yet written, which the keyring waits for at a quit signal, and main's
  // part of that wait: the quit's keeping of pending writes, until main has run it.
  std::shared_ptr<PendingWork> keptResultsSaves_;
  PendingWork::Token quitKeeping_;
  bool pendingWritesKept_ = false;
  bool keyringReleased_ = false;
  std::atomic<bool> quitSignalled_{false};
  [[no_unique_address]] SequenceChecker sequence_;
};

}  // namespace roridud
