/*
 * Supplies the sentences for configuration errors: describe gives the fixed ones, and the two
 * builders make failures whose sentence depends on the file's content.
 */
#include "mcp/policy/MCPConnectionConfigurationError.hpp"

namespace roridud {

std::string_view describe(MCPConnectionConfigurationError error) {
  using enum MCPConnectionConfigurationError;
  switch (error) {
    case forbiddenField:
    case invalidConnection:
      return "";
    case insecurePermissions: return "MCP connection config must be owned by this user and mode 0600.";
    case symbolicLink: return "MCP connection config may not be a symbolic link.";
    case tooLarge: return "MCP connection config exceeded the size bound.";
    case malformed: return "MCP connection config is malformed.";
    case unsupportedVersion: return "MCP connection config version is unsupported.";
  }
  // Reached only by a value outside the enumeration; without a default label, compilers can warn
  // when a new case has no sentence.
  return "";
}

namespace mcp_configuration_error {

// The key goes into the sentence unchanged, without quoting or shortening.
MCPConnectionConfigurationFailure forbiddenField(std::string_view key) {
  return MCPConnectionConfigurationFailure(MCPConnectionConfigurationError::forbiddenField,
                                           "MCP connection config field " + std::string(key) + " is forbidden.");
}

MCPConnectionConfigurationFailure invalidConnection(std::string sentence) {
  return MCPConnectionConfigurationFailure(MCPConnectionConfigurationError::invalidConnection, std::move(sentence));
}

}  // namespace mcp_configuration_error

}  // namespace roridud
