/*
 * Reads and checks the files and directories that a QA campaign depends on, reporting refusals as
 * values. A manifest read goes from the environment to an absolute path, then to a directory and a
 * leaf name, and ends in a read relative to the opened directory. Separate helpers digest an
 * executable, compare a directory's listing and test where a directory lies or who may use it. The
 * functions share no state, so they need no particular call order.
 */
#include "qa/QACampaignFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/UniqueDescriptor.hpp"

namespace roridud::qa {

bool validCampaignLeaf(std::string_view name) {
  return name.size() <= 128 && SecureLocalFile::validLeafName(name);
}

std::variant<CampaignManifest, ManifestEntryRefusal> readCampaignManifest(const ProcessEnvironment& environment,
                                                                          std::string_view modeVariable,
                                                                          std::string_view manifestVariable,
                                                                          std::int64_t maximumBytes,
                                                                          CampaignLeafRule leafRule) {
  const auto mode = environment.find(std::string(modeVariable));
  // Without the mode variable the campaign is simply off, even if a manifest path is set. Once the
  // variable exists, any value but "1", such as "true" or an empty string, is an error.
  if (environment.empty() || mode == environment.end()) return ManifestEntryRefusal::disabled;
  if (mode->second != "1") return ManifestEntryRefusal::invalid;
  const auto path = environment.find(std::string(manifestVariable));
  if (path == environment.end() || !path->second.starts_with('/')) return ManifestEntryRefusal::invalid;
  auto manifest = readOwnerOnlyDocument(path->second, maximumBytes, leafRule);
  if (!manifest) return ManifestEntryRefusal::invalid;
  return std::move(*manifest);
}

std::optional<CampaignManifest> readOwnerOnlyDocument(std::string_view absolutePath, std::int64_t maximumBytes,
                                                      CampaignLeafRule leafRule) {
  if (!absolutePath.starts_with('/')) return std::nullopt;
  // The last component, as written: a path ending in "/" or naming "." or ".." has no valid leaf.
  const std::size_t slash = absolutePath.rfind('/');
  CampaignManifest document;
  document.name = std::string(absolutePath.substr(slash + 1));
  // Both rules are applied, because a caller's leafRule may be looser than what the owner-only
  // layer accepts.
  if (!leafRule(document.name) || !SecureLocalFile::validLeafName(document.name)) return std::nullopt;
  // "/qa/run/m.json" splits into "/qa/run" and "m.json". For "/m.json" the text before the slash
  // is empty, so the root is named explicitly.
  document.directory =
      slash == 0 ? std::filesystem::path("/") : std::filesystem::path(std::string(absolutePath.substr(0, slash)));
  auto bytes = readOwnerOnlyDocument(document.directory, document.name, maximumBytes);
  if (!bytes) return std::nullopt;
  document.bytes = std::move(*bytes);
  return document;
}

std::optional<Bytes> readOwnerOnlyDocument(const std::filesystem::path& directory, std::string_view name,
                                           std::int64_t maximumBytes) {
  try {
    const UniqueDescriptor opened(
        SecureLocalFile::openDirectory(directory, false, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly));
    // The name is looked up through the open descriptor, so the file comes from the very directory
    // that was checked, even if its path is renamed meanwhile.
    return SecureLocalFile::read(name, opened.get(), maximumBytes);
  } catch (const SecureLocalFileFailure&) {
    // Only the file layer's own failure becomes an empty result; other exceptions, such as running
    // out of memory, reach the caller.
    return std::nullopt;
  }
}

// The kernel resolves this link for whichever process opens it, so the path must be opened in this
// process and not handed to a child.
std::filesystem::path runningExecutable() { return "/proc/self/exe"; }

std::optional<std::string> executableDigest(const std::filesystem::path& executable) {
  int opened = -1;
  do {
    // Non-blocking, so that opening a FIFO without a writer returns instead of hanging; the check
    // for a regular file then refuses it. An open interrupted by a signal is retried.
    opened = ::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (opened < 0 && errno == EINTR);
  const UniqueDescriptor file(opened);
  if (!file.valid()) return std::nullopt;
  struct stat status{};
  // Asked of the descriptor, not the path, so the answer concerns the same file that is hashed
  // below.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  crypto::Sha256Hasher hasher;
  std::vector<std::uint8_t> buffer(1 << 20);
  while (true) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // A read error discards the partial hash, so a digest is returned only after the end of the
    // file was reached.
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hex::encode(hasher.finish());
}

bool directoryHoldsExactly(const std::filesystem::path& directory, const std::set<std::string>& names,
                           int maximumEntries) {
  try {
    const auto listed = SecureLocalFile::listAllFileNames(directory, maximumEntries);
    // The set comparison ignores repeats, so the sizes are compared as well.
    return std::set<std::string>(listed.begin(), listed.end()) == names && listed.size() == names.size();
  } catch (const SecureLocalFileFailure&) {
    return false;
  }
}

std::optional<std::filesystem::path> resolvedDirectoryInHome(const std::filesystem::path& directory,
                                                             const std::filesystem::path& home) {
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error) || error) return std::nullopt;
  const std::filesystem::path resolved = std::filesystem::canonical(directory, error);
  if (error) return std::nullopt;
  const std::filesystem::path resolvedHome = std::filesystem::canonical(home, error);
  if (error) return std::nullopt;
  const std::string root = resolvedHome.string();
  const std::string path = resolved.string();
  // The added slash makes the match end at a component boundary. A root of "/" already ends in
  // one, and "//" would match no resolved path.
  if (path == root || path.starts_with(root.ends_with('/') ? root : root + "/")) return resolved;
  return std::nullopt;
}

// Uses the same open as readOwnerOnlyDocument, so both accept the same directories; any exception
// counts as a refusal.
bool isOwnerOnlyDirectory(const std::filesystem::path& directory) {
  try {
    const UniqueDescriptor opened(
        SecureLocalFile::openDirectory(directory, false, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly));
    return opened.valid();
  } catch (...) {
    return false;
  }
}

bool isOwnerOnlyDirectoryEntry(const std::filesystem::path& directory) {
  struct stat status{};
  // The mask includes the set-user-ID, set-group-ID and sticky bits, so mode 02700 is refused
  // although its owner, group and other bits match 0700.
  return directory.string().starts_with('/') && ::lstat(directory.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

}  // namespace roridud::qa
