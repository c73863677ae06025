#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace roridud {

// Work handed to another thread that the process must not end before: the quit waits for it, within a bound of
// its own, before it lets go of what that work still needs (the keyring a kept result's key is read from).
//
//   auto pending = std::make_shared<PendingWork>();
//   queue.post([token = PendingWork::begin(pending)]() mutable { write(); token.end(); });
//   (void)pending->settleBy(std::chrono::steady_clock::now() + 1s);  // at the quit
//
// Threading: any thread; one mutex guards the count, and the condition variable is signalled with it held.
class PendingWork {
 public:
  // One piece of work; it ends at end() or when destroyed (a job dropped unrun ends it too).
  class Token {
   public:
    Token() = default;
    Token(Token&& other) noexcept : work_(std::move(other.work_)) {}
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { end(); }
    void end() noexcept;

   private:
    friend class PendingWork;
    explicit Token(std::shared_ptr<PendingWork> work) : work_(std::move(work)) {}
    std::shared_ptr<PendingWork> work_;
  };

  // Needs the work to be owned by a shared_ptr: a token keeps it alive.
  [[nodiscard]] static Token begin(const std::shared_ptr<PendingWork>& work);
  // Whether no work is left by `deadline`: what began before the call, and what it began meanwhile.
  [[nodiscard]] bool settleBy(std::chrono::steady_clock::time_point deadline) const;
  [[nodiscard]] std::size_t count() const;
  // Whether a wait ran out before its work ended: what the waiter let go of then (the keyring) may be what that
  // work failed for.
  [[nodiscard]] bool outlasted() const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable settled_;
  std::size_t count_ = 0;
  mutable bool outlasted_ = false;
};

}  // namespace roridud
