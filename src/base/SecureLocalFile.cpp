/*
 * Reads, writes, lists and claims files meant for the effective user alone. A path is first made
 * canonical and split into parent and name; the parent is then walked from the root, each
 * component opened relative to the one before, and the file is opened relative to the resulting
 * descriptor. Ownership, mode and link count are read from open descriptors, so a check and the
 * use after it concern the same object. Content is replaced through a locked temporary and a
 * rename, appended under a record lock, or written once into a claimed file. Failures are thrown,
 * except in cleaning and removal, which swallow them.
 */
#include "base/SecureLocalFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <queue>
#include <utility>

#include "base/SystemCalls.hpp"
#include "base/UniqueDescriptor.hpp"
#include "base/Uuid.hpp"

namespace roridud {
namespace {

using Policy = SecureLocalFile::LeafDirectoryPolicy;

// O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_CLOEXEC keeps
// the descriptor out of programs started later.
constexpr int kDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
// O_EXCL makes creation fail when the name exists in any form, so a successful open means this
// call made the file.
constexpr int kExclusiveCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// With O_APPEND each write goes to the current end of the file, wherever that has moved since the
// open.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kTemporarySuffix = ".tmp";

// Never returns, so callers need no return or break after it, as in the switch of `openDirectory`.
[[noreturn]] void fail(SecureLocalFileError error) { throw SecureLocalFileFailure(error); }
// Called at once after the refusing call, before anything else can set errno.
[[noreturn]] void failWrite() { throw SecureLocalFileWriteFailure(errno); }

const SystemCalls& sys() { return systemCalls(); }

// The mode must be exactly 0600: 0640 fails, and so does 0400. A link count above 1 means a second
// name for the same content; a count of 0 means the file was unlinked while open. Both fail here.
bool isOwnerOnlyFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1 &&
         (status.st_mode & 0777) == 0600;
}

// Only the nine permission bits are compared, so a setgid or sticky bit does not affect the
// answer.
bool isOwnerOnlyDirectory(const struct stat& status) {
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 0777) == 0700;
}

