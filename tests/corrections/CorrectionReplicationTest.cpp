/*
 * Drives a correction engine with tombstones and confirmed corrections as a paired device would
 * send them, and checks what it keeps, marks and saves. `Device` joins an engine to a counting
 * store and a clock the test sets by hand; local corrections enter through `learn`, remote ones
 * through the two merge calls. Results are read from the engine's snapshot, while the save counter
 * tells a real change from a delivery that had no effect. Times are plain seconds around a local
 * clock of 100'000, so each cut-off can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "CorrectionTestSupport.hpp"

namespace roridud {
namespace {

using testing::at;
using testing::kOwner;
using Kind = CorrectionTombstoneKind;
using ReplicationCase = CorrectionReplicationError::Case;

// One simulated device. The engine's clock captures `this`, so a copied or moved `Device` would
// still read the time of the first object; keep it where it was built. `store` comes before
// `engine` because members are initialized in declaration order and the engine is given the store.
struct Device {
  std::shared_ptr<testing::SwitchableStore> store = std::make_shared<testing::SwitchableStore>();
  double now = 100'000;
  CorrectionLearningEngine engine{kOwner, store, [this] { return at(now); }};

  // The turn is derived from the signal, so different signals also come from different turns. A
  // refused observation records a test failure and yields an empty ID, and the test goes on.
  std::string learn(std::string signal, std::string cue, std::string value, double when) {
    const auto result = engine.registerObservation(testing::spokenCorrection(signal, "turn-" + signal, cue, value, when));
    const CorrectionMemory* memory = testing::accepted(result);
    EXPECT_NE(memory, nullptr) << signal;
    return memory ? memory->memoryID : "";
  }
};

// A paired device whose clock runs a day or more ahead: its forget, clear and retraction all count, and none of
// them covers what is learned here after they arrive.
TEST(CorrectionTombstoneMerge, RetractionsFromADeviceWhoseClockRunsAheadCountUpToTheirArrival) {
  Device device;
  const std::string teh = device.learn("s1", "teh", "the", 50'000);
  device.learn("s2", "recieve", "receive", 50'000);
  // The tombstone is dated 186'401, one second more than a day after the local 100'000. It must
  // still remove the memory learned at 50'000.
  device.engine.mergeTombstones({testing::tombstone(kOwner, Kind::memoryForget, teh, at(device.now + 86'401))});
  CorrectionLearningSnapshot after = device.engine.currentSnapshot();
  ASSERT_EQ(after.memories.size(), 1U);
  EXPECT_NE(after.memories.front().memoryID, teh);

  // The retraction was created at 60'000 but reaches through 190'000, and the clear is dated
  // 272'800. Both are ahead of the local clock, so both must be cut back to the arrival time of
  // 100'000.
  device.engine.mergeTombstones(
      {testing::tombstone(kOwner, Kind::evidenceRetraction, "s2", at(60'000), at(device.now + 90'000)),
       testing::tombstone(kOwner, Kind::personalizationClear, "owner_scope", at(device.now + 172'800))});
  after = device.engine.currentSnapshot();
  EXPECT_TRUE(after.memories.empty());
  for (const auto& tombstone : after.tombstones) {
    EXPECT_LE(tombstone.barrier(), at(device.now)) << tombstone.tombstoneID;
  }
  for (const auto& entry : after.evidence) {
    if (entry.signalID == "s2") {
      // The result is 100'000, neither the creation time of 60'000 nor the claimed 190'000: the
      // reach counts, limited by the local clock.
      EXPECT_EQ(entry.retractedAt, at(device.now));
    }
  }

  // At 100'060 the new correction is later than the limited barrier of 100'000. Had the clear kept
  // its own date of 272'800, this correction would be covered too.
  device.now += 60;
  device.learn("s3", "wierd", "weird", device.now);
  EXPECT_EQ(device.engine.currentSnapshot().memories.size(), 1U) << "learned after the clear arrived";
}

// A promoted lexicon correction as a paired device publishes it.
ReplicatedConfirmedCorrection replicated(std::string cue, std::string value, std::uint64_t version = 1,
                                         std::string receipt = "receipt_a", double confirmed = 90'000) {
  ReplicatedConfirmedCorrection c;
  c.kind = CorrectionMemoryKind::lexicon;
  c.cue = std::move(cue);
  c.preferredValue = std::move(value);
  // The identity is computed from kind, scope, cue and value, so these must be set first. A test
  // that changes one of them afterwards has to compute it again, along with the record ID built
  // from it.
  c.syncMemoryID = CorrectionLearningEngine::syncMemoryID(c.kind, c.scope, c.cue, c.preferredValue);
  c.confidence = 0.95;
  // The evidence count must equal the smaller of the two distinct counts, here min(3, 4) = 3.
  // `receivedAt` is a filler that the receiving engine replaces with its own clock.
  c.provenance = {.syncRecordID = "correction:" + c.syncMemoryID,
                  .sourceDeviceID = "mac-two",
                  .syncLogicalClock = 7,
                  .sourceVersion = version,
                  .confirmationReceiptID = std::move(receipt),
                  .independentEvidenceCount = 3,
                  .distinctTurnCount = 3,
                  .distinctAttributionReceiptCount = 4,
                  .confirmedAt = at(confirmed),
                  .sourceUpdatedAt = at(confirmed + 10),
                  .receivedAt = at(1)};
  return c;
}

TEST(CorrectionTombstoneMerge, AppliesEachTombstoneOnceAndSkipsWhatItCannotTrust) {
  Device device;
  const std::string teh = device.learn("s1", "teh", "the", 50'000);
  const std::string recieve = device.learn("s2", "recieve", "receive", 50'000);
  const CorrectionLearningSnapshot before = device.engine.currentSnapshot();
  const int saves = device.store->saves;

  // The first tombstone names an existing memory but belongs to another owner; the second has a
  // space in its target. Neither may alter the snapshot or cause a save.
  auto foreign = testing::tombstone(OwnerID("owner-2"), Kind::memoryForget, teh, at(60'000));
  auto invalid = testing::tombstone(kOwner, Kind::memoryForget, "bad id", at(60'000));
  device.engine.mergeTombstones({foreign, invalid});
  EXPECT_EQ(device.engine.currentSnapshot(), before);
  EXPECT_EQ(device.store->saves, saves);

  // Forgotten by its cross-device identity alone, twice in one list, with a clock above the local one.
  auto forget = testing::tombstone(kOwner, Kind::memoryForget, "correction_elsewhere", at(60'000), std::nullopt,
                                   CorrectionLearningEngine::syncMemoryID(before.memories.front()));
  // The local clock must rise to 40 and then stay there, although the tombstone after it in the
  // list carries only 2.
  forget.logicalClock = 40;
  auto low = testing::tombstone(kOwner, Kind::evidenceRetraction, "s-unknown", at(60'000));
  low.logicalClock = 2;
  device.engine.mergeTombstones({forget, forget, low});
  CorrectionLearningSnapshot after = device.engine.currentSnapshot();
  EXPECT_EQ(after.logicalClock, 40U);
  // Three list entries leave two tombstones, because the repeated `forget` has the same ID. The
  // retraction is kept even though no evidence here has the signal "s-unknown".
  EXPECT_EQ(after.tombstones.size(), 2U);
  ASSERT_EQ(after.memories.size(), 1U);
  // The order of memories is not assumed: whichever came first was the one forgotten, so the other
  // must remain.
  EXPECT_EQ(after.memories.front().memoryID, before.memories.front().memoryID == teh ? recieve : teh);
  const auto merged = std::count_if(after.audit.begin(), after.audit.end(), [](const auto& event) {
    return event.action == CorrectionAuditAction::tombstoneMerged;
  });
  EXPECT_EQ(merged, 2);
  // Reads the inner store directly, to show that what was saved equals what the engine holds in
  // memory.
  EXPECT_EQ(device.store->inner.loadCorrectionSnapshot(kOwner), after);
  const int savesAfter = device.store->saves;
  device.engine.mergeTombstones({forget});
  EXPECT_EQ(device.store->saves, savesAfter);
  // A retraction keeps an earlier retraction time.
  auto retract = testing::tombstone(kOwner, Kind::evidenceRetraction, "s2", at(70'000));
  device.engine.mergeTombstones({retract});
  auto retractAgain = testing::tombstone(kOwner, Kind::evidenceRetraction, "s2", at(80'000));
  // The helper derives the ID from the target, so without the suffix this would be the tombstone
  // already merged and the later retraction time would not be tried at all.
  retractAgain.tombstoneID += "-again";
  device.engine.mergeTombstones({retractAgain});
  for (const auto& entry : device.engine.currentSnapshot().evidence) {
    if (entry.signalID == "s2") {
      EXPECT_EQ(entry.retractedAt, at(70'000));
    }
  }
}

// The cut-off of 1'000 is inclusive for local and received corrections alike. Local "teh" and
// received "hte" date from exactly 1'000 and go; "recieve" and "adn" date from 2'000 and stay.
TEST(CorrectionTombstoneMerge, AClearRemovesWhatIsNotNewerThanItsCutOff) {
  Device device;
  device.learn("s1", "teh", "the", 1'000);           // evidence exactly at the cut-off
  device.learn("s2", "recieve", "receive", 2'000);  // evidence after it
  ASSERT_EQ(device.engine.mergeReplicatedConfirmedCorrections(
                {replicated("adn", "and", 1, "receipt_a", 2'000), replicated("hte", "the", 1, "receipt_b", 1'000)}),
            2U);
  device.engine.mergeTombstones(
      {testing::tombstone(kOwner, Kind::personalizationClear, "owner_scope_x", at(1'000), at(1'000))});
  const CorrectionLearningSnapshot after = device.engine.currentSnapshot();
  std::vector<std::string> cues;
  for (const auto& memory : after.memories) cues.push_back(memory.cue);
  std::sort(cues.begin(), cues.end());
  EXPECT_EQ(cues, (std::vector<std::string>{"adn", "recieve"}));
  for (const auto& entry : after.evidence) {
    // Evidence covered by the clear takes the cut-off as its retraction time; later evidence stays
    // unretracted.
    EXPECT_EQ(entry.retractedAt, entry.signalID == "s1" ? std::optional(at(1'000)) : std::nullopt) << entry.signalID;
  }
}

TEST(CorrectionReplicatedMerge, AnyInvalidAggregateRefusesTheWholeList) {
  // Each entry spoils an otherwise acceptable correction. With 5 turns and 4 receipts the smaller
  // count is 4, which no longer matches the stated 3. A confirmation at 186'401 is one second past
  // the day allowed after 100'000, and an update at 80'000 precedes the confirmation at 90'000.
  // NaN needs its own entry because it compares false with every bound.
  const std::vector<std::pair<std::string, std::function<void(ReplicatedConfirmedCorrection&)>>> invalid = {
      {"confidence 0.89", [](auto& c) { c.confidence = 0.89; }},
      {"confidence NaN", [](auto& c) { c.confidence = std::nan(""); }},
      {"two pieces of evidence", [](auto& c) { c.provenance.independentEvidenceCount = 2; }},
      {"count not the smaller distinct count", [](auto& c) { c.provenance.distinctTurnCount = 5; }},
      {"confirmed more than a day ahead", [](auto& c) { c.provenance.confirmedAt = at(100'000 + 86'401); }},
      {"updated before confirmed", [](auto& c) { c.provenance.sourceUpdatedAt = at(80'000); }},
      {"conversational fact", [](auto& c) { c.kind = CorrectionMemoryKind::conversationalFact; }},
      {"not normalized", [](auto& c) { c = replicated("te  h", "the"); }},
      {"same cue and value", [](auto& c) { c = replicated("the", "the"); }},
      {"record of another memory", [](auto& c) { c.provenance.syncRecordID = "correction:other"; }},
      {"identity not its content", [](auto& c) { c.syncMemoryID = replicated("a", "b").syncMemoryID; }},
      {"sensitive value", [](auto& c) { c = replicated("my mail", "alice@example.com"); }},
      {"clock zero", [](auto& c) { c.provenance.syncLogicalClock = 0; }},
      {"device not opaque", [](auto& c) { c.provenance.sourceDeviceID = "mac two"; }},
      {"style of 121 characters",
       [](auto& c) {
         c = replicated(std::string(121, 'a'), "b");
         c.kind = CorrectionMemoryKind::style;
         // The kind is part of the identity, so it and the record ID are computed again. Otherwise
         // the stale identity would be a second reason to refuse, and the length would not be what
         // is tested.
         c.syncMemoryID = CorrectionLearningEngine::syncMemoryID(c.kind, c.scope, c.cue, c.preferredValue);
         c.provenance.syncRecordID = "correction:" + c.syncMemoryID;
       }},
  };
  for (const auto& [label, spoil] : invalid) {
    SCOPED_TRACE(label);
    Device device;
    ReplicatedConfirmedCorrection bad = replicated("teh", "the");
    spoil(bad);
    try {
      (void)device.engine.mergeReplicatedConfirmedCorrections({replicated("adn", "and"), bad});
      ADD_FAILURE() << "accepted";
    } catch (const CorrectionReplicationError& error) {
      EXPECT_EQ(error.errorCase, ReplicationCase::invalidAggregate);
    }
    EXPECT_TRUE(device.engine.currentSnapshot().memories.empty());
    EXPECT_EQ(device.store->saves, 0);
  }
  Device device;  // a lexicon correction of 121 characters fits its 160 bytes
  EXPECT_EQ(device.engine.mergeReplicatedConfirmedCorrections({replicated(std::string(121, 'a'), "b")}), 1U);
}

TEST(CorrectionReplicatedMerge, ReceivedCorrectionsBecomeHotwordsUnlessRetracted) {
  Device device;
  EXPECT_EQ(device.engine.mergeReplicatedConfirmedCorrections({}), 0U);
  EXPECT_EQ(device.store->saves, 0);
  // Two versions in one list: one new memory, one update; the later version is what stays.
  EXPECT_EQ(device.engine.mergeReplicatedConfirmedCorrections(
                {replicated("rori dud", "Roridud", 3), replicated("rori dud", "Roridud", 1)}),
            2U);
  CorrectionLearningSnapshot snapshot = device.engine.currentSnapshot();
  ASSERT_EQ(snapshot.memories.size(), 1U);
  // Refers into the local `snapshot`, not into the engine, so it stays valid through the later
  // merges and the forget as long as `snapshot` is not reassigned.
  const CorrectionMemory& memory = snapshot.memories.front();
  EXPECT_EQ(memory.stage, CorrectionEvidenceStage::promoted);
  // A received correction has no local evidence behind it; its proof is held in
  // `replicatedConfirmation`.
  EXPECT_TRUE(memory.provenance.empty());
  EXPECT_EQ(memory.replicatedConfirmation->sourceVersion, 3U);
  // The sender's value of 1 has been replaced by the local clock.
  EXPECT_EQ(memory.replicatedConfirmation->receivedAt, at(100'000));
  EXPECT_EQ(memory.version, 3U);
  EXPECT_EQ(device.engine.promotedLexiconHotwords(48), std::vector<std::string>{"Roridud"});
  // The same delivery again changes and saves nothing.
  const int saves = device.store->saves;
  EXPECT_EQ(device.engine.mergeReplicatedConfirmedCorrections({replicated("rori dud", "Roridud", 3)}), 0U);
  EXPECT_EQ(device.store->saves, saves);

  // Forgotten here: not brought back, not counted, no failure.
  ASSERT_EQ(device.engine.forget(memory.memoryID, "op-forget", at(100'000)),
            CorrectionLearningEngine::ForgetResult::forgotten);
  // A higher source version does not outrank the forget: the confirmation at 90'000 still lies
  // before the forget at 100'000.
  EXPECT_EQ(device.engine.mergeReplicatedConfirmedCorrections({replicated("rori dud", "Roridud", 4)}), 0U);
  EXPECT_TRUE(device.engine.promotedLexiconHotwords(48).empty());
  // Confirmed at or before a clear: skipped.
  (void)device.engine.clearPersonalization("op-clear", at(95'000));
  // The clear's limit is inclusive: a confirmation at 95'000 is skipped, and one a second later is
  // merged.
  EXPECT_EQ(device.engine.mergeReplicatedConfirmedCorrections({replicated("adn", "and", 1, "r", 95'000)}), 0U);
  EXPECT_EQ(device.engine.mergeReplicatedConfirmedCorrections({replicated("adn", "and", 1, "r", 95'001)}), 1U);

  // A local memory that differs only in letter case is another correction under the same identifier.
  Device other;
  other.learn("s1", "Teh", "the", 50'000);
  try {
    (void)other.engine.mergeReplicatedConfirmedCorrections({replicated("teh", "the")});
    ADD_FAILURE() << "accepted";
  } catch (const CorrectionReplicationError& error) {
    // The received correction is well formed in itself and clashes only with what is stored here,
    // hence a different case from `invalidAggregate`.
    EXPECT_EQ(error.errorCase, ReplicationCase::semanticIdentityMismatch);
  }
}

}  // namespace
}  // namespace roridud
