#pragma once

#include <filesystem>
#include <memory>

namespace roridud {

// One running instance per user: an exclusive POSIX record lock on "application.instance.lock". The system
// drops the lock when the process ends however it ends, so a crashed instance never blocks the next one.
// Record locks belong to the process: nothing else in it may open the lock file, since closing any of its
// descriptors would drop the lock.
// Threading: taken once at launch on the main thread; holds only its descriptor until the process ends.
class SingleInstanceLease {
 public:
  static constexpr const char* kFileName = "application.instance.lock";

  // The lease, or nullptr when another process holds it. Throws SecureLocalFileFailure when the directory or
  // the lock file is unfit (insecureFile) or locking fails otherwise (unavailable).
  [[nodiscard]] static std::unique_ptr<SingleInstanceLease> acquire(const std::filesystem::path& directoryURL);

  ~SingleInstanceLease();
  SingleInstanceLease(const SingleInstanceLease&) = delete;
  SingleInstanceLease& operator=(const SingleInstanceLease&) = delete;

 private:
  explicit SingleInstanceLease(int descriptor) noexcept : descriptor_(descriptor) {}

  int descriptor_;
};

}  // namespace roridud