bool sameTimes(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// ".<name>.<lowercase UUID>.tmp": the temporary name atomicWrite gives `name`.
bool isTemporaryNameOf(std::string_view candidate, std::string_view name) {
  // The length test comes first because the indexing below relies on it. For the name "a.json" the
  // candidate must have 1 + 6 + 1 + 36 + 4 = 48 characters, with the UUID at 8 to 43 and ".tmp"
  // from 44.
  constexpr std::size_t kUuidLength = 36;
  if (candidate.size() != 1 + name.size() + 1 + kUuidLength + kTemporarySuffix.size()) return false;
  if (!candidate.starts_with('.') || candidate.substr(1, name.size()) != name ||
      candidate[1 + name.size()] != '.' || !candidate.ends_with(kTemporarySuffix)) {
    return false;
  }
  const std::string_view uuid = candidate.substr(2 + name.size(), kUuidLength);
  return Uuid::parse(uuid).has_value();
}

// Takes errno of a failed no-follow open. ELOOP is what such an open gives for a symbolic link;
// everything but that and a missing file is reported as unavailable.
SecureLocalFileError fileOpenError(int error) {
  if (error == ENOENT) return SecureLocalFileError::notFound;
  if (error == ELOOP) return SecureLocalFileError::symbolicLink;
  return SecureLocalFileError::unavailable;
}

// Fills `buffer` completely, retrying EINTR and short reads; false at end of file or on an error first.
bool readExactly(int descriptor, std::uint8_t* buffer, std::size_t count) {
  // A count of zero succeeds without a read, which is how an empty file passes.
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = sys().read(descriptor, buffer + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// True only when the descriptor is at its end: a further byte or an error means the file moved on.
bool atEndOfFile(int descriptor) {
  std::uint8_t extra;
  for (;;) {
    const ssize_t got = sys().read(descriptor, &extra, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 0;
  }
}

// Iterating an absolute path yields "/" first, which is dropped: "/a/b" gives "a" and "b", and "/"
// gives an empty list.
std::vector<std::string> components(const std::filesystem::path& canonical) {
  std::vector<std::string> parts;
  for (const auto& part : canonical) {
    if (part != "/") parts.push_back(part.string());
  }
  return parts;
}

// A directory stream over a duplicate of `directory`'s descriptor, which is closed here.
DIR* openStream(UniqueDescriptor directory) {
  // fdopendir takes over the descriptor it is given, so ownership passes to the stream only once
  // that call has succeeded; until then `duplicate` closes it on a throw.
  UniqueDescriptor duplicate(sys().dup(directory.get()));
  directory.reset();
  if (!duplicate.valid()) fail(SecureLocalFileError::unavailable);
  DIR* stream = ::fdopendir(duplicate.get());
  if (stream == nullptr) fail(SecureLocalFileError::unavailable);
  (void)duplicate.release();  // now owned by the stream
  return stream;
}

// closedir also closes the descriptor under the stream, so nothing else may close it.
struct StreamCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};
using DirectoryStream = std::unique_ptr<DIR, StreamCloser>;

// Start and length stay zero, which covers the whole file to its end, however far it has grown.
// Errors other than EINTR are ignored, since this runs in a destructor.
void releaseLock(int descriptor) {
  struct flock unlock{};
  unlock.l_type = F_UNLCK;
  unlock.l_whence = SEEK_SET;
  while (sys().setLock(descriptor, F_SETLK, &unlock) != 0 && errno == EINTR) {
  }
}

}  // namespace

// The switch has no default, so a compiler can warn about an enumerator without a case; the last
// return serves a value outside the enumeration.
std::string_view describe(SecureLocalFileError error) {
  switch (error) {
    case SecureLocalFileError::invalidPath: return "SecureLocalFileError.invalidPath";
    case SecureLocalFileError::notFound: return "SecureLocalFileError.notFound";
    case SecureLocalFileError::symbolicLink: return "SecureLocalFileError.symbolicLink";
    case SecureLocalFileError::unavailable: return "SecureLocalFileError.unavailable";
    case SecureLocalFileError::insecureDirectory: return "SecureLocalFileError.insecureDirectory";
    case SecureLocalFileError::insecureFile: return "SecureLocalFileError.insecureFile";
    case SecureLocalFileError::tooLarge: return "SecureLocalFileError.tooLarge";
    case SecureLocalFileError::changedDuringRead: return "SecureLocalFileError.changedDuringRead";
    case SecureLocalFileError::writeFailed: return "SecureLocalFileError.writeFailed";
  }
  return "SecureLocalFileError";
}

// ---- path checks

bool SecureLocalFile::containsDotTraversal(std::string_view path) {
  // Looks at whole components only: "/a/../b" splits into "", "a", ".." and is caught, while
  // "/a/..b" passes. When no further slash is found, `min` turns npos into the end of the text.
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view piece = path.substr(start, end - start);
    if (piece == "." || piece == "..") return true;
    start = end + 1;
  }
  return false;
}

// A NUL is refused because the name is later passed as a C string, which would end there and name
// another file.
bool SecureLocalFile::validLeafName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Dot components are refused rather than resolved, since resolving ".." by text can differ from
// what the file system would do. Empty components are dropped: "/a//b/" becomes "/a/b", and "//"
// becomes "/".
std::filesystem::path SecureLocalFile::canonicalFileURL(const std::filesystem::path& url) {
  const std::string& text = url.native();
  if (text.empty() || text.front() != '/' || containsDotTraversal(text)) fail(SecureLocalFileError::invalidPath);
  std::string canonical;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (end > start) canonical.append("/").append(text, start, end - start);
    start = end + 1;
  }
  return canonical.empty() ? std::filesystem::path("/") : std::filesystem::path(canonical);
}

// Splits "/a/b.txt" into the parent "/a" and the name "b.txt". The root has no name of its own and
// is refused.
SecureLocalFile::Coordinate SecureLocalFile::coordinate(const std::filesystem::path& url) {
  const std::filesystem::path canonical = canonicalFileURL(url);
  const std::string name = canonical.filename().string();
  if (canonical == "/" || !validLeafName(name)) fail(SecureLocalFileError::invalidPath);
  return {canonical.parent_path(), name};
}

// ---- directories and descriptors

