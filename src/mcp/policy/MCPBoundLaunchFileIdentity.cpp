/*
 * Ties a file's name, content digest and metadata into one value and later tests whether the file
 * still equals it. capture does the measuring on a descriptor the caller owns; matchesCurrent and
 * prefix open the stored path themselves and go through capture, so both hash the whole file on
 * each call. durableIdentitySHA256 touches no file and works on the stored fields alone.
 */
#include "mcp/policy/MCPBoundLaunchFileIdentity.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/Json.hpp"
#include "base/SystemCalls.hpp"
#include "mcp/policy/MCPConnectionSchemaDigest.hpp"
#include "mcp/policy/MCPExactLaunchPath.hpp"
#include "mcp/policy/MCPRegularFileHashing.hpp"

namespace roridud {

std::optional<MCPBoundLaunchFileIdentity> MCPBoundLaunchFileIdentity::capture(std::string path, int descriptor) {
  struct stat before{};
  if (!mcp_file::describe(descriptor, before) || !mcp_file::isHashableRegularFile(before)) return std::nullopt;
  // The caller's descriptor may stand anywhere, so it is moved to the start first; one that cannot
  // seek is refused here.
  if (::lseek(descriptor, 0, SEEK_SET) != 0) return std::nullopt;
  auto content = mcp_file::contentSHA256(descriptor, before.st_size);
  if (!content) return std::nullopt;
  struct stat after{};
  // A write during the hashing would pair a digest with metadata of another state, so the two
  // status readings around it must agree.
  if (!mcp_file::describe(descriptor, after) || !mcp_file::sameStableMetadata(before, after)) return std::nullopt;
  MCPBoundLaunchFileIdentity identity;
  identity.path = std::move(path);
  identity.contentSHA256 = std::move(*content);
  identity.device = static_cast<std::uint64_t>(before.st_dev);
  identity.inode = static_cast<std::uint64_t>(before.st_ino);
  identity.owner = before.st_uid;
  identity.group = before.st_gid;
  identity.mode = before.st_mode;
  identity.size = before.st_size;
  identity.modifiedSeconds = before.st_mtim.tv_sec;
  identity.modifiedNanoseconds = before.st_mtim.tv_nsec;
  identity.changedSeconds = before.st_ctim.tv_sec;
  identity.changedNanoseconds = before.st_ctim.tv_nsec;
  return identity;
}

// The path is not part of the record, though operator== does compare it.
std::optional<std::string> MCPBoundLaunchFileIdentity::durableIdentitySHA256() const {
  const auto modified = mcp_file::nanoseconds(modifiedSeconds, modifiedNanoseconds);
  const auto changed = mcp_file::nanoseconds(changedSeconds, changedNanoseconds);
  if (!modified || !changed) return std::nullopt;
  json::Value record = json::Value::object();
  record["kind"] = "file";
  record["content_sha256"] = contentSHA256;
  record["device"] = std::to_string(device);
  record["inode"] = std::to_string(inode);
  record["owner"] = std::to_string(owner);
  record["group"] = std::to_string(group);
  record["mode"] = std::to_string(mode);
  record["size"] = std::to_string(size);
  record["mtime_ns"] = std::to_string(*modified);
  record["ctime_ns"] = std::to_string(*changed);
  return MCPConnectionSchemaDigest::sha256(record);
}

bool MCPBoundLaunchFileIdentity::matchesCurrent() const {
  const UniqueDescriptor file = MCPExactLaunchPath::open(path, false);
  if (!file.valid()) return false;
  // The stored path is handed back in, so the path field agrees by construction and the other
  // fields decide.
  const auto fresh = capture(path, file.get());
  return fresh && *fresh == *this;
}

std::optional<Bytes> MCPBoundLaunchFileIdentity::prefix(std::int64_t maximumBytes) const {
  if (maximumBytes <= 0) return std::nullopt;
  const UniqueDescriptor file = MCPExactLaunchPath::open(path, false);
  if (!file.valid()) return std::nullopt;
  const auto fresh = capture(path, file.get());
  if (!fresh || *fresh != *this) return std::nullopt;
  // Hashing may have moved the offset, and the prefix must begin at byte 0.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::nullopt;
  // With size 10000 and a maximum of 4096 this reserves 4096 bytes; with size 100 it reserves 100.
  Bytes bytes(static_cast<std::size_t>(std::min(size, maximumBytes)));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t read = systemCalls().read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (read < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // End of file before the buffer is full gives a shorter result, not a failure.
    if (read == 0) break;
    filled += static_cast<std::size_t>(read);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace roridud
