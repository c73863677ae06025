// The one purge of durable dictation recovery, the coordinator's: bracketed by its marker, retried by the next
// clean-up when the store refused it, finished by the next launch when the process died inside it; and the
// one clean-up of what an earlier voice session left, which also ends a quarantine a failed preparation left.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "DictationDurabilityHarness.hpp"
#include "durability/DictationRecoveryDirectory.hpp"
#include "durability/EmergencyDictationAudio.hpp"
#include "durability/SecureDictationCheckpointSlotStore.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "support/ReexecutedChild.hpp"

namespace roridud {
namespace {

using testing::DurabilityHarness;
using testing::finalSaying;

// The path is worked out at each call and not kept, because the kill test moves the home folder
// between its rounds.
std::filesystem::path purgeMarker() {
  return DictationRecoveryDirectory::markerURL(DictationRecoveryDirectory::secureInputMarkerName);
}

// Slots in memory that can refuse writes and that note whether the purge marker was on disk at each write.
class MarkerWatchingSlots final : public DictationCheckpointSlotPersisting {
 public:
  std::int64_t slotCount() const override { return 8; }
  // A slot that was never written reads as nullopt, so a new instance acts as an empty store.
  std::optional<DictationCheckpointSlot> loadSlot(std::int64_t index) override {
    const auto found = slots.find(index);
    return found == slots.end() ? std::nullopt : std::optional(found->second);
  }
  void saveSlot(const DictationCheckpointSlot& slot, std::int64_t index) override {
    // The refusal comes before the marker is sampled and before the map changes, so a refused
    // write leaves no trace in this object.
    if (refuseWrites) throw DictationCheckpointRecoveryFailure(DictationCheckpointRecoveryError::storageUnavailable);
    // Sampled just before the slot changes, so a true entry means the marker came first. Sampling
    // after the change could not show that order.
    markerSeenAtWrite.push_back(std::filesystem::exists(purgeMarker()));
    slots[index] = slot;
  }
  std::optional<DictationExternalDeliveryIntentSlot> loadDeliveryIntentSlot() override { return intent; }
  void saveDeliveryIntentSlot(const DictationExternalDeliveryIntentSlot& slot) override {
    if (refuseWrites) throw DictationCheckpointRecoveryFailure(DictationCheckpointRecoveryError::storageUnavailable);
    // Intent writes go into the same list as slot writes, so the bracket check covers both kinds.
    markerSeenAtWrite.push_back(std::filesystem::exists(purgeMarker()));
    intent = slot;
  }