int SecureLocalFile::openDirectory(const std::filesystem::path& url, bool create, LeafDirectoryPolicy leafPolicy) {
  // Each component is opened from the descriptor of its parent with O_NOFOLLOW. One open of the
  // full path would apply that flag to the last component only and follow links in the middle.
  const std::vector<std::string> parts = components(canonicalFileURL(url));
  UniqueDescriptor current(openNoWait(AT_FDCWD, "/", kDirectoryFlags));
  if (!current.valid()) fail(SecureLocalFileError::unavailable);

  for (std::size_t index = 0; index < parts.size(); ++index) {
    const std::string& part = parts[index];
    if (!validLeafName(part)) fail(SecureLocalFileError::invalidPath);

    int opened = openNoWait(current.get(), part.c_str(), kDirectoryFlags);
    // EEXIST from mkdirat means someone else made the directory in between, which is as good. The
    // second open then applies the same no-follow rules to whatever stands there now.
    if (opened < 0 && create && errno == ENOENT) {
      if (sys().mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        fail(SecureLocalFileError::unavailable);
      }
      opened = openNoWait(current.get(), part.c_str(), kDirectoryFlags);
    }
    if (opened < 0) {
      // Linux reports a symbolic link met by a no-follow directory open as ENOTDIR; look before calling it
      // a plain non-directory.
      struct stat link{};
      if (errno == ENOTDIR && sys().fstatat(current.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        errno = ELOOP;
      }
      // errno still holds the reason from the open, or ELOOP set just above; no other call may
      // come between.
      switch (errno) {
        case ELOOP: fail(SecureLocalFileError::symbolicLink);
        case ENOTDIR: fail(SecureLocalFileError::insecureDirectory);
        case ENOENT: fail(SecureLocalFileError::notFound);
        default: fail(SecureLocalFileError::unavailable);
      }
    }
    // The assignment closes the parent, which is no longer needed once its child is open.
    current = UniqueDescriptor(opened);

    struct stat status{};
    if (sys().fstat(current.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      fail(SecureLocalFileError::insecureDirectory);
    }
    const bool last = index + 1 == parts.size();
    // The policy applies to the last component alone: parents such as "/" and "/home" usually
    // belong to root with mode 0755 and could not meet it.
    if (!last || leafPolicy == Policy::unchecked) continue;
    // A foreign owner is refused before the policies part, so `repairOwnerOnly` mends the mode of
    // a directory but never its ownership.
    if (status.st_uid != ::geteuid()) fail(SecureLocalFileError::insecureDirectory);
    if ((status.st_mode & 0777) == 0700) continue;
    if (leafPolicy == Policy::requireOwnerOnly) fail(SecureLocalFileError::insecureDirectory);
    // The status is read again after fchmod, so what is accepted is the state the file system
    // reports and not the one asked for.
    if (sys().fchmod(current.get(), 0700) != 0 || sys().fstat(current.get(), &status) != 0 ||
        !isOwnerOnlyDirectory(status)) {
      fail(SecureLocalFileError::insecureDirectory);
    }
  }
  // The caller owns the returned descriptor; on each throw above, `current` has closed it.
  return current.release();
}

// The parent is opened unchecked and the file is not examined here, so callers must check the file
// itself. They also own the descriptor.
int SecureLocalFile::openFileDescriptor(const std::filesystem::path& url, int flags) {
  const Coordinate place = coordinate(url);
  const UniqueDescriptor directory(openDirectory(place.parent, false, Policy::unchecked));
  const int descriptor = openNoWait(directory.get(), place.name.c_str(), flags);
  if (descriptor < 0) fail(fileOpenError(errno));
  return descriptor;
}

// Changes nothing: a file with another mode is refused, where `hardenOwnerOnlyFile` would set the
// mode.
void SecureLocalFile::validateOwnerOnlyFile(const std::filesystem::path& url) {
  const UniqueDescriptor file(openFileDescriptor(url, kReadFlags));
  struct stat status{};
  if (sys().fstat(file.get(), &status) != 0) fail(SecureLocalFileError::unavailable);
  if (!isOwnerOnlyFile(status)) fail(SecureLocalFileError::insecureFile);
}

void SecureLocalFile::hardenOwnerOnlyFile(const std::filesystem::path& url) {
  const UniqueDescriptor file(openFileDescriptor(url, kReadFlags));
  struct stat status{};
  // A file unlinked since it was opened (the database library removes its journal, write-ahead log and
  // shared-memory companions as another opener finishes with them) is no longer at the path: nothing is left to
  // harden. That can happen at any moment, so every look at the link count may find it gone.
  if (sys().fstat(file.get(), &status) != 0) fail(SecureLocalFileError::insecureFile);
  if (status.st_nlink == 0) fail(SecureLocalFileError::notFound);
  // The order matters: type, owner and link count are tested before fchmod, so the mode of a
  // foreign or multiply linked file is never changed. The file's own 0644 becomes 0600 here,
  // through the descriptor and not the path.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1 ||
      sys().fchmod(file.get(), 0600) != 0 || sys().fstat(file.get(), &status) != 0) {
    fail(SecureLocalFileError::insecureFile);
  }
  if (status.st_nlink == 0) fail(SecureLocalFileError::notFound);
  if (!isOwnerOnlyFile(status)) fail(SecureLocalFileError::insecureFile);
}

void SecureLocalFile::prepareOwnerOnlyDirectory(const std::filesystem::path& url) {
  // Opened only for its effects: missing directories are created and the last one is brought to
  // 0700. The descriptor closes at the end of the scope.
  const UniqueDescriptor directory(openDirectory(url, true, Policy::repairOwnerOnly));
}

// ---- reading

Bytes SecureLocalFile::read(std::string_view fileName, int directory, std::int64_t maximumBytes) {
  // Expects one plain leaf name; both overloads taking a path check that before calling.
  const std::string name(fileName);
  const UniqueDescriptor file(openNoWait(directory, name.c_str(), kReadFlags));
  if (!file.valid()) fail(fileOpenError(errno));

  struct stat before{};
  if (sys().fstat(file.get(), &before) != 0) fail(SecureLocalFileError::unavailable);
  if (!isOwnerOnlyFile(before)) fail(SecureLocalFileError::insecureFile);
  // The bound is tested before the buffer is allocated, so the size of the file cannot force a
  // large allocation. A negative bound refuses every file.
  if (before.st_size < 0 || before.st_size > maximumBytes) fail(SecureLocalFileError::tooLarge);

  Bytes data(static_cast<std::size_t>(before.st_size));
  // If `st_size` was 10 and the file has since grown to 12, the 10 bytes are read but the probe
  // for an eleventh succeeds; if it shrank, the read ends early. Both count as a change.
  if (!readExactly(file.get(), data.data(), data.size()) || !atEndOfFile(file.get())) {
    fail(SecureLocalFileError::changedDuringRead);
  }

  // A rewrite in place that keeps the size passes the length tests above but moves the
  // modification and change times, so the status is compared once more before the data is handed
  // out.
  struct stat after{};
  if (sys().fstat(file.get(), &after) != 0) fail(SecureLocalFileError::unavailable);
  if (!isOwnerOnlyFile(after)) fail(SecureLocalFileError::insecureFile);
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino || after.st_size != before.st_size ||
      !sameTimes(after.st_mtim, before.st_mtim) || !sameTimes(after.st_ctim, before.st_ctim)) {
    fail(SecureLocalFileError::changedDuringRead);
  }
  return data;
}

