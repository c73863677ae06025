/*
 * Runs the checkpoint slot store against a real database and a real folder of sealed audio files,
 * both at a location made for the test. A save goes from the queue or the test through the slot
 * store into the local store, which seals the segment's audio into a file and a row of the Journal
 * table that names it. The tests then look at the result from two sides: through a second slot
 * store object, as after a restart, and directly through raw queries and file bytes. Damage,
 * crashes and failing syncs are staged by hand between these steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "base/Crypto.hpp"
#include "base/SystemCalls.hpp"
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

// A file that cannot be opened reads as empty, because the iterator of a failed stream is at its
// end from the start.
Bytes fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts chosen bytes in place of an audio file with the same mode the store gives its own files, so
// that in the damage tests the content is what differs.
void writeOwnerOnly(const std::filesystem::path& path, const Bytes& content) {
  {
    // The inner block closes the stream, so the bytes are written out before the mode is changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Fixture with one owner, one store and twelve slots. The declaration order matters: store is
// built from location, keys and clock, and slots from owner, store and clock, so each must exist
// before the member that uses it.
class SlotStoreTest : public ::testing::Test {
 protected:
  testing::StoreLocation location;
  // The key is known to the tests, which lets them open a sealed file themselves.
  testing::FixedKeyProvider keys;
  // Time stands still until a test advances it, so creation and update instants can be compared
  // exactly.
  ManualClock clock{Date{700'000'000.0}};
  SecureLocalStore store{location.url, keys, clock};
  OwnerID owner{"owner_3f0c7a9e-1111-4a4a-9b9b-000000000001"};
  SecureDictationCheckpointSlotStore slots{owner, store, 12, clock};

  TurnJournalRecord row(const std::string& id) { return store.load<TurnJournalRecord>(id, owner); }
  // Saves an arbitrary payload through the store itself. The row is sealed correctly, so a later
  // load gets as far as parsing the payload and fails there, if at all.
  void writeRawPayload(const std::string& id, const std::string& payload) {
    store.save(TurnJournalRecord{id, owner, toBytes(payload), clock.wallNow(), clock.wallNow()});
  }
  // Makes a filled slot with random segment and session IDs, so two slots differ even when their
  // audio is the same, and comparing whole slots tells which one was loaded.
  DictationCheckpointSlot slotWith(Bytes pcm) {
    DictationCheckpointSlot slot{1, DictationCheckpointSegment{}};
    slot.segment->id = Uuid::random(crypto::systemRandomSource());
    slot.segment->sessionID = Uuid::random(crypto::systemRandomSource());
    slot.segment->pcm16 = std::move(pcm);
    slot.segment->appName = "Editor";
    slot.segment->createdAt = clock.wallNow();
    slot.segment->nextAttemptAt = clock.wallNow();
    return slot;
  }
  std::filesystem::path audioFolder() const { return std::filesystem::path(location.url.native() + "-files"); }
  // Returns an empty list while the folder does not exist yet. Directory order is unspecified, so
  // the names are sorted to make two listings comparable.
  std::vector<std::string> audioFiles() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(audioFolder())) return names;
    for (const auto& entry : std::filesystem::directory_iterator(audioFolder())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Fills all twelve slots through the queue, stages a delivery, then checks the rows on disk and
// what a new queue restores from them.
TEST_F(SlotStoreTest, TwelveSlotRowsAndTheIntentRowLiveSealedInTheJournalTable) {
  DictationCheckpointRecoveryQueue queue(slots, 5);
  const Bytes pcm(4'800, 0x11);
  std::optional<Uuid> session;
  // The first append has no session and starts one; its ID is passed to the following appends, so
  // all segments belong together. Eleven checkpoints and the tail below make twelve, which uses up
  // the slots.
  for (int index = 0; index < 11; ++index) {
    session = queue.append(pcm, DictationCheckpointSegmentKind::checkpoint, "Editor", session, clock.wallNow()).sessionID;
  }
  const auto tail = queue.append({}, DictationCheckpointSegmentKind::finalTail, "Editor", session, clock.wallNow());
  // The lambda returns a copy of the list and gives the lock back before the loop body runs, so
  // markComplete is called without it.
  for (const auto& segment : [&] {
         std::lock_guard guard(queue.lock());
         return queue.orderedSegmentsUnlocked();
       }()) {
    // The tail has no audio to transcribe and is left unmarked, yet allComplete() is expected to
    // hold further down.
    if (segment.id != tail.id) queue.markComplete(segment.id, testing::transcriptSaying("part"));
  }
  {
    // Staging the text and preparing the intent happen under one hold of the queue's lock, which
    // the caller must take for these two calls.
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
  // Thirteen rows in total, twelve slots and one intent, and no separate row for audio.
  EXPECT_EQ(ids, expected);
  // The eleven checkpoints with audio each have their audio file; the silent tail has none.
  EXPECT_EQ(audioFiles().size(), 11u);
  // Nothing of a segment shows outside the sealed box.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Journal WHERE instr(ciphertext, 'Editor') > 0 OR owner_scope = ?",
                       {owner.rawValue()}),
            "0");

  // A second process (a new store object and queue) reads the same state back.
  SecureDictationCheckpointSlotStore reopenedSlots{owner, store, 12, clock};
  // The new queue is given nothing but the slot store, so the state checked below comes from the
  // rows.
  DictationCheckpointRecoveryQueue reopened(reopenedSlots, 5);
  EXPECT_TRUE(reopened.allComplete());
  EXPECT_EQ(reopened.stagedExactDeliveryText(), "part");
  // Taken after the two calls above, which run without the lock, and then held to the end of the
  // test for the calls that need it.
  std::lock_guard guard(reopened.lock());
  EXPECT_EQ(reopened.orderedSegmentsUnlocked().size(), 12u);
  ASSERT_TRUE(reopened.deliveryIntentUnlocked());
  EXPECT_TRUE(reopened.deliveryIntentRequiresExplicitResolutionUnlocked());
  const auto payload = toString(row("dictation_checkpoint_recovery_v1_slot_11").payload);
  // Searching with rfind from position 0 tests for a prefix. Slot 11 holds the tail: without audio
  // its row names no file and carries an audioRow with zero bytes and revision 0.
  EXPECT_EQ(payload.rfind(R"({"audioRow":{"bytes":0,"revision":0},"schemaVersion":1,"segment":{"appName":"Editor",)", 0), 0u)
      << payload.substr(0, 80);
}

TEST_F(SlotStoreTest, AudioIsSealedRawInAFileOfItsOwnWrittenOnceAndRemovedWithItsSlot) {
  Bytes pcm(96'000);
  // The bytes run 3, 10, 17 and so on, wrapping at 256 (index 37 gives 262, stored as 6), and
  // repeat after 256 steps. Shifted or reordered audio would therefore usually not compare equal,
  // as it would with a constant fill.
  for (std::size_t index = 0; index < pcm.size(); ++index) pcm[index] = static_cast<std::uint8_t>(index * 7 + 3);
  DictationCheckpointRecoveryQueue queue(slots, 5);
  const auto segment = queue.append(pcm, DictationCheckpointSegmentKind::checkpoint, "Editor", std::nullopt, clock.wallNow());
  // Listed before the two state changes, so the same name afterwards shows that neither of them
  // wrote the audio again.
  const auto afterAppend = audioFiles();
  (void)queue.markFailure(segment.id, clock.wallNow());
  queue.markComplete(segment.id, testing::transcriptSaying("part"));

  // The slot row was written three times, its audio once, into a file that only the owner may open.
  ASSERT_EQ(afterAppend.size(), 1u);
  EXPECT_EQ(audioFiles(), afterAppend);
  const std::string name = afterAppend[0];
  testing::RawDatabase raw(location.url);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Journal WHERE id LIKE '%_audio'"), "0");
  // Append, failure and completion each saved the row once, hence revision 3.
  EXPECT_EQ(raw.scalar("SELECT revision FROM Journal WHERE id = 'dictation_checkpoint_recovery_v1_slot_0'"), "3");
  EXPECT_EQ(std::filesystem::status(audioFolder()).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(audioFolder() / name).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The file is the raw bytes sealed under the store key with associated data of its own; the slot row names
  // it with its length and the box's tag.
  const std::string ownerScope = testing::expectedToken(keys.key(), "owner", owner.rawValue());
  // The name starts with the first 16 characters of the owner's token, followed by the slot index,
  // so files can be told apart by owner and slot without showing the owner ID.
  EXPECT_EQ(name.rfind(ownerScope.substr(0, 16) + "-checkpoint-slot-0-", 0), 0u) << name;
  const Bytes box = fileBytes(audioFolder() / name);
  ASSERT_EQ(box.size(), pcm.size() + crypto::aesGcm::overhead);
  // The associated data binds the box to its file name, owner and plain length. A box moved under
  // another name therefore fails to open, even with the right key.
  const std::string aad = "roridud-store-file-v1|" + name + "|" + ownerScope + "|" + std::to_string(pcm.size());
  EXPECT_EQ(crypto::aesGcm::open(ByteView(keys.key()), box, asBytes(aad)), pcm);
  const auto slotRow = json::parse(toString(row("dictation_checkpoint_recovery_v1_slot_0").payload));
  // The digest is the authentication tag at the end of the box, in hex. It ties the row to this
  // one box and not just to a name and a length.
  EXPECT_EQ(json::write(json::member(slotRow, "audioFile")),
            json::write(json::Value{{"bytes", static_cast<std::int64_t>(pcm.size())},
                                    {"digest", hex::encode(ByteView(box).last(crypto::aesGcm::tagSize))},
                                    {"name", name}}));
  // With 96'000 bytes of audio, a row this small cannot contain it.
  EXPECT_LT(row("dictation_checkpoint_recovery_v1_slot_0").payload.size(), 2'000u);

  // Another process reads the whole segment back.
  SecureDictationCheckpointSlotStore reopenedSlots{owner, store, 12, clock};
  const auto reread = reopenedSlots.loadSlot(0);
  ASSERT_TRUE(reread && reread->segment);
  EXPECT_EQ(reread->segment->pcm16, pcm);
  EXPECT_EQ(reread->segment->state, DictationCheckpointSegmentState::complete);

  // A file that is not exactly the one the row names does not pass for it: another box under the same name
  // (the store's own, sealed for another slot), a cut file, no file.
  const auto other = store.writeSealedFile("checkpoint-slot-1", owner.rawValue(), pcm);
  // The same audio under the same key gives a box of equal length, so a length check alone could
  // not tell it from the right one.
  const Bytes otherBox = fileBytes(audioFolder() / other.name);
  // The cut box is one byte short; an empty optional means that no file is put back.
  const std::vector<std::pair<const char*, std::optional<Bytes>>> damaged{
      {"another box", otherBox}, {"cut", Bytes(box.begin(), box.end() - 1)}, {"gone", std::nullopt}};
  for (const auto& [what, content] : damaged) {
    SCOPED_TRACE(what);
    std::filesystem::remove(audioFolder() / name);
    if (content) writeOwnerOnly(audioFolder() / name, *content);
    // A new object for each case, so the slot has to be read from disk and not from anything an
    // earlier object may remember.
    SecureDictationCheckpointSlotStore fresh{owner, store, 12, clock};
    EXPECT_EQ(recoveryError([&] { (void)fresh.loadSlot(0); }), SlotError::corruptStorage);
  }
  // The true box goes back in place before the purge, which is then tested on an undamaged slot.
  writeOwnerOnly(audioFolder() / name, box);

  queue.purgeSessionAndExternalDeliveryIntent(segment.sessionID);
  EXPECT_EQ(audioFiles(), std::vector<std::string>{other.name}) << "another slot's file is not this slot's to remove";
  // A purged slot keeps a row that says it is empty. A slot never written would load as
  // std::nullopt instead.
  EXPECT_EQ(slots.loadSlot(0), DictationCheckpointSlot{});
}

// Saving goes in three steps: make the new audio file durable, commit the row that names it,
// remove the slot's replaced files. The test rebuilds the disk as a crash between these steps
// would leave it. In both states the committed row decides which audio belongs to the slot, and
// extra files are ignored.
TEST_F(SlotStoreTest, ACrashOnEitherSideOfTheRowsCommitLeavesOneSlotAndItsAudio) {
  const auto first = slotWith(Bytes(48'000, 0x21));
  slots.saveSlot(first, 4);
  const auto firstFile = audioFiles();
  ASSERT_EQ(firstFile.size(), 1u);
  // Kept so that the file can be put back after the second save has removed it.
  const Bytes firstBox = fileBytes(audioFolder() / firstFile[0]);

  // Killed after the new audio was durable, before the row that names it committed: the old slot loads.
  (void)store.writeSealedFile(SecureDictationCheckpointSlotStore::audioFilePrefix(4), owner.rawValue(),
                              Bytes(48'000, 0x42));
  // Two files for slot 4 exist now, but the row still names the first.
  EXPECT_EQ(SecureDictationCheckpointSlotStore(owner, store, 12, clock).loadSlot(4), first);

  // Killed after the new row committed, before the replaced file was removed: the new slot loads.
  const auto second = slotWith(Bytes(9'600, 0x43));
  slots.saveSlot(second, 4);
  // Both the first file and the orphan written above are gone, so one file of three remains.
  ASSERT_EQ(audioFiles().size(), 1u) << "the write swept the older files of its slot";
  // Brings back the replaced file, as if its removal had not happened.
  writeOwnerOnly(audioFolder() / firstFile[0], firstBox);
  SecureDictationCheckpointSlotStore next{owner, store, 12, clock};
  EXPECT_EQ(next.loadSlot(4), second);
  // The slot's next write leaves only its own file.
  next.saveSlot(second, 4);
  EXPECT_EQ(audioFiles().size(), 1u);
  // An empty slot has no audio, so saving it writes no file and removes the last one.
  next.saveSlot(DictationCheckpointSlot{}, 4);
  EXPECT_TRUE(audioFiles().empty());
}

TEST_F(SlotStoreTest, AudioThatCannotBeMadeDurableIsNeverAcknowledgedAndLeavesTheOldSlot) {
  const auto first = slotWith(Bytes(4'800, 0x21));
  slots.saveSlot(first, 2);
  // Static, so that the lambda below can count without capturing anything.
  static int failedSyncs = 0;
  SystemCalls failingSync = realSystemCalls();
  // Fails as a real fsync does, with -1 and the reason in errno.
  failingSync.fsync = [](int) {
    ++failedSyncs;
    errno = EIO;
    return -1;
  };
  {
    // The failing call is in force just for this block, so the checks after it run on the real
    // system calls.
    ScopedSystemCalls faults(failingSync);
    EXPECT_EQ(recoveryError([&] { slots.saveSlot(slotWith(Bytes(4'800, 0x22)), 2); }), SlotError::storageUnavailable);
  }
  // Shows that the save really reached fsync; otherwise the error could have come from somewhere
  // else.
  EXPECT_GT(failedSyncs, 0);
  EXPECT_EQ(audioFiles().size(), 1u) << "the file that could not be synced is removed";
  // The row was not touched, because the audio must be durable before the row may name it.
  EXPECT_EQ(SecureDictationCheckpointSlotStore(owner, store, 12, clock).loadSlot(2), first);
}

// Writes one slot in each earlier form by hand, loads both, then saves them again to see where the
// audio ends up.
TEST_F(SlotStoreTest, SlotsOfBothEarlierFormsStillLoad) {
  // The first form: the audio as Base64 inside the slot's JSON.
  const auto inJSON = slotWith(Bytes(4'800, 0x5a));
  writeRawPayload(SecureDictationCheckpointSlotStore::slotRowID(2), inJSON.canonicalJSON());
  // The second: the audio sealed in a row of its own, which the slot's row names by revision and length.
  const auto inRow = slotWith(Bytes(4'800, 0x6b));
  // The audio row is written first because the slot's row must name the revision that write
  // returns. One transaction keeps the two from ever being committed apart.
  store.withImmediateTransaction([&](SecureLocalStore::Transaction& transaction) {
    const auto revision = transaction.upsertSealedBytes(SecureLocalStoreTable::journal,
                                                        SecureDictationCheckpointSlotStore::audioRowID(3),
                                                        owner.rawValue(), inRow.segment->pcm16.view(), clock.wallNow(),
                                                        clock.wallNow());
    // Starts from the JSON without audio and adds the reference by hand, with 4'800 as the length
    // of the audio sealed above.
    json::Value object = inRow.toJsonWithoutAudio();
    object["audioRow"] = json::Value{{"bytes", std::int64_t{4'800}}, {"revision", revision}};
    transaction.upsert(TurnJournalRecord{SecureDictationCheckpointSlotStore::slotRowID(3), owner,
                                         toBytes(json::write(object)), clock.wallNow(), clock.wallNow()});
  });

  EXPECT_EQ(slots.loadSlot(2), inJSON);
  EXPECT_EQ(slots.loadSlot(3), inRow);
  // A rewrite keeps the audio row where it is; the first form's audio moves into a file.
  slots.saveSlot(inJSON, 2);
  slots.saveSlot(inRow, 3);
  // The one file belongs to slot 2; slot 3 still reads its unchanged segment from the audio row.
  EXPECT_EQ(audioFiles().size(), 1u);
  SecureDictationCheckpointSlotStore reopenedSlots{owner, store, 12, clock};
  EXPECT_EQ(reopenedSlots.loadSlot(2)->segment->pcm16, inJSON.segment->pcm16);
  EXPECT_EQ(reopenedSlots.loadSlot(3)->segment->pcm16, inRow.segment->pcm16);
  // Another segment in the slot leaves the audio row behind for a file.
  reopenedSlots.saveSlot(slotWith(Bytes(960, 1)), 3);
  testing::RawDatabase raw(location.url);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Journal WHERE id LIKE '%_audio'"), "0");
  // One file for slot 2 and one for the new segment of slot 3, whose audio row was deleted in the
  // same save.
  EXPECT_EQ(audioFiles().size(), 2u);
}

// Saves rows at known instants, 5 seconds apart, and checks that createdAt stays while updatedAt
// moves.
TEST_F(SlotStoreTest, RewritesKeepTheFirstCreationInstantEvenAcrossStoreObjects) {
  const Date first = clock.wallNow();
  slots.saveSlot(DictationCheckpointSlot{}, 3);
  clock.advance(5s);
  slots.saveSlot(DictationCheckpointSlot{}, 3);
  EXPECT_EQ(row("dictation_checkpoint_recovery_v1_slot_3").createdAt, first);
  EXPECT_EQ(row("dictation_checkpoint_recovery_v1_slot_3").updatedAt, first.adding(5));

  // A store object that never saw the row learns its creation instant from the row itself.
  SecureDictationCheckpointSlotStore later{owner, store, 12, clock};
  // Slot 3 is now saved at 10 seconds, by an object that did not create it. The intent row is
  // first written at that instant and again at 15 seconds, so its own creation instant is 10.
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
  // Three saves by two objects give revision 3, so the second object continued the row instead of
  // starting it over.
  EXPECT_EQ(raw.scalar("SELECT revision FROM Journal WHERE id = 'dictation_checkpoint_recovery_v1_slot_3'"), "3");
}

// With twelve slots the valid indexes are 0 to 11. Here std::nullopt from recoveryError means that
// the call raised no error.
TEST_F(SlotStoreTest, IndexBoundsAndSlotCount) {
  EXPECT_EQ(recoveryError([&] { slots.saveSlot({}, 12); }), SlotError::corruptStorage);
  EXPECT_EQ(recoveryError([&] { slots.saveSlot({}, -1); }), SlotError::corruptStorage);
  EXPECT_EQ(recoveryError([&] { slots.saveSlot({}, 11); }), std::nullopt);
  testing::RawDatabase raw(location.url);
  // The single row is that of slot 11, so the two refused saves wrote nothing.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Journal"), "1");
  // A count below one is raised to one, so a store has at least slot 0.
  EXPECT_EQ(SecureDictationCheckpointSlotStore(owner, store, 0, clock).slotCount(), 1);
  EXPECT_EQ(SecureDictationCheckpointSlotStore(owner, store, -3, clock).slotCount(), 1);
}

TEST_F(SlotStoreTest, LoadingMapsEveryKindOfRow) {
  // No row gives std::nullopt, while a stored empty slot gives an empty slot. Callers can tell
  // "never written" from "cleared".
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
  // The two loaders differ on a payload that is not JSON: a slot reports corruptStorage, the
  // intent storageUnavailable. A wrong schema version is corruptStorage for both.
  const Case cases[] = {
      {"slot schema 2", slotRow, R"({"schemaVersion":2})", SlotError::corruptStorage},
      {"slot not JSON", slotRow, "{not json", SlotError::corruptStorage},
      {"slot segment of wrong shape", slotRow, R"({"schemaVersion":1,"segment":{"id":1}})", SlotError::corruptStorage},
      {"intent schema 2", intentRow, R"({"schemaVersion":2})", SlotError::corruptStorage},
      {"intent not JSON", intentRow, "{not json", SlotError::storageUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the payload of the case before it in the same row, so the order of the
    // cases does not matter.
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
  // Another owner's row is not an error but simply not there, although the store and its key are
  // the same.
  EXPECT_EQ(stranger.loadSlot(0), std::nullopt);

  testing::FixedKeyProvider otherKeys(0x17);
  testing::RawDatabase raw(location.url);
  // Re-seal the row under another key, as a store key replaced behind the store's back would leave it.
  const auto ownerScope = raw.scalar("SELECT owner_scope FROM Journal WHERE id = 'dictation_checkpoint_recovery_v1_slot_0'");
  // Owner scope and revision are taken from the stored row, so the new box fits the row in
  // everything but the key.
  const auto revision = std::stoll(raw.scalar("SELECT revision FROM Journal WHERE id = 'dictation_checkpoint_recovery_v1_slot_0'"));
  raw.query("UPDATE Journal SET ciphertext = ? WHERE id = 'dictation_checkpoint_recovery_v1_slot_0'",
            {testing::sealRow(otherKeys.key(), "Journal", "dictation_checkpoint_recovery_v1_slot_0", ownerScope, revision,
                              "{}")});
  // A row that cannot be opened is reported as unavailable, not corrupt, and its payload "{}" is
  // never parsed.
  EXPECT_EQ(recoveryError([&] { (void)slots.loadSlot(0); }), SlotError::storageUnavailable);
}

}  // namespace
}  // namespace roridud
