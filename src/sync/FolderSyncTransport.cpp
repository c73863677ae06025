/*
 * Exchanges sync objects through a folder, one file per object, in a private directory two levels
 * below the one selected. The constructor opens that directory once, and later work resolves names
 * against the held descriptor, so a path swapped afterwards does not redirect it. Pushing goes
 * through install, which places files, flushes the directory and then reads the new files back.
 * Pulling goes through pullChanged, which reuses a listing until the directory's modification time
 * changes. The public calls take the mutex that guards the listing and the stray records; the
 * private helpers that touch these expect it to be held.
 */
#include "sync/FolderSyncTransport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/SystemCalls.hpp"
#include "base/Text.hpp"
#include "base/Uuid.hpp"

namespace roridud::sync {

namespace {

// A symbolic link as the last path component fails to open instead of leading elsewhere, and the
// descriptor is not inherited across exec.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Non-blocking so that a FIFO slipped in under an object's name between listing and reading cannot hold the pass.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

[[noreturn]] void boundary() { throw SyncError(SyncError::Case::transportBoundaryViolation); }
[[noreturn]] void malformed() { throw SyncError(SyncError::Case::malformedEnvelope); }

// Owns one descriptor and closes it on every way out, which matters here because most failures
// throw. A value of -1 means none.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Hands ownership to the caller and leaves -1 behind, so the destructor does not close it a
  // second time.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Checks the opened descriptor, not a path, so the answer holds for the directory that is then
// used. A managed directory must be exactly 0700; the selected folder just must not be writable by
// group or others. So 0755 passes for the selected folder and fails for a managed one, and 0775
// fails for both.
void validateDirectory(int fd, bool managed) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) boundary();
  const mode_t permissions = status.st_mode & 07777;
  if (managed ? permissions != 0700 : (permissions & (S_IWGRP | S_IWOTH)) != 0) boundary();
}

int openManagedDirectory(std::string_view name, int parent) {
  const std::string path(name);
  // An existing directory is accepted here, but it must still pass the open and the checks below.
  if (::mkdirat(parent, path.c_str(), 0700) != 0 && errno != EEXIST) boundary();
  Descriptor child(::openat(parent, path.c_str(), kDirectoryFlags));
  if (child.get() < 0) boundary();
  validateDirectory(child.get(), true);
  // Flushed even when the directory was already there, since an earlier run may have created it
  // without reaching this flush.
  if (::fsync(parent) != 0) boundary();
  return child.release();
}

// A link count of one means that no second name leads to the same file. A wrong type, owner, link
// count or mode is a boundary violation, while too large a size is a malformed envelope; strays
// are reported with that difference.
void validateObjectMetadata(const struct stat& status) {
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_nlink != 1 ||
      (status.st_mode & 07777) != 0600) {
    boundary();
  }
  if (status.st_size > static_cast<off_t>(maximumEnvelopeBytes)) malformed();
}

// Goes on after a partial write: if 4 of 10 bytes are taken, the next call offers the 6 from
// offset 4. Empty data succeeds without a write.
bool writeAll(ByteView data, int fd) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = systemCalls().write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// The change time is compared too, because a program can set the modification time back after a
// rewrite but not the change time.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Renames without ever replacing `to`; where the filesystem has no such rename, a hard link (which never
// replaces either) and the removal of the old name do the same. Answers 0 or an errno value.
int renameWithoutReplacing(int directory, const std::string& from, const std::string& to) {
  if (systemCalls().renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // These errors are taken to mean that the flag or call is unsupported. Others, EEXIST among
  // them, go back to the caller, which handles a taken name separately.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (::linkat(directory, from.c_str(), directory, to.c_str(), 0) != 0) return errno;
  (void)systemCalls().unlinkat(directory, from.c_str(), 0);
  return 0;
}

}  // namespace

// The name becomes part of a file name, so dots and slashes must not pass. Length is counted in
// characters, not bytes: "abc-1234" has 8 and passes, "abc-123" has 7 and fails. The early count
// of scalars is a cheap lower bound, as there are never more characters than scalars.
bool FolderSyncTransport::validObjectID(std::string_view identifier) {
  const auto scalars = text::decodeUtf8(identifier);
  if (!scalars || scalars->size() < 8) return false;
  for (const char32_t c : *scalars) {
    if (!text::isAlphanumeric(c) && c != U'_' && c != U'-') return false;
  }
  const std::size_t characters = text::isAscii(identifier) ? identifier.size() : text::graphemeCount(identifier);
  return characters >= 8 && characters <= 96;
}

