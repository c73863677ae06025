/*
 * Computes paths under the Recovery folder and creates, checks and unlinks entries there. No state
 * is held in memory: a marker written by one process is found by the next through the same path,
 * and its bytes are not read here.
 */
#include "durability/DictationRecoveryDirectory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/AppPaths.hpp"
#include "base/SecureLocalFile.hpp"

namespace roridud {

std::filesystem::path DictationRecoveryDirectory::url() { return AppPaths::applicationSupport() / "Recovery"; }

std::filesystem::path DictationRecoveryDirectory::markerURL(std::string_view name) { return url() / std::string(name); }

void DictationRecoveryDirectory::writeMarker(std::string_view name) {
  SecureLocalFile::prepareOwnerOnlyDirectory(url());
  SecureLocalFile::atomicWrite(asBytes(markerContent), markerURL(name), maximumMarkerBytes);
}

bool DictationRecoveryDirectory::markerExists(std::string_view name) {
  struct stat status {};
  return ::lstat(markerURL(name).c_str(), &status) == 0;
}

void DictationRecoveryDirectory::removeLeaf(const std::filesystem::path& url) noexcept {
  try {
    // The path is split so that the unlink works relative to an opened folder. The unlink's result
    // is ignored, so a leaf that is already gone is no error.
    const auto coordinate = SecureLocalFile::coordinate(url);
    if (!SecureLocalFile::validLeafName(coordinate.name)) return;
    const int directory =
        SecureLocalFile::openDirectory(coordinate.parent, false, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly);
    (void)::unlinkat(directory, coordinate.name.c_str(), 0);
    ::close(directory);
  } catch (...) {
    // The file stays, and with it whatever it keeps quarantined.
  }
}

}  // namespace roridud
