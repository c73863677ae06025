#include "mcp/policy/MCPRegularFileHashing.hpp"

#include <cerrno>
#include <vector>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/SystemCalls.hpp"

namespace roridud::mcp_file {

namespace {

constexpr std::size_t kChunkBytes = 65'536;

}  // namespace

bool describe(int descriptor, struct stat& status) { return systemCalls().fstat(descriptor, &status) == 0; }

bool isHashableRegularFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_size >= 1 && status.st_size <= maximumBytes;
}

std::optional<std::string> contentSHA256(int descriptor, std::int64_t size) {
  crypto::Sha256Hasher hasher;
  std::vector<std::uint8_t> buffer(kChunkBytes);
  std::int64_t total = 0;
  while (true) {
    const ssize_t read = systemCalls().read(descriptor, buffer.data(), buffer.size());
    if (read < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (read == 0) break;
    total += read;
    if (total > size) return std::nullopt;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(read)));
  }
  if (total != size) return std::nullopt;
  const crypto::Digest digest = hasher.finish();
  return hex::encode(ByteView(digest.data(), digest.size()));
}

bool sameStableMetadata(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_mode == b.st_mode && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::optional<std::int64_t> nanoseconds(std::int64_t seconds, std::int64_t nanosecondsPart) {
  std::int64_t scaled = 0;
  std::int64_t sum = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &scaled) ||
      __builtin_add_overflow(scaled, nanosecondsPart, &sum)) {
    return std::nullopt;
  }
  return sum;
}

}  // namespace roridud::mcp_file
