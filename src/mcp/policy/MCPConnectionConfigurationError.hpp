#pragma once

#include <string>
#include <string_view>

#include "base/Error.hpp"

namespace roridud {

// Why the MCP connections file was refused as a whole. `forbiddenField` and `invalidConnection` carry their
// sentence (the key as written in the file; the rule broken), so two errors are equal exactly when case and
// sentence are.
enum class MCPConnectionConfigurationError {
  forbiddenField,
  invalidConnection,
  insecurePermissions,
  symbolicLink,
  tooLarge,
  malformed,
  unsupportedVersion,
};

// The fixed sentence of a case without a value; the empty text for the two that carry one.
[[nodiscard]] std::string_view describe(MCPConnectionConfigurationError error);

using MCPConnectionConfigurationFailure = Error<MCPConnectionConfigurationError>;

namespace mcp_configuration_error {
// "MCP connection config field " + key + " is forbidden."
[[nodiscard]] MCPConnectionConfigurationFailure forbiddenField(std::string_view key);
[[nodiscard]] MCPConnectionConfigurationFailure invalidConnection(std::string sentence);
}  // namespace mcp_configuration_error

}  // namespace roridud
