#include "base/async/AsyncError.hpp"

namespace roridud {

std::string_view describe(AsyncError error) {
  switch (error) {
    case AsyncError::syncReentry: return "A serial queue cannot wait synchronously for its own work.";
    case AsyncError::deadlineExceeded: return "The operation did not finish before its deadline.";
    case AsyncError::cancelled: return "The operation was cancelled.";
    case AsyncError::promiseAlreadySettled: return "The promise was already settled.";
    case AsyncError::promiseAbandoned: return "The promise was dropped without being settled.";
    case AsyncError::futureAlreadyUsed: return "A promise's future can be taken and awaited only once.";
    case AsyncError::invalidInterval: return "A repeating timer needs a positive interval.";
  }
  return "Unknown asynchronous error.";
}

bool isAsyncCancellation(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Error<AsyncError>& asyncError) {
    return asyncError.code() == AsyncError::cancelled;
  } catch (...) {
    return false;
  }
}

}  // namespace roridud