FolderSyncTransport::FolderSyncTransport(const std::filesystem::path& selectedFolder, std::int64_t directoryEntryLimit)
    : directoryEntryLimit_(std::clamp<std::int64_t>(directoryEntryLimit, 1, maximumDirectoryEntries)) {
  // The path must be absolute, so the result does not depend on the working directory. The
  // selected folder must already exist; just the two directories below it are created.
  const std::string path = selectedFolder.string();
  if (path.empty() || path.front() != '/') boundary();
  Descriptor folder(::open(path.c_str(), kDirectoryFlags));
  if (folder.get() < 0) boundary();
  validateDirectory(folder.get(), false);
  const Descriptor sync(openManagedDirectory(syncDirectoryName, folder.get()));
  // Assigned last: if an earlier step throws, the destructor does not run, and the local
  // descriptors close themselves.
  objectDirectory_ = openManagedDirectory(objectsDirectoryName, sync.get());
}

FolderSyncTransport::~FolderSyncTransport() {
  if (objectDirectory_ >= 0) ::close(objectDirectory_);
}

// The set of names outlives takeStrays, which empties just the list, so a stray is reported once
// and skipped in later listings.
void FolderSyncTransport::noteStray(const std::string& name, SyncError::Case reason) {
  if (strayNames_.insert(name).second) strays_.push_back({name, reason});
}

std::vector<SyncStrayObject> FolderSyncTransport::takeStrays() {
  const std::lock_guard lock(mutex_);
  return std::exchange(strays_, {});
}

