/*
 * Checks how a snapshot in the old schema is brought to version 2 when it holds records of
 * forgotten memories. A forget whose memory is still present gets an identity computed from that
 * memory; one whose memory is gone has nothing to compute it from, and all such forgets are
 * replaced in effect by a single clear at the latest of their times. The tests build small
 * snapshots, run the migration and compare what survives.
 */
#include <gtest/gtest.h>

#include <limits>

#include "CorrectionTestSupport.hpp"

namespace roridud {
namespace {

using testing::at;
using testing::kOwner;
using testing::tombstone;
using enum CorrectionTombstoneKind;

// The optional time stands for a confirmation received by replication, which can keep a memory
// alive when its local evidence is too old.
CorrectionMemory memory(std::string id, std::optional<double> confirmedAt = std::nullopt) {
  CorrectionMemory m;
  m.memoryID = std::move(id);
  m.ownerID = kOwner;
  m.cue = "Teh  x";
  m.preferredValue = "The x";
  if (confirmedAt) {
    m.replicatedConfirmation = CorrectionReplicationProvenance{};
    m.replicatedConfirmation->confirmedAt = at(*confirmedAt);
  }
  return m;
}

CorrectionEvidenceLedgerEntry entry(std::string signal, std::string memoryID, double when) {
  CorrectionEvidenceLedgerEntry e;
  e.signalID = std::move(signal);
  e.memoryID = std::move(memoryID);
  e.occurredAt = at(when);
  return e;
}

TEST(CorrectionMigration, MatchedForgetsGainTheirCrossDeviceIdentityAndNothingElse) {
  auto legacy = testing::emptySnapshot(kOwner, 1);
  legacy.memories.push_back(memory("m1"));
  legacy.tombstones.push_back(tombstone(kOwner, memoryForget, "m1", at(5)));
  legacy.logicalClock = 4;
  const auto migrated = CorrectionLearningEngine::migrateToCurrentSchema(legacy, kOwner);
  // Comparing whole snapshots proves that nothing else moved: the clock stays at 4, no clear is
  // added and the forgotten memory itself is still listed.
  auto expected = legacy;
  expected.schemaVersion = 2;
  expected.tombstones[0].syncTargetID = CorrectionLearningEngine::syncMemoryID(legacy.memories[0]);
  EXPECT_EQ(migrated, expected);

  auto current = testing::emptySnapshot();
  // The same unmatched forget would cause a clear in an old snapshot; one already in the current
  // schema is returned untouched.
  current.tombstones.push_back(tombstone(kOwner, memoryForget, "gone", at(5)));
  EXPECT_EQ(CorrectionLearningEngine::migrateToCurrentSchema(current, kOwner), current);
}

TEST(CorrectionMigration, UnmatchedForgetsBecomeOneClearBarrierAtTheLatestOfThem) {
  auto legacy = testing::emptySnapshot(kOwner, 1);
  legacy.logicalClock = 7;
  // With the clear at 50, "old" goes because its evidence is from 10 and 30, and "fresh" stays
  // with evidence at 51. "confirmed" has evidence at 20 but a confirmation at 60, so it stays.
  // "retracted" goes although its evidence is from 55, as a tombstone withdraws s4.
  legacy.memories = {memory("old"), memory("fresh"), memory("confirmed", 60), memory("retracted")};
  legacy.evidence = {entry("s1", "old", 10), entry("s2", "fresh", 51), entry("s3", "confirmed", 20),
                     entry("s4", "retracted", 55), entry("s5", "old", 30)};
  legacy.evidence[4].retractedAt = at(12);
  // The clear takes the latest time of the two forgets, 50 from "gone-b". The retraction at 56 is
  // not a forget and doesn't push it later.
  legacy.tombstones = {tombstone(kOwner, memoryForget, "gone-a", at(40)),
                       tombstone(kOwner, memoryForget, "gone-b", at(45), at(50)),
                       tombstone(kOwner, evidenceRetraction, "s4", at(56))};
  const auto migrated = CorrectionLearningEngine::migrateToCurrentSchema(legacy, kOwner);

  EXPECT_EQ(migrated.schemaVersion, 2);
  // Adding the clear costs one clock step, from 7 to 8, and the clear carries the new value.
  EXPECT_EQ(migrated.logicalClock, 8U);
  ASSERT_EQ(migrated.tombstones.size(), 4U);
  const auto& barrier = migrated.tombstones[3];
  EXPECT_EQ(barrier.kind, personalizationClear);
  EXPECT_EQ(barrier.deletedThrough, at(50));
  EXPECT_EQ(barrier.createdAt, at(50));
  EXPECT_EQ(barrier.logicalClock, 8U);
  std::vector<std::string> kept;
  for (const auto& m : migrated.memories) kept.push_back(m.memoryID);
  EXPECT_EQ(kept, (std::vector<std::string>{"fresh", "confirmed"}));
  EXPECT_EQ(migrated.evidence[0].retractedAt, at(50));
  EXPECT_FALSE(migrated.evidence[1].retractedAt);
  EXPECT_EQ(migrated.evidence[4].retractedAt, at(12));  // an earlier retraction keeps its time
  ASSERT_EQ(migrated.audit.size(), 1U);
  EXPECT_EQ(migrated.audit[0].reasonCode, "legacy_forget_clear_barrier");
  EXPECT_EQ(migrated.audit[0].occurredAt, at(50));
  EXPECT_EQ(migrated.audit[0].action, CorrectionAuditAction::cleared);

  // Once there, the barrier is not made twice.
  auto again = migrated;
  // Setting the version back forces a second run while both unmatched forgets are still there, so
  // the existing clear must be recognised for the clock to stay at 8.
  again.schemaVersion = 1;
  const auto twice = CorrectionLearningEngine::migrateToCurrentSchema(again, kOwner);
  EXPECT_EQ(twice.tombstones.size(), 4U);
  EXPECT_EQ(twice.audit.size(), 1U);
  EXPECT_EQ(twice.logicalClock, 8U);
}

TEST(CorrectionMigration, AnExhaustedClockRefusesTheBarrier) {
  auto legacy = testing::emptySnapshot(kOwner, 1);
  // One more step would wrap the unsigned clock to 0 and place the clear before everything else,
  // so the migration throws. The unmatched forget is needed, since without a clear the clock isn't
  // advanced.
  legacy.logicalClock = std::numeric_limits<std::uint64_t>::max();
  legacy.tombstones.push_back(tombstone(kOwner, memoryForget, "gone", at(5)));
  EXPECT_THROW((void)CorrectionLearningEngine::migrateToCurrentSchema(legacy, kOwner), CorrectionRejectionError);
}

}  // namespace
}  // namespace roridud
