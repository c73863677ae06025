#include "qa/QAWrittenOnceFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/SecureClaimedFile.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/Uuid.hpp"

namespace roridud::qa {

namespace {

[[noreturn]] void fail(SecureLocalFileError error) { throw SecureLocalFileFailure(error); }

bool isEmptyOwnerOnlyFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1 &&
         (status.st_mode & 07777) == 0600 && status.st_size == 0;
}

UniqueDescriptor openFolder(const std::filesystem::path& parent) {
  return UniqueDescriptor(
      SecureLocalFile::openDirectory(parent, false, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly));
}

// The claim is replaced only while the name still shows the very file the claim made, unchanged.
bool claimStillMade(int directory, int claimed, const std::string& name) {
  struct stat held{};
  struct stat named{};
  return ::fstat(claimed, &held) == 0 && isEmptyOwnerOnlyFile(held) &&
         ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

}  // namespace

std::shared_ptr<WrittenOnceFile> WrittenOnceFile::claim(const std::filesystem::path& url) {
  const auto place = SecureLocalFile::coordinate(url);
  UniqueDescriptor directory = openFolder(place.parent);
  struct stat status{};
  if (::fstatat(directory.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    fail(SecureLocalFileError::writeFailed);
  }
  return std::make_shared<WrittenOnceFile>(url, std::move(directory), UniqueDescriptor());
}

std::shared_ptr<WrittenOnceFile> WrittenOnceFile::claimEmpty(const std::filesystem::path& url) {
  const auto place = SecureLocalFile::coordinate(url);
  UniqueDescriptor directory = openFolder(place.parent);
  UniqueDescriptor claimed(SecureLocalFile::openNoWait(directory.get(), place.name.c_str(),
                                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claimed.valid()) fail(SecureLocalFileError::writeFailed);
  // The umask may have narrowed the mode; the claim is the user's alone, exactly 0600.
  struct stat status{};
  if (::fchmod(claimed.get(), 0600) != 0 || ::fstat(claimed.get(), &status) != 0 || !isEmptyOwnerOnlyFile(status)) {
    claimed.reset();
    ::unlinkat(directory.get(), place.name.c_str(), 0);
    fail(SecureLocalFileError::writeFailed);
  }
  // The claim is on disk before the load reports success: a runner that sees the load accepted finds it after a
  // crash too.
  if (::fsync(directory.get()) != 0) {
    claimed.reset();
    ::unlinkat(directory.get(), place.name.c_str(), 0);
    fail(SecureLocalFileError::writeFailed);
  }
  return std::make_shared<WrittenOnceFile>(url, std::move(directory), std::move(claimed));
}

WrittenOnceFile::WrittenOnceFile(std::filesystem::path url, UniqueDescriptor directory,
                                 UniqueDescriptor claimed) noexcept
    : url_(std::move(url)), directory_(std::move(directory)), claimed_(std::move(claimed)) {}

void WrittenOnceFile::writeOnce(ByteView data, std::int64_t maximumBytes) {
  const std::lock_guard guard(lock_);
  const bool overBound = maximumBytes < 0 || maximumBytes < static_cast<std::int64_t>(data.size());
  if (completed_ || !directory_.valid() || overBound) {
    fail(overBound ? SecureLocalFileError::tooLarge : SecureLocalFileError::writeFailed);
  }
  completed_ = true;
  const UniqueDescriptor directory(std::move(directory_));
  const UniqueDescriptor claimed(std::move(claimed_));
  const std::string name = SecureLocalFile::coordinate(url_).name;
  if (claimed.valid() && !claimStillMade(directory.get(), claimed.get(), name)) fail(SecureLocalFileError::writeFailed);

  const UniqueDescriptor file(
      SecureLocalFile::openNoWait(directory.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  // The umask may have narrowed the mode; the document is the user's alone, exactly 0600.
  if (!file.valid() || ::fchmod(file.get(), 0600) != 0 || !SecureClaimedFile::writeAll(data, file.get()) ||
      ::fsync(file.get()) != 0) {
    fail(SecureLocalFileError::writeFailed);
  }
  // An unnamed file is linked through its descriptor's entry in /proc (linking it by an empty path needs a
  // capability the program does not have).
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  if (!claimed.valid()) {
    // The link never replaces: a name taken since the claim refuses it.
    if (::linkat(AT_FDCWD, self.c_str(), directory.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      fail(SecureLocalFileError::writeFailed);
    }
  } else {
    // The whole document takes a hidden name of its own first, and only a rename puts it over the claim: a
    // reader of the name sees the empty claim or the whole document.
    const std::string staged = "." + name + "." + Uuid::random().lowercaseString() + ".tmp";
    if (::linkat(AT_FDCWD, self.c_str(), directory.get(), staged.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      fail(SecureLocalFileError::writeFailed);
    }
    if (!claimStillMade(directory.get(), claimed.get(), name) ||
        ::renameat(directory.get(), staged.c_str(), directory.get(), name.c_str()) != 0) {
      ::unlinkat(directory.get(), staged.c_str(), 0);
      fail(SecureLocalFileError::writeFailed);
    }
  }
  if (::fsync(directory.get()) != 0) fail(SecureLocalFileError::writeFailed);
}

}  // namespace roridud::qa
