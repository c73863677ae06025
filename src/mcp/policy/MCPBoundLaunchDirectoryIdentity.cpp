/*
 * Reads the directory's status from one open descriptor, so every field describes the same
 * directory even if the name is moved meanwhile. matchesCurrent runs capture again on the stored
 * path and compares all fields.
 */
#include "mcp/policy/MCPBoundLaunchDirectoryIdentity.hpp"

#include <sys/stat.h>

#include "mcp/policy/MCPExactLaunchPath.hpp"
#include "mcp/policy/MCPRegularFileHashing.hpp"

namespace roridud {

std::optional<MCPBoundLaunchDirectoryIdentity> MCPBoundLaunchDirectoryIdentity::capture(std::string path) {
  const UniqueDescriptor directory = MCPExactLaunchPath::open(path, true);
  struct stat status{};
  if (!directory.valid() || !mcp_file::describe(directory.get(), status) || !S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  return MCPBoundLaunchDirectoryIdentity{std::move(path), static_cast<std::uint64_t>(status.st_dev),
                                         static_cast<std::uint64_t>(status.st_ino), status.st_uid, status.st_gid,
                                         status.st_mode};
}

bool MCPBoundLaunchDirectoryIdentity::matchesCurrent() const {
  const auto fresh = capture(path);
  // A path that can no longer be captured counts as changed.
  return fresh && *fresh == *this;
}

}  // namespace roridud
