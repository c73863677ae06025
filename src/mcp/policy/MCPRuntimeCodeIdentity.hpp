#pragma once

#include <optional>
#include <string>

#include "mcp/policy/MCPBoundLaunchFileIdentity.hpp"

namespace roridud {

// The program that will actually run for a stdio MCP server. Linux has no code signatures to go by, so the
// code is identified by the executable's canonical path (every link resolved; the program is started by this
// path), its file identity and the SHA-256 of its content; and a program that any user other than root and
// the file's owner could replace is not admitted: the file and every directory above it must be owned by root
// or that owner and writable by no one else (a sticky directory such as /tmp, whose entries only their owners
// may rename or remove, is the one exception).
// Threading: a plain value; capture reads the file system and may run on any thread.
struct MCPRuntimeCodeIdentity {
  std::string canonicalPath;
  MCPBoundLaunchFileIdentity fileIdentity;

  [[nodiscard]] static std::optional<MCPRuntimeCodeIdentity> capture(const std::string& path);

  friend bool operator==(const MCPRuntimeCodeIdentity&, const MCPRuntimeCodeIdentity&) = default;
};

}  // namespace roridud