// The parent directory may have any owner and mode in this overload; the file itself must still be
// owner-only.
Bytes SecureLocalFile::read(const std::filesystem::path& url, std::int64_t maximumBytes) {
  if (maximumBytes < 0) fail(SecureLocalFileError::invalidPath);
  const Coordinate place = coordinate(url);
  const UniqueDescriptor directory(openDirectory(place.parent, false, Policy::unchecked));
  return read(place.name, directory.get(), maximumBytes);
}

// Unlike the overload above, the directory must be the user's own with mode 0700.
Bytes SecureLocalFile::read(std::string_view fileName, const std::filesystem::path& inDirectory,
                            std::int64_t maximumBytes) {
  if (!validLeafName(fileName)) fail(SecureLocalFileError::invalidPath);
  const UniqueDescriptor directory(openDirectory(inDirectory, false, Policy::requireOwnerOnly));
  return read(fileName, directory.get(), maximumBytes);
}

// ---- writing

void SecureLocalFile::atomicWrite(const std::filesystem::path& url, std::int64_t maximumBytes,
                                  const std::function<void(SecureSequentialWriter&)>& producer) {
  if (maximumBytes < 0) fail(SecureLocalFileError::invalidPath);
  const Coordinate place = coordinate(url);
  const UniqueDescriptor directory(openDirectory(place.parent, true, Policy::requireOwnerOnly));
  // A folder flooded with names is not worth walking on every write; the rest waits for a later one.
  removeStaleTemporaries(
      directory.get(), [&](std::string_view candidate) { return isTemporaryNameOf(candidate, place.name); }, 64);
  const std::string temporaryName =
      "." + place.name + "." + Uuid::random().lowercaseString() + std::string(kTemporarySuffix);

  // O_EXCL and a fresh random UUID give each writer a temporary of its own, in the target's
  // directory, because a rename works only within one file system.
  UniqueDescriptor file(openNoWait(directory.get(), temporaryName.c_str(), kExclusiveCreateFlags, 0600));
  if (!file.valid()) failWrite();
  try {
    // Held until the descriptor closes: a temporary whose lock can be taken belongs to a writer that is gone.
    // A cleaner that took it first has unlinked it, which the link count below then shows.
    if (::flock(file.get(), LOCK_EX) != 0) failWrite();
    struct stat status{};
    // The link count of 1 demanded here shows that no cleaner unlinked the file between its
    // creation and the lock. Without this test the content could go into a file that no longer has
    // a name.
    if (sys().fstat(file.get(), &status) != 0 || !isOwnerOnlyFile(status) || status.st_size != 0) {
      fail(SecureLocalFileError::writeFailed);
    }
    SecureSequentialWriter writer{file.get(), maximumBytes};
    producer(writer);
    // The content must reach the disk before the rename. In the other order a crash could leave
    // the final name on a file whose data was never stored.
    if (sys().fsync(file.get()) != 0) failWrite();
    if (sys().renameat(directory.get(), temporaryName.c_str(), directory.get(), place.name.c_str()) != 0) failWrite();
  } catch (...) {
    // Whatever was thrown, by the producer too, the temporary goes and the exception passes on
    // unchanged. It already carries its errno, so these calls cannot disturb it.
    file.reset();
    sys().unlinkat(directory.get(), temporaryName.c_str(), 0);
    throw;
  }
  file.reset();
  // Syncing the directory makes the rename itself last through a crash. It stands outside the try
  // block because the temporary name is gone by now and there is nothing to remove.
  if (sys().fsync(directory.get()) != 0) failWrite();
}

