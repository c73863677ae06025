#include "app/RoridudApp.hpp"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDBusConnection>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
#include "base/AppPaths.hpp"
#include "base/SensitiveDataFilter.hpp"
#include "base/Crypto.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/Log.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/visual/AgentIslandVisualQAApplication.hpp"
#include "shell/ProcessRole.hpp"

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

int runTrayApplication(int argc, char** argv, ProcessEnvironment environment) {
  // Before the first thread: the toolkit, the key check and the accessibility library then open their display
  // connections side by side.
  LinuxAppPorts::nameXAuthorityFile();
  // The log's redaction rules take some ten milliseconds of processor time to compile, which the launch's first
  // line would pay on the main thread; they compile here while Qt starts.
  std::jthread logRules([] { Log::prepare(); });
  // So do the digest the composition's first parts hash with and the credential patterns the speech gate asks.
  std::jthread sharedRules([] {
    crypto::prepareDigests();
    SensitiveDataFilter::prepare();
  });
  auto preparation = AppDelegate::prepare(resolveAppProcessMode(environment));
  auto displayOpening = LinuxAppPorts::holdDisplayOpening();
  QApplication application(argc, argv);
  if (displayOpening.owns_lock()) displayOpening.unlock();
  // The tray application has no main window: closing a panel must never end it.
  QApplication::setQuitOnLastWindowClosed(false);
  // Qt's accessibility bridge and the tray wait for the session bus; without an address in the environment that
  // connection first runs dbus-launch to find the display's bus, tens of milliseconds in which the main thread
  // would only wait. Connected here on a thread of its own, it proceeds while the launch composes the dictation.
  std::jthread sessionBus([] { (void)QDBusConnection::sessionBus(); });

  MainExecutor main;
  AppDelegate delegate(main, SystemClock::shared(), std::move(environment), std::move(preparation),
                       [](int status) { QCoreApplication::exit(status); });
  QuitSignalBridge quitSignals([&delegate](int) { delegate.requestTermination(0); },
                               [&delegate] { delegate.releaseKeyringForQuit(); });

  // Launched before the loop runs, so that the bus connection above and Qt's own start at the loop's entry wait
  // on the bus beside the launch rather than ahead of it; what the launch posts runs on the loop's first turns.
  delegate.applicationDidFinishLaunching();
  if (!delegate.terminationRequested()) {
    auto* dispatcher = QAbstractEventDispatcher::instance();
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [connection] {
      QObject::disconnect(*connection);
      Log::write(RoridudApp::kReadyLine);
    });
  }

  const int status = QApplication::exec();
  delegate.applicationWillTerminate();
  return status;
}

}  // namespace

int RoridudApp::main(int argc, char** argv) {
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
    case ProcessRole::agentIslandVisualQA:
      return runAgentIslandVisualQA(argc, argv, environment);
    case ProcessRole::application:
      return runTrayApplication(argc, argv, std::move(environment));
  }
  return 70;
}

}  // namespace roridud
