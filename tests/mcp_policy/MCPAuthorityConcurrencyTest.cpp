#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/CancellationToken.hpp"
#include "context/ContextSourceError.hpp"
#include "mcp/policy/ContextSearchEffectAuthorization.hpp"
#include "mcp/policy/MCPStdioLaunchIdentityError.hpp"
#include "mcp/policy/MCPStdioLaunchRevocationAuthority.hpp"
#include "MCPPolicyTestSupport.hpp"

namespace roridud {
namespace {

using testing::searchRefused;

bool leaseRefused(MCPStdioLaunchRevocationAuthority& authority, const std::string& connectionID, std::uint64_t epoch) {
  try {
    (void)authority.acquireLaunchLease(connectionID, epoch);
    return false;
  } catch (const MCPStdioLaunchIdentityFailure& failure) {
    return failure.code() == MCPStdioLaunchIdentityError::admissionExpired && failure.message() == "admissionExpired";
  }
}

TEST(MCPStdioLaunchRevocationAuthority, LeasesOnlyTheCurrentEpochOfAKnownConnection) {
  const auto authority = MCPStdioLaunchRevocationAuthority::make({"a", "b"});
  for (const char* connection : {"a", "b"}) {
    auto lease = authority->acquireLaunchLease(connection, 1);
    EXPECT_TRUE(lease->held());
    lease->release();
    lease->release();  // once only: a second unlock would be undefined
    EXPECT_FALSE(lease->held());
  }
  EXPECT_TRUE(leaseRefused(*authority, "a", 2));
  EXPECT_TRUE(leaseRefused(*authority, "c", 1));
  { auto released = authority->acquireLaunchLease("a", 1); }  // destroyed while held: released
  authority->disable();
  EXPECT_TRUE(leaseRefused(*authority, "a", 1));
  EXPECT_EQ(authority->epochForIssue("b"), std::nullopt);
}

// While one launch holds the lease, a second launch, an issue and the disabling all wait for it.
TEST(MCPStdioLaunchRevocationAuthority, OneLaunchAtATimeAndDisablingWaitsForIt) {
  const auto authority = MCPStdioLaunchRevocationAuthority::make({"a"});
  auto lease = authority->acquireLaunchLease("a", 1);
  std::atomic<bool> secondAnswered{false};
  std::atomic<bool> disabled{false};
  std::thread second([&] {
    // Granted when it comes before the disabling, refused after it: either way, only once the first is released.
    try {
      auto other = authority->acquireLaunchLease("a", 1);
    } catch (const MCPStdioLaunchIdentityFailure&) {
    }
    secondAnswered = true;
  });
  std::thread disabler([&] {
    authority->disable();
    disabled = true;
  });
  // A window in which neither may get through; a slow machine can only hide a fault here, never invent one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(secondAnswered.load());
  EXPECT_FALSE(disabled.load());
  lease->release();
  second.join();
  disabler.join();
  EXPECT_TRUE(secondAnswered.load());
  EXPECT_TRUE(leaseRefused(*authority, "a", 1));
}

// A registry stand-in: its lock and a currency flag it flips.
struct Issuer {
  std::mutex lock;
  bool current = true;
  bool gone = false;

  MCPEffectAuthorityIssuer hooks() {
    return {[this](const std::function<void(bool)>& body) {
      std::lock_guard guard(lock);
      if (gone) return false;
      body(current);
      return true;
    }};
  }
};

TEST(ContextSearchEffectAuthorization, ChecksWithoutConsumingAndAdmitsOnce) {
  Issuer issuer;
  const auto authorization = ContextSearchEffectAuthorization::issue({"mcp.notes", "search_notes", "g", true, 3},
                                                                     issuer.hooks());
  const CancellationToken running;
  authorization->check("mcp.notes", "search_notes", 3, running);
  EXPECT_TRUE(searchRefused([&] { authorization->check("mcp.notes", "other_tool", 3, running); }));
  EXPECT_TRUE(searchRefused([&] { authorization->check("mcp.notes", "search_notes", 4, running); }));
  EXPECT_TRUE(searchRefused([&] { authorization->check("mcp.other", "search_notes", 3, running); }));
  EXPECT_FALSE(authorization->admissionState().admitted());

  CancellationSource cancelled;
  cancelled.cancel();
  int sent = 0;
  EXPECT_TRUE(searchRefused([&] { authorization->check("mcp.notes", "search_notes", 3, cancelled.token()); }));
  EXPECT_TRUE(searchRefused([&] { authorization->admitWhileCurrent([&] { ++sent; }, cancelled.token()); }));
  EXPECT_TRUE(authorization->validateCurrent());  // cancellation is the caller's, not the authority's

  // A body's own failure passes through and still spends the authorization.
  EXPECT_THROW(authorization->admitWhileCurrent([&] { ++sent; throw std::runtime_error("transport"); }, running),
               std::runtime_error);
  EXPECT_EQ(sent, 1);
  authorization->check("mcp.notes", "search_notes", 3, running);  // admitted and current: still passes
  EXPECT_TRUE(searchRefused([&] { authorization->admitWhileCurrent([&] { ++sent; }, running); }));
  EXPECT_EQ(sent, 1);

  // Stale or orphaned: nothing runs.
  const auto stale = ContextSearchEffectAuthorization::issue({"mcp.notes", "search_notes", "g", true, 3}, issuer.hooks());
  issuer.current = false;
  EXPECT_FALSE(stale->validateCurrent());
  EXPECT_TRUE(searchRefused([&] { stale->admitWhileCurrent([&] { ++sent; }, running); }));
  issuer.current = true;
  issuer.gone = true;
  EXPECT_TRUE(searchRefused([&] { stale->check("mcp.notes", "search_notes", 3, running); }));
  EXPECT_TRUE(searchRefused([&] { stale->admitWhileCurrent([&] { ++sent; }, running); }));
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(stale->admissionState().admitted());
}

TEST(ContextSearchEffectAuthorization, OfManyConcurrentAdmissionsExactlyOneRunsItsBody) {
  Issuer issuer;
  const auto authorization = ContextSearchEffectAuthorization::issue({"s", "t", "g", false, 1}, issuer.hooks());
  std::atomic<int> bodies{0};
  std::atomic<int> refusals{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (searchRefused([&] { authorization->admitWhileCurrent([&] { ++bodies; }, CancellationToken()); })) ++refusals;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bodies.load(), 1);
  EXPECT_EQ(refusals.load(), 7);
}

}  // namespace
}  // namespace roridud