  std::map<std::int64_t, DictationCheckpointSlot> slots;
  std::optional<DictationExternalDeliveryIntentSlot> intent;
  // One entry for each accepted write, in order. Refused writes add none.
  std::vector<bool> markerSeenAtWrite;
  bool refuseWrites = false;
};

// The harness's recovery over watched slots, holding one checkpoint segment; the write that stored it is not
// counted.
struct HeldCheckpointRecovery {
  // The recovery must be configured before queue() is used, since queue() dereferences what the
  // configuration sets up. Clearing the list last leaves it with the writes of the purge under
  // test alone.
  HeldCheckpointRecovery() {
    harness.recovery.configureDictationRecovery(slots);
    (void)queue().append(Bytes(64, 1), DictationCheckpointSegmentKind::checkpoint, "Editor", std::nullopt, Date{1.0});
    slots.markerSeenAtWrite.clear();
  }
  DictationCheckpointRecoveryQueue& queue() { return *harness.recovery.dictationRecovery(); }
  // Declared before the harness and so destroyed after it, because the harness's recovery keeps
  // working on these slots.
  MarkerWatchingSlots slots;
  DurabilityHarness harness;
};

TEST(SecureInputPurge, TheMarkerBracketsThePurge) {
  HeldCheckpointRecovery held;
  auto& recovery = held.harness.recovery;
  // Claimed by hand, so that the later check for an empty claim shows the purge released it.
  recovery.durableDeliveryClaimedSessionID = held.queue().activeSessionID();
  const auto epoch = recovery.dictationRecoveryEpoch();

  EXPECT_TRUE(recovery.purgeDurableDictationRecoveryForSecureInput());
  // all_of is true for an empty range, so without this line a purge that wrote nothing would pass
  // the next check.
  ASSERT_FALSE(held.slots.markerSeenAtWrite.empty());
  EXPECT_TRUE(std::all_of(held.slots.markerSeenAtWrite.begin(), held.slots.markerSeenAtWrite.end(),
                          [](bool seen) { return seen; }))
      << "the marker is on disk before the store changes";
  EXPECT_FALSE(std::filesystem::exists(purgeMarker())) << "and gone once it confirmed";
  EXPECT_FALSE(held.queue().hasSegments());
  EXPECT_FALSE(recovery.dictationRecoverySecureCleanupBlocked());
  EXPECT_FALSE(recovery.durableDeliveryClaimedSessionID);
  EXPECT_NE(recovery.dictationRecoveryEpoch(), epoch) << "no upload started before it acts";
}

TEST(SecureInputPurge, AFailedPurgeStaysQuarantinedAndTheNextCleanUpPurgesAgain) {
  HeldCheckpointRecovery held;
  auto& recovery = held.harness.recovery;
  // Set after the constructor has stored its checkpoint; set earlier, the append would have met
  // the refusal and there would be nothing to purge.
  held.slots.refuseWrites = true;
  EXPECT_FALSE(recovery.purgeDurableDictationRecoveryForSecureInput());
  EXPECT_TRUE(std::filesystem::exists(purgeMarker()));
  EXPECT_TRUE(recovery.dictationRecoverySecureCleanupBlocked());
  EXPECT_TRUE(recovery.dictationRecoveryLoadedAtLaunch());
  EXPECT_TRUE(recovery.dictationRecoveryCleanupIsQuarantined());
  EXPECT_TRUE(held.harness.logged("安全输入恢复数据清理未完成；残留被永久 copy/paste 闸阻止"));
  // The refused write did not reach the map, so the segment is still there for the next clean-up
  // to remove.
  EXPECT_TRUE(held.queue().hasSegments());

  held.slots.refuseWrites = false;
  // The purge is not called again by name: the ordinary clean-up at a fresh gesture has to notice
  // the unfinished one and repeat it. Its true result, the missing marker and the empty queue
  // together show that it did.
  EXPECT_TRUE(recovery.discardPreviousTurnArtifacts("fresh_voice_gesture"));
  EXPECT_FALSE(std::filesystem::exists(purgeMarker()));
  EXPECT_FALSE(recovery.dictationRecoverySecureCleanupBlocked());
  EXPECT_FALSE(recovery.dictationRecoveryCleanupIsQuarantined());
  EXPECT_FALSE(held.queue().hasSegments());
}

TEST(SecureInputPurge, AMarkerThatCannotBeWrittenIsLoggedAndThePurgeStillRuns) {
  HeldCheckpointRecovery held;
  const auto directory = DictationRecoveryDirectory::url();
  // Just the parent is created. The next line puts a regular file where the recovery folder
  // belongs, and nothing can be created beneath a regular file, so the marker write has to fail.
  std::filesystem::create_directories(directory.parent_path());
  std::ofstream(directory) << "not a folder";
  EXPECT_TRUE(held.harness.recovery.purgeDurableDictationRecoveryForSecureInput());
  EXPECT_TRUE(held.harness.logged("安全输入恢复清理标记无法持久化"));
  // A path below a regular file counts as not existing, so this check gives false and does not
  // throw.
  EXPECT_FALSE(std::filesystem::exists(purgeMarker()));
  EXPECT_FALSE(held.queue().hasSegments());
}

// A preparation that fails (a text over the bound) quarantines recovery; the next fresh gesture's clean-up
// discards what it left, and the delivery after it is prepared again.
TEST(SecureInputPurge, AFreshGestureEndsTheQuarantineAFailedPreparationLeft) {
  HeldCheckpointRecovery held;
  auto& recovery = held.harness.recovery;
  // Removes the checkpoint the fixture stored, so the quarantine below comes from the failed
  // preparation and not from that session. The dereference relies on the fixture having left an
  // active session.
  held.queue().purgeSessionAndExternalDeliveryIntent(*held.queue().activeSessionID());
  const TurnReference turn{*Uuid::parse("44444444-4444-4444-8444-444444444444"), 1, TurnMode::dictate};
  // One byte over the bound, the smallest text that must be refused.
  const std::string oversized(checkpoint_limits::maximumExactTextBytes + 1, 'a');
  EXPECT_FALSE(recovery.prepareDurableDictationTextDelivery(finalSaying(turn, oversized, oversized),
                                                            VoiceTurnWriteMutationSource::fidelityArtifact));
  EXPECT_TRUE(recovery.dictationRecoveryCleanupIsQuarantined());
  // This short text is within the bound, and the same call succeeds after the clean-up below, so
  // the quarantine alone is what refuses it here.
  EXPECT_FALSE(recovery.prepareDurableDictationTextDelivery(finalSaying(turn, "你好", "你好"),
                                                            VoiceTurnWriteMutationSource::fidelityArtifact))
      << "quarantined until the next clean-up";

  EXPECT_TRUE(recovery.discardPreviousTurnArtifacts("fresh_voice_gesture"));
  EXPECT_FALSE(recovery.dictationRecoveryCleanupIsQuarantined());
  EXPECT_FALSE(recovery.durableDeliveryClaimedSessionID);
  EXPECT_TRUE(recovery.prepareDurableDictationTextDelivery(finalSaying(turn, "你好", "你好"),
                                                           VoiceTurnWriteMutationSource::fidelityArtifact));
}

TEST(SecureInputPurge, TheCleanUpDiscardsOnlyWhatMayBeLeftAndSaysWhetherItFinished) {
  DurabilityHarness harness;
  MarkerWatchingSlots slots;
  harness.recovery.configureDictationRecovery(slots);
  // With empty slots and no audio file the clean-up reports success, and it must do so without a
  // log line or a store write.
  EXPECT_TRUE(harness.recovery.discardPreviousTurnArtifacts("launch_session_boundary"));
  EXPECT_TRUE(harness.logLines.empty()) << "provably nothing to discard";
  EXPECT_TRUE(slots.markerSeenAtWrite.empty());

  // The audio file is now the one thing left over. Comparing the whole log below, not searching
  // it, also shows that neither clean-up logged anything else.
  ASSERT_EQ(EmergencyDictationAudio::write(testing::speechPCM(1, 3), nullptr), EmergencyDictationAudio::Outcome::plain);
  EXPECT_TRUE(harness.recovery.discardPreviousTurnArtifacts("launch_session_boundary"));
  EXPECT_EQ(harness.logLines, std::vector<std::string>{"上一语音 session 的紧急音频已静默丢弃（launch_session_boundary）"});
  EXPECT_FALSE(std::filesystem::exists(EmergencyDictationAudio::url()));
}

// --- A process killed between the purge's steps ------------------------------------------------------------

constexpr const char* kPurgeKillFolder = "RORIDUD_PRIVACY_PURGE_KILL_FOLDER";
// Holds "before" or "after". The child compares it with "before" alone, so another value would
// kill after the write.
constexpr const char* kPurgeKillPoint = "RORIDUD_PRIVACY_PURGE_KILL_POINT";
// Used by the child and by the parent, which has to reopen the store under the owner the child
// wrote with. It stands above the child's initialiser because objects in one source file are
// initialised in order of definition.
const OwnerID purgeOwner("owner_2f0c1a9e-5b7d-4c3e-9a1f-6d8e2b4c7a10");

// Kills this process before or after the store write number `killAt` of the purge.
class PurgeKillingSlots final : public DictationCheckpointSlotPersisting {
 public:
  // The inner store is held by reference and must outlive this wrapper. Reads pass straight
  // through; both kinds of write go through around() and share one count.
  PurgeKillingSlots(DictationCheckpointSlotPersisting& inner, int killAt, bool before)
      : inner_(inner), killAt_(killAt), before_(before) {}
  std::int64_t slotCount() const override { return inner_.slotCount(); }
  std::optional<DictationCheckpointSlot> loadSlot(std::int64_t index) override { return inner_.loadSlot(index); }
  void saveSlot(const DictationCheckpointSlot& slot, std::int64_t index) override {
    around([&] { inner_.saveSlot(slot, index); });
  }
  std::optional<DictationExternalDeliveryIntentSlot> loadDeliveryIntentSlot() override {
    return inner_.loadDeliveryIntentSlot();
  }
  void saveDeliveryIntentSlot(const DictationExternalDeliveryIntentSlot& slot) override {
    around([&] { inner_.saveDeliveryIntentSlot(slot); });
  }
  // Off while the child stores its checkpoints, so those writes are neither counted nor fatal.
  bool armed = false;

