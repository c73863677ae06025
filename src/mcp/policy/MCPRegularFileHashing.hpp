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
//
// A whole file (read from position 0) is hashed once per check: its digest is remembered for
// `digestReuseNanoseconds` under the file's device, inode, owner, group, mode, size and both time stamps to the
// nanosecond, and a file that shows all of them unchanged within that time is not read again (the descriptor is
// left at its end, as after a read). Any write, truncation, chmod, chown, rename over or link change moves the
// change time, so a changed file never matches; the window is the stdio launch admission's own five seconds, so
// that an admission's issue, its start's re-verification and the proof of the running child (/proc/PID/exe is the
// same inode) read a 100 MB runtime once instead of nine times, while every later check reads it afresh.
inline constexpr std::int64_t digestReuseNanoseconds = 5'000'000'000;
[[nodiscard]] std::optional<std::string> contentSHA256(int descriptor, std::int64_t size);
// Forgets every remembered digest, for a measurement of the hashing itself.
void forgetRememberedDigests();
// Device, inode, owner, group, mode, size and both time stamps (to the nanosecond) alike; link count and access
// time are not compared.
[[nodiscard]] bool sameStableMetadata(const struct stat& a, const struct stat& b);
// seconds * 10^9 + nanoseconds, nothing on signed 64-bit overflow.
[[nodiscard]] std::optional<std::int64_t> nanoseconds(std::int64_t seconds, std::int64_t nanosecondsPart);

}  // namespace roridud::mcp_file
