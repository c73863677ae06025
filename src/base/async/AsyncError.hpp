#pragma once

#include <exception>
#include <string_view>

#include "base/Error.hpp"

namespace roridud {

// Failures of the asynchronous kit, thrown as Error<AsyncError>.
enum class AsyncError {
  syncReentry,            // SerialQueue::sync called from a thread that holds the queue
  deadlineExceeded,       // withDeadline: the inner work did not finish in time
  cancelled,              // a CancellationToken the work observed was cancelled
  promiseAlreadySettled,  // Promise::resolve or reject after the promise was settled
  promiseAbandoned,       // every Promise handle was dropped without settling it
  futureAlreadyUsed,      // a second Promise::future, or a future awaited twice
  invalidInterval,        // a repeating timer with a zero or negative interval
};

std::string_view describe(AsyncError error);

// Whether `error` is Error<AsyncError>(cancelled): the cancellation of the task or consumer that observed it.
[[nodiscard]] bool isAsyncCancellation(const std::exception_ptr& error) noexcept;

}  // namespace roridud
