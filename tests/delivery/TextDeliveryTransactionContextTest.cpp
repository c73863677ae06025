/*
 * Tests the transaction that admits a write while its deadline has not been reached, its
 * authorization callback agrees and nobody has revoked it. The first reason to stop is recorded
 * for good, as before or after the mutation, and closes the transaction to further work. Writes go
 * through a permit, or through a lease that splits preparing from committing, and a revocation
 * waits until a write already admitted has ended. Deadlines run on a manual clock, while the tests
 * of that waiting use real threads with bounded waits.
 */
#include "delivery/TextDeliveryTransactionContext.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/async/ManualClock.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;

class TransactionContextTest : public ::testing::Test {
 protected:
  // The transaction takes an absolute time on the clock, so the span is added to the current
  // uptime. A context made after the clock was advanced gets its full span again.
  std::uint64_t deadlineIn(std::chrono::nanoseconds span) {
    return static_cast<std::uint64_t>((clock.uptime() + span).count());
  }
  std::shared_ptr<TextDeliveryTransactionContext> make(std::chrono::nanoseconds span = 1s) {
    return std::make_shared<TextDeliveryTransactionContext>(deadlineIn(span), [this] {
      ++authorizeCalls;
      return authorized.load();
    }, clock);
  }
  ManualClock clock;
  // Atomic because the callback runs on whichever thread asks for a permit, which in the last test
  // is not the test's own.
  std::atomic<bool> authorized{true};
  std::atomic<int> authorizeCalls{0};
};

TEST_F(TransactionContextTest, RevocationRecordsBeforeOrAfterMutationAndNeverReplacesTheFirstReason) {
  auto before = make();
  before->revoke();
  EXPECT_EQ(before->interruptionValue(), TextDeliveryInterruption::authorizationRevokedBeforeMutation);
  EXPECT_FALSE(before->permitsProgress());

  auto after = make();
  // The permit passes on the value of the body, wrapped so that a refusal can be told from a
  // result.
  EXPECT_EQ(after->withMutationPermit([] { return 7; }), 7);
  after->revoke();
  EXPECT_EQ(after->interruptionValue(), TextDeliveryInterruption::authorizationRevokedAfterMutation);

  auto deadline = make(100ms);
  // Lands exactly on the deadline, which already counts as exceeded.
  clock.advance(100ms);
  const int callsBefore = authorizeCalls;
  EXPECT_FALSE(deadline->permitsProgress());
  EXPECT_EQ(authorizeCalls, callsBefore) << "the authorization is not asked past the deadline";
  deadline->revoke();
  EXPECT_EQ(deadline->interruptionValue(), TextDeliveryInterruption::deadlineExceededBeforeMutation);

  // Its deadline is a fresh second away, so the refusal below can come from the authorization
  // alone. Asking for the permit is enough to record it; no revoke is needed.
  auto withdrawn = make();
  authorized = false;
  EXPECT_FALSE(withdrawn->withMutationPermit([] {}));
  EXPECT_EQ(withdrawn->interruptionValue(), TextDeliveryInterruption::authorizationRevokedBeforeMutation);
}

