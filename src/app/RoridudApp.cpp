#include "app/RoridudApp.hpp"

#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/AppDelegate.hpp"
#include "app/AppPersonalMCPSources.hpp"
#include "app/LinuxAgentIsland.hpp"
#include "app/LinuxAppPorts.hpp"
#include "app/MainExecutor.hpp"
#include "app/QuitSignalBridge.hpp"
#include "app/SessionBusNotice.hpp"
#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "base/AppPaths.hpp"
#include "base/SensitiveDataFilter.hpp"
#include "base/Crypto.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/Log.hpp"
#include "platform/linux/session/SessionBusWatch.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/visual/AgentIslandVisualQAApplication.hpp"
#include "shell/ProcessRole.hpp"
#include "voiceturn/VoiceTurnWriteMutationAdmissionPolicy.hpp"

namespace roridud {

namespace {

int runConfigurationCheck(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) {
    std::fputs("usage: roridud --check-config <file>\n", stderr);
    return 64;
  }
  // The owner-only reader walks from the root, one name at a time: a relative name is resolved against the
  // working directory here, and "." and ".." are taken out lexically (the last name is never followed).
  std::error_code error;
  const std::filesystem::path file = std::filesystem::absolute(arguments[2], error).lexically_normal();
  if (error) {
    std::fprintf(stderr, "roridud: configuration refused: %s\n", std::string(describe(AppConfigRefusal::unreadable)).c_str());
    return 1;
  }
  const auto outcome = AppConfig::examine(file, AppConfig::kMaximumBytes);
  if (const auto* refusal = std::get_if<AppConfigRefusal>(&outcome)) {
    std::fprintf(stderr, "roridud: configuration refused: %s\n", std::string(describe(*refusal)).c_str());
    return 1;
  }
  if (const auto key = LinuxAppPorts::dictationKeyRefusal(std::get<AppConfig>(outcome).dictationKey)) {
    std::fprintf(stderr, "roridud: configuration refused: %s\n", key->c_str());
    return 1;
  }
  // The file itself is sound; a folder above it that others may write is said, as the tray's health says it.
  if (const auto exposed = AppPaths::exposedFolder()) {
    std::fprintf(stderr, "roridud: warning: %s\n", AppPaths::describe(*exposed).c_str());
  }
  return 0;
}

int runMCPDigest(const std::vector<std::string>& arguments) {
  std::string output;
  std::string error;
  const int status = AppPersonalMCPSources::review({arguments.begin() + 2, arguments.end()}, output, error);
  std::fputs(output.c_str(), stdout);
  std::fputs(error.c_str(), stderr);
  return status;
}

int runAgentIslandVisualQA(int argc, char** argv, const ProcessEnvironment& environment) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const Date now = Date::fromUnixSeconds(std::chrono::duration<double>(since).count());
  // The islands the run draws are the program's own, composed over the desktop as the tray's is; the run
  // writes its evidence and logs nothing.
  const auto makeIsland = [](AgentIslandModel model, AgentIslandController::Providers providers) {
    return makeLinuxAgentIsland({}, std::move(model), std::move(providers));
  };
  LinuxAppPorts::nameXAuthorityFile();
  return AgentIslandVisualQAApplication::runIfRequested(environment, qa::runningExecutable(), now, argc, argv, makeIsland)
      .value_or(70);
}

// Logs the ready line when the loop first waits for work, unless the launch already asked to end; the delegate
// then does what it left for after the launch.
void sayReadyWhenIdle(AppDelegate& delegate) {
  if (delegate.terminationRequested()) return;
  auto* dispatcher = QAbstractEventDispatcher::instance();
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [connection, &delegate] {
    QObject::disconnect(*connection);
    Log::write(RoridudApp::kReadyLine);
    if (!delegate.terminationRequested()) delegate.loopFirstIdle();
  });
}

