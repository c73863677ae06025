#include <gtest/gtest.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/Error.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/ManualExecutor.hpp"
#include "base/async/Promise.hpp"
#include "base/async/Task.hpp"
#include "base/async/WaitScope.hpp"

// An owner's waits: a coroutine suspended on an outside effect is resumed only by the scope, once, with the
// effect's outcome or with the cancellation of stop().
namespace roridud {
namespace {

// A coroutine the test holds, so that it can destroy the frame while it waits. It starts at once, on the test's
// thread, bound to the executor the scope runs on.
struct Probe {
  struct promise_type : detail::AwaitingPromise {
    template <class... Args>
    explicit promise_type(Executor& executor, Args&...) {
      bind(executor);
    }
    Probe get_return_object() noexcept { return Probe{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() const noexcept { std::terminate(); }
  };
  explicit Probe(std::coroutine_handle<promise_type> h) : handle(h) {}
  Probe(Probe&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  Probe& operator=(Probe&&) = delete;
  ~Probe() {
    if (handle) handle.destroy();
  }
  std::coroutine_handle<promise_type> handle;
};

struct Record {
  int resumed = 0;
  int stopActions = 0;
  std::optional<int> value;
  bool cancelled = false;
};

Task<int> passOn(Future<int> effect) { co_return co_await std::move(effect); }

Probe awaitEffect(Executor& /*bound by the promise*/, WaitScope& scope, Future<int> effect, bool asTask,
                  Record& record) {
  auto stopAction = [&record] { ++record.stopActions; };
  WaitScope::Wait<int> wait = asTask ? scope.wait(passOn(std::move(effect)), stopAction)
                                     : scope.wait(std::move(effect), stopAction);
  try {
    record.value = co_await wait;
  } catch (const Error<AsyncError>& error) {
    record.cancelled = error.code() == AsyncError::cancelled;
  }
  ++record.resumed;
}

enum class Step { settleFirst, stopFirst, settle, stop, destroyFrame, destroyScope };

TEST(AsyncWaitScope, ResumesEachWaitOnceWithItsOutcomeOrTheCancellation) {
  struct Case {
    std::string name;
    std::optional<Step> beforeAwait;
    std::optional<Step> whileWaiting;
    int resumedRightAfter;  // after the step taken while waiting, before the executor runs again
    int resumed;
    std::optional<int> value;
    bool cancelled;
    int stopActions;
  };
  const Case cases[] = {
      {"the effect completes", std::nullopt, Step::settle, 0, 1, 7, false, 0},
      {"the effect had completed already", Step::settleFirst, std::nullopt, 0, 1, 7, false, 0},
      {"stopped while waiting", std::nullopt, Step::stop, 1, 1, std::nullopt, true, 1},
      {"awaited once stopped", Step::stopFirst, std::nullopt, 0, 1, std::nullopt, true, 1},
      {"the frame destroyed while waiting", std::nullopt, Step::destroyFrame, 0, 0, std::nullopt, false, 0},
      {"the owner destroyed while waiting", std::nullopt, Step::destroyScope, 0, 0, std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    for (const bool asTask : {false, true}) {
      SCOPED_TRACE(c.name + (asTask ? " (a task)" : " (a future)"));
      ManualExecutor main;
      auto scope = std::make_unique<WaitScope>(main);
      Promise<int> effect;
      Record record;
      if (c.beforeAwait == Step::settleFirst) effect.resolve(7);
      if (c.beforeAwait == Step::stopFirst) scope->stop();

      auto probe = std::make_unique<Probe>(awaitEffect(main, *scope, effect.future(), asTask, record));
      if (c.beforeAwait == Step::stopFirst) {
        EXPECT_EQ(record.resumed, 1) << "refused without suspending";
        EXPECT_EQ(main.pendingCount(), 0u) << "nothing of the effect was started";
      }
      if (c.whileWaiting) {
        ASSERT_EQ(scope->waitingCount(), 1u);
        main.runUntilIdle();
        ASSERT_EQ(record.resumed, 0);
      }
      if (c.whileWaiting == Step::settle) effect.resolve(7);
      if (c.whileWaiting == Step::stop) scope->stop();
      if (c.whileWaiting == Step::destroyFrame) probe.reset();
      if (c.whileWaiting == Step::destroyScope) scope.reset();
      if (c.whileWaiting) {
        EXPECT_EQ(record.resumed, c.resumedRightAfter) << "stop() finishes its waits inside the call";
        if (scope && c.whileWaiting != Step::settle) {
          EXPECT_EQ(scope->waitingCount(), 0u) << "a wait that ended or went leaves the scope";
        }
      }

      // A late outcome, and a later stop, find nothing left to resume.
      if (!effect.isSettled()) effect.resolve(7);
      main.runUntilIdle();
      if (scope) scope->stop();
      main.runUntilIdle();
      EXPECT_EQ(record.resumed, c.resumed);
      EXPECT_EQ(record.value, c.value);
      EXPECT_EQ(record.cancelled, c.cancelled);
      EXPECT_EQ(record.stopActions, c.stopActions);
      probe.reset();
    }
  }
}

}  // namespace
}  // namespace roridud