void SecureLocalFile::removeStaleTemporaries(const std::filesystem::path& inDirectory,
                                             std::string_view suffix) noexcept {
  try {
    const UniqueDescriptor directory(openDirectory(inDirectory, false, Policy::requireOwnerOnly));
    removeStaleTemporaries(
        directory.get(),
        [suffix](std::string_view candidate) {
          // ".<name>.<uuid>.tmp", the name ending with the suffix and holding more than it.
          constexpr std::size_t kUuidLength = 36;
          const std::size_t fixed = 1 + 1 + kUuidLength + kTemporarySuffix.size();
          // With the suffix ".json", ".a.json.<uuid>.tmp" has 48 characters against 42 + 5 = 47
          // and passes, its name being "a.json". A bare ".json" as the name gives exactly 47 and
          // is refused.
          if (candidate.size() <= fixed + suffix.size()) return false;
          const std::string_view name = candidate.substr(1, candidate.size() - fixed);
          return name.ends_with(suffix) && isTemporaryNameOf(candidate, name);
        },
        std::numeric_limits<std::size_t>::max());
  } catch (...) {
    // Cleaning is best effort; the folder's own users decide success.
  }
}

void SecureLocalFile::removeStaleTemporaries(int directory, const std::function<bool(std::string_view)>& ours,
                                             std::size_t limit) noexcept {
  try {
    const DirectoryStream stream(openStream(UniqueDescriptor(sys().dup(directory))));
    std::vector<std::string> candidates;
    // Names are collected before the first one is unlinked, so the directory does not change under
    // the running listing.
    while (const dirent* entry = ::readdir(stream.get())) {
      if (ours(entry->d_name)) candidates.emplace_back(entry->d_name);
      if (candidates.size() == limit) break;
    }
    for (const std::string& candidate : candidates) {
      // The lock is tried without waiting: a live writer holds it until its descriptor closes, so
      // getting it means the temporary is abandoned. `file` keeps the lock during the unlink, and
      // a writer that was only about to lock then finds a link count of 0.
      const UniqueDescriptor file(openNoWait(directory, candidate.c_str(), kReadFlags));
      struct stat status{};
      if (!file.valid() || sys().fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
          status.st_uid != ::geteuid() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        continue;  // not ours, not a file, or a writer still holds it
      }
      sys().unlinkat(directory, candidate.c_str(), 0);
    }
  } catch (...) {
    // Cleaning is best effort; the write itself decides success.
  }
}

// O_NONBLOCK keeps the open from hanging on a FIFO that has no peer; the callers' type checks then
// refuse such a file.
int SecureLocalFile::openNoWait(int directory, const char* name, int flags, mode_t mode) noexcept {
  int descriptor;
  do {
    descriptor = sys().openat(directory, name, flags | O_NONBLOCK, mode);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0 || (flags & O_NONBLOCK) != 0) return descriptor;
  // Regular files ignore O_NONBLOCK, but the descriptor should not carry it into later calls.
  const int status = ::fcntl(descriptor, F_GETFL);
  if (status < 0 || ::fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK) != 0) {
    // close may overwrite errno, which callers read to choose their error.
    const int error = errno;
    sys().close(descriptor);
    errno = error;
    return -1;
  }
  return descriptor;
}