// The resource campaign drives the program's own bounded sessions with synthetic audio: no display, bus,
// microphone or interface is involved, so it runs on a loop without Qt's GUI and never connects to X or D-Bus.
int runBoundedSessionResourceQA(int argc, char** argv, ProcessEnvironment environment) {
  std::jthread logRules = Log::prepareBeside();
  auto preparation = AppDelegate::prepare(AppProcessMode::boundedSessionResourceQA);
  QCoreApplication application(argc, argv);
  MainExecutor main;
  AppDelegate delegate(main, SystemClock::shared(), std::move(environment), std::move(preparation),
                       [](int status) { QCoreApplication::exit(status); });
  QuitSignalBridge quitSignals([&delegate](int) { delegate.requestTermination(0); });
  delegate.applicationDidFinishLaunching();
  sayReadyWhenIdle(delegate);
  const int status = QCoreApplication::exec();
  delegate.applicationWillTerminate();
  return status;
}

// Qt's accessibility bridge connects to the session bus on the main thread the first time anything asks for it,
// and the loop's start asks, by handing it the application: that call is held here until the bus has answered.
QObject* heldAccessibleRoot = nullptr;
void holdAccessibleRoot(QObject* root) { heldAccessibleRoot = root; }

// AT_SPI_BUS_ADDRESS names an address that refuses until the accessibility bus has answered its watch, so that a
// window shown meanwhile brings Qt's bridge up without waiting on a bus that may never answer (the bridge's
// connection, made on the main thread, waits 25 s for the bus's greeting); then it is as the environment gave it.
// Only ever replaced, never added or removed, once threads run.
constexpr const char* kRefusingAccessibilityAddress = "unix:path=/dev/null/no-accessibility-bus";
// The address the environment gave at the start; empty when the session bus is to name it.
std::string givenAccessibilityAddress;
// The accessibility bus's address once the session bus has answered (the watch's thread writes it before the main
// thread reads it, through the post between them); none when nothing names one.
std::optional<std::string> accessibilityAddress;

// Main thread only: whether the log said the bus was silent, so that it says when it answered, and the notice on
// screen meanwhile.
bool saidSessionBusSilent = false;
std::unique_ptr<SessionBusNotice> silentSessionBusNotice;

bool saidAccessibilityBusSilent = false;

// The connections made off the main thread as a bus answers its watch, Qt's and the accessibility library's, which
// a bus that answered the watch and then takes no new connection holds for ever: Qt's connection manager waits for
// them at the process's exit, and libdbus holds its own lock of every registration meanwhile, so the process ends
// without its exit handlers while one is being made.
std::atomic<int> busConnectionsBeingMade{0};
class BusConnectionMaking {
 public:
  BusConnectionMaking() { busConnectionsBeingMade.fetch_add(1); }
  ~BusConnectionMaking() { busConnectionsBeingMade.fetch_sub(1); }
  BusConnectionMaking(const BusConnectionMaking&) = delete;
  BusConnectionMaking& operator=(const BusConnectionMaking&) = delete;
};

// The name of Qt's connection to the accessibility bus, which Qt's bridge asks for by it.
constexpr const char* kQtAccessibilityConnection = "a11y";

