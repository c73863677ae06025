// Creating a provider session is recorded before the provider is asked and after every outcome, so the store
// always tells whether a session may exist that nothing dispatched to.

#include <gtest/gtest.h>

#include <string>

#include "ConversationHarness.hpp"
#include "foundation/ProviderCreateAttemptRecord.hpp"

namespace roridud::conversation_test {
namespace {

using Creation = FencedProvider::Creation;

// Runs one create-and-dispatch against the scripted Codex provider and reads back the attempt it
// left in the store. The inherited world is new for each test, so a test starts with an empty
// store and `creation` set to succeed.
class CreateAttemptTest : public ConversationRuntimeTest {
 protected:
  // Blocks until the runtime's task has ended and returns its outcome, so a failure arrives as a
  // value. Each call gets a fresh authorization, because cancelling or entering an effect changes
  // it.
  Outcome<RuntimeDispatchReceipt> create(std::string prompt = "Fix the build", CancellationToken cancellation = {}) {
    return testing::runTask(world->runtime->createAndDispatch(
        SessionProjectReference{.projectID = "project-1", .projectTitle = "Roridud", .devicePath = home.path().string()},
        SessionProfile{.profileID = "default", .providerID = "codex", .deviceID = "laptop", .environment = {}},
        std::move(prompt), ConversationWorld::authorization(), std::move(cancellation)));
  }
  // Expects a single record in the whole store, so a test that creates twice has to prune between
  // the two.
  ProviderCreateAttemptRecord onlyAttempt() {
    const auto attempts = world->all<ProviderCreateAttemptRecord>();
    EXPECT_EQ(attempts.size(), 1u);
    return attempts.back();
  }
};

TEST_F(CreateAttemptTest, AFailedCreationRecordsWhetherTheProviderMayHaveActed) {
  struct Case {
    const char* name;
    Creation creation;
    bool cancelFirst;
    ProviderCreateAttemptState state;
    ProviderCreateCleanupDisposition disposition;
  };
  const Case cases[] = {
      {"refused before its effect", Creation::failsBeforeEffect, false, ProviderCreateAttemptState::failedBeforeEffect,
       ProviderCreateCleanupDisposition::notRequired},
      {"cancelled before its effect", Creation::failsBeforeEffect, true,
       ProviderCreateAttemptState::cancelledBeforeEffect, ProviderCreateCleanupDisposition::notRequired},
      {"failed after its effect", Creation::failsAfterEffect, false, ProviderCreateAttemptState::outcomeUncertain,
       ProviderCreateCleanupDisposition::exactSessionUnavailable},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The cutoff lies far beyond the world's clock, which starts at 1000 s and moves 1 ms per
    // reading, so the previous row's attempt goes.
    world->store.pruneProviderCreateAttempts(world->owner, Date{1e12}, 0);
    world->codex->creation = row.creation;
    // The provider runs this before it enters its effect. Rows one and two fail with the same
    // provider error; only this cancellation turns `failedBeforeEffect` into
    // `cancelledBeforeEffect`.
    world->codex->duringCreate = [&](ProviderEffectAuthorization& authorization) {
      if (row.cancelFirst) authorization.cancel();
    };
    EXPECT_TRUE(create().hasError());
    const ProviderCreateAttemptRecord attempt = onlyAttempt();
    EXPECT_EQ(attempt.state, row.state);
    EXPECT_EQ(attempt.cleanupDisposition, row.disposition);
    // The provider throws instead of returning a descriptor, even after its effect, so there is no
    // session ID to record.
    EXPECT_FALSE(attempt.providerSessionID);
  }
  EXPECT_EQ(world->codex->dispatchCount(), 0u);
}

TEST_F(CreateAttemptTest, ACreatedSessionIsEitherDispatchedToOrRecordedAbandoned) {
  // A blank prompt is refused before an attempt is recorded.
  EXPECT_EQ(failureOf<ConversationRuntimeError>(create(" \n"))->kind(), ConversationRuntimeError::Case::emptyPrompt);
  EXPECT_TRUE(world->all<ProviderCreateAttemptRecord>().empty());

  ASSERT_FALSE(create().hasError());
  ProviderCreateAttemptRecord attempt = onlyAttempt();
  EXPECT_EQ(attempt.state, ProviderCreateAttemptState::dispatchScheduled);
  EXPECT_EQ(attempt.providerSessionID, std::optional<std::string>("new-thread"));
  // Waiting here also fixes the count at one for the comparison at the end of the test.
  ASSERT_TRUE(eventually([&] { return world->codex->dispatchCount() == 1; }));

  // The calling task cancelled once the session exists: nothing can delete it, so it is left on record.
  world->store.pruneProviderCreateAttempts(world->owner, Date{1e12}, 0);
  CancellationSource cancel;
  // Cancels the caller's token, not the authorization, so the provider still enters its effect and
  // returns "new-thread".
  world->codex->duringCreate = [&](ProviderEffectAuthorization&) { cancel.cancel(); };
  const auto cancelled = create("Fix the build", cancel.token());
  ASSERT_TRUE(cancelled.hasError());
  attempt = onlyAttempt();
  EXPECT_EQ(attempt.state, ProviderCreateAttemptState::abandoned);
  EXPECT_EQ(attempt.cleanupDisposition, ProviderCreateCleanupDisposition::providerDeleteUnsupported);
  EXPECT_EQ(attempt.providerSessionID, std::optional<std::string>("new-thread"));
  EXPECT_EQ(world->codex->dispatchCount(), 1u);
}

}  // namespace
}  // namespace roridud::conversation_test
