/*
 * Turns an open descriptor into the SHA-256 of its bytes, and answers from memory when the same
 * unchanged whole file was hashed moments ago. contentSHA256 chooses between the two: it takes the
 * file's metadata, looks for a match, and otherwise reads, takes the metadata again and stores the
 * digest only if both agree. The store is one list shared by the whole process behind one mutex,
 * which is held for lookups and updates but not while a file is read.
 */
#include "mcp/policy/MCPRegularFileHashing.hpp"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <vector>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/SystemCalls.hpp"

namespace roridud::mcp_file {

namespace {

constexpr std::size_t kChunkBytes = 65'536;
// More files than a check of every configured server reads (32 connections, each a runtime, a script and a few
// argument files) would only ever be hashed again.
constexpr std::size_t kRememberedDigests = 128;

struct Remembered {
  struct stat status {};
  std::int64_t hashedAt = 0;
  std::string digest;
};

// Monotonic, so a change of the wall clock neither prolongs nor shortens an entry's reuse window.
std::int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The digests hashed within the reuse window, newest last. Guarded by `memoryLock()`.
std::deque<Remembered>& memory() {
  static std::deque<Remembered> remembered;
  return remembered;
}
std::mutex& memoryLock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::string> rememberedDigest(const struct stat& status, std::int64_t now) {
  const std::lock_guard guard(memoryLock());
  for (const Remembered& entry : memory()) {
    // An entry exactly five seconds old no longer matches; remember() drops entries from that same
    // age on.
    if (now - entry.hashedAt < digestReuseNanoseconds && sameStableMetadata(entry.status, status)) {
      return entry.digest;
    }
  }
  return std::nullopt;
}

void remember(const struct stat& status, std::int64_t hashedAt, const std::string& digest) {
  const std::lock_guard guard(memoryLock());
  std::deque<Remembered>& remembered = memory();
  // Dropping the entry with equal metadata keeps at most one per file state, also when two threads
  // hashed the same file at once.
  std::erase_if(remembered, [&](const Remembered& entry) {
    return hashedAt - entry.hashedAt >= digestReuseNanoseconds || sameStableMetadata(entry.status, status);
  });
  // Each call adds one entry, so the equality test is enough to hold the list at 128; the oldest
  // addition goes first.
  if (remembered.size() == kRememberedDigests) remembered.pop_front();
  remembered.push_back({status, hashedAt, digest});
}

std::optional<std::string> hashRemainder(int descriptor, std::int64_t size) {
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
    // Stops at the first surplus read instead of following a growing file: with size 10, a first
    // read of 12 bytes already yields nothing.
    if (total > size) return std::nullopt;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(read)));
  }
  if (total != size) return std::nullopt;
  const crypto::Digest digest = hasher.finish();
  return hex::encode(ByteView(digest.data(), digest.size()));
}

}  // namespace

bool describe(int descriptor, struct stat& status) { return systemCalls().fstat(descriptor, &status) == 0; }

bool isHashableRegularFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_size >= 1 && status.st_size <= maximumBytes;
}

std::optional<std::string> contentSHA256(int descriptor, std::int64_t size) {
  // A pipe, where lseek fails, and a descriptor already at byte 4,096 both count as not whole.
  struct stat status{};
  // Only a whole regular file of the size asked for is remembered; a remainder is always read.
  const bool whole = ::lseek(descriptor, 0, SEEK_CUR) == 0 && describe(descriptor, status) && S_ISREG(status.st_mode) &&
                     status.st_size == size;
  if (!whole) return hashRemainder(descriptor, size);
  const std::int64_t started = monotonicNanoseconds();
  if (auto known = rememberedDigest(status, started)) {
    if (::lseek(descriptor, size, SEEK_SET) != size) return std::nullopt;
    return known;
  }
  auto digest = hashRemainder(descriptor, size);
  struct stat after{};
  // Remembered only when nothing moved while it was read, under the time the reading began.
  if (digest && describe(descriptor, after) && sameStableMetadata(status, after)) remember(status, started, *digest);
  return digest;
}

void forgetRememberedDigests() {
  const std::lock_guard guard(memoryLock());
  memory().clear();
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
  // The largest whole second that fits is 9,223,372,036, and then at most 854,775,807 nanoseconds
  // can be added; one more second overflows the product, one more nanosecond the sum.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &scaled) ||
      __builtin_add_overflow(scaled, nanosecondsPart, &sum)) {
    return std::nullopt;
  }
  return sum;
}

}  // namespace roridud::mcp_file
