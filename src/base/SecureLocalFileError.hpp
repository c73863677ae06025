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

}  // namespace roridud
