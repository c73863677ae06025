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
  help,                 // "--help" or "-h": the usage, on standard output
  unknownArguments,     // anything else: the usage, on standard error, and status 64
};

// Every way the executable is started, as "--help" prints it.
inline constexpr const char* kProgramUsage =
    "usage: roridud                        start the tray: dictation and voice turns on the configured key\n"
    "       roridud --check-config <file>  say whether a configuration file would load\n"
    "       roridud --mcp-digest ...       print the digests to review an MCP server with (alone: its options)\n"
    "       roridud --help                 print this\n";

// "--check-config <file>".
[[nodiscard]] bool configurationCheckRequested(const std::vector<std::string>& arguments);
// "--mcp-digest ...".
[[nodiscard]] bool mcpDigestRequested(const std::vector<std::string>& arguments);

[[nodiscard]] bool agentIslandVisualQARequested(const ProcessEnvironment& environment);

// The order is fixed: the arguments are looked at before the environment is read at all; `readEnvironment` is
// called only when there are none (the tray application and its modes take no arguments). (The clipboard snapshot helper is a program of its own.)
[[nodiscard]] ProcessRole chooseProcessRole(const std::vector<std::string>& arguments,
                                            const std::function<ProcessEnvironment()>& readEnvironment);

}  // namespace roridud