TEST_F(TransactionContextTest, PermitRefusedAtItsSecondQuestionRunsNothingAndCountsNothing) {
  auto context = make();
  int calls = 0;
  // The first question admits the effect, the second one is refused.
  auto counting = std::make_shared<TextDeliveryTransactionContext>(deadlineIn(1s), [&calls] { return ++calls < 2; }, clock);
  // The permit asks twice: the first call makes the counter 1 and is allowed, the second makes it
  // 2 and is refused. The body must not run, and since no mutation was attempted, the later
  // revocation counts as before.
  bool ran = false;
  EXPECT_FALSE(counting->withMutationPermit([&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(counting->mutationAttempted());
  // With no effect left admitted, revoke returns at once.
  counting->revoke();
  EXPECT_EQ(counting->interruptionValue(), TextDeliveryInterruption::authorizationRevokedBeforeMutation);

  // The exception passes through to the caller. The mutation still counts as attempted, because
  // the body had begun and may have written something before it threw.
  EXPECT_THROW(context->withMutationPermit([]() -> int { throw std::runtime_error("write failed"); }),
               std::runtime_error);
  EXPECT_TRUE(context->mutationAttempted());
  context->revoke();  // the thrown body's effect was uncounted, so this does not wait
}

TEST_F(TransactionContextTest, LeaseSplitsPrepareAndCommit) {
  auto context = make(1s);
  auto steps = context->withPreparedMutationLease([](auto& prepare, auto& commit) {
    const bool earlyCommit = commit();
    const bool prepared = prepare();
    const bool committed = commit();
    // Elements in braces are evaluated from left to right, so the order is fixed: commit without
    // prepare fails, prepare and commit succeed, and after that neither a second commit nor a
    // second prepare is granted.
    return std::tuple{earlyCommit, prepared, committed, commit(), prepare()};
  });
  ASSERT_TRUE(steps);
  EXPECT_EQ(*steps, std::tuple(false, true, true, false, false));
  EXPECT_TRUE(context->mutationAttempted());

  // The deadline passing between the two steps: even after an earlier mutation this one is "before".
  auto late = context->withPreparedMutationLease([&](auto& prepare, auto& commit) {
    EXPECT_TRUE(prepare());
    clock.advance(1s);
    return commit();
  });
  // An empty result would not equal false, so this also proves that the lease was granted and that
  // the commit inside it was refused.
  EXPECT_EQ(late, false);
  EXPECT_EQ(context->interruptionValue(), TextDeliveryInterruption::deadlineExceededBeforeMutation);

  // An authorization withdrawn between the steps does not stop the commit; the next question records it.
  auto withdrawn = make(1s);
  auto committed = withdrawn->withPreparedMutationLease([&](auto& prepare, auto& commit) {
    EXPECT_TRUE(prepare());
    // Commit does not ask the callback again, so the write goes through. It then counts as a
    // mutation, which is why the withdrawal is later recorded as after it.
    authorized = false;
    return commit();
  });
  EXPECT_EQ(committed, true);
  EXPECT_FALSE(withdrawn->permitsProgress());
  EXPECT_EQ(withdrawn->interruptionValue(), TextDeliveryInterruption::authorizationRevokedAfterMutation);

  // A revocation between the steps makes the commit fail; revoke waits for the lease to end.
  authorized = true;
  auto revoked = make(1s);
  std::thread revoker;
  auto afterRevoke = revoked->withPreparedMutationLease([&](auto& prepare, auto& commit) {
    EXPECT_TRUE(prepare());
    revoker = std::thread([&] { revoked->revoke(); });
    // Holds the commit back until the revocation is recorded, so the two cannot race. The limit
    // keeps a missing revocation from hanging the test.
    for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
         !revoked->interruptionValue() && std::chrono::steady_clock::now() < bound;) {
      std::this_thread::yield();
    }
    return commit();
  });
  // Joined after the lease has ended; inside it the join would block for good, since revoke is
  // waiting for that same lease.
  revoker.join();
  EXPECT_EQ(afterRevoke, false);
  // Preparing alone is not an attempt; it takes a successful commit.
  EXPECT_FALSE(revoked->mutationAttempted());
}

TEST_F(TransactionContextTest, CleanupsRunOnceAndNotAfterInterruption) {
  auto context = make();
  int first = 0;
  int removed = 0;
  ASSERT_TRUE(context->addRevocationCleanup([&] { ++first; }));
  const auto key = context->addRevocationCleanup([&] { ++removed; });
  context->removeRevocationCleanup(key);
  // An empty key is accepted, so a caller can pass on the result of a refused registration without
  // checking it.
  context->removeRevocationCleanup(std::nullopt);
  context->revoke();
  // The second revocation must not run the cleanup again.
  context->revoke();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(removed, 0);
  // Once interrupted, the transaction takes no more cleanups, and the empty key tells the caller
  // that this one will not be run.
  EXPECT_FALSE(context->addRevocationCleanup([] {}));
}

TEST_F(TransactionContextTest, RevokeWaitsForAMutationUnderWayOnAnotherThread) {
  // The manual clock is never advanced here, so the deadline cannot be what interrupts the write.
  auto context = make(10s);
  std::mutex mutex;
  std::condition_variable changed;
  bool bodyStarted = false;
  bool releaseBody = false;
  std::atomic<bool> bodyEnded{false};
  std::atomic<bool> revokeReturned{false};

  std::thread writer([&] {
    context->withMutationPermit([&] {
      std::unique_lock lock(mutex);
      bodyStarted = true;
      changed.notify_all();
      changed.wait(lock, [&] { return releaseBody; });
      bodyEnded = true;
    });
  });
  {
    std::unique_lock lock(mutex);
    // Makes sure the mutation has begun, so that the revocation must be recorded as after it.
    ASSERT_TRUE(changed.wait_for(lock, testing::processBudget, [&] { return bodyStarted; }));
  }
  std::thread revoker([&] {
    context->revoke();
    EXPECT_TRUE(bodyEnded.load()) << "revoke returned while the mutation was still under way";
    revokeReturned = true;
  });
  // The revocation is recorded (after the mutation was attempted) while the body still runs.
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       !context->interruptionValue() && std::chrono::steady_clock::now() < bound;) {
    std::this_thread::yield();
  }
  EXPECT_EQ(context->interruptionValue(), TextDeliveryInterruption::authorizationRevokedAfterMutation);
  // The body cannot have ended, as it is released just below, so a revoke that had returned by now
  // would not have waited.
  EXPECT_FALSE(revokeReturned.load());
  {
    std::lock_guard lock(mutex);
    releaseBody = true;
  }
  changed.notify_all();
  writer.join();
  revoker.join();
  EXPECT_TRUE(revokeReturned.load());
  // The write that was admitted could finish, but no new one is let in.
  EXPECT_FALSE(context->withMutationPermit([] {}));
}

}  // namespace
}  // namespace roridud
