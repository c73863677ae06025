#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace roridud {

// The POSIX calls through which the owner-only file layer and the log reach the disk. Production uses the C
// library's functions; tests swap the table (see `ScopedSystemCalls`) to inject EINTR, short writes, failed
// fsyncs, a full disk or a file that grows while it is read, faults that cannot be provoked reliably from
// outside, least of all as root.
// Threading: the table in force is read from any thread; it is swapped (tests only) while no I/O runs.
struct SystemCalls {
  int (*openat)(int directory, const char* name, int flags, mode_t mode);
  int (*mkdirat)(int directory, const char* name, mode_t mode);
  int (*mkdir)(const char* path, mode_t mode);
  int (*open)(const char* path, int flags, mode_t mode);
  int (*fstat)(int descriptor, struct stat* status);
  int (*fstatat)(int directory, const char* name, struct stat* status, int flags);
  int (*fchmod)(int descriptor, mode_t mode);
  ssize_t (*read)(int descriptor, void* buffer, size_t count);
  ssize_t (*write)(int descriptor, const void* buffer, size_t count);
  int (*fsync)(int descriptor);
  int (*renameat)(int fromDirectory, const char* from, int toDirectory, const char* to);
  int (*unlinkat)(int directory, const char* name, int flags);
  int (*setLock)(int descriptor, int command, struct flock* lock);
  int (*dup)(int descriptor);
  int (*close)(int descriptor);
  // renameat2(2); RENAME_NOREPLACE refuses to replace an existing name (EEXIST).
  int (*renameat2)(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned int flags);
};

// The table in force; the C library's functions unless a test replaced them.
[[nodiscard]] const SystemCalls& systemCalls() noexcept;

// The C library's own functions, for a test table that forwards what it does not fault.
[[nodiscard]] const SystemCalls& realSystemCalls() noexcept;

// Puts `calls` in force for the lifetime of this object (tests only).
// Threading: made and destroyed while no other thread does I/O through the table.
class ScopedSystemCalls {
 public:
  explicit ScopedSystemCalls(const SystemCalls& calls) noexcept;
  ~ScopedSystemCalls();
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;

 private:
  const SystemCalls* previous_;
};

}  // namespace roridud
