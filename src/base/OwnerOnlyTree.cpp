#include "base/OwnerOnlyTree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/UniqueDescriptor.hpp"

namespace roridud {
namespace {

// Deeper than any agent's session folders go; a tree past it is left unwalked below.
constexpr int kDeepestFolder = 32;

// Whether others may pass through a folder of this mode to what lies in it.
bool othersMayEnter(mode_t mode) { return (mode & (S_IXGRP | S_IXOTH)) != 0; }

// Narrows one folder or file when it is this user's; its mode afterwards. What others may still read is noted
// when they can reach it at all.
mode_t narrowEntry(int folder, const char* name, const std::filesystem::path& path, const struct stat& status,
                   bool reachable, std::vector<std::filesystem::path>& stillReadable) {
  if ((status.st_mode & 077) == 0) return status.st_mode;
  // Never through a link that replaced the entry since it was looked at.
  if (status.st_uid == ::geteuid() && ::fchmodat(folder, name, status.st_mode & 07700, AT_SYMLINK_NOFOLLOW) == 0) {
    return status.st_mode & 07700;
  }
  if (reachable && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) stillReadable.push_back(path);
  return status.st_mode;
}

void narrowFolder(int folder, const std::filesystem::path& path, int depth, bool reachable,
                  std::vector<std::filesystem::path>& stillReadable) {
  if (depth > kDeepestFolder) return;
  // The listing takes its own descriptor, which closedir closes.
  const int listed = ::dup(folder);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status{};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) continue;
    const mode_t after = narrowEntry(folder, name.c_str(), path / name, status, reachable, stillReadable);
    if (!S_ISDIR(status.st_mode)) continue;
    UniqueDescriptor below(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (below.valid()) narrowFolder(below.get(), path / name, depth + 1, reachable && othersMayEnter(after), stillReadable);
  }
  ::closedir(entries);
}

}  // namespace

std::vector<std::filesystem::path> narrowTreeToOwner(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> stillReadable;
  // The root itself may be a link (a session folder kept elsewhere): the user named it.
  UniqueDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return stillReadable;
  struct stat status{};
  if (::fstat(folder.get(), &status) != 0) return stillReadable;
  mode_t after = status.st_mode;
  if ((status.st_mode & 077) != 0 && status.st_uid == ::geteuid() && ::fchmod(folder.get(), status.st_mode & 07700) == 0) {
    after = status.st_mode & 07700;
  }
  if ((after & (S_IRGRP | S_IROTH)) != 0) stillReadable.push_back(root);
  narrowFolder(folder.get(), root, 0, othersMayEnter(after), stillReadable);
  return stillReadable;
}

}  // namespace roridud
