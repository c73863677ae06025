#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>

#include "platform/linux/net/NetworkIOThread.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

// A completion handler can hold the last reference to the thread's owner (a client ended while its exchange was
// finishing): ending it there must neither join the thread with itself nor leak the thread's state.
TEST(NetworkIOThreadTest, TheLastOwnerLettingGoOnTheThreadItselfEndsItCleanly) {
  for (int repeat = 0; repeat < 20; ++repeat) {
    auto io = std::make_shared<NetworkIOThread>();
    std::promise<void> ended;
    auto& context = io->context();
    boost::asio::post(context, [owner = std::move(io), &ended]() mutable {
      owner.reset();
      ended.set_value();
    });
    ASSERT_EQ(ended.get_future().wait_for(testing::processBudget), std::future_status::ready);
  }
}

}  // namespace
}  // namespace roridud
