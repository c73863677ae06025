/*
 * Picks the role of one start from its argument list, testing the narrowest patterns first so that
 * the first match wins, and falls back to the environment when nothing follows the program name.
 */
#include "shell/ProcessRole.hpp"

namespace roridud {

bool configurationCheckRequested(const std::vector<std::string>& arguments) {
  return arguments.size() >= 2 && arguments[1] == "--check-config";
}

bool mcpDigestRequested(const std::vector<std::string>& arguments) {
  return arguments.size() >= 2 && arguments[1] == "--mcp-digest";
}

bool agentIslandVisualQARequested(const ProcessEnvironment& environment) {
  // Presence alone counts, so a variable set to an empty value still matches.
  return environment.count("RORIDUD_AGENT_ISLAND_QA") != 0 || environment.count("RORIDUD_AGENT_ISLAND_QA_MANIFEST") != 0;
}

ProcessRole chooseProcessRole(const std::vector<std::string>& arguments,
                              const std::function<ProcessEnvironment()>& readEnvironment) {
  if (configurationCheckRequested(arguments)) return ProcessRole::configurationCheck;
  if (mcpDigestRequested(arguments)) return ProcessRole::mcpDigest;
  // The exact count matters: "--help x" makes three elements and falls through to
  // unknownArguments.
  if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "-h")) return ProcessRole::help;
  if (arguments.size() > 1) return ProcessRole::unknownArguments;
  if (agentIslandVisualQARequested(readEnvironment())) return ProcessRole::agentIslandVisualQA;
  return ProcessRole::application;
}

}  // namespace roridud
