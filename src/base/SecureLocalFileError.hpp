#pragma once

#include <string_view>

#include "base/Error.hpp"

namespace roridud {

// Failures of the owner-only file layer. Callers tell the cases apart (notFound is usually "no file yet"),
// so each failure maps to exactly one case; the order is part of the interface.
enum class SecureLocalFileError {
  invalidPath,
  notFound,
  symbolicLink,
  unavailable,
  insecureDirectory,
  insecureFile,
  tooLarge,
  changedDuringRead,
  writeFailed,
};

// The cases have no sentences of their own; their text is the qualified case name.
std::string_view describe(SecureLocalFileError error);

using SecureLocalFileFailure = Error<SecureLocalFileError>;

// A write (writeFailed) the system refused, with the errno the refusing call left: ENOSPC or EDQUOT when the disk
// is full, EPERM for a file made immutable, EROFS, EIO. Callers that only tell the cases apart catch it as the base.
class SecureLocalFileWriteFailure final : public SecureLocalFileFailure {
 public:
  explicit SecureLocalFileWriteFailure(int systemError)
      : SecureLocalFileFailure(SecureLocalFileError::writeFailed), systemError_(systemError) {}
  [[nodiscard]] int systemError() const noexcept { return systemError_; }

 private:
  int systemError_;
};

}  // namespace roridud
