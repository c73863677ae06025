#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "agents/model/ProviderEffectAuthorization.hpp"

namespace roridud {
namespace {

// A handler runs after the lock is released, so it may ask the same authorization about itself.
TEST(ProviderEffectAuthorizationTest, HandlersMayCallBackIntoTheirAuthorization) {
  ProviderEffectAuthorization authorization(Uuid::random(), 9);
  authorization.bind(ProviderEffectScope::createThenDispatch);
  authorization.enterProviderEffect(ProviderEffectKind::create);
  bool sawCancelled = false;
  bool sawEntered = false;
  ASSERT_TRUE(authorization
                  .addCancellationHandler([&] {
                    sawCancelled = authorization.isCancelled();
                    sawEntered = authorization.hasEntered(ProviderEffectKind::create);
                    // A handler registered from inside a handler runs at once: the authorization is cancelled.
                    (void)authorization.addCancellationHandler([] {});
                  })
                  .has_value());
  authorization.cancel();
  EXPECT_TRUE(sawCancelled);
  EXPECT_TRUE(sawEntered);
  EXPECT_EQ(authorization.logicalGeneration(), 9u);
}

// An entry and a cancel race: either the dispatch went in before the cancel (and the handler then tells of the
// cancel) or it was refused; never both refused and entered, and the handler always runs exactly once.
TEST(ProviderEffectAuthorizationTest, CancelAndEntryRaceToOneConsistentOutcome) {
  for (int round = 0; round < 100; ++round) {
    ProviderEffectAuthorization authorization(Uuid::random(), 1);
    authorization.bind(ProviderEffectScope::dispatch);
    std::atomic<int> handlerRuns{0};
    (void)authorization.addCancellationHandler([&] { ++handlerRuns; });
    std::atomic<bool> entered{false};
    std::thread enter([&] {
      try {
        authorization.enterProviderEffect(ProviderEffectKind::dispatch);
        entered = true;
      } catch (const Error<ProviderEffectAuthorizationError>& error) {
        EXPECT_EQ(error.code(), ProviderEffectAuthorizationError::superseded);
      }
    });
    std::thread cancel([&] { authorization.cancel(); });
    enter.join();
    cancel.join();
    EXPECT_EQ(handlerRuns.load(), 1);
    EXPECT_EQ(authorization.hasEntered(ProviderEffectKind::dispatch), entered.load());
    EXPECT_TRUE(authorization.isCancelled());
  }
}

}  // namespace
}  // namespace roridud