void SecureLocalFile::atomicWrite(ByteView data, const std::filesystem::path& url, std::int64_t maximumBytes) {
  // The data goes in as one piece, so content above the bound is refused before a byte is written
  // and the file at `url` stays as it was.
  atomicWrite(url, maximumBytes, [data](SecureSequentialWriter& writer) { writer.append(data); });
}

void SecureLocalFile::append(ByteView data, ByteView headerIfEmpty, const std::filesystem::path& url,
                             std::int64_t maximumBytes) {
  // Refused before the file system is touched: an append with nothing to write, or one whose data
  // or header alone exceeds the bound. A negative bound always ends here.
  if ((data.empty() && headerIfEmpty.empty()) || maximumBytes < static_cast<std::int64_t>(data.size()) ||
      maximumBytes < static_cast<std::int64_t>(headerIfEmpty.size())) {
    fail(SecureLocalFileError::invalidPath);
  }
  const Coordinate place = coordinate(url);
  const UniqueDescriptor directory(openDirectory(place.parent, true, Policy::requireOwnerOnly));
  const UniqueDescriptor file(openNoWait(directory.get(), place.name.c_str(), kAppendFlags, 0600));
  if (!file.valid()) fail(SecureLocalFileError::writeFailed);

  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // Waits for the lock as long as it takes. Size check, header and data must happen under it, or
  // two appenders could both see an empty file and both write the header.
  while (sys().setLock(file.get(), F_SETLKW, &lock) != 0) {
    if (errno != EINTR) fail(SecureLocalFileError::writeFailed);
  }
  // Declared after `file`, so it is destroyed first and unlocks while the descriptor is still
  // open, on a throw as well.
  struct Unlocker {
    int descriptor;
    ~Unlocker() { releaseLock(descriptor); }
  } unlocker{file.get()};

  struct stat status{};
  if (sys().fstat(file.get(), &status) != 0 || !isOwnerOnlyFile(status) || status.st_size < 0) {
    fail(SecureLocalFileError::insecureFile);
  }
  // The header goes only into an empty file, and its size counts towards the bound only then.
  const bool writeHeader = status.st_size == 0 && !headerIfEmpty.empty();
  const std::int64_t incoming =
      static_cast<std::int64_t>(data.size()) + (writeHeader ? static_cast<std::int64_t>(headerIfEmpty.size()) : 0);
  // Subtracting from the bound avoids a sum that could overflow. With a bound of 100 and 90 bytes
  // present, 10 more fit, while 11 are refused with nothing written.
  if (status.st_size > maximumBytes || maximumBytes - status.st_size < incoming) fail(SecureLocalFileError::tooLarge);

  if ((writeHeader && !SecureClaimedFile::writeAll(headerIfEmpty, file.get())) ||
      !SecureClaimedFile::writeAll(data, file.get()) || sys().fsync(file.get()) != 0) {
    fail(SecureLocalFileError::writeFailed);
  }
}

void SecureSequentialWriter::append(ByteView data) {
  // The piece is measured as a whole before any of it is written: with 10 bytes remaining, 6 leave
  // 4, and a following 5 throws tooLarge without touching the file.
  if (static_cast<std::int64_t>(data.size()) > remainingBytes) fail(SecureLocalFileError::tooLarge);
  if (!SecureClaimedFile::writeAll(data, descriptor)) failWrite();
  remainingBytes -= static_cast<std::int64_t>(data.size());
}

Bytes SecureSequentialReader::read(std::int64_t count) {
  // Tested before the allocation, so a count taken from the file's own content cannot ask for more
  // memory than the bytes that remain.
  if (count < 0 || count > remainingBytes) fail(SecureLocalFileError::tooLarge);
  Bytes data(static_cast<std::size_t>(count));
  // The bytes were counted as present, so an end of file before `count` is reported as a change
  // and not as a short result.
  if (!readExactly(descriptor, data.data(), data.size())) fail(SecureLocalFileError::changedDuringRead);
  remainingBytes -= count;
  return data;
}

// ---- listing

std::vector<std::string> SecureLocalFile::listFileNames(const std::filesystem::path& url, std::string_view suffix,
                                                        int maximumEntries) {
  if (maximumEntries < 1) return {};
  const UniqueDescriptor directory(openDirectory(url, false, Policy::requireOwnerOnly));
  return listFileNames(directory.get(), suffix, maximumEntries);
}

