/*
 * Checks how a correction memory's stage, confidence, expiry and receipt follow from the evidence
 * and tombstones around it. The tests build a snapshot by hand, pass it to the static
 * recomputeGroup, which changes it in place, and read the memories back, with no engine or store
 * involved. Evidence belongs to a memory through its memoryID alone. The snapshot is the only
 * state, so after a change to evidence or tombstones the group has to be recomputed before its
 * memories show it. The last test covers the predicates that read tombstones.
 */
#include <gtest/gtest.h>

#include "CorrectionTestSupport.hpp"

namespace roridud {
namespace {

using testing::at;
using testing::kOwner;
using testing::tombstone;
using enum CorrectionEvidenceStage;
using enum CorrectionTombstoneKind;

struct Evidence {
  std::string signal;
  std::string turn;
  std::string receipt;
  double when;
};

// The id comes from the value alone, "the" giving "correction_the", so memories in one snapshot
// need different values even when their cues differ. It is built before value is moved from.
CorrectionMemory memoryFor(std::string value, std::string cue = "teh") {
  CorrectionMemory memory;
  memory.memoryID = "correction_" + value;
  memory.ownerID = kOwner;
  memory.cue = std::move(cue);
  memory.preferredValue = std::move(value);
  memory.version = 1;
  return memory;
}

// The digest is the signal behind a prefix, "sha256:s1" for s1, so different signals give
// different digests and a test can rebuild one by hand.
void addEvidence(CorrectionLearningSnapshot& snapshot, const std::string& memoryID, const std::vector<Evidence>& list) {
  for (const auto& e : list) {
    CorrectionEvidenceLedgerEntry entry;
    entry.signalID = e.signal;
    entry.memoryID = memoryID;
    entry.sourceTurnID = VoiceTurnID(e.turn);
    entry.receiptID = e.receipt;
    entry.evidenceDigest = "sha256:" + e.signal;
    entry.occurredAt = at(e.when);
    snapshot.evidence.push_back(entry);
  }
}

// A group is a kind, a scope and a cue; here it is lexicon, the default scope and the given cue.
// The time 1,000 becomes updatedAt, and bump decides whether version moves on, from 1 to 2 for a
// memory made by memoryFor.
void recompute(CorrectionLearningSnapshot& snapshot, bool bump = true, std::string cue = "teh") {
  CorrectionLearningEngine::recomputeGroup(CorrectionMemoryKind::lexicon, {}, cue, snapshot, at(1'000), bump);
}

// Three signals from three turns with three receipts, which is enough for promoted; taking one
// away leaves a candidate.
const std::vector<Evidence> kThree = {{"s1", "t1", "r1", 10}, {"s2", "t2", "r2", 20}, {"s3", "t3", "r3", 30}};

TEST(CorrectionPromotion, StagesFollowIndependentEvidence) {
  struct Case {
    const char* name;
    std::vector<Evidence> evidence;
    CorrectionEvidenceStage stage;
    double confidence;
    std::optional<double> expiresAt;
    const char* why;
  };
  // Expiry counts from the latest evidence: two entries at 10 and 20 make a candidate that lasts
  // until 20 + 7,776,000 = 7,776,020. Two entries that share a turn or a receipt are not
  // independent and stay oneShot, yet the later one still moves the expiry to 20 + 2,592,000. A
  // promoted memory has none.
  const Case cases[] = {
      {"one", {{"s1", "t1", "r1", 10}}, oneShot, 0.35, 10 + 2'592'000.0,
       "1 independently attributed correction(s); stage oneShot."},
      {"two turns, two receipts", {{"s1", "t1", "r1", 10}, {"s2", "t2", "r2", 20}}, candidate, 0.65,
       20 + 7'776'000.0, "2 independently attributed correction(s); stage candidate."},
      {"one turn", {{"s1", "t1", "r1", 10}, {"s2", "t1", "r2", 20}}, oneShot, 0.35, 20 + 2'592'000.0, nullptr},
      {"one receipt", {{"s1", "t1", "r1", 10}, {"s2", "t2", "r1", 20}}, oneShot, 0.35, 20 + 2'592'000.0, nullptr},
      {"three", kThree, promoted, 0.92, std::nullopt, "3 independently attributed correction(s); stage promoted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = testing::emptySnapshot();
    snapshot.memories.push_back(memoryFor("the"));
    addEvidence(snapshot, "correction_the", c.evidence);
    recompute(snapshot);
    ASSERT_EQ(snapshot.memories.size(), 1U);
    const auto& m = snapshot.memories[0];
    EXPECT_EQ(m.stage, c.stage);
    EXPECT_DOUBLE_EQ(m.confidence, c.confidence);
    EXPECT_EQ(m.expiresAt, c.expiresAt ? std::optional(at(*c.expiresAt)) : std::nullopt);
    // A null why means that the case leaves the wording unchecked.
    if (c.why != nullptr) {
      EXPECT_EQ(m.why, c.why);
    }
    EXPECT_EQ(m.version, 2U);
    EXPECT_EQ(m.updatedAt, at(1'000));
    // The memory is valid from its earliest evidence, while the expiry above runs from the latest.
    EXPECT_EQ(m.validAt, at(10));
  }
}

// Retraction by the entry's own mark, by a tombstone on its signal, and by a clear barrier at its very instant
// all take a promoted memory back to candidate.
TEST(CorrectionPromotion, RetractedOrClearedEvidenceStopsCounting) {
  // The third retraction is dated 50 but reaches back only to 10. It takes out s1, observed at
  // exactly 10, and leaves s2 and s3; if its own date counted, all three entries would be gone.
  const std::function<void(CorrectionLearningSnapshot&)> retractions[] = {
      [](auto& s) { s.evidence[2].retractedAt = at(40); },
      [](auto& s) { s.tombstones.push_back(tombstone(kOwner, evidenceRetraction, "s3", at(40))); },
      [](auto& s) { s.tombstones.push_back(tombstone(kOwner, personalizationClear, "all", at(50), at(10))); },
  };
  for (const auto& retract : retractions) {
    auto snapshot = testing::emptySnapshot();
    snapshot.memories.push_back(memoryFor("the"));
    addEvidence(snapshot, "correction_the", kThree);
    recompute(snapshot);
    ASSERT_EQ(snapshot.memories[0].stage, promoted);
    retract(snapshot);
    recompute(snapshot);
    EXPECT_EQ(snapshot.memories[0].stage, candidate);
    EXPECT_TRUE(snapshot.memories[0].expiresAt.has_value());
    // Withdrawn evidence stays in the ledger and is only left out of the count.
    EXPECT_EQ(snapshot.evidence.size(), 3U);
  }
}

TEST(CorrectionPromotion, CompetingMemoriesSuppressEachOtherUntilOneLosesItsEvidence) {
  auto snapshot = testing::emptySnapshot();
  snapshot.memories.push_back(memoryFor("the"));
  snapshot.memories.push_back(memoryFor("ten"));
  snapshot.memories.push_back(memoryFor("THE", "Teh"));  // another letter case: another group
  addEvidence(snapshot, "correction_the", kThree);
  addEvidence(snapshot, "correction_ten", {{"s4", "t4", "r4", 40}});
  addEvidence(snapshot, "correction_THE", {{"s5", "t5", "r5", 50}});
  recompute(snapshot);
  for (const auto* id : {"correction_the", "correction_ten"}) {
    const auto& m = *std::find_if(snapshot.memories.begin(), snapshot.memories.end(),
                                  [&](const auto& x) { return x.memoryID == id; });
    // With a single entry "ten" would be oneShot and with three "the" would be promoted; the
    // conflict puts both at candidate.
    EXPECT_EQ(m.stage, candidate) << id;
    EXPECT_TRUE(m.receipt.hasContradiction);
    EXPECT_EQ(m.why, "Conflicting confirmed corrections exist; personalization is suppressed.");
  }
  EXPECT_DOUBLE_EQ(snapshot.memories[0].confidence, 0.49);  // 0.4 + 0.03 * 3
  // One piece of evidence gives 0.4 + 0.03 * 1.
  EXPECT_DOUBLE_EQ(snapshot.memories[1].confidence, 0.43);
  EXPECT_EQ(snapshot.memories[2].version, 1U);  // not in the group

  // Index 3 is s4, the only support of "ten", since the three entries of "the" were added before
  // it. Without support that memory is removed, which ends the conflict and moves "THE" from index
  // 2 to index 1.
  snapshot.evidence[3].retractedAt = at(60);
  recompute(snapshot);
  ASSERT_EQ(snapshot.memories.size(), 2U);
  EXPECT_EQ(snapshot.memories[0].stage, promoted);
  EXPECT_FALSE(snapshot.memories[0].receipt.hasContradiction);
  EXPECT_EQ(snapshot.memories[1].memoryID, "correction_THE");
}

TEST(CorrectionPromotion, ReplicatedConfirmationHoldsAMemoryUntilAClearOvertakesIt) {
  auto snapshot = testing::emptySnapshot();
  auto memory = memoryFor("the");
  CorrectionReplicationProvenance confirmation;
  confirmation.confirmationReceiptID = "receipt_remote";
  // The counts 3, 4 and 5 differ on purpose of telling them apart: a receipt that mixed them up
  // would not show 5 for the attribution receipts.
  confirmation.independentEvidenceCount = 3;
  confirmation.distinctTurnCount = 4;
  confirmation.distinctAttributionReceiptCount = 5;
  confirmation.confirmedAt = at(100);
  memory.replicatedConfirmation = confirmation;
  snapshot.memories.push_back(memory);
  recompute(snapshot, false);
  // This reference points into the vector and must not be used after the second recompute, which
  // removes the element.
  const auto& m = snapshot.memories[0];
  EXPECT_EQ(m.stage, promoted);
  EXPECT_EQ(m.why, "Confirmed on a paired device; local evidence was not imported.");
  EXPECT_EQ(m.receipt.receiptID, "receipt_remote");
  EXPECT_EQ(m.receipt.distinctAttributionReceiptCount, 5);
  EXPECT_EQ(m.receipt.lastEvidenceAt, at(100));
  EXPECT_EQ(m.validAt, at(100));
  EXPECT_FALSE(m.expiresAt);
  EXPECT_EQ(m.version, 1U);  // no version move without the flag

  // The barrier falls at 100, the very instant of the confirmation, and that is enough to overtake
  // it. There is no local evidence to fall back on, so the memory goes.
  snapshot.tombstones.push_back(tombstone(kOwner, personalizationClear, "all", at(100)));
  recompute(snapshot);
  EXPECT_TRUE(snapshot.memories.empty());
}

TEST(CorrectionPromotion, ProvenanceKeepsTheLatest64WhileTheReceiptCoversAll) {
  auto snapshot = testing::emptySnapshot();
  snapshot.memories.push_back(memoryFor("the"));
  std::vector<Evidence> many;
  // Added newest first: the provenance is ordered by time all the same.
  for (int i = 65; i >= 1; --i) {
    // Time equals the number, so the 65 entries exceed the limit by one and s1, the oldest, is the
    // one dropped from the provenance.
    many.push_back({"s" + std::to_string(i), "t" + std::to_string(i), "r" + std::to_string(i), double(i)});
  }
  addEvidence(snapshot, "correction_the", many);
  recompute(snapshot);
  const auto& m = snapshot.memories[0];
  ASSERT_EQ(m.provenance.size(), 64U);
  EXPECT_EQ(m.provenance.front().signalID, "s2");
  EXPECT_EQ(m.provenance.back().signalID, "s65");
  // Rebuilds the full list of 65 by putting s1 in front of the 64 that were kept. Its digest is
  // the only field set, as the receipt id needs no more from an entry.
  std::vector<CorrectionProvenance> all = {CorrectionProvenance{}};
  all[0].evidenceDigest = "sha256:s1";
  all.insert(all.end(), m.provenance.begin(), m.provenance.end());
  EXPECT_EQ(m.receipt.receiptID, CorrectionLearningEngine::memoryReceiptID("correction_the", all));
  EXPECT_EQ(m.receipt.independentEvidenceCount, 65);
}

TEST(CorrectionPromotion, ForgottenMembersAreLeftAsTheyAre) {
  auto snapshot = testing::emptySnapshot();
  auto forgotten = memoryFor("the");
  forgotten.stage = promoted;
  snapshot.memories.push_back(forgotten);
  snapshot.tombstones.push_back(tombstone(kOwner, memoryForget, "correction_the", at(5)));
  recompute(snapshot);
  // The memory has no evidence and would normally be removed. Comparing it whole also shows that
  // the version did not move, although recompute ran with bump on.
  EXPECT_EQ(snapshot.memories, std::vector{forgotten});
}

TEST(CorrectionTombstones, PredicatesReadOnlyTheirKinds) {
  auto snapshot = testing::emptySnapshot();
  snapshot.memories.push_back(memoryFor("the"));
  const std::string syncID = CorrectionLearningEngine::syncMemoryID(snapshot.memories[0]);
  EXPECT_FALSE(CorrectionLearningEngine::isMemoryForgotten("correction_the", snapshot));

  // The tombstone names another local id and shares only the sync id with the memory, so a match
  // has to go through that.
  snapshot.tombstones.push_back(tombstone(kOwner, memoryForget, "correction_elsewhere", at(1), std::nullopt, syncID));
  EXPECT_TRUE(CorrectionLearningEngine::isSyncMemoryForgotten(syncID, snapshot));
  EXPECT_TRUE(CorrectionLearningEngine::isMemoryForgotten("correction_the", snapshot));  // through its cross-device identity

  auto unsynced = testing::emptySnapshot();
  unsynced.tombstones.push_back(tombstone(kOwner, memoryForget, "correction_x", at(1)));
  unsynced.tombstones.push_back(tombstone(kOwner, evidenceRetraction, "correction_y", at(1)));
  unsynced.tombstones.push_back(tombstone(kOwner, personalizationClear, "owner", at(10)));
  EXPECT_TRUE(CorrectionLearningEngine::isMemoryForgotten("correction_x", unsynced));
  EXPECT_FALSE(CorrectionLearningEngine::isMemoryForgotten("correction_y", unsynced));
  // The tombstone has correction_x as its target but carries no sync id, and the lookup by sync id
  // does not fall back to the target.
  EXPECT_FALSE(CorrectionLearningEngine::isSyncMemoryForgotten("correction_x", unsynced));
  // The barrier includes its own instant: 10 is cleared and 10.001 is not.
  EXPECT_TRUE(CorrectionLearningEngine::isCleared(at(10), unsynced));
  EXPECT_FALSE(CorrectionLearningEngine::isCleared(at(10.001), unsynced));
}

}  // namespace
}  // namespace roridud
