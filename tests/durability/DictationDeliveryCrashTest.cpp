// A process killed inside the durable delivery bracket: between the discard's marker and its purge, and after
// the external write but before its confirmation. The next process finishes the purge, or finds the write
// ambiguous and never makes it again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "DictationDurabilityHarness.hpp"
#include "durability/DictationRecoveryDirectory.hpp"
#include "durability/SecureDictationCheckpointSlotStore.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "support/ReexecutedChild.hpp"

namespace roridud {
namespace {

using testing::DurabilityHarness;
using testing::finalSaying;
using testing::speechPCM;

// The parent passes both variables through runReexecutedChild and the child reads them back with
// childAction. They belong together, because the child turns the crash point into a string without
// testing it for null.
constexpr const char* bracketCrashFolder = "RORIDUD_BRACKET_CRASH_FOLDER";
constexpr const char* bracketCrashPoint = "RORIDUD_BRACKET_CRASH_POINT";
// The child and the tests that examine its remains open their slot stores with this one owner, so
// that both look at the same slots.
const OwnerID bracketOwner("owner_3f2a9c1e-5b7d-4e21-9a0c-8d6e4f1b2a33");
const TurnReference bracketTurn{*Uuid::parse("33333333-3333-4333-8333-333333333333"), 1, TurnMode::dictate};

// Kills the process at the next slot write, before it is made, once armed.
class KillBeforeWritePersistence final : public DictationCheckpointSlotPersisting {
 public:
  // Borrows the inner persistence, which must outlive this wrapper.
  explicit KillBeforeWritePersistence(DictationCheckpointSlotPersisting& inner) : inner_(inner) {}
  std::int64_t slotCount() const override { return inner_.slotCount(); }
  std::optional<DictationCheckpointSlot> loadSlot(std::int64_t index) override { return inner_.loadSlot(index); }
  void saveSlot(const DictationCheckpointSlot& slot, std::int64_t index) override {
    // SIGKILL cannot be caught, so no destructor or handler tidies up. The check comes before the
    // delegation, which leaves the inner slot exactly as it was.
    if (armed) ::kill(::getpid(), SIGKILL);
    inner_.saveSlot(slot, index);
  }
  std::optional<DictationExternalDeliveryIntentSlot> loadDeliveryIntentSlot() override {
    return inner_.loadDeliveryIntentSlot();
  }
  void saveDeliveryIntentSlot(const DictationExternalDeliveryIntentSlot& slot) override {
    // The intent slot is guarded as well, so the process dies whichever kind of write comes first.
    if (armed) ::kill(::getpid(), SIGKILL);
    inner_.saveDeliveryIntentSlot(slot);
  }
  // Starts off so that the writes of the set-up reach the store.
  bool armed = false;