// Watches the accessibility bus once the session bus has answered: libatspi connects when it answers, off the main
// thread, and Qt's bridge is handed the application only then.
std::unique_ptr<SessionBusWatch> watchAccessibilityBus(const std::function<void(std::function<void(AppDelegate&)>)>& onMain) {
  return std::make_unique<SessionBusWatch>(
      accessibilityAddress, RoridudApp::kSessionBusPatienceMilliseconds,
      SessionBusWatch::Callbacks{
          [onMain] {
            onMain([](AppDelegate&) {
              saidAccessibilityBusSilent = true;
              Log::write(RoridudApp::kSilentAccessibilityBusLine);
            });
          },
          // libatspi and Qt connect here, off the main thread: the bus answered the watch, and may still hold every
          // later connection for as long as it likes, and with the library's connection libdbus's lock of every
          // registration, Qt's included. Qt's bridge, which the first window shown on main brings up, connects by
          // name on Qt's one connection thread and waits for it: so the name is first taken by a connection that
          // refuses at once, and a bridge brought up before the bus answered the library too keeps that one, as it
          // would keep the refusing address. The environment then names the bus as it was given (empty, which
          // every reader takes as unset, when the session bus named it), which libatspi connects to; Qt only once
          // the library's connection was answered and the bus's registry answers too (Qt's bridge registers the
          // application with it on main, waiting 25 s), none while they wait.
          [] {
            const BusConnectionMaking making;
            (void)QDBusConnection::connectToBus(QString::fromLatin1(kRefusingAccessibilityAddress),
                                                QString::fromLatin1(kQtAccessibilityConnection));
            ::setenv("AT_SPI_BUS_ADDRESS", givenAccessibilityAddress.c_str(), 1);
            if (!AtspiAccessibilityBackend::connectLibrary()) return false;
            if (!AtspiAccessibilityBackend::awaitRegistry(*accessibilityAddress)) return false;
            QDBusConnection::disconnectFromBus(QString::fromLatin1(kQtAccessibilityConnection));
            (void)QDBusConnection::connectToBus(QString::fromStdString(*accessibilityAddress),
                                                QString::fromLatin1(kQtAccessibilityConnection));
            return true;
          },
          [onMain] {
            onMain([](AppDelegate& delegate) {
              (void)QAccessible::installRootObjectHandler(nullptr);
              if (heldAccessibleRoot != nullptr) QAccessible::setRootObject(heldAccessibleRoot);
              if (saidAccessibilityBusSilent) Log::write(RoridudApp::kAccessibilityBusAnsweredLine);
              // The bridge may have waited on a bus that stopped answering, and a quit come meanwhile.
              if (!delegate.quitSignalled()) delegate.accessibilityBusAnswered();
            });
          },
          // Nothing names an accessibility bus yet: the bridge watches the session bus for one itself, as it would.
          [onMain] {
            ::setenv("AT_SPI_BUS_ADDRESS", givenAccessibilityAddress.c_str(), 1);
            onMain([](AppDelegate&) {
              (void)QAccessible::installRootObjectHandler(nullptr);
              if (heldAccessibleRoot != nullptr) QAccessible::setRootObject(heldAccessibleRoot);
            });
          }},
      SessionBusWatch::Bus::accessibility);
}

void sayWhatWaitsForTheBus(SessionBusWatch::State state) {
  if (state == SessionBusWatch::State::absent) {
    Log::write(RoridudApp::kNoSessionBusLine);
  } else {
    saidSessionBusSilent = true;
    Log::write(RoridudApp::kSilentSessionBusLine);
    silentSessionBusNotice = std::make_unique<SessionBusNotice>(RoridudApp::kSilentSessionBusLine);
  }
}

// What the session bus's watch hands to main from its own thread. The watch starts before the toolkit, so that the
// bus has answered by the time the tray's icon can go up; its word waits here until main's loop and the delegate
// exist, and is dropped once they are going.
class MainMailbox {
 public:
  using Job = std::function<void(AppDelegate&)>;
  using Deliver = std::function<void(Job)>;

  void post(Job job) {
    const std::lock_guard guard(mutex_);
    if (closed_) return;
    if (deliver_) {
      deliver_(std::move(job));
    } else {
      held_.push_back(std::move(job));
    }
  }
  void open(Deliver deliver) {
    const std::lock_guard guard(mutex_);
    deliver_ = std::move(deliver);
    for (Job& job : held_) deliver_(std::move(job));
    held_.clear();
  }
  void close() {
    const std::lock_guard guard(mutex_);
    closed_ = true;
    deliver_ = nullptr;
    held_.clear();
  }

 private:
  std::mutex mutex_;
  Deliver deliver_;
  std::vector<Job> held_;
  bool closed_ = false;
};

