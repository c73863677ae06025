#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DeliveryFixtures.hpp"
#include "response/envelope/model/ResponseProjectionLease.hpp"

namespace roridud {
namespace {

using testing::Answer;

// A check that runs on another thread while the lease is revoked: once `revoke` has returned, no check answers
// true any more.
TEST(ResponseProjectionLease, NoCheckAuthorizesAfterTheRevocationReturned) {
  const ResponseEnvelope envelope = Answer{.text = "Ship the build today."}.seal();
  ResponseProjectionLease lease(envelope, 1);
  std::atomic<bool> revoked{false};
  std::atomic<int> lateAuthorizations{0};
  std::atomic<bool> checked{false};
  std::thread checker([&] {
    for (int i = 0; i < 2000; ++i) {
      const bool wasRevoked = revoked.load();
      if (lease.authorizes(envelope) && wasRevoked) ++lateAuthorizations;
      checked = true;
    }
  });
  while (!checked.load()) std::this_thread::yield();
  lease.revoke();
  revoked = true;
  checker.join();
  EXPECT_EQ(lateAuthorizations.load(), 0);
}

}  // namespace
}  // namespace roridud
