#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/CancellationToken.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Task.hpp"
#include "base/async/UniqueFunction.hpp"

namespace roridud {

// Runs one piece of optional background work and hands its result to a consumer that never waits for it: the
// consumer finds the result ready, or learns that the work still runs (and whether it has reached its protected
// point), and either way the handoff is closed: a later result is dropped and a running worker is cancelled.
// Threading: any thread; the state's lock guards the lifecycle, the worker and the flag, and no task is ever
// cancelled while it is held. The worker runs on the executor given at construction.
template <class T>
class NonblockingOptionalWorkHandoff {
 public:
  // The work: gets a cancellation token and the protected-route callback (callable any number of times, from any
  // thread) and yields its result, which may be empty. It should not fail; a failure counts as an empty result.
  using Operation = UniqueFunction<Task<std::optional<T>>(CancellationToken, std::function<void()>)>;

  struct Claim {
    enum class Kind : std::uint8_t { ready, protectedRoute, unavailable };
    Kind kind = Kind::unavailable;
    // The published result, for `ready` only (and possibly empty there too).
    std::optional<T> value;

    friend bool operator==(const Claim&, const Claim&) = default;
  };

  // Threading: shared by the handoff and its worker task; any thread, under `lock_`.
  class State : public std::enable_shared_from_this<State> {
   public:
    struct Ready {
      std::optional<T> value;
    };
    struct Pending {};
    struct Retired {};

    // Starts the worker on `executor`; registers it unless the handoff was retired meanwhile, in which case the
    // new worker is cancelled instead.
    void start(Executor& executor, Operation operation) {
      CancellationSource worker;
      std::weak_ptr<State> weak = this->shared_from_this();
      std::function<void()> onProtectedRoute = [weak] {
        if (auto state = weak.lock()) state->publishProtectedRoute();
      };
      // A lambda coroutine's captures live in the lambda: keep it until the worker's task has ended.
      auto work = std::make_shared<Operation>(std::move(operation));
      Task<std::optional<T>> task = (*work)(worker.token(), std::move(onProtectedRoute));
      spawn<std::optional<T>>(executor, std::move(task),
                              [self = this->shared_from_this(), work](Outcome<std::optional<T>> outcome) {
                                self->publish(outcome.hasError() ? std::nullopt : std::move(outcome).value());
                              });
      bool registered = false;
      {
        std::unique_lock lock(lock_);
        if (std::holds_alternative<Pending>(lifecycle_)) {
          worker_ = worker;
          registered = true;
        }
      }
      if (!registered) worker.cancel();
    }

    void publishProtectedRoute() {
      std::unique_lock lock(lock_);
      if (std::holds_alternative<Pending>(lifecycle_)) protectedRoutePublished_ = true;
    }

    void publish(std::optional<T> value) {
      std::unique_lock lock(lock_);
      if (!std::holds_alternative<Pending>(lifecycle_)) return;
      lifecycle_ = Ready{std::move(value)};
      worker_.reset();
    }

    Claim claimReadyOrProtectedRoute() {
      Claim claim;
      std::optional<CancellationSource> worker;
      {
        std::unique_lock lock(lock_);
        if (auto* ready = std::get_if<Ready>(&lifecycle_)) {
          claim = Claim{Claim::Kind::ready, std::move(ready->value)};
        } else if (std::holds_alternative<Pending>(lifecycle_)) {
          claim.kind = protectedRoutePublished_ ? Claim::Kind::protectedRoute : Claim::Kind::unavailable;
          worker = std::exchange(worker_, std::nullopt);
        }
        lifecycle_ = Retired{};
        worker_.reset();
      }
      if (worker) worker->cancel();
      return claim;
    }

    [[nodiscard]] bool hasPublished() {
      std::unique_lock lock(lock_);
      return std::holds_alternative<Ready>(lifecycle_);
    }

    [[nodiscard]] bool streamsBehindProtectedRoute() {
      std::unique_lock lock(lock_);
      return std::holds_alternative<Pending>(lifecycle_) && protectedRoutePublished_;
    }

    void cancel() {
      std::optional<CancellationSource> worker;
      {
        std::unique_lock lock(lock_);
        if (std::holds_alternative<Pending>(lifecycle_)) worker = std::exchange(worker_, std::nullopt);
        lifecycle_ = Retired{};
        worker_.reset();
      }
      if (worker) worker->cancel();
    }

   private:
    std::mutex lock_;
    std::variant<Ready, Pending, Retired> lifecycle_{Pending{}};
    std::optional<CancellationSource> worker_;
    bool protectedRoutePublished_ = false;
  };

  // Starts the work at once (its first step runs at the executor's next turn).
  NonblockingOptionalWorkHandoff(Executor& executor, Operation operation) : state_(std::make_shared<State>()) {
    state_->start(executor, std::move(operation));
  }

  // Never waits; retires the handoff.
  [[nodiscard]] Claim claimReadyOrProtectedRoute() { return state_->claimReadyOrProtectedRoute(); }
  // Retires the handoff and cancels a running worker.
  void cancel() { state_->cancel(); }
  // Whether the work has finished and its result waits for a claim; never waits.
  [[nodiscard]] bool hasPublished() { return state_->hasPublished(); }
  // The work still runs, past the point where it said its route is protected.
  [[nodiscard]] bool streamsBehindProtectedRoute() { return state_->streamsBehindProtectedRoute(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace roridud
