/*
 * Computes the digests that tie a reviewed connection to its files, working directory, launch
 * arguments and binding as a whole. The two argument-list methods share one loop and differ only
 * in the digest functions they pass to it; that loop opens absolute arguments directly and walks
 * relative ones component by component under the working directory. File digests work on open
 * descriptors, so what is hashed is what was opened. The digest over the whole binding takes the
 * other digests as they stand in it and does not touch the file system.
 */
#include "mcp/policy/MCPConnectionSinkIdentity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/Json.hpp"
#include "base/SecureLocalFile.hpp"
#include "mcp/policy/MCPBoundLaunchFileIdentity.hpp"
#include "mcp/policy/MCPConnectionSchemaDigest.hpp"
#include "mcp/policy/MCPExactLaunchPath.hpp"
#include "mcp/policy/MCPRegularFileHashing.hpp"

namespace roridud {

namespace {

using Observation = MCPConnectionSinkIdentity::RelativeFileDigestObservation;
using FileDigest = std::optional<std::string> (*)(int descriptor);

// Checks the whole name before opening anything, then walks it one descriptor at a time and hashes
// the last one with the given function. "a/b" becomes the pieces "a" and "b"; "a/", "a//b" and
// "../b" are Unreadable because of an empty or dot piece, even if nothing of that name exists.
Observation resolveRelative(std::string_view name, std::string_view directory, FileDigest digest) {
  if (name.empty() || name.front() == '/') return MCPConnectionSinkIdentity::Unreadable{};
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = name.find('/', start);
    pieces.emplace_back(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (pieces.back().empty() || pieces.back() == "." || pieces.back() == "..") {
      return MCPConnectionSinkIdentity::Unreadable{};
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  UniqueDescriptor current = MCPExactLaunchPath::open(directory, true);
  if (!current.valid()) return MCPConnectionSinkIdentity::Unreadable{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    // Every piece but the last must be a directory. O_NOFOLLOW covers just the final component of
    // an open, which is why the name is opened piece by piece: a link in the middle is then
    // refused as well.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    // The child is opened relative to the descriptor in current before the assignment replaces it.
    // Each step thus starts from the directory that was really opened, not from a path that may
    // have been renamed meanwhile.
    current = UniqueDescriptor(SecureLocalFile::openNoWait(current.get(), pieces[i].c_str(), flags));
    if (!current.valid()) {
      // ENOENT on a middle piece counts as Absent too. Other errors must stay Unreadable, since
      // the caller turns Absent into a literal argument and would otherwise bind a file it could
      // not open as mere text.
      if (errno == ENOENT) return MCPConnectionSinkIdentity::Absent{};
      return MCPConnectionSinkIdentity::Unreadable{};
    }
  }
  auto found = digest(current.get());
  if (!found) return MCPConnectionSinkIdentity::Unreadable{};
  return std::move(*found);
}

// Gives one digest per argument in the same order, or nothing at all: a single argument that
// cannot be bound drops the whole list, so a result always has the length of the arguments.
std::optional<std::vector<std::string>> argumentDigests(const std::vector<std::string>& arguments,
                                                        std::string_view cwd,
                                                        const std::optional<std::vector<std::string>>& reviewed,
                                                        FileDigest absoluteDigest, FileDigest relativeDigest) {
  // The loop indexes the reviewed list by argument position, so a shorter list would be read past
  // its end.
  if (reviewed && reviewed->size() != arguments.size()) return std::nullopt;
  std::vector<std::string> digests;
  digests.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // An absolute argument never falls back to a literal: if its file cannot be opened or hashed,
    // there is no result.
    if (!argument.empty() && argument.front() == '/') {
      const UniqueDescriptor file = MCPExactLaunchPath::open(argument, false);
      if (!file.valid()) return std::nullopt;
      auto found = absoluteDigest(file.get());
      if (!found) return std::nullopt;
      digests.push_back(std::move(*found));
      continue;
    }
    auto literal = MCPConnectionSinkIdentity::literalArgumentSHA256(argument);
    if (!literal) return std::nullopt;
    // Compared before the file system is consulted, so a file created later under that name cannot
    // change the binding. A literal has the same digest in the content list and in the identity
    // list, which lets the reviewed identity list decide for both.
    if (reviewed && (*reviewed)[i] == *literal) {
      digests.push_back(std::move(*literal));
      continue;
    }
    // An ordinary option such as "--stdio" is looked up under the working directory as well and
    // becomes a literal because no such file exists there.
    Observation observation = resolveRelative(argument, cwd, relativeDigest);
    if (auto* found = std::get_if<std::string>(&observation)) {
      digests.push_back(std::move(*found));
    } else if (std::holds_alternative<MCPConnectionSinkIdentity::Absent>(observation)) {
      digests.push_back(std::move(*literal));
    } else {
      return std::nullopt;
    }
  }
  return digests;
}

// Absent text becomes null instead of a missing member, so the hashed record has the same twelve
// keys for both transports.
json::Value optionalText(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

json::Value textArray(const std::vector<std::string>& texts) {
  json::Value array = json::Value::array();
  for (const auto& text : texts) array.push_back(text);
  return array;
}

}  // namespace

std::optional<std::string> MCPConnectionSinkIdentity::regularFileSHA256(int descriptor) {
  struct stat status{};
  if (!mcp_file::describe(descriptor, status) || !mcp_file::isHashableRegularFile(status)) return std::nullopt;
  return mcp_file::contentSHA256(descriptor, status.st_size);
}

std::optional<std::string> MCPConnectionSinkIdentity::durableRegularFileIdentitySHA256(int descriptor) {
  const auto identity = MCPBoundLaunchFileIdentity::capture(std::string(), descriptor);
  if (!identity) return std::nullopt;
  return identity->durableIdentitySHA256();
}

std::optional<std::string> MCPConnectionSinkIdentity::boundRegularFileIdentitySHA256(int descriptor) {
  struct stat before{};
  if (!mcp_file::describe(descriptor, before) || !mcp_file::isHashableRegularFile(before)) return std::nullopt;
  const auto content = mcp_file::contentSHA256(descriptor, before.st_size);
  // Described again after hashing: a write in between could leave a digest of mixed old and new
  // content. The change time also moves on chmod and chown, so the owner, group and mode taken
  // beforehand are covered too.
  struct stat after{};
  if (!content || !mcp_file::describe(descriptor, after)) return std::nullopt;
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || after.st_size != before.st_size ||
      after.st_mtim.tv_sec != before.st_mtim.tv_sec || after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
      after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
    return std::nullopt;
  }
  json::Value record = json::Value::object();
  record["content_sha256"] = *content;
  record["device"] = std::to_string(static_cast<std::uint64_t>(before.st_dev));
  record["group"] = std::to_string(before.st_gid);
  record["inode"] = std::to_string(static_cast<std::uint64_t>(before.st_ino));
  // The mask drops the file type bits, and the number is written in decimal: mode 0100644 becomes
  // 0644, recorded as "420".
  record["mode"] = std::to_string(before.st_mode & 07777);
  record["owner"] = std::to_string(before.st_uid);
  return MCPConnectionSchemaDigest::sha256(record);
}

// Path, device and inode are all hashed, so a directory recreated at the same path with another
// inode gets another digest, and so does the same directory under another path.
std::optional<std::string> MCPConnectionSinkIdentity::directoryIdentitySHA256(std::string_view path) {
  const UniqueDescriptor directory = MCPExactLaunchPath::open(path, true);
  struct stat status{};
  if (!directory.valid() || !mcp_file::describe(directory.get(), status) || !S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  json::Value record = json::Value::object();
  record["path"] = std::string(path);
  record["device"] = std::to_string(static_cast<std::uint64_t>(status.st_dev));
  record["inode"] = std::to_string(static_cast<std::uint64_t>(status.st_ino));
  return MCPConnectionSchemaDigest::sha256(record);
}

Observation MCPConnectionSinkIdentity::relativeFileSHA256(std::string_view name, std::string_view directory) {
  return resolveRelative(name, directory, &boundRegularFileIdentitySHA256);
}

Observation MCPConnectionSinkIdentity::relativeFileIdentitySHA256(std::string_view name, std::string_view directory) {
  return resolveRelative(name, directory, &durableRegularFileIdentitySHA256);
}

// Absolute arguments are bound by content alone, relative ones by content together with device,
// inode, owner, group and mode. Replacing an absolute file with an identical copy therefore keeps
// this digest.
std::optional<std::vector<std::string>> MCPConnectionSinkIdentity::launchArgumentDigests(
    const std::vector<std::string>& arguments, std::string_view cwd,
    const std::optional<std::vector<std::string>>& reviewedIdentityDigests) {
  return argumentDigests(arguments, cwd, reviewedIdentityDigests, &regularFileSHA256, &boundRegularFileIdentitySHA256);
}

std::optional<std::vector<std::string>> MCPConnectionSinkIdentity::launchArgumentIdentityDigests(
    const std::vector<std::string>& arguments, std::string_view cwd,
    const std::optional<std::vector<std::string>>& reviewedIdentityDigests) {
  return argumentDigests(arguments, cwd, reviewedIdentityDigests, &durableRegularFileIdentitySHA256,
                         &durableRegularFileIdentitySHA256);
}

std::optional<std::string> MCPConnectionSinkIdentity::literalArgumentSHA256(std::string_view argument) {
  json::Value record = json::Value::object();
  record["literal_argument"] = std::string(argument);
  return MCPConnectionSchemaDigest::sha256(record);
}

// Renaming, adding or dropping a key here changes the digest of every binding, so digests already
// stored in connection records would stop matching. An absent list and an empty one hash alike.
std::optional<std::string> MCPConnectionSinkIdentity::sinkIdentityDigest(const MCPSinkBinding& binding) {
  json::Value record = json::Value::object();
  record["transport"] = std::string(rawValue(binding.transport));
  record["server_identity"] = binding.serverIdentity;
  record["endpoint"] = optionalText(binding.endpoint);
  record["auth_ref"] = optionalText(binding.authReference);
  record["executable_path"] = optionalText(binding.executablePath);
  record["executable_digest_sha256"] = optionalText(binding.executableDigest);
  record["executable_identity_sha256"] = optionalText(binding.executableIdentityDigest);
  const std::vector<std::string> none;
  record["launch_arguments"] = textArray(binding.launchArguments.value_or(none));
  record["launch_argument_digests_sha256"] = textArray(binding.launchArgumentDigests.value_or(none));
  record["launch_argument_identity_digests_sha256"] = textArray(binding.launchArgumentIdentityDigests.value_or(none));
  record["launch_cwd"] = optionalText(binding.launchCWD);
  record["launch_cwd_identity_sha256"] = optionalText(binding.launchCWDIdentityDigest);
  return MCPConnectionSchemaDigest::sha256(record);
}

}  // namespace roridud
