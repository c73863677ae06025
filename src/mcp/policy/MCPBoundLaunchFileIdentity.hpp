#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/Bytes.hpp"

namespace roridud {

// One regular file of a stdio launch (the executable, a script, a file an argument names), bound by the
// SHA-256 of its content and its stable metadata at one moment. Whether it still holds is decided only by
// capturing again.
// Threading: a plain value; its operations read the file system afresh and may run on any thread.
struct MCPBoundLaunchFileIdentity {
  std::string path;
  std::string contentSHA256;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint32_t mode = 0;  // the whole mode word: type and permission bits
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanoseconds = 0;

  // Hashes the whole file from its start and requires the metadata unchanged across the read; an empty file,
  // one above 512 MiB or anything but a regular file is refused. The descriptor stays open.
  [[nodiscard]] static std::optional<MCPBoundLaunchFileIdentity> capture(std::string path, int descriptor);

  // The digest a reviewed connection record holds as an executable's (or file argument's) identity: the
  // canonical JSON digest of {"kind":"file", "content_sha256", "device", "inode", "owner", "group", "mode",
  // "size", "mtime_ns", "ctime_ns"}, every value a decimal string. Nothing on overflow.
  [[nodiscard]] std::optional<std::string> durableIdentitySHA256() const;

  // The file at `path`, opened exactly, is still this identity in every field, content included.
  [[nodiscard]] bool matchesCurrent() const;
  // The first min(size, maximumBytes) bytes, only while the file is still this identity.
  [[nodiscard]] std::optional<Bytes> prefix(std::int64_t maximumBytes) const;

  friend bool operator==(const MCPBoundLaunchFileIdentity&, const MCPBoundLaunchFileIdentity&) = default;
};

}  // namespace roridud