 private:
  template <class F>
  void around(F&& write) {
    // The && skips the increment while unarmed, so numbering starts at the first armed write. With
    // killAt 1 that write raises writes_ from 0 to 1 and matches; with killAt 2 it would pass and
    // the second would match.
    const bool killHere = armed && ++writes_ == killAt_;
    // SIGKILL cannot be caught, so no destructor, handler or exit hook runs, and what is on disk
    // stays as a real crash would leave it.
    if (killHere && before_) ::kill(::getpid(), SIGKILL);
    write();
    // The inner write has returned by now, so the store has changed while the marker is still in
    // place.
    if (killHere) ::kill(::getpid(), SIGKILL);
  }
  DictationCheckpointSlotPersisting& inner_;
  const int killAt_;
  const bool before_;
  int writes_ = 0;
};

// The child: a dictation with two checkpoints meets secure input and is killed inside the purge.
const bool purgeKillChildRan = [] {
  // This runs while namespace-scope objects are initialised, before main and so before a test can
  // start. In an ordinary run the variable is absent, the lambda returns false and the tests go on
  // as usual.
  const char* folderText = testing::childAction(kPurgeKillFolder);
  if (folderText == nullptr) return false;
  const std::filesystem::path folder(folderText);
  const std::string point = testing::childAction(kPurgeKillPoint);
  testing::FixedKeyProvider keys;
  SecureLocalStore store(folder / "runtime.sqlite3", keys);
  SecureDictationCheckpointSlotStore stored(purgeOwner, store, 8);
  // Write 1 is the first store write of the purge, as the wrapper is armed just before it.
  PurgeKillingSlots killing(stored, 1, point == "before");
  DurabilityHarness harness;
  // The marker has to land under the folder the parent named, where the parent will look for it.
  harness.useHome(folder);
  harness.recovery.configureDictationRecovery(killing);
  auto& queue = *harness.recovery.dictationRecovery();
  // The session ID this append returns is handed to the next one, so both checkpoints belong to
  // one session.
  const auto first = queue.append(Bytes(4800, 2), DictationCheckpointSegmentKind::checkpoint, "Editor", std::nullopt,
                                  Date{700'000'000.0});
  (void)queue.append(Bytes(4800, 3), DictationCheckpointSegmentKind::checkpoint, "Editor", first.sessionID,
                     Date{700'000'001.0});
  killing.armed = true;
  (void)harness.recovery.purgeDurableDictationRecoveryForSecureInput();
  ::_exit(3);  // the purge made no store write: the kill point was never reached
}();

TEST(SecureInputPurge, APurgeKilledBetweenItsStepsIsFinishedByTheNextLaunch) {
  // The two rounds cover a crash with the marker down but the store untouched, and one with the
  // first store change already made.
  for (const char* point : {"before", "after"}) {
    SCOPED_TRACE(point);
    testing::TemporaryDirectory run;
    const auto ending = testing::runReexecutedChild(
        {{kPurgeKillFolder, run.path().string()}, {kPurgeKillPoint, point}, {"HOME", run.path().string()}});
    // A child that missed its kill point ends with exit status 3, which fails here and is printed.
    ASSERT_TRUE(ending.signaled) << "exit status " << ending.status;
    ASSERT_EQ(ending.signal, SIGKILL);
    DurabilityHarness harness;
    // Must come before purgeMarker() is asked, so that the path leads into the child's folder.
    harness.useHome(run.path());
    ASSERT_TRUE(std::filesystem::exists(purgeMarker())) << "the crash left the marker";

    testing::FixedKeyProvider keys;
    SecureLocalStore store(run.path() / "runtime.sqlite3", keys);
    SecureDictationCheckpointSlotStore stored(purgeOwner, store, 8);
    // Checked for "before" alone: after the first write, what remains depends on what that write
    // removed. The extra queue is gone again before the recovery is configured.
    if (std::string(point) == "before") {
      DictationCheckpointRecoveryQueue before(stored, 3);
      EXPECT_TRUE(before.hasSegments()) << "nothing was removed yet";
    }
    harness.recovery.configureDictationRecovery(stored);
    EXPECT_TRUE(harness.recovery.discardPreviousTurnArtifacts("launch_session_boundary"));
    EXPECT_FALSE(std::filesystem::exists(purgeMarker()));
    EXPECT_FALSE(harness.recovery.dictationRecovery()->hasSegments());
    // A second queue reads the store afresh, so segments dropped just from the first queue's
    // memory would show up here.
    DictationCheckpointRecoveryQueue reopened(stored, 3);
    EXPECT_FALSE(reopened.hasSegments());
    // deliveryIntentUnlocked() does not take the queue's lock itself, so the caller holds it
    // across the read.
    std::lock_guard guard(reopened.lock());
    EXPECT_FALSE(reopened.deliveryIntentUnlocked());
  }
}

}  // namespace
}  // namespace roridud