int runTrayApplication(int argc, char** argv, ProcessEnvironment environment,
                       std::optional<std::string> sessionBusAddress) {
  // Before the first thread: the toolkit, the key check and the accessibility library then open their display
  // connections side by side.
  LinuxAppPorts::nameXAuthorityFile();
  // The session bus is watched on a thread of its own, never waited for: the tray, the keyring and accessibility
  // come up when it answers, however late, and a bus that never answers leaves the rest of the program running.
  // From the start, beside the toolkit's own: the watch's connection is made meanwhile, and Qt's as soon as the
  // toolkit is up.
  const auto mailbox = std::make_shared<MainMailbox>();
  const std::function<void(std::function<void(AppDelegate&)>)> onMain = [mailbox](std::function<void(AppDelegate&)> job) {
    mailbox->post(std::move(job));
  };
  // Set once the toolkit is up: Qt's connection to the bus is made only then.
  const auto toolkitUp = std::make_shared<std::promise<void>>();
  std::shared_future<void> toolkitIsUp = toolkitUp->get_future().share();
  // Made on main once the session bus has answered; ended after the session bus's watch, whose last job makes it.
  std::unique_ptr<SessionBusWatch> accessibilityBus;
  std::optional<SessionBusWatch> sessionBus;
  sessionBus.emplace(
      std::move(sessionBusAddress), RoridudApp::kSessionBusPatienceMilliseconds,
      SessionBusWatch::Callbacks{
          [onMain] { onMain([](AppDelegate&) { sayWhatWaitsForTheBus(SessionBusWatch::State::waiting); }); },
          [toolkitIsUp, onMain] {
            toolkitIsUp.wait();
            // Qt's own connection, made here off the main thread now that the bus answers: the bridge and the tray
            // then find it made. Qt's accessibility bridge asks the bus, on main and waiting, whether the
            // accessibility bus is there: a bus that stops answering would hold main, and with it the quit, for
            // D-Bus's 25 s, so the connection's own calls wait no longer than the bus was given to answer at all.
            const BusConnectionMaking making;
            QDBusConnection connection = QDBusConnection::sessionBus();
            if (QDBusConnectionInterface* bus = connection.interface(); bus != nullptr) {
              bus->setTimeout(RoridudApp::kSessionBusPatienceMilliseconds);
            }
            // A panel's watcher can take the tray's item now: shown at the launch's next step or, on a loop that
            // waits, by this job, not after the accessibility bus's address below, which may first start the bus's
            // launcher.
            AppDelegate::toolkitConnectedToTheBus();
            onMain([](AppDelegate& delegate) { delegate.showTrayOnceTheBusAnswered(); });
            // Asked after Qt's connection is made, which a bus that stops answering at this call would hold up.
            const std::string named = givenAccessibilityAddress.empty()
                                          ? AtspiAccessibilityBackend::sessionBusNamedAccessibilityBus()
                                          : givenAccessibilityAddress;
            if (!named.empty()) accessibilityAddress = named;
            return true;
          },
          [onMain, &accessibilityBus] {
            onMain([onMain, &accessibilityBus](AppDelegate& delegate) {
              accessibilityBus = watchAccessibilityBus(onMain);
              silentSessionBusNotice.reset();
              if (saidSessionBusSilent) Log::write(RoridudApp::kSessionBusAnsweredLine);
              delegate.sessionBusAnswered();
            });
          },
          [onMain] { onMain([](AppDelegate&) { sayWhatWaitsForTheBus(SessionBusWatch::State::absent); }); }});
  auto preparation = AppDelegate::prepare(resolveAppProcessMode(environment));
  // The log's redaction rules take some ten milliseconds of processor time to compile, which the launch's first
  // line would pay on the main thread; they compile beside the rest of the launch, and the lines written meanwhile
  // wait on their thread, not on main. Not beside the toolkit's start
  // and the tray's making, which are what the icon waits for: on a machine of two processors the rules took the one
  // the toolkit and the bus's connection needed.
  std::jthread logRules;
  // So do the digest the composition's first parts hash with, the credential patterns the speech gate asks and the
  // write-intent patterns the first dictation's delivery asks (half a second on main on a busy machine).
  std::jthread sharedRules;
  preparation.behindTheTray = [&logRules, &sharedRules] {
    logRules = Log::prepareBeside();
    sharedRules = std::jthread([] {
      crypto::prepareDigests();
      SensitiveDataFilter::prepare();
      (void)VoiceTurnWriteIntentPatterns::shared();
    });
  };
  auto displayOpening = LinuxAppPorts::holdDisplayOpening();
  QApplication application(argc, argv);
  if (displayOpening.owns_lock()) displayOpening.unlock();
  toolkitUp->set_value();
  // The tray application has no main window: closing a panel must never end it.
  QApplication::setQuitOnLastWindowClosed(false);
  (void)QAccessible::installRootObjectHandler(holdAccessibleRoot);

  MainExecutor main;
  AppDelegate delegate(main, SystemClock::shared(), std::move(environment), std::move(preparation),
                       [](int status) { QCoreApplication::exit(status); });
  QuitSignalBridge quitSignals([&delegate](int) { delegate.requestTermination(0); },
                               [&delegate] {
                                 AtspiAccessibilityBackend::stopLookingForQuit();
                                 delegate.releaseKeyringForQuit();
                               });
  // From here on what the watch said reaches the delegate on main, unless a quit came first; nothing does once the
  // delegate and main go, whichever way this function is left.
  mailbox->open([&main, &delegate](std::function<void(AppDelegate&)> job) {
    main.post([&delegate, job = std::move(job)] {
      if (!delegate.terminationRequested() && !delegate.quitSignalled()) job(delegate);
    });
  });
  const std::unique_ptr<MainMailbox, void (*)(MainMailbox*)> closeMailbox(mailbox.get(),
                                                                         [](MainMailbox* box) { box->close(); });

  // Launched before the loop runs; what the launch posts runs on the loop's first turns.
  delegate.applicationDidFinishLaunching();
  sayReadyWhenIdle(delegate);

  const int status = QApplication::exec();
  AtspiAccessibilityBackend::stopLookingForQuit();
  silentSessionBusNotice.reset();
  delegate.applicationWillTerminate();
  // First of what this function made, as before the toolkit was: the accessibility bus's watch its last job made
  // outlives it.
  sessionBus.reset();
  accessibilityBus.reset();
  return status;
}

}  // namespace

