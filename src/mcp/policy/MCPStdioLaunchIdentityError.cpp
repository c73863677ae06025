/*
 * Maps each launch identity error to its own name. The views point to string literals, so they
 * stay valid for the whole run and callers may keep them.
 */
#include "mcp/policy/MCPStdioLaunchIdentityError.hpp"

namespace roridud {

std::string_view describe(MCPStdioLaunchIdentityError error) {
  using enum MCPStdioLaunchIdentityError;
  // Without a default label, compilers that warn about unhandled enumerators can point out a new
  // case that has no name here.
  switch (error) {
    case admissionUnavailable: return "admissionUnavailable";
    case admissionExpired: return "admissionExpired";
    case admissionConsumed: return "admissionConsumed";
    case launchBindingChanged: return "launchBindingChanged";
    case unsupportedExecutable: return "unsupportedExecutable";
    case unsupportedShebang: return "unsupportedShebang";
    case snapshotUnavailable: return "snapshotUnavailable";
    case childIdentityUnproven: return "childIdentityUnproven";
    case childBirthIdentityUnproven: return "childBirthIdentityUnproven";
    case childRuntimeCodeUnproven: return "childRuntimeCodeUnproven";
    case childExecutableVnodeUnproven: return "childExecutableVnodeUnproven";
    case childWorkingDirectoryUnproven: return "childWorkingDirectoryUnproven";
    case childInheritedFileUnproven: return "childInheritedFileUnproven";
    case childIdentityChanged: return "childIdentityChanged";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

}  // namespace roridud
