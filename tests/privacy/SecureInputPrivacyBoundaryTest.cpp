#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "PrivacyTestDoubles.hpp"
#include "delivery/SecureInputActivationDebounce.hpp"
#include "privacy/DictationRecoveryPrivacyParticipant.hpp"
#include "privacy/SecureInputPrivacyBoundary.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

using testing::PrivacyBoundaryRig;
using testing::Trace;
using namespace std::chrono_literals;

// Durability's side, traced: its purge and its clean-up, each answering as told.
class TracingRecovery final : public DictationRecoveryPrivacyParticipant {
 public:
  explicit TracingRecovery(Trace& trace) : trace_(trace) {}
  bool holdsDurableMaterial() const override { return holdsMaterial; }
  bool secureCleanupBlocked() const override { return false; }
  bool purgeDurableDictationRecoveryForSecureInput() override {
    trace_.push_back("recovery.purge");
    return finishes;
  }
  bool discardPreviousTurnArtifacts(const std::string& reason) override {
    trace_.push_back("recovery.discardPrevious:" + reason);
    return finishes;
  }
  bool holdsMaterial = false;
  bool finishes = true;

 private:
  Trace& trace_;
};

// The boundary rig with the secure-input boundary on top.
struct SecureInputRig {
  explicit SecureInputRig(bool probeReportsChanges = false) : rig(probeReportsChanges) {
    secure.setDictation(&rig.dictation);
  }

  PrivacyBoundaryRig rig;
  SecureInputActivationDebounce debounce;
  TracingRecovery recovery{rig.trace};
  SecureInputPrivacyBoundary secure{{rig.main, rig.clock, rig.boundary, rig.interfaceState, rig.secureInput, debounce,
                                     rig.services, recovery,
                                     [this](std::string_view line) { rig.trace.push_back("log:" + std::string(line)); }}};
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

// What the user's action said while secure input was on (a key typed into a password field, then imported) stays
// on the status line as the boundary lowers; over the boundary's own words the lowering is said.
TEST_F(SecureInputPrivacyBoundaryTest, TheLoweredBoundaryIsSaidOnlyOverTheRaisedOne) {
  SecureInputRig s;
  for (const bool userActed : {true, false}) {
    s.rig.secureInput.set(true);
    s.secure.activateSecureInputPrivacyBoundary();
    if (userActed) s.rig.interfaceState.set(AppState::idle, "E2EE pairing key 已安全写入 Keychain");
    const std::uint64_t shown = s.rig.interfaceState.stateGeneration();
    s.rig.secureInput.set(false);
    s.secure.clearSecureInputPrivacyBoundaryIfPossible();
    EXPECT_FALSE(s.rig.boundary.secureInputCaptureBlocked()) << userActed;
    EXPECT_EQ(s.rig.interfaceState.stateGeneration(), userActed ? shown : shown + 1) << userActed;
    EXPECT_EQ(s.rig.interfaceState.state(), AppState::idle) << userActed;
  }
}

TEST_F(SecureInputPrivacyBoundaryTest, WhileIdleTheBoundaryRisesWithoutAPurge) {
  SecureInputRig s;
  s.secure.activateSecureInputPrivacyBoundary();
  EXPECT_TRUE(s.rig.fence->isBlocked());
  EXPECT_EQ(std::count(s.rig.trace.begin(), s.rig.trace.end(), "recovery.purge"), 0);
  EXPECT_EQ(s.rig.interfaceState.state(), AppState::error);
}

// Whatever is live or held (a dictation, or recovery material with nothing live) is purged by durability's own
// purge, after the boundary took the capture and the turn.
TEST_F(SecureInputPrivacyBoundaryTest, WithSomethingToLoseTheBoundaryAsksDurabilityToPurge) {
  {
    SecureInputRig s;
    s.rig.dictation.mode = VoiceCaptureMode::dictation;
    s.rig.dictation.turn = testing::turnNumbered(1);
    s.rig.dictation.arbiterBusy = true;
    s.secure.activateSecureInputPrivacyBoundary();
    const auto settled = std::find(s.rig.trace.begin(), s.rig.trace.end(), "turn.settleAborted:quiet");
    const auto purged = std::find(s.rig.trace.begin(), s.rig.trace.end(), "recovery.purge");
    ASSERT_NE(purged, s.rig.trace.end());
    EXPECT_LT(settled, purged);
    EXPECT_EQ(std::count(s.rig.trace.begin(), s.rig.trace.end(), "recovery.purge"), 1);
  }
  {
    SecureInputRig s;
    s.recovery.holdsMaterial = true;
    s.secure.activateSecureInputPrivacyBoundary();
    EXPECT_EQ(std::count(s.rig.trace.begin(), s.rig.trace.end(), "recovery.purge"), 1);
    EXPECT_EQ(s.rig.interfaceState.state(), AppState::error);
  }
}

TEST_F(SecureInputPrivacyBoundaryTest, ThePreviousSessionsCleanUpIsDurabilitysAndTheStatusResetFollowsIt) {
  SecureInputRig s;
  s.rig.interfaceState.set(AppState::error, std::string("old failure"));
  s.recovery.finishes = false;
  EXPECT_FALSE(s.secure.discardPreviousTurnArtifacts("launch_session_boundary", false));
  EXPECT_EQ(s.rig.interfaceState.state(), AppState::error) << "no reset asked";
  s.recovery.finishes = true;
  EXPECT_TRUE(s.secure.discardPreviousTurnArtifacts("fresh_voice_gesture", true));
  const Trace expected = {"recovery.discardPrevious:launch_session_boundary", "recovery.discardPrevious:fresh_voice_gesture"};
  EXPECT_EQ(s.rig.trace, expected);
  EXPECT_EQ(s.rig.interfaceState.state(), AppState::idle);
  // While a capture runs, the status belongs to it.
  s.rig.interfaceState.set(AppState::error, std::string("old failure"));
  s.rig.dictation.mode = VoiceCaptureMode::dictation;
  (void)s.secure.discardPreviousTurnArtifacts("fresh_voice_gesture", true);
  EXPECT_EQ(s.rig.interfaceState.state(), AppState::error);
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

}  // namespace
}  // namespace roridud
