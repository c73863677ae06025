#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace roridud {

// Where a bridge operation waits on another component (its runtime, its effect adapter): the bridge's own lock is
// released for the wait, so other calls may arrive meanwhile and must be refused or answered from the settled
// state. Every such wait goes through `suspend`, named by `point`, so that a test can run a second call at each
// one. The production executor runs the awaited work at once.
// Threading: `suspend` is called on the operation's thread with no bridge lock held.
class BoundedBridgeExecutor {
 public:
  virtual ~BoundedBridgeExecutor() = default;
  virtual void suspend(std::string_view point, const std::function<void()>& awaited) = 0;

  // Runs every awaited call at once; shared, stateless.
  static BoundedBridgeExecutor& direct();
};

// Marks a bridge busy from an operation's admission to its return; the caller holds the bridge's lock when this
// ends (every suspension re-takes it), so the flag is only ever written under the lock.
class BoundedBridgeOperation {
 public:
  explicit BoundedBridgeOperation(bool& flag) : flag_(flag) { flag_ = true; }
  BoundedBridgeOperation(const BoundedBridgeOperation&) = delete;
  BoundedBridgeOperation& operator=(const BoundedBridgeOperation&) = delete;
  ~BoundedBridgeOperation() { flag_ = false; }

 private:
  bool& flag_;
};

// Runs `awaited` through `executor` with `lock` released, and takes the lock again before returning (also when
// `awaited` throws). Returns what `awaited` returns.
template <class F>
auto awaitReleasing(BoundedBridgeExecutor& executor, std::unique_lock<std::mutex>& lock, std::string_view point,
                    F&& awaited) -> decltype(awaited()) {
  using R = decltype(awaited());
  struct Relock {
    std::unique_lock<std::mutex>& lock;
    ~Relock() { lock.lock(); }
  };
  lock.unlock();
  const Relock relock{lock};
  if constexpr (std::is_void_v<R>) {
    executor.suspend(point, [&] { awaited(); });
  } else {
    std::optional<R> result;
    executor.suspend(point, [&] { result.emplace(awaited()); });
    return std::move(*result);
  }
}

}  // namespace roridud
