#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/AppProcessMode.hpp"

namespace roridud {

// The road one start of the executable takes, decided before any part of the application exists.
enum class ProcessRole {
  configurationCheck,   // the installer asking whether a configuration file would load
  mcpDigest,            // the user asking for the digests to review an MCP server with
  agentIslandVisualQA,  // the visual QA application, chosen by its environment variables
  application,          // the tray application in the process mode its environment asks for
};

// "--check-config <file>".
[[nodiscard]] bool configurationCheckRequested(const std::vector<std::string>& arguments);
// "--mcp-digest ...".
[[nodiscard]] bool mcpDigestRequested(const std::vector<std::string>& arguments);

[[nodiscard]] bool agentIslandVisualQARequested(const ProcessEnvironment& environment);

// The order is fixed: the arguments are looked at before the environment is read at all; `readEnvironment` is
// called only when the arguments do not decide. (The clipboard snapshot helper is a program of its own.)
[[nodiscard]] ProcessRole chooseProcessRole(const std::vector<std::string>& arguments,
                                            const std::function<ProcessEnvironment()>& readEnvironment);

}  // namespace roridud
