#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/Date.hpp"
#include "foundation/AppProcessMode.hpp"
#include "qa/visual/AgentIslandVisualQADelegate.hpp"
#include "qa/visual/AgentIslandVisualQAManifest.hpp"

namespace roridud {

// The Agent Island visual QA mode, taken at process entry before anything of the normal application exists:
// the environment's two variables, the owner-only manifest bound to this executable, and the QA application
// that draws the island and holds it on screen. Static operations only; it keeps no state.
struct AgentIslandVisualQAApplication {
  static constexpr std::string_view kModeVariable = "RORIDUD_AGENT_ISLAND_QA";
  static constexpr std::string_view kManifestVariable = "RORIDUD_AGENT_ISLAND_QA_MANIFEST";
  static constexpr std::string_view kCombinedModeLine = "Roridud Agent Island QA refused an invalid combined process mode.\n";
  static constexpr std::string_view kFailedClosedLine =
      "Roridud Agent Island QA manifest or render boundary failed closed.\n";
  static constexpr std::int64_t kManifestMaximumBytes = 32'768;
  static constexpr double kExpiryWindowSeconds = 900;
  static constexpr std::size_t kTimelineMaximumSteps = 20;

  using LoadResult = std::variant<LoadedAgentIslandVisualQA, AgentIslandVisualQAError>;

  // Whether either variable asks for the mode (whatever its value).
  [[nodiscard]] static bool requested(const ProcessEnvironment& environment);

  // The steps in a fixed order, the first failing one deciding: the environment (`disabled`), the names, the
  // owner-only directory and manifest read, the strict shape, the decode and the field rules
  // (`invalidManifest`), the expiry (`stale`), the executable's digest (`wrongBinary`). Reads the manifest and
  // the executable; writes nothing.
  [[nodiscard]] static LoadResult load(const ProcessEnvironment& environment, const std::filesystem::path& executable,
                                       Date now);

  // A path component of letters, digits, ".", "_" and "-", never "." or "..".
  [[nodiscard]] static bool validLeaf(std::string_view name);
  [[nodiscard]] static bool validTimeline(const std::vector<AgentIslandVisualQATimelineStep>& timeline, double holdSeconds);
  // Lower-case hex SHA-256 of the file's whole contents; nullopt when it cannot be read.
  [[nodiscard]] static std::optional<std::string> binaryDigest(const std::filesystem::path& file);

  // nullopt when the mode was not requested: the caller goes on to the normal application. Otherwise the
  // process's exit status: 2 after the combined-mode or failed-closed line on standard error, or the QA
  // application's own once its loop returned. `argc` and `argv` are the toolkit's; `host` composes its islands.
  [[nodiscard]] static std::optional<int> runIfRequested(const ProcessEnvironment& environment,
                                                         const std::filesystem::path& executable, Date now, int& argc,
                                                         char** argv,
                                                         const AgentIslandVisualQADelegate::ControllerFactory& makeController);
};

}  // namespace roridud