std::vector<std::string> SecureLocalFile::listFileNames(int directory, std::string_view suffix, int maximumEntries) {
  std::vector<std::string> names;
  if (maximumEntries < 1) return names;
  // Works on a duplicate, so the caller's descriptor stays open when the stream is closed.
  UniqueDescriptor borrowed(sys().dup(directory));
  if (!borrowed.valid()) fail(SecureLocalFileError::unavailable);
  const DirectoryStream stream(openStream(std::move(borrowed)));
  // A duplicate shares the reading position: start from the first entry whatever an earlier listing left.
  ::rewinddir(stream.get());
  const std::int64_t examineLimit = 4 * static_cast<std::int64_t>(maximumEntries);
  std::int64_t examined = 0;
  while (const dirent* entry = ::readdir(stream.get())) {
    // Bounds the walk even when few names match: for 10 wanted names 40 entries are examined and a
    // 41st throws. "." and ".." count as examined too.
    if (examined >= examineLimit) fail(SecureLocalFileError::tooLarge);
    ++examined;
    const std::string_view name(entry->d_name);
    if (name.starts_with('.') || !name.ends_with(suffix) || !validLeafName(name)) continue;
    names.emplace_back(name);
    // Stops at the first matches in directory order, so sorting orders the names found but does
    // not make them the smallest of the directory; `firstFileNames` gives those.
    if (names.size() == static_cast<std::size_t>(maximumEntries)) break;
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> SecureLocalFile::firstFileNames(int directory, std::string_view suffix, int maximumNames) {
  if (maximumNames < 1) return {};
  UniqueDescriptor borrowed(sys().dup(directory));
  if (!borrowed.valid()) fail(SecureLocalFileError::unavailable);
  const DirectoryStream stream(openStream(std::move(borrowed)));
  ::rewinddir(stream.get());
  // The largest kept name on top: a smaller one takes its place, so memory stays at `maximumNames` however many
  // entries the directory holds.
  std::priority_queue<std::string> kept;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name(entry->d_name);
    if (name.starts_with('.') || !name.ends_with(suffix) || !validLeafName(name)) continue;
    // Once full, a name not below the largest kept one cannot belong to the result. Testing this
    // before the type spares most entries a status call in a large directory.
    if (std::cmp_equal(kept.size(), maximumNames) && name >= kept.top()) continue;
    if (entry->d_type == DT_DIR) continue;
    // Some file systems do not report a type, so it is looked up. If the lookup fails, the name is
    // kept.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status{};
      if (sys().fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
        continue;
      }
    }
    kept.emplace(name);
    // With two wanted and "c", "a", "b" read in turn, "b" makes three and the pop drops "c",
    // leaving "a" and "b".
    if (std::cmp_greater(kept.size(), maximumNames)) kept.pop();
  }
  std::vector<std::string> names;
  names.reserve(kept.size());
  // The queue yields the largest first, hence the reverse into ascending order.
  for (; !kept.empty(); kept.pop()) names.push_back(kept.top());
  std::reverse(names.begin(), names.end());
  return names;
}

std::vector<std::string> SecureLocalFile::listAllFileNames(const std::filesystem::path& url, int maximumEntries) {
  // All or nothing: a bound that cannot hold the listing throws, where `listFileNames` would
  // return a part. Names starting with a dot are included.
  if (maximumEntries < 1) fail(SecureLocalFileError::tooLarge);
  const DirectoryStream stream(
      openStream(UniqueDescriptor(openDirectory(url, false, Policy::requireOwnerOnly))));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream.get())) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!validLeafName(name)) fail(SecureLocalFileError::invalidPath);
    // Tested before adding, so a directory with exactly `maximumEntries` names passes and the next
    // name throws.
    if (names.size() == static_cast<std::size_t>(maximumEntries)) fail(SecureLocalFileError::tooLarge);
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- claimed files and removal

std::shared_ptr<SecureClaimedFile> SecureLocalFile::claimExclusiveFile(const std::filesystem::path& url) {
  const Coordinate place = coordinate(url);
  // The directory is not created here; it must exist and be owner-only already.
  const UniqueDescriptor directory(openDirectory(place.parent, false, Policy::requireOwnerOnly));
  UniqueDescriptor file(openNoWait(directory.get(), place.name.c_str(), kExclusiveCreateFlags, 0600));
  if (!file.valid()) fail(SecureLocalFileError::writeFailed);
  struct stat status{};
  if (sys().fstat(file.get(), &status) != 0 || !isOwnerOnlyFile(status) || status.st_size != 0) {
    // Only the file this call has just created is removed: a name already taken failed at the
    // exclusive open above and is left alone.
    file.reset();
    sys().unlinkat(directory.get(), place.name.c_str(), 0);
    fail(SecureLocalFileError::writeFailed);
  }
  // The descriptor passes to the claimed file, which closes it; `url` is kept as the caller gave
  // it.
  return std::make_shared<SecureClaimedFile>(url, file.release());
}

