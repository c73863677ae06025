#pragma once

#include <exception>

#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"

namespace roridud {

// Whether `error` is the kit's cancellation of the task that observed it.
[[nodiscard]] inline bool isVoiceTurnCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error<AsyncError>& asyncError) {
    return asyncError.code() == AsyncError::cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace roridud
