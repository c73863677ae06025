#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/async/ManualExecutor.hpp"
#include "base/async/SequencedExecutor.hpp"
#include "base/async/ThreadPool.hpp"
#include "base/async/Promise.hpp"
#include "voiceturn/NonblockingOptionalWorkHandoff.hpp"

namespace roridud {
namespace {

using Handoff = NonblockingOptionalWorkHandoff<std::string>;
using ClaimKind = Handoff::Claim::Kind;

Task<std::optional<std::string>> awaitResult(Future<std::optional<std::string>> result) {
  co_return co_await std::move(result);
}

// Work that waits for the test to publish its result; it can report its protected point through `reachProtected`.
class ScriptedWork {
 public:
  ~ScriptedWork() {
    if (!result_.isSettled()) (void)result_.trySettle(Outcome<std::optional<std::string>>::success(std::nullopt));
    executor.runUntilIdle();
  }

  Handoff::Operation operation() {
    return [this, future = std::make_shared<Future<std::optional<std::string>>>(result_.future())](
               CancellationToken token, std::function<void()> onProtectedRoute) {
      token_ = token;
      onProtectedRoute_ = std::move(onProtectedRoute);
      return awaitResult(std::move(*future));
    };
  }
  void reachProtected() { onProtectedRoute_(); }
  void finish(std::optional<std::string> value) {
    (void)result_.trySettle(Outcome<std::optional<std::string>>::success(std::move(value)));
    executor.runUntilIdle();
  }
  [[nodiscard]] bool cancelled() const { return token_.isCancelled(); }

  ManualExecutor executor;

 private:
  Promise<std::optional<std::string>> result_;
  CancellationToken token_;
  std::function<void()> onProtectedRoute_;
};

TEST(OptionalWorkHandoff, ClaimAfterPublishGivesTheValueOnce) {
  for (const std::optional<std::string>& published : {std::optional<std::string>("round"), std::optional<std::string>()}) {
    ScriptedWork work;
    Handoff handoff(work.executor, work.operation());
    work.executor.runUntilIdle();
    work.finish(published);
    EXPECT_EQ(handoff.claimReadyOrProtectedRoute(), (Handoff::Claim{ClaimKind::ready, published}));
    EXPECT_EQ(handoff.claimReadyOrProtectedRoute().kind, ClaimKind::unavailable);
  }
}

TEST(OptionalWorkHandoff, ClaimWhileRunningNeverWaitsAndCancelsTheWorker) {
  for (bool reachedProtectedPoint : {true, false}) {
    ScriptedWork work;
    Handoff handoff(work.executor, work.operation());
    work.executor.runUntilIdle();
    if (reachedProtectedPoint) work.reachProtected();
    const Handoff::Claim claim = handoff.claimReadyOrProtectedRoute();
    EXPECT_EQ(claim.kind, reachedProtectedPoint ? ClaimKind::protectedRoute : ClaimKind::unavailable);
    EXPECT_FALSE(claim.value);
    EXPECT_TRUE(work.cancelled());
    // The worker's late result and a late callback change nothing.
    work.reachProtected();
    work.finish("late");
    EXPECT_EQ(handoff.claimReadyOrProtectedRoute().kind, ClaimKind::unavailable);
  }
}

TEST(OptionalWorkHandoff, CancelDiscardsAReadyValue) {
  ScriptedWork work;
  Handoff handoff(work.executor, work.operation());
  work.executor.runUntilIdle();
  work.finish("round");
  handoff.cancel();
  EXPECT_EQ(handoff.claimReadyOrProtectedRoute().kind, ClaimKind::unavailable);
}

TEST(OptionalWorkHandoff, WorkerStartedAfterRetirementIsCancelledNotRegistered) {
  // The handoff retired (here: cancelled) before its worker could be registered.
  ScriptedWork work;
  auto state = std::make_shared<Handoff::State>();
  state->cancel();
  state->start(work.executor, work.operation());
  work.executor.runUntilIdle();
  EXPECT_TRUE(work.cancelled());
  work.reachProtected();
  work.finish("late");
  EXPECT_EQ(state->claimReadyOrProtectedRoute().kind, ClaimKind::unavailable);
}

Task<std::optional<std::string>> protectedThenReady(std::function<void()> onProtectedRoute) {
  onProtectedRoute();
  co_return std::string("round");
}

// Real threads: the worker reports and publishes while the consumer claims; every claim is one of the three
// answers, consistent with what the worker had done, and the handoff is closed after it.
TEST(OptionalWorkHandoff, ClaimRacingTheWorkerIsConsistent) {
  ThreadPool pool("handoff-race", 2);
  SequencedExecutor worker(pool, "worker");
  for (int i = 0; i < 300; ++i) {
    Handoff handoff(worker, [](CancellationToken, std::function<void()> onProtectedRoute) {
      return protectedThenReady(std::move(onProtectedRoute));
    });
    // Claim at varying moments of the worker's run; what is asserted holds at any of them.
    std::atomic<int> spin{0};
    while (spin.fetch_add(1, std::memory_order_relaxed) < (i % 30) * 200) {
    }
    const Handoff::Claim claim = handoff.claimReadyOrProtectedRoute();
    if (claim.kind == ClaimKind::ready) {
      EXPECT_EQ(claim.value, std::optional<std::string>("round"));
    } else {
      EXPECT_FALSE(claim.value);
    }
    EXPECT_EQ(handoff.claimReadyOrProtectedRoute().kind, ClaimKind::unavailable);
  }
}

}  // namespace
}  // namespace roridud
