#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "base/async/ManualClock.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"
#include "durability/SecureDictationCheckpointSlotStore.hpp"
#include "durability/CheckpointTestSupport.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "foundation/TurnJournalRecord.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using testing::recoveryError;
using SlotError = DictationCheckpointRecoveryError;

class SlotStoreTest : public ::testing::Test {
 protected:
  testing::StoreLocation location;
  testing::FixedKeyProvider keys;
  ManualClock clock{Date{700'000'000.0}};
  SecureLocalStore store{location.url, keys, clock};
  OwnerID owner{"owner_3f0c7a9e-1111-4a4a-9b9b-000000000001"};
  SecureDictationCheckpointSlotStore slots{owner, store, 12, clock};

  TurnJournalRecord row(const std::string& id) { return store.load<TurnJournalRecord>(id, owner); }
  void writeRawPayload(const std::string& id, const std::string& payload) {
    store.save(TurnJournalRecord{id, owner, toBytes(payload), clock.wallNow(), clock.wallNow()});
  }
};

TEST_F(SlotStoreTest, TwelveSlotRowsAndTheIntentRowLiveSealedInTheJournalTable) {
  DictationCheckpointRecoveryQueue queue(slots, 5);
  const Bytes pcm(4'800, 0x11);
  std::optional<Uuid> session;
  for (int index = 0; index < 11; ++index) {
    session = queue.append(pcm, DictationCheckpointSegmentKind::checkpoint, "Editor", session, clock.wallNow()).sessionID;
  }
  const auto tail = queue.append({}, DictationCheckpointSegmentKind::finalTail, "Editor", session, clock.wallNow());
  for (const auto& segment : [&] {
         std::lock_guard guard(queue.lock());
         return queue.orderedSegmentsUnlocked();
       }()) {
    if (segment.id != tail.id) queue.markComplete(segment.id, testing::transcriptSaying("part"));
  }
  {
    std::lock_guard guard(queue.lock());
    queue.stageExactDeliveryTextUnlocked("part", *session, 262'144);
    (void)queue.prepareExternalDeliveryUnlocked(*session, DictationExternalDeliveryKind::pasteOrClipboardRescue,
                                                DictationTextDeliveryPayload{2, "part", ResponseTextMutationSource::fidelityArtifact},
                                                std::nullopt, clock.wallNow());
  }

  testing::RawDatabase raw(location.url);
  std::set<std::string> ids;
  for (const auto& r : raw.query("SELECT id FROM Journal")) ids.insert(r[0]);
  std::set<std::string> expected{"dictation_checkpoint_external_delivery_intent_v1"};
  for (int index = 0; index < 12; ++index) expected.insert("dictation_checkpoint_recovery_v1_slot_" + std::to_string(index));
  // The eleven checkpoints with audio each have their audio row; the silent tail has none.
  for (int index = 0; index < 11; ++index) {
    expected.insert("dictation_checkpoint_recovery_v1_slot_" + std::to_string(index) + "_audio");
  }
  EXPECT_EQ(ids, expected);
  // Nothing of a segment shows outside the sealed box.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Journal WHERE instr(ciphertext, 'Editor') > 0 OR owner_scope = ?",
                       {owner.rawValue()}),
            "0");

  // A second process (a new store object and queue) reads the same state back.
  SecureDictationCheckpointSlotStore reopenedSlots{owner, store, 12, clock};
  DictationCheckpointRecoveryQueue reopened(reopenedSlots, 5);
  EXPECT_TRUE(reopened.allComplete());
  EXPECT_EQ(reopened.stagedExactDeliveryText(), "part");
  std::lock_guard guard(reopened.lock());
  EXPECT_EQ(reopened.orderedSegmentsUnlocked().size(), 12u);
  ASSERT_TRUE(reopened.deliveryIntentUnlocked());
  EXPECT_TRUE(reopened.deliveryIntentRequiresExplicitResolutionUnlocked());
  const auto payload = toString(row("dictation_checkpoint_recovery_v1_slot_11").payload);
  EXPECT_EQ(payload.rfind(R"({"audioRow":{"bytes":0,"revision":0},"schemaVersion":1,"segment":{"appName":"Editor",)", 0), 0u)
      << payload.substr(0, 80);
}

