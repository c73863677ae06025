#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/UniqueDescriptor.hpp"

namespace roridud {

// The only way the MCP policy opens a path: from "/" one component at a time, each relative to the last, never
// following a symbolic link (a link anywhere on the path refuses the open). A canonical absolute path is asked
// for (see MCPConnectionValueChecks::validCanonicalAbsolutePath): "/" alone opens only as a directory.
// The last component is opened without waiting, so a FIFO or a device there refuses instead of hanging; the
// caller's type test then turns it away.
// Threading: stateless; any thread. Blocks on the file system.
class MCPExactLaunchPath {
 public:
  MCPExactLaunchPath() = delete;

  // A read-only, close-on-exec descriptor the caller owns; invalid when refused.
  [[nodiscard]] static UniqueDescriptor open(std::string_view path, bool finalMustBeDirectory);
  // realpath(3) of a path of the same shape (links resolved); nothing when it fails.
  [[nodiscard]] static std::optional<std::string> canonicalRealPath(std::string_view path);
};

}  // namespace roridud