int RoridudApp::main(int argc, char** argv) {
  // No mode starts a bus of its own: the one named here is the one every library of the process connects to.
  std::optional<std::string> sessionBusAddress = SessionBusWatch::settleAddress();
  const std::vector<std::string> arguments(argv, argv + argc);
  ProcessEnvironment environment;
  const ProcessRole role = chooseProcessRole(arguments, [&environment] {
    environment = currentProcessEnvironment();
    return environment;
  });
  switch (role) {
    case ProcessRole::configurationCheck:
      return runConfigurationCheck(arguments);
    case ProcessRole::mcpDigest:
      return runMCPDigest(arguments);
    case ProcessRole::help:
      std::fputs(kProgramUsage, stdout);
      return 0;
    case ProcessRole::unknownArguments: {
      std::string given;
      for (auto argument = arguments.begin() + 1; argument != arguments.end(); ++argument) given += " " + *argument;
      std::fprintf(stderr, "roridud: not understood:%s\n%s", given.c_str(), kProgramUsage);
      return 64;
    }
    case ProcessRole::agentIslandVisualQA:
      // Its pictures need no accessibility: the windows it shows never bring Qt's bridge to the session bus.
      if (std::getenv("AT_SPI_BUS_ADDRESS") == nullptr) ::setenv("AT_SPI_BUS_ADDRESS", kRefusingAccessibilityAddress, 1);
      return runAgentIslandVisualQA(argc, argv, environment);
    case ProcessRole::application: {
      if (resolveAppProcessMode(environment) == AppProcessMode::boundedSessionResourceQA) {
        return runBoundedSessionResourceQA(argc, argv, std::move(environment));
      }
      // Qt would abort the process on its first look for a display.
      if (const auto display = environment.find("DISPLAY"); display == environment.end() || display->second.empty()) {
        Log::write(kNoDisplayLine);
        return 1;
      }
      if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given != nullptr) givenAccessibilityAddress = given;
      ::setenv("AT_SPI_BUS_ADDRESS", kRefusingAccessibilityAddress, 1);
      SessionBusWatch::awaitAccessibilityBus();
      const int status = runTrayApplication(argc, argv, std::move(environment), std::move(sessionBusAddress));
      // Everything of the program's own has ended by now.
      if (busConnectionsBeingMade.load() > 0) {
        (void)std::fflush(nullptr);
        ::_exit(status);
      }
      return status;
    }
  }
  return 70;
}

}  // namespace roridud
