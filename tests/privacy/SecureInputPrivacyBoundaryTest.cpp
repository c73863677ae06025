#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "PrivacyTestDoubles.hpp"
#include "base/DeterministicRandomSource.hpp"
#include "delivery/SecureInputActivationDebounce.hpp"
#include "durability/DictationCheckpointRecoveryError.hpp"
#include "durability/DictationCheckpointRecoveryQueue.hpp"
#include "durability/DictationRecoveryDirectory.hpp"
#include "durability/SecureDictationCheckpointSlotStore.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "privacy/DictationRecoveryPrivacyParticipant.hpp"
#include "privacy/SecureInputPrivacyBoundary.hpp"
#include "support/ReexecutedChild.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using testing::PrivacyBoundaryRig;
using testing::Trace;
using namespace std::chrono_literals;

class TracingRecovery final : public DictationRecoveryPrivacyParticipant {
 public:
  explicit TracingRecovery(Trace& trace) : trace_(trace) {}
  void abandonRecoveryAttempts() override { trace_.push_back("recovery.abandon"); }
  void clearDictationSegments() override { trace_.push_back("recovery.clearSegments"); }
  bool currentTurnDeliveryDiscardPending() const override { return discardPending; }
  void discardDurableDeliveryAfterCurrentTurn(const std::string& reason) override {
    trace_.push_back("recovery.discardDelivery:" + reason);
  }
  bool discardPending = false;

 private:
  Trace& trace_;
};

// Slots in memory that can refuse writes and that note whether the purge marker was on disk at each write.
class MarkerWatchingSlots final : public DictationCheckpointSlotPersisting {
 public:
  explicit MarkerWatchingSlots(std::filesystem::path marker) : marker_(std::move(marker)) {}
  std::int64_t slotCount() const override { return 8; }
  std::optional<DictationCheckpointSlot> loadSlot(std::int64_t index) override {
    const auto found = slots.find(index);
    return found == slots.end() ? std::nullopt : std::optional(found->second);
  }
  void saveSlot(const DictationCheckpointSlot& slot, std::int64_t index) override {
    if (refuseWrites) throw DictationCheckpointRecoveryFailure(DictationCheckpointRecoveryError::storageUnavailable);
    markerSeenAtWrite.push_back(std::filesystem::exists(marker_));
    slots[index] = slot;
  }
  std::optional<DictationExternalDeliveryIntentSlot> loadDeliveryIntentSlot() override { return intent; }
  void saveDeliveryIntentSlot(const DictationExternalDeliveryIntentSlot& slot) override {
    if (refuseWrites) throw DictationCheckpointRecoveryFailure(DictationCheckpointRecoveryError::storageUnavailable);
    markerSeenAtWrite.push_back(std::filesystem::exists(marker_));
    intent = slot;
  }

  std::map<std::int64_t, DictationCheckpointSlot> slots;
  std::optional<DictationExternalDeliveryIntentSlot> intent;
  std::vector<bool> markerSeenAtWrite;
  bool refuseWrites = false;

 private:
  std::filesystem::path marker_;
};

// The boundary rig with the secure-input boundary on top; the recovery folder is under $HOME, which the test
// points at a temporary folder.
struct SecureInputRig {
  explicit SecureInputRig(bool probeReportsChanges = false) : rig(probeReportsChanges) {
    secure.setDictation(&rig.dictation);
  }
  [[nodiscard]] static std::filesystem::path recoveryDirectory() { return DictationRecoveryDirectory::url(); }
  [[nodiscard]] static std::filesystem::path marker() {
    return DictationRecoveryDirectory::markerURL(DictationRecoveryDirectory::secureInputMarkerName);
  }

  PrivacyBoundaryRig rig;
  SecureInputActivationDebounce debounce;
  TracingRecovery recovery{rig.trace};
  SecureInputPrivacyBoundary secure{{rig.main, rig.clock, rig.boundary, rig.interfaceState, rig.secureInput, debounce,
                                     rig.services, recovery,
                                     [this](std::string_view line) { rig.trace.push_back("log:" + std::string(line)); }}};
};

