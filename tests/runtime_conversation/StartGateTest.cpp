/*
 * Checks the hand-over rules of a start gate that one lease holds at a time, and of a run ID
 * allocator with a single reservation. Acquirers run on an executor the test drives by hand, so
 * grants and cancellations reach them when it is run, and each leaves its outcome in a shared
 * optional that the checks read. Releases and cancellations therefore need a run of the executor
 * before the acquirers' outcomes are looked at.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/AsyncError.hpp"
#include "base/async/ManualExecutor.hpp"
#include "runtime/conversation/ConversationRuntimeStartGate.hpp"

namespace roridud {
namespace {

using Lease = ConversationRuntimeStartGate::Lease;

// Acquirers on a manual executor, so that the order in which they start waiting is the test's.
class StartGateTest : public ::testing::Test {
 protected:
  // The optional stays empty while the acquirer waits. The callback shares ownership of it,
  // because the outcome may arrive long after this call returned. Running the executor here puts
  // the acquirer in the queue before the next one is made.
  std::shared_ptr<std::optional<Outcome<Lease>>> acquire(CancellationToken cancellation = {}) {
    auto result = std::make_shared<std::optional<Outcome<Lease>>>();
    spawn<Lease>(executor, gate.acquire(cancellation),
                 [result](Outcome<Lease> outcome) { result->emplace(std::move(outcome)); });
    executor.runUntilIdle();
    return result;
  }
  // False for a waiting acquirer as well as a failed one, so tests that mean "still waiting" check
  // the optional itself.
  static bool holds(const std::shared_ptr<std::optional<Outcome<Lease>>>& acquirer) {
    return *acquirer && !(*acquirer)->hasError();
  }
  static bool wasCancelled(const std::shared_ptr<std::optional<Outcome<Lease>>>& acquirer) {
    return *acquirer && (*acquirer)->hasError() && isAsyncCancellation((*acquirer)->error());
  }
  // Copies the outcome before taking its value, so one acquirer can be asked for its lease again,
  // even after releasing it. The acquirer must have finished: an empty optional may not be
  // dereferenced.
  Lease leaseOf(const std::shared_ptr<std::optional<Outcome<Lease>>>& acquirer) {
    return Outcome<Lease>(**acquirer).value();
  }

  ManualExecutor executor;
  ConversationRuntimeStartGate gate;
};

TEST_F(StartGateTest, WaitersAreGrantedInTheOrderTheyCameAndAStrangersReleaseChangesNothing) {
  auto first = acquire();
  auto second = acquire();
  auto third = acquire();
  ASSERT_TRUE(holds(first));
  EXPECT_FALSE(*second);
  EXPECT_FALSE(*third);

  // A random lease matches no holder, so the owner and both waiters must stay as they were.
  gate.release(Lease{Uuid::random()});
  executor.runUntilIdle();
  EXPECT_EQ(gate.ownerForTesting(), leaseOf(first));
  EXPECT_EQ(gate.waiterCountForTesting(), 2u);

  gate.release(leaseOf(first));
  executor.runUntilIdle();
  ASSERT_TRUE(holds(second));
  EXPECT_FALSE(*third);
  // The first acquirer's outcome still yields its old lease. If release did not compare leases,
  // this would give the third the gate while the second holds it.
  gate.release(leaseOf(first));  // stale now
  executor.runUntilIdle();
  EXPECT_FALSE(*third);

  gate.release(leaseOf(second));
  executor.runUntilIdle();
  ASSERT_TRUE(holds(third));
  gate.release(leaseOf(third));
  EXPECT_FALSE(gate.ownerForTesting());
}

TEST_F(StartGateTest, ACancelledWaiterLeavesTheQueueAndTheNextStillGetsTheGate) {
  auto first = acquire();
  CancellationSource secondTask;
  auto second = acquire(secondTask.token());
  auto third = acquire();

  // The second is cancelled between the holder and the third, so the later release has to pass
  // over its place.
  secondTask.cancel();
  executor.runUntilIdle();
  EXPECT_TRUE(wasCancelled(second));
  EXPECT_FALSE(*third);
  EXPECT_EQ(gate.ownerForTesting(), leaseOf(first));

  gate.release(leaseOf(first));
  executor.runUntilIdle();
  EXPECT_TRUE(holds(third));
}

TEST_F(StartGateTest, CancellationBeforeOrAtTheGrantNeverKeepsTheGate) {
  CancellationSource early;
  early.cancel();
  EXPECT_TRUE(wasCancelled(acquire(early.token())));
  EXPECT_FALSE(gate.ownerForTesting());

  // Granted and cancelled before the acquirer resumed: it hands the gate on and fails.
  auto first = acquire();
  CancellationSource racing;
  auto second = acquire(racing.token());
  auto third = acquire();
  // The executor is deliberately not run between this release and the cancellation. If the second
  // kept the gate while reporting cancellation, the third would wait forever.
  gate.release(leaseOf(first));
  racing.cancel();  // the grant is already posted; the holder is not withdrawn
  executor.runUntilIdle();
  EXPECT_TRUE(wasCancelled(second));
  EXPECT_TRUE(holds(third));
  EXPECT_EQ(gate.ownerForTesting(), leaseOf(third));
}

TEST(ReservedRunIDAllocator, HoldsOneReservationForTheFactory) {
  using Error = ReservedRunIDAllocator::AllocationError;
  // Gives the code of an allocation failure, or nothing when the action succeeds; any other
  // exception passes through and fails the test.
  const auto codeOf = [](auto&& action) -> std::optional<Error> {
    try {
      action();
    } catch (const ReservedRunIDAllocator::AllocationFailure& failure) {
      return failure.code();
    }
    return std::nullopt;
  };
  ReservedRunIDAllocator allocator;
  EXPECT_EQ(codeOf([&] { (void)allocator.consume(); }), Error::reservationMissing);

  allocator.reserve(AgentRunID("run_a"));
  EXPECT_EQ(codeOf([&] { allocator.reserve(AgentRunID("run_b")); }), Error::reservationAlreadyHeld);
  // Discarding an ID that is not the reserved one has no effect, so run_a is still there to
  // consume.
  allocator.discard(AgentRunID("run_b"));
  EXPECT_EQ(allocator.reservedForTesting(), std::vector<AgentRunID>{AgentRunID("run_a")});
  EXPECT_EQ(allocator.consume(), AgentRunID("run_a"));
  // Consuming emptied the slot, so a reservation serves one run.
  EXPECT_EQ(codeOf([&] { (void)allocator.consume(); }), Error::reservationMissing);

  allocator.reserve(AgentRunID("run_c"));
  allocator.discard(AgentRunID("run_c"));
  EXPECT_TRUE(allocator.reservedForTesting().empty());
}

}  // namespace
}  // namespace roridud
