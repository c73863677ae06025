#include "base/async/Executor.hpp"

namespace roridud {

namespace {
thread_local const Executor* runningExecutor = nullptr;
}

bool Executor::isCurrent() const { return runningExecutor == this; }

const Executor* Executor::current() { return runningExecutor; }

Executor::RunScope::RunScope(const Executor& executor) : previous_(runningExecutor) { runningExecutor = &executor; }

Executor::RunScope::~RunScope() { runningExecutor = previous_; }

}  // namespace roridud