// Returns nothing only when the caller allows a missing file and it is missing; other failures
// throw. The size is checked before the buffer is allocated, which bounds the memory by the
// envelope limit.
std::optional<Bytes> FolderSyncTransport::readObject(const std::string& name, bool allowMissing) const {
  Descriptor file(::openat(objectDirectory_, name.c_str(), kReadFlags));
  if (file.get() < 0) {
    if (allowMissing && errno == ENOENT) return std::nullopt;
    boundary();
  }
  struct stat before {};
  if (::fstat(file.get(), &before) != 0) boundary();
  validateObjectMetadata(before);
  Bytes data(static_cast<std::size_t>(before.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(file.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // An end of file here means that the file shrank after its size was taken.
    if (n <= 0) boundary();
    got += static_cast<std::size_t>(n);
  }
  std::uint8_t extra = 0;
  ssize_t n = 0;
  do {
    n = ::read(file.get(), &extra, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 0) boundary();  // it grew, or broke, while being read
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) boundary();
  validateObjectMetadata(after);
  // Catches a rewrite in place that kept the size and so passed both reads.
  if (!sameFile(before, after)) boundary();
  return data;
}

// Returns true when this call created the name, and false when the same bytes were already there
// under it. Needs the temporary file in the same directory, because a rename cannot cross
// filesystems.
bool FolderSyncTransport::placeAtomically(ByteView data, const std::string& name) const {
  const SystemCalls& calls = systemCalls();
  const std::string temporary = ".tmp-" + Uuid::random().lowercaseString();
  Descriptor file(calls.openat(objectDirectory_, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) boundary();
  // Removes the temporary file on every failure. After a successful rename the old name is gone,
  // and the failing removal is ignored.
  struct Cleanup {
    int directory;
    const std::string& name;
    ~Cleanup() { (void)systemCalls().unlinkat(directory, name.c_str(), 0); }
  } cleanup{objectDirectory_, temporary};
  // The process's umask may have narrowed the mode; the object's mode is exactly 0600 whatever it is.
  if (calls.fchmod(file.get(), 0600) != 0) boundary();
  struct stat status {};
  if (calls.fstat(file.get(), &status) != 0) boundary();
  validateObjectMetadata(status);
  // Its bytes are durable before its name appears: a reader never opens a name whose content a power cut loses.
  if (!writeAll(data, file.get()) || calls.fsync(file.get()) != 0 || calls.fstat(file.get(), &status) != 0) {
    boundary();
  }
  if (status.st_size != static_cast<off_t>(data.size())) boundary();
  validateObjectMetadata(status);
  // Released before the close, so the descriptor is not closed again even when this close reports
  // an error.
  if (calls.close(file.release()) != 0) boundary();
  const int renamed = renameWithoutReplacing(objectDirectory_, temporary, name);
  if (renamed == 0) return true;
  if (renamed != EEXIST) boundary();
  // Another writer took the name since the caller looked. Equal bytes count as success; different
  // bytes under one identifier are a collision, and the existing file stays.
  const auto existing = readObject(name, false);
  if (!existing || !std::equal(existing->begin(), existing->end(), data.begin(), data.end())) {
    throw SyncError(SyncError::Case::transportIdentityCollision);
  }
  return false;
}

// Expects the mutex to be held. Outcomes follow the order of the objects, and null means no
// failure was recorded. When it stops at a failure, later objects also keep null though they were
// not tried; push does not rely on those, as it throws at the first failure it finds.
std::vector<std::exception_ptr> FolderSyncTransport::install(const std::vector<SyncTransportObject>& objects,
                                                             bool stopAtFailure) {
  validateDirectory(objectDirectory_, true);
  // The folder is about to change, so the next pull must list it again.
  listing_.reset();
  std::vector<std::exception_ptr> outcomes(objects.size());
  std::vector<bool> placed(objects.size(), false);
  std::vector<std::size_t> inFolder;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const SyncTransportObject& object = objects[i];
    try {
      if (!validObjectID(object.id) || object.data.size() > maximumEnvelopeBytes) malformed();
      const std::string name = object.id + std::string(objectSuffix);
      // Makes a retry harmless: an object already there with the same bytes is accepted without
      // being written.
      if (const auto existing = readObject(name, true)) {
        if (*existing != object.data) throw SyncError(SyncError::Case::transportIdentityCollision);
      } else {
        placed[i] = placeAtomically(object.data, name);
      }
      inFolder.push_back(i);
    } catch (...) {
      outcomes[i] = std::current_exception();
      if (stopAtFailure) break;
    }
  }
  if (inFolder.empty()) return outcomes;
  // One flush makes every name above durable, those found already there too (an earlier attempt whose flush of
  // the folder failed may have left them); until it succeeds, none of them is installed.
  if (systemCalls().fsync(objectDirectory_) != 0) {
    const auto failure = std::make_exception_ptr(SyncError(SyncError::Case::transportBoundaryViolation));
    for (const std::size_t i : inFolder) outcomes[i] = failure;
    return outcomes;
  }
  for (const std::size_t i : inFolder) {
    // Objects found already there were compared with their data in the first loop, so just the new
    // files are read back.
    if (!placed[i]) continue;
    try {
      if (readObject(objects[i].id + std::string(objectSuffix), false) != objects[i].data) {
        throw SyncError(SyncError::Case::transportIdentityCollision);
      }
    } catch (...) {
      outcomes[i] = std::current_exception();
    }
  }
  return outcomes;
}

// Not all or nothing: objects placed before the failing one stay in the folder, and pushing them
// again finds them there.
void FolderSyncTransport::push(const std::vector<SyncTransportObject>& objects) {
  const std::lock_guard lock(mutex_);
  for (const std::exception_ptr& failure : install(objects, true)) {
    if (failure) std::rethrow_exception(failure);
  }
}

std::vector<std::exception_ptr> FolderSyncTransport::pushEach(const std::vector<SyncTransportObject>& objects) {
  const std::lock_guard lock(mutex_);
  return install(objects, false);
}

std::vector<FolderSyncTransport::ListedObject> FolderSyncTransport::objectNames() {
  // A fresh open has its own read position, so each listing starts at the beginning; a duplicate
  // of the held descriptor would share its position.
  Descriptor self(::openat(objectDirectory_, ".", kDirectoryFlags));
  if (self.get() < 0) boundary();
  validateDirectory(self.get(), true);
  DIR* stream = ::fdopendir(self.get());
  if (stream == nullptr) boundary();
  // From here closedir closes the descriptor, so the wrapper must let go of it.
  self.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
  // A folder that only grows is listed past its bound too: the newest objects within it are kept (a heap whose
  // top is the oldest kept), so that the newest changes still arrive.
  const auto newer = [](const ListedObject& a, const ListedObject& b) {
    return a.modifiedAt != b.modifiedAt ? a.modifiedAt > b.modifiedAt : a.identifier < b.identifier;
  };
  std::vector<ListedObject> names;
  std::int64_t count = 0;
  lastListingMetLimit_ = false;
  while (true) {
    // readdir returns null both at the end and on an error; clearing errno first tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) boundary();
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counts all entries but the two dot names, so files that are not objects can also set the
    // flag. Passing this limit does not stop the reading; the larger bound on the next line does.
    if (++count > directoryEntryLimit_) lastListingMetLimit_ = true;
    if (count > mostEntriesRead) break;
    if (name.size() <= objectSuffix.size() || !name.ends_with(objectSuffix)) continue;
    if (strayNames_.contains(name)) continue;
    std::string identifier = name.substr(0, name.size() - objectSuffix.size());
    if (!validObjectID(identifier)) {
      noteStray(name, SyncError::Case::transportBoundaryViolation);
      continue;
    }
    struct stat status {};
    if (::fstatat(objectDirectory_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      noteStray(name, SyncError::Case::transportBoundaryViolation);
      continue;
    }
    try {
      validateObjectMetadata(status);
    } catch (const SyncError& error) {
      noteStray(name, error.errorCase());
      continue;
    }
    names.push_back({std::move(identifier), name,
                     static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec});
    std::push_heap(names.begin(), names.end(), newer);
    // With a limit of 2 and times 5, 9 and 7, the third push makes three entries and the pop drops
    // 5. The sort at the end then gives 9, 7.
    if (static_cast<std::int64_t>(names.size()) > directoryEntryLimit_) {
      std::pop_heap(names.begin(), names.end(), newer);
      names.pop_back();
    }
  }
  std::sort_heap(names.begin(), names.end(), newer);
  return names;
}

bool FolderSyncTransport::lastListingMetEntryLimit() const {
  const std::lock_guard lock(mutex_);
  return lastListingMetLimit_;
}

// Filled from the whole listing, so it also holds identifiers that a pull excluded or did not
// reach.
std::set<std::string> FolderSyncTransport::lastListedObjectIDs() const {
  const std::lock_guard lock(mutex_);
  return lastListed_;
}

std::vector<SyncTransportObject> FolderSyncTransport::pull(const std::set<std::string>& excluding,
                                                           std::int64_t limit) {
  return pullChanged(excluding, {}, limit);
}

std::vector<SyncTransportObject> FolderSyncTransport::pullChanged(const std::set<std::string>& excluding,
                                                                  const std::map<std::string, std::string>& unchanged,
                                                                  std::int64_t limit) {
  const std::lock_guard lock(mutex_);
  validateDirectory(objectDirectory_, true);
  struct stat folder {};
  if (::fstat(objectDirectory_, &folder) != 0) boundary();
  // Read before the listing, so an entry added while listing leads to a new listing next time.
  // Rewriting a file in place does not change this time, which is why each file's own state is
  // looked at below.
  const std::int64_t folderTime =
      static_cast<std::int64_t>(folder.st_mtim.tv_sec) * 1'000'000'000 + folder.st_mtim.tv_nsec;
  if (!listing_ || listedFolderTime_ != folderTime) {
    listing_ = objectNames();
    listedFolderTime_ = folderTime;
    lastListed_.clear();
    for (const ListedObject& listed : *listing_) lastListed_.insert(listed.identifier);
  }
  // A limit of 0 becomes 1, and 900 becomes 500.
  const auto effective = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 500));
  std::vector<SyncTransportObject> objects;
  std::set<std::string> unreadable;
  for (const ListedObject& listed : *listing_) {
    // Stops at the newest objects that fit; a caller reaches the older ones by excluding those it
    // already has.
    if (objects.size() == effective) break;
    if (excluding.contains(listed.identifier)) continue;
    try {
      // Taken before the read: a file that changes after it is read then shows a revision the refusal does not
      // name, and is read again.
      struct stat status {};
      if (::fstatat(objectDirectory_, listed.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) boundary();
      std::string revision = std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
                             std::to_string(status.st_mtim.tv_nsec) + ":" + std::to_string(status.st_ctim.tv_sec) +
                             "." + std::to_string(status.st_ctim.tv_nsec) + ":" + std::to_string(status.st_ino);
      // Skipped without opening the file, and without using up the limit. Size, both times and
      // inode must all match the revision the caller holds.
      if (const auto known = unchanged.find(listed.identifier); known != unchanged.end() && known->second == revision) {
        continue;
      }
      auto data = readObject(listed.name, false);
      if (!data) boundary();
      objects.push_back({listed.identifier, std::move(*data), std::move(revision)});
    } catch (const SyncError& error) {
      // Replaced or changed since it was listed: skipped like any stray, and not read again by this transport.
      noteStray(listed.name, error.errorCase());
      unreadable.insert(listed.name);
    }
  }
  if (!unreadable.empty()) {
    // Done after the loop, since erasing inside it would invalidate the iteration. The cached
    // listing then no longer offers these names.
    std::erase_if(*listing_, [&](const ListedObject& listed) { return unreadable.contains(listed.name); });
  }
  return objects;
}

}  // namespace roridud::sync
