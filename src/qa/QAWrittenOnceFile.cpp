#include "qa/QAWrittenOnceFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/SecureClaimedFile.hpp"
#include "base/SecureLocalFile.hpp"

namespace roridud::qa {

namespace {

[[noreturn]] void fail(SecureLocalFileError error) { throw SecureLocalFileFailure(error); }

}  // namespace

std::shared_ptr<WrittenOnceFile> WrittenOnceFile::claim(const std::filesystem::path& url) {
  const auto place = SecureLocalFile::coordinate(url);
  UniqueDescriptor directory(
      SecureLocalFile::openDirectory(place.parent, false, SecureLocalFile::LeafDirectoryPolicy::requireOwnerOnly));
  struct stat status{};
  if (::fstatat(directory.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    fail(SecureLocalFileError::writeFailed);
  }
  return std::make_shared<WrittenOnceFile>(url, std::move(directory));
}

WrittenOnceFile::WrittenOnceFile(std::filesystem::path url, UniqueDescriptor directory) noexcept
    : url_(std::move(url)), directory_(std::move(directory)) {}

void WrittenOnceFile::writeOnce(ByteView data, std::int64_t maximumBytes) {
  const std::lock_guard guard(lock_);
  const bool overBound = maximumBytes < 0 || maximumBytes < static_cast<std::int64_t>(data.size());
  if (completed_ || !directory_.valid() || overBound) {
    fail(overBound ? SecureLocalFileError::tooLarge : SecureLocalFileError::writeFailed);
  }
  completed_ = true;
  const UniqueDescriptor directory(std::move(directory_));
  int opened = -1;
  do {
    opened = ::openat(directory.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  } while (opened < 0 && errno == EINTR);
  const UniqueDescriptor file(opened);
  // The umask may have narrowed the mode; the document is the user's alone, exactly 0600.
  if (!file.valid() || ::fchmod(file.get(), 0600) != 0 || !SecureClaimedFile::writeAll(data, file.get()) ||
      ::fsync(file.get()) != 0) {
    fail(SecureLocalFileError::writeFailed);
  }
  // An unnamed file is linked through its descriptor's entry in /proc (linking it by an empty path needs a
  // capability the program does not have). The link never replaces: a name taken since the claim refuses it.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  const std::string name = SecureLocalFile::coordinate(url_).name;
  if (::linkat(AT_FDCWD, self.c_str(), directory.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    fail(SecureLocalFileError::writeFailed);
  }
  if (::fsync(directory.get()) != 0) fail(SecureLocalFileError::writeFailed);
}

}  // namespace roridud::qa
