#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Executor.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/Task.hpp"

namespace roridud {

// The tasks an object started, owned by that object: a member that spawns on the owner's executor with its own
// cancellation, cancels everything it spawned when destroyed, and drops the completions that arrive once it is
// gone. A completion may therefore capture `this` of the owner.
//
//   TaskScope tasks_{main};
//   tasks_.spawn(fetchVoices(client, tasks_.token()), [this](Outcome<Voices> voices) { show(voices); });
//
// cancel() cancels what was spawned so far (their completions still run, mostly with Error<AsyncError>(cancelled))
// and hands later spawns a fresh token. Destruction does not wait for the tasks: each goes on until it notices
// its token, on the executor, whose lifetime rule (see Executor) still applies.
//
// Threading: lives on `executor`'s sequence; spawn, cancel, token, destruction and every completion happen there.
class TaskScope {
 public:
  explicit TaskScope(Executor& executor) : executor_(executor), alive_(std::make_shared<Alive>()) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() {
    RORIDUD_CHECK_SEQUENCE(sequence_);
    alive_->owned = false;
    source_.cancel();
  }

  // The token of the current round: pass it to the tasks this scope spawns.
  [[nodiscard]] CancellationToken token() const {
    RORIDUD_CHECK_SEQUENCE(sequence_);
    return source_.token();
  }

  // Starts `task` on the executor at its next turn; `onDone` runs there with its outcome unless the scope is gone
  // by then. A completion must not throw.
  template <class T>
  void spawn(Task<T> task, std::type_identity_t<UniqueFunction<void(Outcome<T>)>> onDone) {
    RORIDUD_CHECK_SEQUENCE(sequence_);
    ++alive_->running;
    roridud::spawn<T>(executor_, std::move(task),
                      [alive = alive_, onDone = std::move(onDone)](Outcome<T> outcome) mutable {
                        --alive->running;
                        if (alive->owned) onDone(std::move(outcome));
                      });
  }

  // Without a completion: a cancellation error is expected and ignored; any other escaping error is a
  // programming error and ends the process, as with spawn().
  void spawn(Task<void> task) {
    spawn<void>(std::move(task), [](Outcome<void> outcome) {
      if (!outcome.hasError()) return;
      try {
        std::rethrow_exception(outcome.error());
      } catch (const Error<AsyncError>& error) {
        if (error.code() == AsyncError::cancelled) return;
        std::terminate();
      } catch (...) {
        std::terminate();
      }
    });
  }

  // Cancels every task spawned so far; tasks spawned afterwards get a fresh token.
  void cancel() {
    RORIDUD_CHECK_SEQUENCE(sequence_);
    CancellationSource previous = std::exchange(source_, CancellationSource());
    previous.cancel();
  }

  // Tasks spawned by this scope that have not completed yet.
  [[nodiscard]] std::size_t runningCount() const {
    RORIDUD_CHECK_SEQUENCE(sequence_);
    return alive_->running;
  }

 private:
  // Shared with the completions in flight.
  // Threading: touched on the scope's executor only.
  struct Alive {
    bool owned = true;
    std::size_t running = 0;
  };

  Executor& executor_;
  CancellationSource source_;
  std::shared_ptr<Alive> alive_;
  [[no_unique_address]] SequenceChecker sequence_;
};

}  // namespace roridud
