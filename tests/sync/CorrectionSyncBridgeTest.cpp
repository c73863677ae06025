#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "SyncTestSupport.hpp"
#include "corrections/CorrectionTestSupport.hpp"
#include "sync/CorrectionSyncBridge.hpp"
#include "sync/FolderSyncTransport.hpp"

namespace roridud::sync::bridge_test {
namespace {

using sync_test::kOwner;

// One device with both engines: correction learning over a store in memory, folder sync over its encrypted store.
struct Device {
  explicit Device(std::string id) : deviceID(std::move(id)) {}
  std::string deviceID;
  sync_test::Mac mac;
  std::shared_ptr<testing::SwitchableStore> correctionStore = std::make_shared<testing::SwitchableStore>();
  CorrectionLearningEngine corrections{kOwner, correctionStore,
                                       [this] { return Date::fromUnixSeconds(mac.seconds); }};

  // Three spoken corrections in three turns: promoted. `first` numbers the turns, so that more evidence can follow.
  void learn(const std::string& cue, const std::string& value, int evidence = 3, int first = 0) {
    for (int i = first; i < first + evidence; ++i) {
      std::string signal = deviceID + "-" + cue + std::to_string(i);
      std::replace(signal.begin(), signal.end(), ' ', '_');
      const double when = mac.seconds - 978'307'200 - 100 + i;
      ASSERT_NE(testing::accepted(corrections.registerObservation(
                    testing::spokenCorrection(signal, "turn-" + signal, cue, value, when))),
                nullptr);
    }
  }
  // One pass as the runtime controller runs it.
  SyncReport synchronize(const std::filesystem::path& folder) {
    auto engine = mac.engine(deviceID);
    CorrectionSyncBridge bridge(corrections, *engine);
    (void)bridge.exportPromotedUpserts();
    (void)bridge.exportTombstones(0);
    FolderSyncTransport transport(folder, 50'000);
    const SyncReport report = engine->synchronize(transport, 100, 8);
    (void)bridge.importTombstones();
    (void)bridge.importPromotedUpserts();
    return report;
  }
};

// An export into a nearly full outbox takes what fits, the most recently learned first, and counts the rest.
TEST(CorrectionSyncBridge, ABoundedExportTakesTheNewestAndCountsWhatWaits) {
  Device device("mac-one");
  device.learn("teh", "the");
  ASSERT_EQ(device.corrections.forget(device.corrections.viewMemories().at(0).memoryID, "op-forget"),
            CorrectionLearningEngine::ForgetResult::forgotten);
  device.mac.seconds += 60;
  device.learn("adn", "and");
  device.mac.seconds += 60;
  device.learn("recieve", "receive");
  auto engine = device.mac.engine();
  CorrectionSyncBridge bridge(device.corrections, *engine);
  EXPECT_EQ(bridge.exportPromotedUpserts(1), (SyncExportCount{1, 1}));
  EXPECT_EQ(bridge.exportTombstones(0, 0), (SyncExportCount{0, 1}));
  const auto entries = engine->currentEntries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(std::get<SyncCorrectionPayload>(entries[0].record->payload.value).cue, "recieve");
  EXPECT_EQ(bridge.exportPromotedUpserts(5), (SyncExportCount{1, 0}));
  EXPECT_EQ(bridge.exportTombstones(0, 5), (SyncExportCount{1, 0}));
}

// A merged state with no room for another record once made every export, and with it every pass, fail: what
// needs a new record waits and says why, while the rest goes on.
TEST(CorrectionSyncBridge, AFullMergedStateLeavesNewCorrectionsWaitingInsteadOfFailingTheExport) {
  Device device("mac-one");
  device.learn("teh", "the");
  ASSERT_EQ(device.corrections.forget(device.corrections.viewMemories().at(0).memoryID, "op-forget"),
            CorrectionLearningEngine::ForgetResult::forgotten);
  device.learn("adn", "and");
  device.mac.fillMergedState();
  auto engine = device.mac.engine();
  CorrectionSyncBridge bridge(device.corrections, *engine);
  EXPECT_EQ(bridge.exportPromotedUpserts(100), (SyncExportCount{0, 1, true}));
  EXPECT_EQ(bridge.exportTombstones(0, 100), (SyncExportCount{0, 1, true}));
  EXPECT_EQ(engine->pendingEnvelopes(), 0U);
}

TEST(CorrectionSyncBridge, ExportsOnlyConfirmedCorrectionsAndOnlyOnce) {
  Device device("mac-one");
  device.learn("teh", "the");
  device.learn("recieve", "receive", 2);  // a candidate stays here
  device.learn("adn", "and");
  const auto forgotten = device.corrections.viewMemories();
  const auto adn = std::find_if(forgotten.begin(), forgotten.end(), [](const auto& m) { return m.cue == "adn"; });
  ASSERT_NE(adn, forgotten.end());
  ASSERT_EQ(device.corrections.forget(adn->memoryID, "op-forget"), CorrectionLearningEngine::ForgetResult::forgotten);

  auto engine = device.mac.engine();
  CorrectionSyncBridge bridge(device.corrections, *engine);
  EXPECT_EQ(bridge.exportPromotedUpserts(), 1U);
  EXPECT_EQ(bridge.exportPromotedUpserts(), 0U);
  EXPECT_EQ(bridge.exportTombstones(0), 1U);
  EXPECT_EQ(bridge.exportTombstones(0), 0U);
  const auto entries = engine->currentEntries();
  ASSERT_EQ(entries.size(), 2U);
  // "correction-tombstone:" sorts before "correction:".
  EXPECT_TRUE(entries[0].tombstone);
  ASSERT_TRUE(entries[1].record);
  const auto& payload = std::get<SyncCorrectionPayload>(entries[1].record->payload.value);
  EXPECT_EQ(entries[1].key.recordID, "correction:" + payload.memoryID);
  EXPECT_EQ(payload.cue, "teh");
  EXPECT_EQ(payload.independentEvidenceCount, 3);
  EXPECT_EQ(device.mac.outbox().size(), 2U);
  // Its own records are never imported back; the merge is still called, with nothing.
  EXPECT_EQ(bridge.importPromotedUpserts(), 0U);
  EXPECT_EQ(bridge.importTombstones(), 0U);
}

TEST(CorrectionSyncBridge, ATombstoneThatCannotTravelStopsTheExport) {
  Device device("mac-one");
  CorrectionLearningSnapshot snapshot = testing::emptySnapshot(kOwner);
  auto good = testing::tombstone(kOwner, CorrectionTombstoneKind::memoryForget, "memory_1", Date::fromUnixSeconds(5));
  good.logicalClock = 1;
  auto epoch = testing::tombstone(kOwner, CorrectionTombstoneKind::memoryForget, "memory_2", Date::fromUnixSeconds(0.0004));
  epoch.logicalClock = 2;
  snapshot.tombstones = {epoch, good};
  snapshot.logicalClock = 2;
  device.correctionStore->inner.saveCorrectionSnapshot(snapshot);
  CorrectionLearningEngine corrections(kOwner, device.correctionStore);
  auto engine = device.mac.engine();
  CorrectionSyncBridge bridge(corrections, *engine);
  try {
    (void)bridge.exportTombstones(0);
    ADD_FAILURE() << "exported";
  } catch (const SyncError& error) {
    EXPECT_EQ(error, SyncError::invalidPayload("invalid correction tombstone"));
  }
  // The one before it by clock was recorded.
  EXPECT_TRUE(engine->isTombstoned(SyncRecordKind::correction, "correction-tombstone:" + good.tombstoneID));
}

// A payload already in the merged state under the same identity (another device's, or this one's earlier) holds
// back the local one unless the local one is stronger by version, then counts, then receipt.
TEST(CorrectionSyncBridge, OnlyAStrongerCorrectionIsPublishedAgain) {
  Device device("mac-one");
  device.learn("teh", "the");
  auto engine = device.mac.engine();
  CorrectionSyncBridge bridge(device.corrections, *engine);
  ASSERT_EQ(bridge.exportPromotedUpserts(), 1U);
  const auto published = [&] {
    for (const auto& entry : engine->currentEntries()) {
      if (entry.record) return std::get<SyncCorrectionPayload>(entry.record->payload.value);
    }
    ADD_FAILURE() << "nothing published";
    return SyncCorrectionPayload{};
  };
  device.learn("teh", "the", 1, 3);  // a fourth piece of evidence: stronger
  EXPECT_EQ(bridge.exportPromotedUpserts(), 1U);
  EXPECT_EQ(published().independentEvidenceCount, 4);

  SyncCorrectionPayload ahead = published();
  ahead.version += 10;
  const std::string recordID = "correction:" + ahead.memoryID;
  (void)engine->enqueue(SyncPayload{ahead}, recordID);
  device.learn("teh", "the", 1, 4);
  EXPECT_EQ(bridge.exportPromotedUpserts(), 0U);
  // The same identifier with a cue that differs in letter case is another correction: published without comparing.
  SyncCorrectionPayload other = ahead;
  other.cue = "Teh";
  (void)engine->enqueue(SyncPayload{other}, recordID);
  EXPECT_EQ(bridge.exportPromotedUpserts(), 1U);
}

// A received correction that cannot be applied here (it differs only in letter case from a local one) refuses the
// merge of the whole list; the others still go in, and the refused one is offered again at the next pass.
TEST(CorrectionSyncBridge, ACorrectionThatCannotBeAppliedDoesNotStopTheOthers) {
  testing::TemporaryDirectory folder;
  Device one("mac-one");
  Device two("mac-two");
  one.learn("teh", "the");
  one.learn("rori dud", "Roridud");
  EXPECT_EQ(one.synchronize(folder.path()).pushed, 2);
  two.learn("Teh", "the", 1);
  EXPECT_EQ(two.synchronize(folder.path()).applied, 2);
  EXPECT_EQ(two.corrections.promotedLexiconHotwords(48), std::vector<std::string>{"Roridud"});
  auto engine = two.mac.engine("mac-two");
  CorrectionSyncBridge bridge(two.corrections, *engine);
  EXPECT_EQ(bridge.importPromotedUpserts(), 0U);  // offered again, applied nothing new
  const auto memories = two.corrections.viewMemories();
  ASSERT_EQ(memories.size(), 2U);
}

// Two devices, one folder: what one learns the other hears as a hot-word, and what one forgets the other drops.
TEST(CorrectionSyncBridge, LearnedAndForgottenCorrectionsReachThePairedDevice) {
  testing::TemporaryDirectory folder;
  Device one("mac-one");
  Device two("mac-two");
  one.learn("rori dud", "Roridud");
  EXPECT_EQ(one.synchronize(folder.path()).pushed, 1);
  EXPECT_TRUE(two.corrections.promotedLexiconHotwords(48).empty());
  EXPECT_EQ(two.synchronize(folder.path()).applied, 1);
  EXPECT_EQ(two.corrections.promotedLexiconHotwords(48), std::vector<std::string>{"Roridud"});
  // A received correction is not published again by the device that received it.
  EXPECT_EQ(two.mac.outbox().size(), 0U);

  const std::string memoryID = two.corrections.viewMemories().front().memoryID;
  ASSERT_EQ(two.corrections.forget(memoryID, "op-forget-2"), CorrectionLearningEngine::ForgetResult::forgotten);
  EXPECT_EQ(two.synchronize(folder.path()).pushed, 1);
  const SyncReport report = one.synchronize(folder.path());
  EXPECT_EQ(report.applied, 1);
  EXPECT_TRUE(one.corrections.promotedLexiconHotwords(48).empty());
  EXPECT_TRUE(one.corrections.viewMemories().empty());
  // Learning it again here is refused: the paired device's forget holds.
  EXPECT_EQ(testing::rejection(one.corrections.registerObservation(testing::spokenCorrection(
                "again", "turn-again", "rori dud", "Roridud", one.mac.seconds - 978'307'200))),
            CorrectionRejection::blockedByTombstone);
  // Nothing further moves either way.
  EXPECT_EQ(two.synchronize(folder.path()).applied, 0);
  EXPECT_EQ(one.synchronize(folder.path()).pushed, 0);
}

}  // namespace
}  // namespace roridud::sync::bridge_test
