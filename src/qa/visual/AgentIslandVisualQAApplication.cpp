#include "qa/visual/AgentIslandVisualQAApplication.hpp"

#include <QApplication>
#include <QMetaObject>

#include <cstdio>

namespace roridud {

std::optional<int> AgentIslandVisualQAApplication::runIfRequested(const ProcessEnvironment& environment,
                                                                  const std::filesystem::path& executable, Date now,
                                                                  int& argc, char** argv,
                                                                  const AgentIslandVisualQADelegate::ControllerFactory& makeController) {
  if (environment.empty() || !requested(environment)) return std::nullopt;
  if (resolveAppProcessMode(environment) != AppProcessMode::agentIslandVisualQA) {
    std::fputs(std::string(kCombinedModeLine).c_str(), stderr);
    return 2;
  }
  LoadResult loaded = load(environment, executable, now);
  if (!std::holds_alternative<LoadedAgentIslandVisualQA>(loaded)) {
    std::fputs(std::string(kFailedClosedLine).c_str(), stderr);
    return 2;
  }
  QApplication application(argc, argv);
  // No tray, no main window: the run ends only through its own terminate request.
  QApplication::setQuitOnLastWindowClosed(false);
  AgentIslandVisualQADelegate delegate(std::get<LoadedAgentIslandVisualQA>(std::move(loaded)),
                                       AgentIslandVisualQADelegate::Host{.makeController = makeController,
                                                                         .captureScreen = {},
                                                                         .uptime = {},
                                                                         .now = {},
                                                                         .terminate = {},
                                                                         .processID = 0});
  // Launched from the loop, as a platform calls its delegate once the application runs: a terminate request
  // made during the launch then ends the loop.
  QMetaObject::invokeMethod(&application, [&delegate] { delegate.applicationDidFinishLaunching(); }, Qt::QueuedConnection);
  return QApplication::exec();
}

}  // namespace roridud