TEST_F(SlotStoreTest, AudioIsSealedRawInARowOfItsOwnWrittenOnceAndFreedWithItsSlot) {
  Bytes pcm(96'000);
  for (std::size_t index = 0; index < pcm.size(); ++index) pcm[index] = static_cast<std::uint8_t>(index * 7 + 3);
  DictationCheckpointRecoveryQueue queue(slots, 5);
  const auto segment = queue.append(pcm, DictationCheckpointSegmentKind::checkpoint, "Editor", std::nullopt, clock.wallNow());
  (void)queue.markFailure(segment.id, clock.wallNow());
  queue.markComplete(segment.id, testing::transcriptSaying("part"));

  testing::RawDatabase raw(location.url);
  const std::string audioRow = "dictation_checkpoint_recovery_v1_slot_0_audio";
  const auto stored = raw.query("SELECT owner_scope, revision, hex(ciphertext) FROM Journal WHERE id = ?", {audioRow});
  ASSERT_EQ(stored.size(), 1u);
  // The slot row was written three times, its audio once: the box is the raw bytes, sealed under the store key
  // with associated data of its own.
  EXPECT_EQ(stored[0][1], "1");
  EXPECT_EQ(raw.scalar("SELECT revision FROM Journal WHERE id = 'dictation_checkpoint_recovery_v1_slot_0'"), "3");
  const Bytes box = hex::decode(stored[0][2]).value();
  EXPECT_EQ(box.size(), pcm.size() + crypto::aesGcm::overhead);
  const std::string aad = "roridud-store-bytes-v1|Journal|" + audioRow + "|" + stored[0][0] + "|1";
  EXPECT_EQ(crypto::aesGcm::open(ByteView(keys.key()), box, asBytes(aad)), pcm);
  EXPECT_LT(row("dictation_checkpoint_recovery_v1_slot_0").payload.size(), 2'000u);

  // Another process reads the whole segment back.
  SecureDictationCheckpointSlotStore reopenedSlots{owner, store, 12, clock};
  const auto reread = reopenedSlots.loadSlot(0);
  ASSERT_TRUE(reread && reread->segment);
  EXPECT_EQ(reread->segment->pcm16, pcm);
  EXPECT_EQ(reread->segment->state, DictationCheckpointSegmentState::complete);

  // An audio row that is not the one its slot row names (another revision) does not pass for it.
  raw.query("UPDATE Journal SET revision = 2 WHERE id = ?", {audioRow});
  EXPECT_EQ(recoveryError([&] { (void)reopenedSlots.loadSlot(0); }), SlotError::corruptStorage);
  raw.query("UPDATE Journal SET revision = 1 WHERE id = ?", {audioRow});

  queue.purgeSessionAndExternalDeliveryIntent(segment.sessionID);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Journal WHERE id = ?", {audioRow}), "0");
  EXPECT_EQ(slots.loadSlot(0), DictationCheckpointSlot{});
}

TEST_F(SlotStoreTest, ASlotOfTheEarlierFormWithItsAudioInTheJSONStillLoads) {
  DictationCheckpointSlot earlier{1, DictationCheckpointSegment{}};
  earlier.segment->id = Uuid::random(crypto::systemRandomSource());
  earlier.segment->sessionID = Uuid::random(crypto::systemRandomSource());
  earlier.segment->pcm16 = Bytes(4'800, 0x5a);
  earlier.segment->appName = "Editor";
  earlier.segment->createdAt = clock.wallNow();
  earlier.segment->nextAttemptAt = clock.wallNow();
  writeRawPayload(SecureDictationCheckpointSlotStore::slotRowID(2), earlier.canonicalJSON());

  EXPECT_EQ(slots.loadSlot(2), earlier);
  DictationCheckpointRecoveryQueue queue(slots, 5);
  EXPECT_EQ(queue.activeSessionID(), earlier.segment->sessionID);
  // Its next change moves the audio into the row of its own.
  queue.markComplete(earlier.segment->id, testing::transcriptSaying("old"));
  testing::RawDatabase raw(location.url);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Journal WHERE id = 'dictation_checkpoint_recovery_v1_slot_2_audio'"), "1");
  SecureDictationCheckpointSlotStore reopenedSlots{owner, store, 12, clock};
  EXPECT_EQ(reopenedSlots.loadSlot(2)->segment->pcm16, earlier.segment->pcm16);
}

TEST_F(SlotStoreTest, RewritesKeepTheFirstCreationInstantEvenAcrossStoreObjects) {
  const Date first = clock.wallNow();
  slots.saveSlot(DictationCheckpointSlot{}, 3);
  clock.advance(5s);
  slots.saveSlot(DictationCheckpointSlot{}, 3);
  EXPECT_EQ(row("dictation_checkpoint_recovery_v1_slot_3").createdAt, first);
  EXPECT_EQ(row("dictation_checkpoint_recovery_v1_slot_3").updatedAt, first.adding(5));

  // A store object that never saw the row learns its creation instant from the row itself.
  SecureDictationCheckpointSlotStore later{owner, store, 12, clock};
  clock.advance(5s);
  later.saveSlot(DictationCheckpointSlot{}, 3);
  later.saveDeliveryIntentSlot(DictationExternalDeliveryIntentSlot{});
  clock.advance(5s);
  later.saveDeliveryIntentSlot(DictationExternalDeliveryIntentSlot{});
  EXPECT_EQ(row("dictation_checkpoint_recovery_v1_slot_3").createdAt, first);
  EXPECT_EQ(row("dictation_checkpoint_recovery_v1_slot_3").updatedAt, first.adding(10));
  EXPECT_EQ(row("dictation_checkpoint_external_delivery_intent_v1").createdAt, first.adding(10));
  EXPECT_EQ(row("dictation_checkpoint_external_delivery_intent_v1").updatedAt, first.adding(15));
  testing::RawDatabase raw(location.url);
  EXPECT_EQ(raw.scalar("SELECT revision FROM Journal WHERE id = 'dictation_checkpoint_recovery_v1_slot_3'"), "3");
}

TEST_F(SlotStoreTest, IndexBoundsAndSlotCount) {
  EXPECT_EQ(recoveryError([&] { slots.saveSlot({}, 12); }), SlotError::corruptStorage);
  EXPECT_EQ(recoveryError([&] { slots.saveSlot({}, -1); }), SlotError::corruptStorage);
  EXPECT_EQ(recoveryError([&] { slots.saveSlot({}, 11); }), std::nullopt);
  testing::RawDatabase raw(location.url);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Journal"), "1");
  EXPECT_EQ(SecureDictationCheckpointSlotStore(owner, store, 0, clock).slotCount(), 1);
  EXPECT_EQ(SecureDictationCheckpointSlotStore(owner, store, -3, clock).slotCount(), 1);
}

TEST_F(SlotStoreTest, LoadingMapsEveryKindOfRow) {
  EXPECT_EQ(slots.loadSlot(4), std::nullopt);
  EXPECT_EQ(slots.loadDeliveryIntentSlot(), std::nullopt);
  slots.saveSlot(DictationCheckpointSlot{}, 4);
  EXPECT_EQ(slots.loadSlot(4), DictationCheckpointSlot{});

  struct Case {
    const char* name;
    std::string rowID;
    std::string payload;
    SlotError error;
  };
  const std::string slotRow = "dictation_checkpoint_recovery_v1_slot_5";
  const std::string intentRow = "dictation_checkpoint_external_delivery_intent_v1";
  const Case cases[] = {
      {"slot schema 2", slotRow, R"({"schemaVersion":2})", SlotError::corruptStorage},
      {"slot not JSON", slotRow, "{not json", SlotError::corruptStorage},
      {"slot segment of wrong shape", slotRow, R"({"schemaVersion":1,"segment":{"id":1}})", SlotError::corruptStorage},
      {"intent schema 2", intentRow, R"({"schemaVersion":2})", SlotError::corruptStorage},
      {"intent not JSON", intentRow, "{not json", SlotError::storageUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeRawPayload(c.rowID, c.payload);
    const auto error = recoveryError([&] {
      if (c.rowID == slotRow) {
        (void)slots.loadSlot(5);
      } else {
        (void)slots.loadDeliveryIntentSlot();
      }
    });
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(SlotStoreTest, RowsOfAnotherKeyAreUnavailableAndOfAnotherOwnerAbsent) {
  slots.saveSlot(DictationCheckpointSlot{}, 0);
  SecureDictationCheckpointSlotStore stranger{OwnerID("owner_other"), store, 12, clock};
  EXPECT_EQ(stranger.loadSlot(0), std::nullopt);

  testing::FixedKeyProvider otherKeys(0x17);
  testing::RawDatabase raw(location.url);
  // Re-seal the row under another key, as a store key replaced behind the store's back would leave it.
  const auto ownerScope = raw.scalar("SELECT owner_scope FROM Journal WHERE id = 'dictation_checkpoint_recovery_v1_slot_0'");
  const auto revision = std::stoll(raw.scalar("SELECT revision FROM Journal WHERE id = 'dictation_checkpoint_recovery_v1_slot_0'"));
  raw.query("UPDATE Journal SET ciphertext = ? WHERE id = 'dictation_checkpoint_recovery_v1_slot_0'",
            {testing::sealRow(otherKeys.key(), "Journal", "dictation_checkpoint_recovery_v1_slot_0", ownerScope, revision,
                              "{}")});
  EXPECT_EQ(recoveryError([&] { (void)slots.loadSlot(0); }), SlotError::storageUnavailable);
}

}  // namespace
}  // namespace roridud
