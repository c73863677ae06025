#include "mcp/policy/MCPRuntimeCodeIdentity.hpp"

#include <sys/stat.h>

#include "mcp/policy/MCPExactLaunchPath.hpp"
#include "mcp/policy/MCPRegularFileHashing.hpp"

namespace roridud {

namespace {

bool ownedByRootOr(const struct stat& status, uid_t owner) { return status.st_uid == 0 || status.st_uid == owner; }

// No one but root and `owner` can change what the path leads to through this component.
bool writableOnlyByRootOr(const struct stat& status, uid_t owner) {
  if (!ownedByRootOr(status, owner)) return false;
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  // Others may add names to a sticky directory but not rename or remove one they do not own; the next
  // component's own owner is checked in its turn.
  return S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
}

bool pathWritableOnlyByRootOr(const std::string& canonicalPath, const struct stat& file) {
  if (!S_ISREG(file.st_mode) || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  std::size_t end = canonicalPath.rfind('/');
  while (true) {
    const std::string directory = end == 0 ? std::string("/") : canonicalPath.substr(0, end);
    const UniqueDescriptor descriptor = MCPExactLaunchPath::open(directory, true);
    struct stat status{};
    if (!descriptor.valid() || !mcp_file::describe(descriptor.get(), status) ||
        !writableOnlyByRootOr(status, file.st_uid)) {
      return false;
    }
    if (end == 0) return true;
    end = canonicalPath.rfind('/', end - 1);
  }
}

}  // namespace

std::optional<MCPRuntimeCodeIdentity> MCPRuntimeCodeIdentity::capture(const std::string& path) {
  auto canonical = MCPExactLaunchPath::canonicalRealPath(path);
  if (!canonical) return std::nullopt;
  const UniqueDescriptor file = MCPExactLaunchPath::open(*canonical, false);
  struct stat status{};
  if (!file.valid() || !mcp_file::describe(file.get(), status) || !pathWritableOnlyByRootOr(*canonical, status)) {
    return std::nullopt;
  }
  // Hashed after the path was judged; the capture refuses a file whose metadata moves while it is read.
  auto identity = MCPBoundLaunchFileIdentity::capture(*canonical, file.get());
  if (!identity || identity->mode != status.st_mode || identity->owner != status.st_uid) return std::nullopt;
  return MCPRuntimeCodeIdentity{std::move(*canonical), std::move(*identity)};
}

}  // namespace roridud
