#include "crash_safety/CrashMarkerWriter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace roridud {
namespace {

// The armed marker and whether a fatal writer has claimed it. Lock-free atomics are safe to touch from a
// signal handler; the claim lets exactly one of several fatal paths (an exception followed by its abort, two
// faulting threads) write its line.
std::atomic<int> gMarkerFD{-1};
std::atomic<int> gMarkerClaimed{0};

constexpr std::size_t kMaximumNameLength = 128;
constexpr std::size_t kMaximumExceptionNameCharacters = 96;

bool acceptableName(const char* name) {
  if (name == nullptr) return false;
  const std::size_t length = ::strnlen(name, kMaximumNameLength);
  if (length < 1 || length > kMaximumNameLength - 1) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::memchr(name, '/', length) == nullptr;
}

bool isOwnerOnlyMarker(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1 &&
         (status.st_mode & 0777) == 0600;
}

int openRetrying(int directory, const char* name, int flags, mode_t mode = 0) {
  int descriptor;
  do {
    descriptor = ::openat(directory, name, flags, mode);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

bool sameTimes(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Async-signal-safe: write(2) only.
bool writeWhole(int descriptor, const char* bytes, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const ssize_t wrote = ::write(descriptor, bytes + done, count - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

bool clear_opened_marker(int descriptor) {
  return ::ftruncate(descriptor, 0) == 0 && ::lseek(descriptor, 0, SEEK_SET) == 0 && ::fsync(descriptor) == 0;
}

// The open descriptor must still be what the name points at, without following a link.
bool nameStillNames(int directory, const char* name, const struct stat& opened) {
  struct stat named{};
  return ::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

int create_valid_empty_marker(int directory, const char* name) {
  const int descriptor = openRetrying(directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return -1;
  struct stat status{};
  if (::fchmod(descriptor, 0600) != 0 || ::fstat(descriptor, &status) != 0 || !isOwnerOnlyMarker(status) ||
      status.st_size != 0 || !nameStillNames(directory, name, status)) {
    ::close(descriptor);
    return -1;
  }
  return descriptor;
}

// An existing marker is adopted only when it is an empty owner-only file that its name still points at.
int adoptExistingMarker(int directory, const char* name, int descriptor) {
  struct stat status{};
  if (::fstat(descriptor, &status) == 0 && isOwnerOnlyMarker(status) && status.st_size == 0 &&
      nameStillNames(directory, name, status) && ::lseek(descriptor, 0, SEEK_SET) == 0) {
    return descriptor;
  }
  ::close(descriptor);
  return -1;
}

[[noreturn]] void terminate_with_default_signal(int sig) {
  struct sigaction action{};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  if (sig >= 1 && sig <= 32) {
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  }
  // To this thread, not the process: a process-directed signal goes to the main thread, and this thread's exit
  // below could end the process first, as an exit status instead of the fault's signal.
  ::raise(sig);
  ::_exit(sig >= 1 && sig <= 126 ? 128 + sig : 129);
}

// What each handled signal did before the marker's handler took it: a sanitizer's or a debugging tool's own
// report of the fault is worth more than the marker, so it still runs, after the marker's line is written.
constexpr int kHighestHandledSignal = 32;
struct sigaction gPrevious[kHighestHandledSignal + 1]{};

void crash_signal_handler(int sig, siginfo_t* info, void* context) {
  const int clamped = sig < 0 ? 0 : (sig > 999 ? 999 : sig);
  char line[11] = {'s', 'i', 'g', 'n', 'a', 'l', ':', '0', '0', '0', '\n'};
  line[7] = static_cast<char>('0' + clamped / 100);
  line[8] = static_cast<char>('0' + clamped / 10 % 10);
  line[9] = static_cast<char>('0' + clamped % 10);
  const int descriptor = gMarkerFD.load(std::memory_order_acquire);
  if (descriptor >= 0 && gMarkerClaimed.exchange(1, std::memory_order_acq_rel) == 0) {
    (void)writeWhole(descriptor, line, sizeof line);
  }
  if (sig >= 1 && sig <= kHighestHandledSignal) {
    const struct sigaction& previous = gPrevious[sig];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(sig, info, context);
    } else if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
               previous.sa_handler != SIG_IGN) {
      previous.sa_handler(sig);
    }
  }
  terminate_with_default_signal(sig);
}

void adopt(int descriptor) {
  const int previous = gMarkerFD.exchange(descriptor, std::memory_order_acq_rel);
  gMarkerClaimed.store(0, std::memory_order_release);
  if (previous >= 0) ::close(previous);
}

}  // namespace

VLCrashHarvestStatus VLCrashMarkerHarvestAt(int directory, const char* name, std::uint8_t* buffer,
                                            std::size_t capacity, std::size_t* length) {
  if (length != nullptr) *length = 0;
  if (directory < 0 || !acceptableName(name) || buffer == nullptr || capacity == 0 || length == nullptr) {
    return VLCrashHarvestStatusRejected;
  }
  const int descriptor = openRetrying(directory, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return errno == ENOENT ? VLCrashHarvestStatusNone : VLCrashHarvestStatusRejected;
  auto reject = [descriptor] {
    ::close(descriptor);
    return VLCrashHarvestStatusRejected;
  };

  struct stat before{};
  if (::fstat(descriptor, &before) != 0 || !isOwnerOnlyMarker(before) || before.st_size < 0) return reject();
  if (before.st_size == 0) {
    ::close(descriptor);
    return VLCrashHarvestStatusNone;
  }
  const auto size = static_cast<std::size_t>(before.st_size);
  if (size > capacity) {
    (void)clear_opened_marker(descriptor);
    return reject();
  }

  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(descriptor, buffer + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return reject();
    done += static_cast<std::size_t>(got);
  }
  for (;;) {
    std::uint8_t extra;
    const ssize_t got = ::read(descriptor, &extra, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 0) return reject();
    break;
  }

  struct stat after{};
  if (::fstat(descriptor, &after) != 0 || !isOwnerOnlyMarker(after) || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino || after.st_size != before.st_size ||
      !sameTimes(after.st_mtim, before.st_mtim) || !sameTimes(after.st_ctim, before.st_ctim)) {
    return reject();
  }
  if (!clear_opened_marker(descriptor)) return reject();
  ::close(descriptor);
  *length = size;
  return VLCrashHarvestStatusHarvested;
}

bool VLCrashMarkerConfigureSignalWriter(int directory, const char* name, const char* rejectedName) {
  if (directory < 0 || !acceptableName(name) || !acceptableName(rejectedName) ||
      std::strcmp(name, rejectedName) == 0) {
    return false;
  }
  const int opened = openRetrying(directory, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  const int openError = errno;
  int marker = -1;
  if (opened >= 0) {
    marker = adoptExistingMarker(directory, name, opened);
  } else if (openError == ENOENT) {
    marker = create_valid_empty_marker(directory, name);
  }
  if (marker < 0) {
    // Whatever holds the name cannot be trusted: move it aside, never over an existing file, and start anew.
    if (::renameat2(directory, name, directory, rejectedName, RENAME_NOREPLACE) != 0 && errno != ENOENT) {
      return false;
    }
    marker = create_valid_empty_marker(directory, name);
    if (marker < 0) return false;
  }
  adopt(marker);
  return true;
}

bool VLCrashMarkerWriteConfiguredException(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  char line[sizeof("exception:") - 1 + kMaximumExceptionNameCharacters + 1];
  std::size_t length = 0;
  for (const char* prefix = "exception:"; *prefix != '\0'; ++prefix) line[length++] = *prefix;
  std::size_t taken = 0;
  for (; taken < kMaximumExceptionNameCharacters; ++taken) {
    const char c = name[taken];
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) break;
    line[length++] = c;
  }
  if (taken == 0) return false;
  line[length++] = '\n';

  const int descriptor = gMarkerFD.load(std::memory_order_acquire);
  if (descriptor < 0) return false;
  if (gMarkerClaimed.exchange(1, std::memory_order_acq_rel) != 0) return false;
  if (!writeWhole(descriptor, line, length)) return false;
  return ::fsync(descriptor) == 0;
}

void VLCrashMarkerInstallSignalHandlers() {
  struct sigaction action{};
  action.sa_sigaction = crash_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_SIGINFO;
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGTRAP}) {
    struct sigaction previous{};
    if (::sigaction(sig, &action, &previous) != 0) continue;
    // Installed again, the handler must not find itself as the one before it.
    if ((previous.sa_flags & SA_SIGINFO) == 0 || previous.sa_sigaction != crash_signal_handler) gPrevious[sig] = previous;
  }
}

}  // namespace roridud
