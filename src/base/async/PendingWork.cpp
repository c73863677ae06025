#include "base/async/PendingWork.hpp"

#include <utility>

namespace roridud {

PendingWork::Token& PendingWork::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    end();
    work_ = std::move(other.work_);
  }
  return *this;
}

void PendingWork::Token::end() noexcept {
  const std::shared_ptr<PendingWork> work = std::exchange(work_, nullptr);
  if (!work) return;
  std::lock_guard guard(work->lock_);
  if (--work->count_ == 0) work->settled_.notify_all();
}

PendingWork::Token PendingWork::begin(const std::shared_ptr<PendingWork>& work) {
  {
    std::lock_guard guard(work->lock_);
    ++work->count_;
  }
  return Token(work);
}

bool PendingWork::settleBy(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock guard(lock_);
  const bool settled = settled_.wait_until(guard, deadline, [this] { return count_ == 0; });
  outlasted_ = outlasted_ || !settled;
  return settled;
}

bool PendingWork::outlasted() const {
  std::lock_guard guard(lock_);
  return outlasted_;
}

std::size_t PendingWork::count() const {
  std::lock_guard guard(lock_);
  return count_;
}

}  // namespace roridud
