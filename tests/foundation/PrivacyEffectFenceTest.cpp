#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/PrivacyEffectFence.hpp"
#include "response/model/ResponsePrivacyEpoch.hpp"

namespace roridud {

// Printed by gtest when a comparison of optional permits fails.
void PrintTo(const PrivacyEffectPermit& permit, std::ostream* out) { *out << "permit@" << permit.epoch; }

namespace {

constexpr auto largestEpoch = std::numeric_limits<std::uint64_t>::max();

bool accepts(const PrivacyEffectFence& fence, std::uint64_t epoch) {
  return fence.acceptedEpoch(PrivacyEffectPermit{epoch}).has_value();
}

TEST(PrivacyEffectFence, SequenceOfBoundaries) {
  enum class Step { none, revoke, resume };
  struct Row {
    Step step;
    std::string label;
    std::optional<std::uint64_t> permit;  // what currentPermit gives afterwards
    std::vector<std::uint64_t> refused;   // permits of these epochs are refused afterwards
  };
  const Row rows[] = {
      {Step::none, "privacy-1-open", 1, {0, 2}},
      {Step::revoke, "privacy-2-blocked", std::nullopt, {1, 2}},
      {Step::revoke, "privacy-2-blocked", std::nullopt, {1, 2, 3}},
      {Step::resume, "privacy-3-open", 3, {1, 2, 4}},
      {Step::resume, "privacy-4-open", 4, {1, 2, 3}},  // resuming an open fence also kills older permits
      {Step::revoke, "privacy-5-blocked", std::nullopt, {4, 5}},
      {Step::resume, "privacy-6-open", 6, {4, 5}},
  };
  PrivacyEffectFence fence;
  for (const auto& row : rows) {
    if (row.step == Step::revoke) fence.revoke();
    if (row.step == Step::resume) fence.resume();
    SCOPED_TRACE(row.label);
    EXPECT_EQ(fence.responsePrivacyEpoch().value(), row.label);
    EXPECT_EQ(fence.isBlocked(), !row.permit.has_value());
    const auto permit = fence.currentPermit();
    EXPECT_EQ(permit.has_value(), row.permit.has_value());
    if (permit && row.permit) {
      EXPECT_EQ(permit->epoch, *row.permit);
      EXPECT_EQ(fence.acceptedEpoch(*permit), row.permit);
    }
    for (const auto epoch : row.refused) EXPECT_FALSE(accepts(fence, epoch)) << epoch;
  }
}

TEST(PrivacyEffectFence, EpochWrapsAfterTheLargestValue) {
  PrivacyEffectFence fence(largestEpoch);
  EXPECT_TRUE(accepts(fence, largestEpoch));
  const std::string longest = "privacy-18446744073709551615-open";
  EXPECT_EQ(fence.responsePrivacyEpoch().value(), longest);

  fence.revoke();
  EXPECT_EQ(fence.responsePrivacyEpoch().value(), "privacy-0-blocked");
  EXPECT_FALSE(accepts(fence, 0));
  EXPECT_FALSE(accepts(fence, largestEpoch));
  fence.resume();
  EXPECT_EQ(fence.currentPermit(), PrivacyEffectPermit{1});

  PrivacyEffectFence blockedAtLargest(largestEpoch - 1);
  blockedAtLargest.revoke();
  const auto label = blockedAtLargest.responsePrivacyEpoch().value();
  EXPECT_EQ(label, "privacy-18446744073709551615-blocked");
  EXPECT_EQ(label.size(), 36u);
}

TEST(PrivacyEffectFence, BodyRunsOnlyForAnAcceptedPermit) {
  PrivacyEffectFence fence;
  const auto permit = *fence.currentPermit();
  int runs = 0;
  EXPECT_TRUE(fence.withAcceptedPermit(permit, [&] { ++runs; }));
  EXPECT_EQ(fence.withAcceptedPermit(permit, [&] { return ++runs * 10; }), std::optional<int>(20));

  fence.revoke();
  EXPECT_FALSE(fence.withAcceptedPermit(permit, [&] { ++runs; }));
  fence.resume();
  EXPECT_EQ(fence.withAcceptedPermit(permit, [&] { return ++runs; }), std::nullopt);
  EXPECT_EQ(runs, 2);

  // The lock is released when a body throws, so the fence keeps working.
  const auto fresh = *fence.currentPermit();
  EXPECT_THROW((void)fence.withAcceptedPermit(fresh, [] { throw std::runtime_error("admission failed"); }),
               std::runtime_error);
  fence.revoke();
  EXPECT_TRUE(fence.isBlocked());
}

// Many threads take and present permits while others cross and clear boundaries. In every build: no body of a
// permit from before a revocation runs once that revocation has returned, admitted epochs never go backwards,
// and the epoch count adds up. Under ThreadSanitizer also: the fence's state and everything a body touches are
// guarded by the fence's lock, and the documented lock order (fence, ingress queue, capture buffer) has no
// inversion.
TEST(PrivacyEffectFence, ConcurrentBoundariesNeverAdmitADeadPermit) {
  PrivacyEffectFence fence;
  std::mutex queueLock;   // stands for the ingress queue's lock
  std::mutex bufferLock;  // stands for the capture buffer's lock
  std::uint64_t lastAdmittedEpoch = 0;  // written only inside bodies, under the fence's lock
  std::vector<std::uint64_t> admittedEpochs;  // guarded by queueLock, in order of admission
  std::uint64_t buffered = 0;                 // guarded by bufferLock
  std::atomic<int> violations{0};
  constexpr int iterations = 4000;

  auto producer = [&] {
    for (int i = 0; i < iterations; ++i) {
      const auto permit = fence.currentPermit();
      if (!permit) continue;
      (void)fence.withAcceptedPermit(*permit, [&] {
        if (permit->epoch < lastAdmittedEpoch) violations.fetch_add(1);
        lastAdmittedEpoch = permit->epoch;
        std::lock_guard queue(queueLock);
        admittedEpochs.push_back(permit->epoch);
        std::lock_guard buffer(bufferLock);
        ++buffered;
      });
    }
  };
  // Per revocation: how many admissions had happened when it returned, and the epoch of a permit it killed.
  struct Revoked {
    std::size_t admissionsBefore;
    std::uint64_t deadEpoch;
  };
  std::vector<Revoked> revocations[2];
  auto boundaries = [&](std::vector<Revoked>& revoked) {
    for (int i = 0; i < iterations; ++i) {
      const auto before = fence.currentPermit();
      fence.revoke();
      if (before) {
        std::lock_guard queue(queueLock);
        revoked.push_back({admittedEpochs.size(), before->epoch});
      }
      // Whatever other threads did meanwhile, a permit from before a revocation is dead after it.
      if (before && fence.acceptedEpoch(*before)) violations.fetch_add(1);
      if (before && fence.withAcceptedPermit(*before, [] {})) violations.fetch_add(1);
      fence.resume();
    }
  };
  auto drain = [&] {  // a consumer that takes the queue's and buffer's locks, never the fence's while holding them
    std::uint64_t drained = 0;
    for (int i = 0; i < iterations; ++i) {
      std::lock_guard queue(queueLock);
      std::lock_guard buffer(bufferLock);
      drained = buffered;
    }
    (void)drained;
  };
  auto labels = [&] {  // labels only ever move forward
    std::uint64_t last = 0;
    for (int i = 0; i < iterations; ++i) {
      const auto label = fence.responsePrivacyEpoch().value();
      const auto epoch = std::stoull(label.substr(8, label.find('-', 8) - 8));
      if (epoch < last) violations.fetch_add(1);
      last = epoch;
    }
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(producer);
  for (auto& revoked : revocations) threads.emplace_back(boundaries, std::ref(revoked));
  threads.emplace_back(drain);
  threads.emplace_back(labels);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(admittedEpochs.size(), buffered);
  // The smallest epoch admitted from each position on: every admission after a revocation returned is newer.
  std::vector<std::uint64_t> smallestFrom(admittedEpochs.size() + 1, largestEpoch);
  for (std::size_t at = admittedEpochs.size(); at-- > 0;) {
    smallestFrom[at] = std::min(smallestFrom[at + 1], admittedEpochs[at]);
  }
  for (const auto& revoked : revocations) {
    for (const Revoked& revocation : revoked) {
      ASSERT_GT(smallestFrom[revocation.admissionsBefore], revocation.deadEpoch)
          << "a permit's body ran after its revocation returned";
    }
  }
  // Each of the two boundary threads moved the epoch once per resume and at most once per revoke.
  const auto finalEpoch = fence.currentPermit()->epoch;
  EXPECT_GE(finalEpoch, 1u + 2u * iterations);
  EXPECT_LE(finalEpoch, 1u + 4u * iterations);
}

}  // namespace
}  // namespace roridud
