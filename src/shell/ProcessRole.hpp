#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/AppProcessMode.hpp"

namespace roridud {

// The road one start of the executable takes, decided before any part of the application exists.
enum class ProcessRole {
  snapshotHelper,       // started by the application with the helper's arguments
  configurationCheck,   // the installer asking whether a configuration file would load
  agentIslandVisualQA,  // the visual QA application, chosen by its environment variables
  application,          // the tray application in the process mode its environment asks for
};

// The helper's mode words: "snapshot" or "clipboard-provider-fixture" as the first argument after the program.
[[nodiscard]] bool snapshotHelperRequested(const std::vector<std::string>& arguments);

// "--check-config <file>".
[[nodiscard]] bool configurationCheckRequested(const std::vector<std::string>& arguments);

[[nodiscard]] bool agentIslandVisualQARequested(const ProcessEnvironment& environment);

// The order is fixed: a helper child started with a reduced environment must build nothing else, so its
// arguments are looked at before the environment is read at all; `readEnvironment` is called only when the
// arguments do not decide.
[[nodiscard]] ProcessRole chooseProcessRole(const std::vector<std::string>& arguments,
                                            const std::function<ProcessEnvironment()>& readEnvironment);

}  // namespace roridud
