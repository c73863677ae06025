#include "base/async/CancellationToken.hpp"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"

namespace roridud {

namespace detail {

// Threading: shared by every token, source and registration of one cancellation, on any thread; `mutex_` guards
// everything and is never held while a handler runs.
class CancellationState {
 public:
  bool isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Returns 0 when the handler was run at once (already cancelled).
  std::uint64_t add(UniqueFunction<void()>& handler) {
    {
      std::lock_guard lock(mutex_);
      if (!cancelled_) {
        const auto id = ++lastId_;
        handlers_.emplace(id, std::move(handler));
        return id;
      }
    }
    handler();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    if (handlers_.erase(id) != 0) return;
    // Already taken by cancel(): if it is running on another thread, wait so that its captures stay valid.
    if (cancellingThread_ != std::this_thread::get_id()) {
      handlerDone_.wait(lock, [&] { return runningId_ != id; });
    }
  }

  void cancel() {
    std::unique_lock lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    cancellingThread_ = std::this_thread::get_id();
    // A handler that breaks its no-throw contract must not leave a deregistering thread waiting for a handler
    // that will never be marked done, nor keep the handlers after it from running: finish the round, then let
    // the first escaped exception out to the canceller.
    std::exception_ptr escaped;
    while (!handlers_.empty()) {
      auto node = handlers_.extract(handlers_.begin());
      runningId_ = node.key();
      lock.unlock();
      try {
        node.mapped()();
      } catch (...) {
        if (!escaped) escaped = std::current_exception();
      }
      node.mapped() = nullptr;
      lock.lock();
      runningId_ = 0;
      handlerDone_.notify_all();
    }
    lock.unlock();
    if (escaped) std::rethrow_exception(escaped);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable handlerDone_;
  bool cancelled_ = false;
  std::uint64_t lastId_ = 0;
  std::uint64_t runningId_ = 0;
  std::thread::id cancellingThread_;
  std::map<std::uint64_t, UniqueFunction<void()>> handlers_;
};

}  // namespace detail

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancellationRegistration::reset() noexcept {
  if (state_ && id_ != 0) state_->remove(id_);
  state_.reset();
  id_ = 0;
}

bool CancellationToken::isCancelled() const { return state_ && state_->isCancelled(); }

void CancellationToken::throwIfCancelled() const {
  if (isCancelled()) throw Error<AsyncError>(AsyncError::cancelled);
}

CancellationRegistration CancellationToken::onCancel(UniqueFunction<void()> handler) const {
  if (!state_) return {};
  const auto id = state_->add(handler);
  if (id == 0) return {};
  return CancellationRegistration(state_, id);
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}

void CancellationSource::cancel() { state_->cancel(); }

bool CancellationSource::isCancelled() const { return state_->isCancelled(); }

}  // namespace roridud
