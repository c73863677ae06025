#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace roridud::mcp_file {

// What every launch identity asks of a regular file before hashing it: at least one byte and at most 512 MiB.
inline constexpr std::int64_t maximumBytes = 536'870'912;

// fstat through the kit's system calls.
[[nodiscard]] bool describe(int descriptor, struct stat& status);
// A regular file of 1 to 512 MiB.
[[nodiscard]] bool isHashableRegularFile(const struct stat& status);
// SHA-256 (lower-case hex) of what remains from the descriptor's position, read in 64 KiB chunks through one
// buffer; nothing when a read fails (EINTR is retried), more than `size` bytes arrive, or the end comes at
// another total than `size`.
[[nodiscard]] std::optional<std::string> contentSHA256(int descriptor, std::int64_t size);
// Device, inode, owner, group, mode, size and both time stamps (to the nanosecond) alike; link count and access
// time are not compared.
[[nodiscard]] bool sameStableMetadata(const struct stat& a, const struct stat& b);
// seconds * 10^9 + nanoseconds, nothing on signed 64-bit overflow.
[[nodiscard]] std::optional<std::int64_t> nanoseconds(std::int64_t seconds, std::int64_t nanosecondsPart);

}  // namespace roridud::mcp_file
