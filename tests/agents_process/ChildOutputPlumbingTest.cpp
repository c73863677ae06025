#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChildScripts.hpp"
#include "agents/process/ChildOutputPlumbing.hpp"

namespace roridud {
namespace {

using testing::startScript;

std::size_t openDescriptorCount() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST(ChildOutputPlumbingTest, ADrainReadsOnceUpToItsLimitAndClosesItsDuplicateOnEveryPath) {
  // /dev/zero never runs dry: the drain has to stop at its limit.
  const UniqueDescriptor zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  const std::size_t baseline = openDescriptorCount();
  {
    BoundedChildOutputDrain drain(zero.get());
    EXPECT_EQ(drain.drainAndClose(4'194'304).size(), 4'194'304u);
    EXPECT_EQ(openDescriptorCount(), baseline);
    EXPECT_TRUE(drain.drainAndClose(4'194'304).empty()) << "a second drain has nothing to read";
  }
  for (const long long limit : {0LL, -5LL}) {
    BoundedChildOutputDrain drain(zero.get());
    EXPECT_TRUE(drain.drainAndClose(limit).empty());
    EXPECT_EQ(openDescriptorCount(), baseline) << "limit " << limit;
  }
  {
    BoundedChildOutputDrain undrained(zero.get());
    EXPECT_EQ(openDescriptorCount(), baseline + 1);
  }
  EXPECT_EQ(openDescriptorCount(), baseline) << "the destructor closes a duplicate never drained";
  BoundedChildOutputDrain noDuplicate(-1);
  EXPECT_TRUE(noDuplicate.drainAndClose(100).empty());
}

TEST(ChildOutputPlumbingTest, PipeEndsAreClosedOnceWhateverWasClosedBefore) {
  ChildPipe input = ChildPipe::make();
  ChildPipe output = ChildPipe::make();
  ChildPipeLifecycle::closeUnusedParentEnds(input, output);
  ChildPipeLifecycle::closeUnusedParentEnds(input, output);
  EXPECT_FALSE(input.read.valid() || output.write.valid());
  EXPECT_TRUE(input.write.valid() && output.read.valid());
  ChildPipeLifecycle::closeAll(input);
  ChildPipeLifecycle::closeAll(input);
  EXPECT_FALSE(input.write.valid());
}

// The road a transport takes: a reader thread frames the output while the child runs; when the child has ended,
// the termination path drains what is left and delivers the final line last. A grandchild keeps the output's
// write end open, so the reader never sees end-of-file and the drain must not wait for it.
TEST(ChildOutputPlumbingTest, EveryLineIsDeliveredOnceAndInOrderThoughAGrandchildHoldsTheOutputOpen) {
  ChildPipe input = ChildPipe::make();
  ChildPipe output = ChildPipe::make();
  BoundedChildOutputDrain drain(output.read.get());
  UTF8LineBuffer buffer(1'048'576);
  ChildOutputReadGate gate;
  const auto child = startScript(
      "sleep 1000 & read go; i=0; while [ $i -lt 500 ]; do echo line$i; i=$((i+1)); done; printf ' last '",
      input.read.get(), output.write.get());
  ChildPipeLifecycle::closeUnusedParentEnds(input, output);

  std::vector<std::string> delivered;
  const ChildOutputReadGate::Deliver deliver = [&](std::vector<std::string> lines) {
    delivered.insert(delivered.end(), lines.begin(), lines.end());  // under the gate's lock
  };
  std::thread reader([&, descriptor = output.read.get()] {
    pollfd readable{.fd = descriptor, .events = POLLIN, .revents = 0};
    while (::poll(&readable, 1, 20) >= 0) {
      if ((readable.revents & (POLLIN | POLLHUP)) != 0 && !gate.readAvailable(descriptor, buffer, deliver)) break;
      const std::lock_guard guard(gate.lock);
      if (gate.closed) break;
    }
  });
  ASSERT_EQ(::write(input.write.get(), "go\n", 3), 3);
  (void)child->waitForExitStatus();
  // The handler is removed under the gate's lock: the reader stops at its next look.
  gate.closeAndDrain(output, drain, 1'048'576, buffer, [] {}, deliver);
  reader.join();

  ASSERT_EQ(delivered.size(), 501u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(delivered[i], "line" + std::to_string(i));
  EXPECT_EQ(delivered.back(), "last");

  // A late readability callback and a second close find the gate closed and deliver nothing.
  ChildPipe late = ChildPipe::make();
  ASSERT_EQ(::write(late.write.get(), "late\n", 5), 5);
  EXPECT_FALSE(gate.readAvailable(late.read.get(), buffer, deliver));
  gate.closeAndDrain(output, drain, 1'048'576, buffer, [] { ADD_FAILURE() << "removed twice"; }, deliver);
  EXPECT_EQ(delivered.size(), 501u);
  ::kill(-child->pid(), SIGKILL);  // the grandchild
}

TEST(ChildOutputPlumbingTest, PendingDeliveriesNeverGoBelowZero) {
  ChildOutputReadGate gate;
  {
    const std::lock_guard guard(gate.lock);
    gate.pendingDeliveries = 1;
  }
  gate.deliveryConsumed();
  gate.deliveryConsumed();
  const std::lock_guard guard(gate.lock);
  EXPECT_EQ(gate.pendingDeliveries, 0);
}

}  // namespace
}  // namespace roridud