void SecureLocalFile::removeFile(std::string_view name, const std::filesystem::path& inDirectory) noexcept {
  if (!validLeafName(name)) return;
  try {
    const UniqueDescriptor directory(openDirectory(inDirectory, false, Policy::requireOwnerOnly));
    // With flag 0 unlinkat removes files but not directories. Its result is ignored, so a name
    // that does not exist is no error.
    sys().unlinkat(directory.get(), std::string(name).c_str(), 0);
  } catch (...) {
    // Removal is best effort: a directory that is gone or unfit holds nothing of ours to remove.
  }
}

SecureClaimedFile::SecureClaimedFile(std::filesystem::path url, int descriptor) noexcept
    : url_(std::move(url)), descriptor_(descriptor) {}

// An unwritten claim leaves its empty file in place; only the descriptor is closed.
SecureClaimedFile::~SecureClaimedFile() {
  const std::lock_guard guard(lock_);
  if (descriptor_ >= 0) sys().close(std::exchange(descriptor_, -1));
}

void SecureClaimedFile::writeOnce(ByteView data, std::int64_t maximumBytes) {
  const std::lock_guard guard(lock_);
  // An excessive size is reported first, even for a completed claim, and does not use the claim
  // up: a later call within the bound can still write.
  const bool overBound = maximumBytes < 0 || maximumBytes < static_cast<std::int64_t>(data.size());
  if (completed_ || descriptor_ < 0 || overBound) {
    fail(overBound ? SecureLocalFileError::tooLarge : SecureLocalFileError::writeFailed);
  }
  // Set before the write, so a failed attempt spends the claim as well and no second call can add
  // to partly written content.
  completed_ = true;
  // The local owner closes the descriptor on each way out, and -1 in the member keeps `close` and
  // the destructor from closing it again.
  UniqueDescriptor file(std::exchange(descriptor_, -1));
  struct stat status{};
  // Time may have passed since the claim, so the file is checked anew: still empty, still
  // owner-only and still with its one name.
  if (sys().fstat(file.get(), &status) != 0 || !isOwnerOnlyFile(status) || status.st_size != 0) {
    fail(SecureLocalFileError::writeFailed);
  }
  if (!writeAll(data, file.get()) || sys().fsync(file.get()) != 0) fail(SecureLocalFileError::writeFailed);
}

void SecureClaimedFile::close() noexcept {
  const std::lock_guard guard(lock_);
  // Marks the claim as done even when the descriptor is already gone, so a later `writeOnce`
  // fails.
  completed_ = true;
  if (descriptor_ >= 0) sys().close(std::exchange(descriptor_, -1));
}

// Empty data succeeds without a write call.
bool SecureClaimedFile::writeAll(ByteView data, int descriptor) noexcept {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = sys().write(descriptor, data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// ---- lock files

int SecureLocalFile::openOwnerOnlyLockFile(const std::filesystem::path& directoryURL, const char* name) {
  const UniqueDescriptor directory(openDirectory(directoryURL, true, Policy::requireOwnerOnly));
  // Opens an existing lock file or creates it, without O_EXCL or O_TRUNC, so processes sharing the
  // name reach the same file and its content stays.
  UniqueDescriptor file(openNoWait(directory.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) fail(SecureLocalFileError::insecureFile);

  struct stat opened{};
  struct stat named{};
  // The opened file must be the one the name leads to now. If the name had been given to another
  // file since the open, two processes could lock different files and both believe they hold the
  // lock. fchmod comes last, so the mode changes only on a file that passed the other tests.
  if (sys().fstat(file.get(), &opened) != 0 || sys().fstatat(directory.get(), name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid() || opened.st_nlink != 1 || !S_ISREG(named.st_mode) ||
      named.st_dev != opened.st_dev || named.st_ino != opened.st_ino || sys().fchmod(file.get(), 0600) != 0) {
    fail(SecureLocalFileError::insecureFile);
  }
  // No lock is taken here; the caller owns the descriptor and does the locking.
  return file.release();
}

}  // namespace roridud
