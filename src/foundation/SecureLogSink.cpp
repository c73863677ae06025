#include "foundation/SecureLogSink.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/SecureClaimedFile.hpp"
#include "base/SecureLocalFile.hpp"
#include "base/SystemCalls.hpp"
#include "base/UniqueDescriptor.hpp"

namespace roridud {

SecureLogSink::SecureLogSink(std::filesystem::path directoryURL, std::string fileName, std::int64_t maximumBytes,
                             LossNote lossNote, std::filesystem::path home)
    : directoryURL_(std::move(directoryURL)),
      fileName_(std::move(fileName)),
      maximumBytes_(maximumBytes),
      lossNote_(std::move(lossNote)),
      home_(std::move(home)) {}

int SecureLogSink::openDirectory() const {
  // Walked from "/" without following links, as every private file is: O_NOFOLLOW on the last component alone
  // would let a link in a parent folder move the log elsewhere. The log folder sits below folders that a
  // fresh account may not have yet (~/.local/state); the missing ones are made owner-only on the way.
  try {
    if (!home_.empty()) {
      // Walked without making anything: a missing home throws here.
      const UniqueDescriptor home(SecureLocalFile::openDirectory(home_, false, SecureLocalFile::LeafDirectoryPolicy::unchecked));
    }
    return SecureLocalFile::openDirectory(directoryURL_, true, SecureLocalFile::LeafDirectoryPolicy::repairOwnerOnly);
  } catch (const SecureLocalFileFailure&) {
    return -1;
  }
}

int SecureLogSink::openLog(int directory) const {
  const SystemCalls& sys = systemCalls();
  // Without waiting: a FIFO in the log's place would otherwise block here with the lock held, and every later
  // log call of every thread behind it.
  UniqueDescriptor file(SecureLocalFile::openNoWait(directory, fileName_.c_str(),
                                                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return -1;
  struct stat status{};
  if (sys.fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
      status.st_nlink != 1) {
    return -1;
  }
  if ((status.st_mode & 0777) != 0600 && sys.fchmod(file.get(), 0600) != 0) return -1;
  return file.release();
}

bool SecureLogSink::rotate(int directory) const {
  const SystemCalls& sys = systemCalls();
  const std::string older = fileName_ + ".1";
  if (sys.unlinkat(directory, older.c_str(), 0) != 0 && errno != ENOENT) return false;
  return sys.renameat(directory, fileName_.c_str(), directory, older.c_str()) == 0;
}

bool SecureLogSink::append(ByteView data) {
  if (data.empty() || static_cast<std::int64_t>(data.size()) > maximumBytes_) return false;
  const std::lock_guard guard(lock_);
  if (lostEntries_ > 0 && lossNote_) {
    const std::string note = lossNote_(lostEntries_);
    if (!note.empty() && static_cast<std::int64_t>(note.size()) <= maximumBytes_ && !appendLocked(asBytes(note))) {
      ++lostEntries_;
      return false;
    }
  }
  lostEntries_ = 0;
  if (appendLocked(data)) return true;
  ++lostEntries_;
  return false;
}

bool SecureLogSink::appendLocked(ByteView data) {
  const UniqueDescriptor directory(openDirectory());
  if (!directory.valid()) return false;
  UniqueDescriptor file(openLog(directory.get()));
  if (!file.valid()) return false;

  struct stat status{};
  if (systemCalls().fstat(file.get(), &status) != 0) return false;
  off_t start = status.st_size;
  if (start + static_cast<std::int64_t>(data.size()) > maximumBytes_) {
    file.reset();
    if (!rotate(directory.get())) return false;
    file = UniqueDescriptor(openLog(directory.get()));
    if (!file.valid()) return false;
    start = 0;
  }
  if (SecureClaimedFile::writeAll(data, file.get())) return true;
  // A write cut short (a full disk) leaves the entry's head behind, and the next entry would be appended to it;
  // taking the file back to where the entry began keeps every line whole. Freeing space is what the failed
  // write needed, so this cannot itself fail for want of it.
  (void)::ftruncate(file.get(), start);
  return false;
}

}  // namespace roridud
