/*
 * Tests the two ways an owner removes what was learned: forget() for one memory and
 * clearPersonalization() for all of them. Both take an operation identifier and leave tombstones
 * that later observations are checked against, so the tests learn corrections first, remove them,
 * and then try to teach them again. A clear also sets a barrier in time and retracts the evidence
 * it covers. Snapshots and save counts show that repeated or failed operations change nothing.
 */
#include <gtest/gtest.h>

#include <limits>

#include "CorrectionTestSupport.hpp"

namespace roridud {
namespace {

using testing::at;
using testing::kOwner;
using Forget = CorrectionLearningEngine::ForgetResult;

// An engine over its own store, with the clock fixed at 1000 for calls that pass no time. The
// store is declared first because the engine's initializer uses it.
struct Learned {
  std::shared_ptr<testing::SwitchableStore> store = std::make_shared<testing::SwitchableStore>();
  CorrectionLearningEngine engine{kOwner, store, [] { return at(1000); }};

  // Registers one spoken correction and returns the identifier of its memory. The turn is derived
  // from the signal, so corrections with different signals never share one. On a refusal it
  // records a test failure and returns an empty string.
  std::string learn(std::string signal, std::string cue, std::string value, double when) {
    const auto result = engine.registerObservation(testing::spokenCorrection(signal, "turn-" + signal, cue, value, when));
    const CorrectionMemory* memory = testing::accepted(result);
    EXPECT_NE(memory, nullptr) << signal;
    return memory ? memory->memoryID : "";
  }
};

TEST(CorrectionForget, ForgetsOnceAndKeepsTheCorrectionFromComingBack) {
  Learned learned;
  const std::string id = learned.learn("s1", "teh", "the", 10);
  // Copied before the forget removes it, since the cross-device identity is computed from the
  // memory's content.
  const CorrectionMemory memory = learned.engine.currentSnapshot().memories.front();
  const int saves = learned.store->saves;
  // An unknown identifier leaves no tombstone and costs no save.
  EXPECT_EQ(learned.engine.forget("correction_never", "op-0", at(20)), Forget::notFound);
  EXPECT_EQ(learned.store->saves, saves);

  EXPECT_EQ(learned.engine.forget(id, "op-1", at(20)), Forget::forgotten);
  const CorrectionLearningSnapshot after = learned.engine.currentSnapshot();
  EXPECT_TRUE(after.memories.empty());
  ASSERT_EQ(after.tombstones.size(), 1u);
  const CorrectionLearningTombstone& tombstone = after.tombstones.front();
  EXPECT_EQ(tombstone.kind, CorrectionTombstoneKind::memoryForget);
  EXPECT_EQ(tombstone.targetID, id);
  EXPECT_EQ(tombstone.syncTargetID, CorrectionLearningEngine::syncMemoryID(memory));
  // The tombstone takes the new value of the logical clock, which the forget has just raised from
  // 0 to 1.
  EXPECT_EQ(tombstone.logicalClock, 1u);
  EXPECT_EQ(after.logicalClock, 1u);
  EXPECT_EQ(tombstone.barrier(), at(20));
  EXPECT_EQ(after.audit.back().action, CorrectionAuditAction::forgotten);
  EXPECT_EQ(after.audit.back().reasonCode, "memory_tombstoned");
  // The ledger stays as it was; the same correction is refused from now on.
  ASSERT_EQ(after.evidence.size(), 1u);
  // Unlike a clear, a forget does not retract the evidence; the tombstone alone keeps the
  // correction away.
  EXPECT_FALSE(after.evidence.front().retractedAt);
  EXPECT_EQ(learned.store->inner.loadCorrectionSnapshot(kOwner), after);

  EXPECT_EQ(learned.engine.forget(id, "op-2", at(30)), Forget::alreadyForgotten);
  EXPECT_EQ(testing::rejection(learned.engine.registerObservation(
                testing::spokenCorrection("s2", "turn-s2", "teh", "the", 40))),
            CorrectionRejection::blockedByTombstone);

  EXPECT_THROW((void)learned.engine.forget("bad id", "op-3"), CorrectionRejectionError);
  // The identifiers are checked before the lookup: this memory is already forgotten, but an empty
  // operation identifier still throws.
  EXPECT_THROW((void)learned.engine.forget(id, ""), CorrectionRejectionError);
}

TEST(CorrectionForget, AForgetFromAPairedDeviceCountsAndAReusedOperationAddsNoTombstone) {
  Learned learned;
  const std::string first = learned.learn("s1", "teh", "the", 10);
  const std::string second = learned.learn("s2", "recieve", "receive", 11);
  ASSERT_EQ(learned.engine.forget(first, "op-1", at(20)), Forget::forgotten);
  // The same operation identifier again, on another memory: removed, but no second tombstone or audit event.
  EXPECT_EQ(learned.engine.forget(second, "op-1", at(21)), Forget::forgotten);
  const auto snapshot = learned.engine.currentSnapshot();
  EXPECT_TRUE(snapshot.memories.empty());
  EXPECT_EQ(snapshot.tombstones.size(), 1u);
  // The clock counts tombstones here, so a removal that adds none does not move it.
  EXPECT_EQ(snapshot.logicalClock, 1u);
  EXPECT_EQ(std::count_if(snapshot.audit.begin(), snapshot.audit.end(),
                          [](const auto& e) { return e.action == CorrectionAuditAction::forgotten; }),
            1);

  // A memory whose cross-device identity another Mac forgot is already forgotten here.
  CorrectionLearningSnapshot merged = testing::emptySnapshot();
  CorrectionMemory memory;
  memory.memoryID = "correction_local";
  memory.ownerID = kOwner;
  memory.cue = "teh";
  memory.preferredValue = "the";
  merged.memories.push_back(memory);
  // The targets differ, "correction_remote" against "correction_local"; only the identity computed
  // from the memory links the two.
  merged.tombstones.push_back(testing::tombstone(kOwner, CorrectionTombstoneKind::memoryForget, "correction_remote",
                                                 at(5), std::nullopt, CorrectionLearningEngine::syncMemoryID(memory)));
  auto store = std::make_shared<testing::SwitchableStore>();
  store->inner.saveCorrectionSnapshot(merged);
  CorrectionLearningEngine engine(kOwner, store);
  EXPECT_EQ(engine.forget("correction_local", "op-9", at(20)), Forget::alreadyForgotten);
}

// A clear writes one forget tombstone per memory and then one for the barrier: three memories make
// four tombstones and four clock steps, while the returned count covers the memories only.
TEST(CorrectionForget, ClearForgetsEverythingAndSetsABarrier) {
  Learned learned;
  std::vector<std::string> ids{learned.learn("s1", "teh", "the", 10), learned.learn("s2", "recieve", "receive", 11),
                               learned.learn("s3", "adress", "address", 12)};
  const std::uint64_t clock = learned.engine.currentSnapshot().logicalClock;
  EXPECT_EQ(learned.engine.clearPersonalization("clear-1", at(50)), 3u);
  const auto snapshot = learned.engine.currentSnapshot();
  EXPECT_TRUE(snapshot.memories.empty());
  ASSERT_EQ(snapshot.tombstones.size(), 4u);
  EXPECT_EQ(snapshot.logicalClock, clock + 4);
  for (std::size_t i = 0; i < 3; ++i) {
    // Each forget gets an operation identifier of its own, made from the clear's identifier and
    // the memory's, in the order the memories were learned.
    EXPECT_EQ(snapshot.tombstones[i].operationID, "clear-1:" + ids[i]);
    EXPECT_EQ(snapshot.tombstones[i].kind, CorrectionTombstoneKind::memoryForget);
    EXPECT_TRUE(snapshot.tombstones[i].syncTargetID);
  }
  EXPECT_EQ(snapshot.tombstones[3].kind, CorrectionTombstoneKind::personalizationClear);
  EXPECT_EQ(snapshot.tombstones[3].targetID.rfind("owner_scope_", 0), 0u);
  // The barrier names no memory, so it has no cross-device identity to carry.
  EXPECT_FALSE(snapshot.tombstones[3].syncTargetID);
  // The evidence is dated 10 to 12, before the barrier, and is retracted at the time of the clear.
  for (const auto& entry : snapshot.evidence) EXPECT_EQ(entry.retractedAt, at(50));
  EXPECT_EQ(snapshot.audit.back().reasonCode, "owner_clear_barrier");

  // Applied already: nothing changes and nothing is written.
  const int saves = learned.store->saves;
  // The identifier decides, not the time: with "clear-1" already applied, the later date 60 does
  // not move the barrier from 50.
  EXPECT_EQ(learned.engine.clearPersonalization("clear-1", at(60)), 0u);
  EXPECT_EQ(learned.store->saves, saves);
  EXPECT_EQ(learned.engine.currentSnapshot(), snapshot);

  // An observation dated at the barrier is refused, one a moment later is learned.
  EXPECT_EQ(testing::rejection(learned.engine.registerObservation(
                testing::spokenCorrection("s4", "turn-s4", "wierd", "weird", 50))),
            CorrectionRejection::blockedByTombstone);
  EXPECT_NE(testing::accepted(learned.engine.registerObservation(
                testing::spokenCorrection("s5", "turn-s5", "wierd", "weird", 50.001))),
            nullptr);
  // A correction the clear forgot stays forgotten after the barrier.
  EXPECT_EQ(testing::rejection(learned.engine.registerObservation(
                testing::spokenCorrection("s6", "turn-s6", "teh", "the", 70))),
            CorrectionRejection::blockedByTombstone);
  // Evidence dated after the clear is left alone.
  EXPECT_FALSE(learned.engine.currentSnapshot().evidence.back().retractedAt);
}

// The barrier matters even when there is nothing to forget, because it also blocks older
// observations that arrive later. The second half uses one identifier for a forget and then for a
// clear.
TEST(CorrectionForget, ClearOfNothingStillSetsTheBarrierAndAForgetIdIsNotAClear) {
  Learned learned;
  EXPECT_EQ(learned.engine.clearPersonalization("clear-0", at(5)), 0u);
  auto snapshot = learned.engine.currentSnapshot();
  ASSERT_EQ(snapshot.tombstones.size(), 1u);
  EXPECT_EQ(snapshot.tombstones.front().kind, CorrectionTombstoneKind::personalizationClear);
  EXPECT_EQ(snapshot.audit.size(), 1u);

  // Dated 10 and 11, past the barrier at 5; anything up to 5 would be refused.
  const std::string id = learned.learn("s1", "teh", "the", 10);
  const std::string other = learned.learn("s2", "recieve", "receive", 11);
  ASSERT_EQ(learned.engine.forget(id, "op-x", at(20)), Forget::forgotten);
  // A clear under an identifier a forget already used is not taken as applied, but adds no barrier.
  EXPECT_EQ(learned.engine.clearPersonalization("op-x", at(30)), 1u);
  snapshot = learned.engine.currentSnapshot();
  EXPECT_TRUE(snapshot.memories.empty());
  EXPECT_EQ(snapshot.tombstones.back().operationID, "op-x:" + other);
  EXPECT_EQ(std::count_if(snapshot.tombstones.begin(), snapshot.tombstones.end(),
                          [](const auto& t) { return t.kind == CorrectionTombstoneKind::personalizationClear; }),
            1);
}

// Both operations are all or nothing: the new state replaces the old one only after the store has
// taken it.
TEST(CorrectionForget, AFailedSaveOrAFullClockChangesNothing) {
  Learned learned;
  const std::string id = learned.learn("s1", "teh", "the", 10);
  const auto before = learned.engine.currentSnapshot();
  learned.store->failSaves = true;
  EXPECT_THROW((void)learned.engine.forget(id, "op-1", at(20)), std::runtime_error);
  EXPECT_THROW((void)learned.engine.clearPersonalization("clear-1", at(20)), std::runtime_error);
  EXPECT_EQ(learned.engine.currentSnapshot(), before);
  learned.store->failSaves = false;
  // The same operation runs again in full afterwards.
  EXPECT_EQ(learned.engine.forget(id, "op-1", at(20)), Forget::forgotten);

  auto full = testing::emptySnapshot();
  // The clock is at its largest value, so one more step would wrap to 0 and upset the order of
  // tombstones. Even a clear of nothing needs that step for its barrier, and it is refused before
  // anything changes.
  full.logicalClock = std::numeric_limits<std::uint64_t>::max();
  auto store = std::make_shared<testing::SwitchableStore>();
  store->inner.saveCorrectionSnapshot(full);
  CorrectionLearningEngine engine(kOwner, store);
  EXPECT_THROW((void)engine.clearPersonalization("clear-1", at(20)), CorrectionRejectionError);
  EXPECT_EQ(engine.currentSnapshot(), full);
}

}  // namespace
}  // namespace roridud
