#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace roridud {

// The working directory of a stdio launch at one moment, opened exactly (no link anywhere on its path).
// Threading: a plain value; its operations read the file system afresh and may run on any thread.
struct MCPBoundLaunchDirectoryIdentity {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;  // the whole mode word

  [[nodiscard]] static std::optional<MCPBoundLaunchDirectoryIdentity> capture(std::string path);
  [[nodiscard]] bool matchesCurrent() const;

  friend bool operator==(const MCPBoundLaunchDirectoryIdentity&, const MCPBoundLaunchDirectoryIdentity&) = default;
};

}  // namespace roridud
