#include "foundation/SingleInstanceLease.hpp"

#include <cerrno>

#include "base/SecureLocalFile.hpp"
#include "base/SystemCalls.hpp"
#include "base/UniqueDescriptor.hpp"

namespace roridud {

std::unique_ptr<SingleInstanceLease> SingleInstanceLease::acquire(const std::filesystem::path& directoryURL) {
  const SystemCalls& sys = systemCalls();
  UniqueDescriptor file(SecureLocalFile::openOwnerOnlyLockFile(directoryURL, kFileName));

  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  int result;
  do {
    result = sys.setLock(file.get(), F_SETLK, &lock);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return std::unique_ptr<SingleInstanceLease>(new SingleInstanceLease(file.release()));
  if (errno == EACCES || errno == EAGAIN) return nullptr;
  throw SecureLocalFileFailure(SecureLocalFileError::unavailable);
}

SingleInstanceLease::~SingleInstanceLease() {
  if (descriptor_ >= 0) systemCalls().close(descriptor_);
}

}  // namespace roridud