// The rig's recovery queue, holding one checkpoint segment of a dictation; the write that stored it is not counted.
struct HeldCheckpoint {
  explicit HeldCheckpoint(SecureInputRig& s) : slots(s.marker()) {
    (void)queue.append(Bytes(64, 1), DictationCheckpointSegmentKind::checkpoint, "Editor", std::nullopt, Date{1.0});
    slots.markerSeenAtWrite.clear();
    s.secure.setRecoveryQueue(&queue);
  }
  MarkerWatchingSlots slots;
  crypto::DeterministicRandomSource random{7};
  DictationCheckpointRecoveryQueue queue{slots, 3, random};
};

class SecureInputPrivacyBoundaryTest : public ::testing::Test {
 protected:
  // Advances the clock to the given uptime in 0.1-second ticks and runs what fell due.
  void runUntil(SecureInputRig& s, std::chrono::milliseconds uptime) {
    while (s.rig.clock.uptime() < uptime) {
      s.rig.clock.advance(100ms);
      s.rig.main.runUntilIdle();
    }
  }
  testing::TemporaryHome home;
};

TEST_F(SecureInputPrivacyBoundaryTest, ThePollRaisesTheBoundaryOnlyAfterThreeTenthsOfASecondUnbroken) {
  SecureInputRig s;
  s.secure.startSecureInputMonitor();
  s.rig.secureInput.set(true);
  runUntil(s, 10'000ms);  // first seen at 10.0: pending
  runUntil(s, 10'200ms);  // 10.2: pending
  EXPECT_FALSE(s.rig.boundary.secureInputCaptureBlocked());
  EXPECT_FALSE(s.rig.fence->isBlocked());
  runUntil(s, 10'300ms);  // 10.3: confirmed
  EXPECT_TRUE(s.rig.boundary.secureInputCaptureBlocked());
  EXPECT_TRUE(s.rig.fence->isBlocked());
  EXPECT_EQ(s.rig.interfaceState.state(), AppState::error);
  const auto raised = std::count(s.rig.trace.begin(), s.rig.trace.end(), "log:隐私/系统边界触发：reason=secureInput");
  runUntil(s, 11'000ms);
  EXPECT_EQ(std::count(s.rig.trace.begin(), s.rig.trace.end(), "log:隐私/系统边界触发：reason=secureInput"), raised)
      << "later ticks while it stays on change nothing";

  s.rig.secureInput.set(false);
  runUntil(s, 11'100ms);
  EXPECT_FALSE(s.rig.boundary.secureInputCaptureBlocked());
  EXPECT_FALSE(s.rig.fence->isBlocked());
  EXPECT_EQ(s.rig.interfaceState.state(), AppState::idle);
}

TEST_F(SecureInputPrivacyBoundaryTest, ABreakInSecureInputRestartsTheDebounce) {
  SecureInputRig s;
  s.secure.startSecureInputMonitor();
  s.rig.secureInput.set(true);
  runUntil(s, 10'200ms);
  s.rig.secureInput.set(false);
  runUntil(s, 10'300ms);  // off at 10.3: inactive, the run starts again
  s.rig.secureInput.set(true);
  runUntil(s, 10'600ms);  // first seen again at 10.4; 10.6 is only 0.2 s later
  EXPECT_FALSE(s.rig.boundary.secureInputCaptureBlocked());
  EXPECT_EQ(s.rig.interfaceState.stateGeneration(), 0u) << "no status change for a flicker";
  runUntil(s, 10'700ms);
  EXPECT_TRUE(s.rig.boundary.secureInputCaptureBlocked());
}

// Over a probe that reports its changes, nothing ticks while secure input is off: a change wakes the monitor,
// which then ticks until it can raise the boundary 0.3 s after the first sight, and again until it has lowered it.
TEST_F(SecureInputPrivacyBoundaryTest, OverAProbeThatReportsChangesTheMonitorTicksOnlyWhileThereIsSomethingToDo) {
  SecureInputRig s(true);
  runUntil(s, 10'000ms);
  s.secure.startSecureInputMonitor();
  EXPECT_FALSE(s.secure.monitorTicking());
  runUntil(s, 12'000ms);
  EXPECT_EQ(s.rig.clock.pendingTimerCount(), 0u) << "nothing wakes the main loop while secure input is off";

  s.rig.secureInput.set(true);  // seen at 12.0 through the change
  s.rig.main.runUntilIdle();
  EXPECT_TRUE(s.secure.monitorTicking());
  runUntil(s, 12'200ms);
  EXPECT_FALSE(s.rig.boundary.secureInputCaptureBlocked());
  runUntil(s, 12'300ms);
  EXPECT_TRUE(s.rig.boundary.secureInputCaptureBlocked());
  EXPECT_TRUE(s.rig.fence->isBlocked());

  s.rig.secureInput.set(false);
  s.rig.main.runUntilIdle();
  EXPECT_FALSE(s.rig.boundary.secureInputCaptureBlocked());
  EXPECT_FALSE(s.rig.fence->isBlocked());
  EXPECT_EQ(s.rig.interfaceState.state(), AppState::idle);
  EXPECT_FALSE(s.secure.monitorTicking());

  // A feature that meets secure input on its own path raises the boundary directly; the monitor then runs until
  // it can lower it. Stopped, it follows nothing more.
  s.rig.secureInput.set(true);
  s.secure.activateSecureInputPrivacyBoundary();
  EXPECT_TRUE(s.secure.monitorTicking());
  s.secure.stopSecureInputMonitor();
  EXPECT_FALSE(s.secure.monitorTicking());
  s.rig.secureInput.set(false);
  s.rig.main.runUntilIdle();
  EXPECT_TRUE(s.rig.boundary.secureInputCaptureBlocked());
}

TEST_F(SecureInputPrivacyBoundaryTest, TheDebounceTimelineWithAnInactiveObservationBetweenTicks) {
  SecureInputActivationDebounce debounce;
  using O = SecureInputActivationDebounce::Observation;
  EXPECT_EQ(debounce.observe(true, 10.0), O::pending);
  EXPECT_EQ(debounce.observe(true, 10.2), O::pending);
  EXPECT_EQ(debounce.observe(false, 10.25), O::inactive);
  EXPECT_EQ(debounce.observe(true, 10.3), O::pending);
  EXPECT_EQ(debounce.observe(true, 10.6), O::confirmed);
}

TEST_F(SecureInputPrivacyBoundaryTest, WhileIdleTheBoundaryRisesWithoutAPurge) {
  SecureInputRig s;
  s.secure.activateSecureInputPrivacyBoundary();
  EXPECT_TRUE(s.rig.fence->isBlocked());
  EXPECT_EQ(std::count(s.rig.trace.begin(), s.rig.trace.end(), "recovery.abandon"), 0);
  EXPECT_FALSE(std::filesystem::exists(s.recoveryDirectory()));
  EXPECT_EQ(s.rig.interfaceState.state(), AppState::error);
}

TEST_F(SecureInputPrivacyBoundaryTest, DuringADictationTheMarkerBracketsThePurge) {
  SecureInputRig s;
  HeldCheckpoint held(s);
  MarkerWatchingSlots& slots = held.slots;
  DictationCheckpointRecoveryQueue& queue = held.queue;
  s.rig.dictation.mode = VoiceCaptureMode::dictation;
  s.rig.dictation.turn = testing::turnNumbered(1);
  s.rig.dictation.arbiterBusy = true;

  s.secure.activateSecureInputPrivacyBoundary();
  EXPECT_EQ(std::count(s.rig.trace.begin(), s.rig.trace.end(), "turn.settleAborted:quiet"), 1);
  ASSERT_FALSE(slots.markerSeenAtWrite.empty());
  EXPECT_TRUE(std::all_of(slots.markerSeenAtWrite.begin(), slots.markerSeenAtWrite.end(), [](bool seen) { return seen; }))
      << "the marker is on disk before the store changes";
  EXPECT_FALSE(std::filesystem::exists(s.marker())) << "and gone once it confirmed";
  EXPECT_FALSE(queue.hasSegments());
  EXPECT_FALSE(s.secure.dictationRecoverySecureCleanupBlocked());
  EXPECT_EQ(s.rig.trace.back(), "recovery.clearSegments");
}

TEST_F(SecureInputPrivacyBoundaryTest, AFailedPurgeStaysQuarantinedAndTheNextGesturePurgesAgain) {
  SecureInputRig s;
  HeldCheckpoint held(s);
  MarkerWatchingSlots& slots = held.slots;
  DictationCheckpointRecoveryQueue& queue = held.queue;
  slots.refuseWrites = true;
  EXPECT_FALSE(s.secure.purgeDurableDictationRecoveryForSecureInput());
  EXPECT_TRUE(std::filesystem::exists(s.marker()));
  EXPECT_TRUE(s.secure.dictationRecoverySecureCleanupBlocked());
  EXPECT_TRUE(s.secure.dictationRecoveryLoadedAtLaunch());
  EXPECT_TRUE(queue.hasSegments());

  slots.refuseWrites = false;
  s.secure.discardPreviousTurnArtifacts("fresh_voice_gesture", true);
  EXPECT_FALSE(std::filesystem::exists(s.marker()));
  EXPECT_FALSE(s.secure.dictationRecoverySecureCleanupBlocked());
  EXPECT_FALSE(queue.hasSegments());
}

TEST_F(SecureInputPrivacyBoundaryTest, AMarkerThatCannotBeWrittenIsLoggedAndThePurgeStillRuns) {
  SecureInputRig s;
  std::filesystem::create_directories(s.recoveryDirectory().parent_path());
  std::ofstream(s.recoveryDirectory()) << "not a folder";
  HeldCheckpoint held(s);
  EXPECT_TRUE(s.secure.purgeDurableDictationRecoveryForSecureInput());
  EXPECT_NE(std::find(s.rig.trace.begin(), s.rig.trace.end(), "log:安全输入恢复清理标记无法持久化"), s.rig.trace.end());
  EXPECT_FALSE(std::filesystem::exists(s.marker()));
  EXPECT_FALSE(held.queue.hasSegments());
}

TEST_F(SecureInputPrivacyBoundaryTest, TurningOffWhileTheScreenIsLockedLeavesTheFenceAndTheStatus) {
  SecureInputRig s;
  s.rig.boundary.handlePrivacyBoundary(PrivacyReason::screenLocked);
  s.rig.secureInput.set(true);
  s.secure.activateSecureInputPrivacyBoundary();
  s.rig.secureInput.set(false);
  s.secure.clearSecureInputPrivacyBoundaryIfPossible();
  EXPECT_FALSE(s.rig.boundary.secureInputCaptureBlocked());
  EXPECT_TRUE(s.rig.fence->isBlocked());
  EXPECT_EQ(s.rig.interfaceState.state(), AppState::error) << "the activation's text stays";
}

TEST_F(SecureInputPrivacyBoundaryTest, DiscardingPreviousArtifactsOnlyWhenSomethingMayBeLeft) {
  SecureInputRig s;
  s.secure.discardPreviousTurnArtifacts("launch_session_boundary", false);
  EXPECT_TRUE(s.rig.trace.empty()) << "provably nothing to discard";

  s.recovery.discardPending = true;
  std::filesystem::create_directories(s.recoveryDirectory());
  std::filesystem::permissions(s.recoveryDirectory(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  std::ofstream(s.recoveryDirectory() / "dictation-emergency-latest.wav") << "RIFF";
  s.rig.interfaceState.set(AppState::error, std::string("old failure"));
  s.secure.discardPreviousTurnArtifacts("launch_session_boundary", true);
  const Trace expected = {"recovery.discardDelivery:launch_session_boundary",
                          "log:上一语音 session 的紧急音频已静默丢弃（launch_session_boundary）"};
  EXPECT_EQ(s.rig.trace, expected);
  EXPECT_FALSE(std::filesystem::exists(s.recoveryDirectory() / "dictation-emergency-latest.wav"));
  EXPECT_EQ(s.rig.interfaceState.state(), AppState::idle);
}

// --- A process killed between the purge's steps ------------------------------------------------------------

constexpr const char* kPurgeKillFolder = "RORIDUD_PRIVACY_PURGE_KILL_FOLDER";
constexpr const char* kPurgeKillPoint = "RORIDUD_PRIVACY_PURGE_KILL_POINT";
const OwnerID purgeOwner("owner_2f0c1a9e-5b7d-4c3e-9a1f-6d8e2b4c7a10");

// Kills this process before or after the store write number `killAt` of the purge.
class PurgeKillingSlots final : public DictationCheckpointSlotPersisting {
 public:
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
  bool armed = false;

 private:
  template <class F>
  void around(F&& write) {
    const bool killHere = armed && ++writes_ == killAt_;
    if (killHere && before_) ::kill(::getpid(), SIGKILL);
    write();
    if (killHere) ::kill(::getpid(), SIGKILL);
  }
  DictationCheckpointSlotPersisting& inner_;
  const int killAt_;
  const bool before_;
  int writes_ = 0;
};

// The child: a dictation with two checkpoints meets secure input and is killed inside the purge.
const bool purgeKillChildRan = [] {
  const char* folderText = testing::childAction(kPurgeKillFolder);
  if (folderText == nullptr) return false;
  const std::filesystem::path folder(folderText);
  const std::string point = testing::childAction(kPurgeKillPoint);
  testing::FixedKeyProvider keys;
  SecureLocalStore store(folder / "runtime.sqlite3", keys);
  SecureDictationCheckpointSlotStore stored(purgeOwner, store, 8);
  PurgeKillingSlots killing(stored, 1, point == "before");
  DictationCheckpointRecoveryQueue queue(killing, 3);
  const auto first = queue.append(Bytes(4800, 2), DictationCheckpointSegmentKind::checkpoint, "Editor", std::nullopt,
                                  Date{700'000'000.0});
  (void)queue.append(Bytes(4800, 3), DictationCheckpointSegmentKind::checkpoint, "Editor", first.sessionID,
                     Date{700'000'001.0});
  killing.armed = true;
  SecureInputRig s;
  s.secure.setRecoveryQueue(&queue);
  s.rig.dictation.mode = VoiceCaptureMode::dictation;
  s.secure.activateSecureInputPrivacyBoundary();
  ::_exit(3);  // the purge made no store write: the kill point was never reached
}();

TEST_F(SecureInputPrivacyBoundaryTest, APurgeKilledBetweenItsStepsIsFinishedByTheNextLaunch) {
  for (const char* point : {"before", "after"}) {
    SCOPED_TRACE(point);
    testing::TemporaryDirectory run;
    const auto ending = testing::runReexecutedChild(
        {{kPurgeKillFolder, run.path().string()}, {kPurgeKillPoint, point}, {"HOME", run.path().string()}});
    ASSERT_TRUE(ending.signaled) << "exit status " << ending.status;
    ASSERT_EQ(ending.signal, SIGKILL);
    testing::ScopedEnvironment sameUser;
    sameUser.set("HOME", run.path().string());
    const auto marker = SecureInputRig::marker();
    ASSERT_TRUE(std::filesystem::exists(marker)) << "the crash left the marker";

    testing::FixedKeyProvider keys;
    SecureLocalStore store(run.path() / "runtime.sqlite3", keys);
    SecureDictationCheckpointSlotStore stored(purgeOwner, store, 8);
    DictationCheckpointRecoveryQueue queue(stored, 3);
    if (std::string(point) == "before") {
      EXPECT_TRUE(queue.hasSegments()) << "nothing was removed yet";
    }

    SecureInputRig next;
    next.secure.setRecoveryQueue(&queue);
    next.secure.discardPreviousTurnArtifacts("launch_session_boundary", false);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(queue.hasSegments());
    DictationCheckpointRecoveryQueue reopened(stored, 3);
    EXPECT_FALSE(reopened.hasSegments());
    std::lock_guard guard(reopened.lock());
    EXPECT_FALSE(reopened.deliveryIntentUnlocked());
  }
}

}  // namespace
}  // namespace roridud
