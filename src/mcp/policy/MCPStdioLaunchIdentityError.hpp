#pragma once

#include <string_view>

#include "base/Error.hpp"

namespace roridud {

// The one error of the stdio launch identity: admission, preparation and the child's verification. The cases
// carry no sentence of their own; they are shown by their names.
enum class MCPStdioLaunchIdentityError {
  admissionUnavailable,
  admissionExpired,
  admissionConsumed,
  launchBindingChanged,
  unsupportedExecutable,
  unsupportedShebang,
  snapshotUnavailable,
  childIdentityUnproven,
  childBirthIdentityUnproven,
  childRuntimeCodeUnproven,
  childExecutableVnodeUnproven,
  childWorkingDirectoryUnproven,
  childInheritedFileUnproven,
  childIdentityChanged,
};

// The case name.
[[nodiscard]] std::string_view describe(MCPStdioLaunchIdentityError error);

using MCPStdioLaunchIdentityFailure = Error<MCPStdioLaunchIdentityError>;

}  // namespace roridud