 private:
  DictationCheckpointSlotPersisting& inner_;
};

// The target application: one synced line per write.
void writeIntoTarget(const std::filesystem::path& folder, const std::string& text) {
  // O_APPEND turns a repeated delivery into a second line instead of overwriting the first, which
  // is how the tests tell one write from two.
  const int descriptor = ::open((folder / "target.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const std::string line = text + "\n";
  // A failed or short write aborts. In the child that gives SIGABRT instead of SIGKILL, so the
  // parent does not take it for the planned crash.
  if (descriptor < 0 || ::write(descriptor, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  ::fsync(descriptor);
  ::close(descriptor);
}

// A missing target file reads as an empty string, so a comparison with the expected line fails
// instead of throwing.
std::string targetContents(const std::filesystem::path& folder) {
  std::ifstream in(folder / "target.txt");
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// The child: a dictation whose bracket is cut short at the chosen point.
const bool bracketChildRan = [] {
  // This runs during static initialization, before main and so before the tests. An ordinary run
  // finds no variable and goes on; a child never leaves the initializer, since it is killed,
  // aborts or exits with 3. The owner and the turn must stay defined above, as initialization
  // follows their order in the file.
  const char* folderText = testing::childAction(bracketCrashFolder);
  if (folderText == nullptr) return false;
  const std::filesystem::path folder(folderText);
  const std::string point = testing::childAction(bracketCrashPoint);
  testing::FixedKeyProvider keys;
  SecureLocalStore store(folder / "runtime.sqlite3", keys);
  SecureDictationCheckpointSlotStore slots(bracketOwner, store, 12);
  KillBeforeWritePersistence killing(slots);
  DurabilityHarness harness;
  // The child uses the shared folder as HOME, so that the marker it leaves is where the parent
  // will look.
  harness.useHome(folder);
  harness.recovery.configureDictationRecovery(killing);
  harness.host.startDictation(bracketTurn);
  if (point == "discard") {
    harness.host.capture(speechPCM(300, 1));
    // The advance equals the capture limit that startDictation armed, so onCaptureLimit
    // checkpoints the captured audio.
    harness.advance(std::chrono::seconds(300));  // one checkpoint segment in the store
    // Arming any earlier would kill the process at the checkpoint's own write and leave no segment
    // for the parent to find.
    killing.armed = true;                         // the marker is written; the purge never starts
    (void)harness.recovery.discardDurableDeliveryAfterCurrentTurn("possible_effect_unverified");
  } else {
    // Plays the projection's part: prepare the durable intent, write, then die where the
    // confirmation would follow. A refused preparation aborts, so it cannot pass for the planned
    // kill.
    harness.unified.onStart = [&](const TurnFinalResult& result) {
      if (!harness.recovery.prepareDurableDictationTextDelivery(result, VoiceTurnWriteMutationSource::fidelityArtifact)) {
        std::abort();
      }
      writeIntoTarget(folder, result.finalText);
      ::kill(::getpid(), SIGKILL);  // after the write, before the confirmation
    };
    harness.host.pending = PendingDictation{speechPCM(2, 1), "Editor", bracketTurn, 1, VoiceTurnCommitLane::dictation,
                                            false, std::nullopt};
    harness.delivery.deliverDictation(finalSaying(bracketTurn, "只写一次", "只写一次"));
  }
  ::_exit(3);  // not reached
}();

class DictationDeliveryCrashTest : public ::testing::Test {
 protected:
  // The ASSERT macros need a function that returns void, and a failure returns from this helper
  // only.
  void runChildUntilKilled(const std::string& point) {
    const auto ending = testing::runReexecutedChild({{bracketCrashFolder, folder.path().string()}, {bracketCrashPoint, point}});
    // A child that runs past its crash point exits with 3 and is reported here. An abort is a
    // signal too, hence the separate check for SIGKILL.
    ASSERT_TRUE(ending.signaled) << "exited " << ending.status;
    ASSERT_EQ(ending.signal, SIGKILL);
  }

  // Holds the database and the target file and serves as HOME, in the child and in the parent.
  // Each test gets a fixture, and so a folder, of its own.
  testing::TemporaryDirectory folder;
  // The child builds a provider of its own; its store can be read here because both provide the
  // same key.
  testing::FixedKeyProvider keys;
};

TEST_F(DictationDeliveryCrashTest, ADiscardKilledBetweenMarkerAndPurgeIsFinishedAtTheNextStart) {
  runChildUntilKilled("discard");
  DurabilityHarness harness;
  harness.useHome(folder.path());
  // Checked before configureDictationRecovery, which is the step that finishes the purge and
  // removes the marker.
  EXPECT_TRUE(DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::discardMarkerName));
  EXPECT_TRUE(harness.recovery.dictationRecoveryCleanupIsQuarantined()) << "the marker alone quarantines";

  SecureLocalStore store(folder.path() / "runtime.sqlite3", keys);
  SecureDictationCheckpointSlotStore slots(bracketOwner, store, 12);
  {
    // A separate queue shows what is really stored. Its scope ends before the coordinator sets up
    // recovery on the same slots.
    DictationCheckpointRecoveryQueue left(slots, 5);
    EXPECT_TRUE(left.hasSegments()) << "the purge never ran";
  }
  harness.recovery.configureDictationRecovery(slots);
  EXPECT_FALSE(harness.recovery.dictationRecovery()->hasSegments());
  EXPECT_FALSE(DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::discardMarkerName));
  EXPECT_FALSE(harness.recovery.dictationRecoveryCleanupIsQuarantined());
}

TEST_F(DictationDeliveryCrashTest, AWriteKilledBeforeItsConfirmationIsAmbiguousAndNeverRepeated) {
  runChildUntilKilled("confirm");
  ASSERT_EQ(targetContents(folder.path()), "只写一次\n");

  DurabilityHarness harness;
  harness.useHome(folder.path());
  SecureLocalStore store(folder.path() / "runtime.sqlite3", keys);
  SecureDictationCheckpointSlotStore slots(bracketOwner, store, 12);
  // The callback really would write again if recovery started the turn and the preparation were
  // granted, so the last comparison of the target file can catch a repeat.
  harness.unified.onStart = [&](const TurnFinalResult& result) {
    if (harness.recovery.prepareDurableDictationTextDelivery(result, VoiceTurnWriteMutationSource::fidelityArtifact)) {
      writeIntoTarget(folder.path(), result.finalText);
    }
  };
  harness.recovery.configureDictationRecovery(slots);
  // The log line says that the previous process's external delivery is unconfirmed, its state
  // uncertain, and automatic re-pasting forbidden.
  EXPECT_TRUE(harness.logged("上一进程的外部交付未确认；交付状态不确定，禁止自动重贴"));
  {
    auto* queue = harness.recovery.dictationRecovery();
    // The accessors named Unlocked are called with the queue's lock held; the block releases it
    // before the coordinator is called again.
    std::lock_guard guard(queue->lock());
    ASSERT_TRUE(queue->deliveryIntentUnlocked().has_value());
    EXPECT_EQ(queue->deliveryIntentUnlocked()->state, DictationExternalDeliveryIntentState::ambiguous);
  }
  EXPECT_TRUE(harness.recovery.dictationRecoveryCleanupIsQuarantined());

  // Every road to a second write is closed: the hand-over, and a preparation of the very same text.
  harness.recovery.maybeDeliverDurableDictationAssembly();
  EXPECT_TRUE(harness.logged("旧听写恢复队列处于静默清理隔离；禁止重试、组装或交付"));
  // Same turn, same texts and the same default result ID as in the child, so the refusal cannot
  // come from a difference in the result.
  TurnFinalResult same = finalSaying(bracketTurn, "只写一次", "只写一次");
  EXPECT_EQ(harness.recovery.prepareDurableDictationTextDelivery(same, VoiceTurnWriteMutationSource::fidelityArtifact).refusal,
            DurableDeliveryPreparation::Refusal::storageUnavailable);

  // The launch cleanup discards it, and the store stays empty across one more start.
  harness.recovery.discardPreviousTurnArtifacts("launch_session_boundary");
  EXPECT_FALSE(harness.recovery.dictationRecoveryCleanupIsQuarantined());
  // A new queue over the same slots stands for the next start and shows that the discard reached
  // the store.
  DictationCheckpointRecoveryQueue settled(slots, 5);
  EXPECT_FALSE(settled.hasSegments());
  EXPECT_EQ(targetContents(folder.path()), "只写一次\n");
}

TEST(DictationDiscardMarker, APurgeThatFailsKeepsTheMarkerUntilALaterStartFinishesIt) {
  testing::MemorySlotPersistence slots;
  {
    DurabilityHarness harness;
    harness.recovery.configureDictationRecovery(slots);
    (void)harness.recovery.dictationRecovery()->append(speechPCM(1, 1), DictationCheckpointSegmentKind::checkpoint,
                                                       "Editor", std::nullopt, Date{});
    // Set after the append, so the failure hits the purge and not the set-up. Just one write
    // fails, which lets the later retry succeed.
    slots.failWrites(1);
    // False reports that the purge did not finish; the marker and the quarantine stay behind to
    // carry the work over.
    EXPECT_FALSE(harness.recovery.discardDurableDeliveryAfterCurrentTurn("delivery_cancelled_after_lane"));
    EXPECT_TRUE(harness.logged("当前轮交付恢复清理未完成；下一轮仅静默重试清理（delivery_cancelled_after_lane）"));
    EXPECT_TRUE(DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::discardMarkerName));
    EXPECT_TRUE(harness.recovery.dictationRecoveryCleanupIsQuarantined());
    // The next fresh gesture retries silently and finishes it.
    harness.recovery.discardPreviousTurnArtifacts("fresh_fn_unconditional_drop");
    EXPECT_FALSE(DictationRecoveryDirectory::markerExists(DictationRecoveryDirectory::discardMarkerName));
    EXPECT_FALSE(harness.recovery.dictationRecovery()->hasSegments());
  }
}

}  // namespace
}  // namespace roridud
