/*
 * Checks how a login-session record turns into permission to capture: first the pure
 * classification of one record, then the observer that applies the answer to the privacy boundary,
 * the status line and the log. LifecycleRig joins the observer to the shared boundary rig and to
 * scripted session and permission sources. A session test scripts the record, calls
 * initializePrivacyLifecycle and then feeds in events by hand, while the permission tests call
 * enforcePermissionPrivacyBoundary directly. Time moves only when a test advances the clock, and
 * work queued on the main executor runs when the test drains it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "PrivacyTestDoubles.hpp"
#include "platform/sim/ScriptedLoginSessionSource.hpp"
#include "platform/sim/ScriptedPermissionPort.hpp"
#include "privacy/LocalLoginSessionPrivacyProbe.hpp"
#include "privacy/PrivacyLifecycleObserver.hpp"

namespace roridud {
namespace {

using testing::PrivacyBoundaryRig;
using State = LocalLoginSessionPrivacyState;
using Probe = LocalLoginSessionPrivacyProbe;
using namespace std::chrono_literals;

// Baseline that classifies as available when `user` is the expected id. Other rows change one
// field of it, so a different answer comes from that field alone.
LoginSessionRecord availableRecord(std::int64_t user) {
  return {{Probe::kScreenIsLockedKey, false},
          {Probe::kOnConsoleKey, true},
          {Probe::kLoginDoneKey, true},
          {Probe::kUserIDKey, user}};
}

TEST(LocalLoginSessionPrivacyProbeTest, ClassifiesStrictly) {
  constexpr std::uint32_t me = 501;
  // Replaces one key of the baseline, or erases it for nullopt, which keeps a missing key apart
  // from one with a wrong value.
  const auto with = [](const char* key, std::optional<LoginSessionValue> value) {
    LoginSessionRecord record = availableRecord(me);
    if (value) {
      record[key] = *value;
    } else {
      record.erase(key);
    }
    return record;
  };
  struct Case {
    const char* name;
    std::optional<LoginSessionRecord> record;
    State expected;
  };
  // A readable value that speaks against this session gives boundary; a required value that is
  // missing or unreadable gives indeterminate. The lock key is the exception, since its absence
  // counts as unlocked. Numbers 0 and 1 pass as lock values but 2 does not. For the user, 502 is a
  // valid id that differs from 501, hence boundary, while 1 << 32 is 4294967296, one past the
  // largest 32-bit id, and must not be cut down to 0 and compared.
  const Case cases[] = {
      {"no record", std::nullopt, State::indeterminate},
      {"everything fine", availableRecord(me), State::available},
      {"lock key absent", with(Probe::kScreenIsLockedKey, std::nullopt), State::available},
      {"locked", with(Probe::kScreenIsLockedKey, true), State::boundary},
      {"locked as number 1", with(Probe::kScreenIsLockedKey, std::int64_t{1}), State::boundary},
      {"unlocked as number 0", with(Probe::kScreenIsLockedKey, std::int64_t{0}), State::available},
      {"lock as number 2", with(Probe::kScreenIsLockedKey, std::int64_t{2}), State::indeterminate},
      {"lock as text", with(Probe::kScreenIsLockedKey, std::string("yes")), State::indeterminate},
      {"not on console", with(Probe::kOnConsoleKey, false), State::boundary},
      {"console absent", with(Probe::kOnConsoleKey, std::nullopt), State::indeterminate},
      {"login not done", with(Probe::kLoginDoneKey, false), State::boundary},
      {"login state unknown", with(Probe::kLoginDoneKey, std::string("opening")), State::indeterminate},
      {"another user", with(Probe::kUserIDKey, std::int64_t{502}), State::boundary},
      {"user missing", with(Probe::kUserIDKey, std::nullopt), State::indeterminate},
      {"negative user", with(Probe::kUserIDKey, std::int64_t{-1}), State::indeterminate},
      {"user beyond 32 bits", with(Probe::kUserIDKey, std::int64_t{1} << 32), State::indeterminate},
      {"user as a Boolean", with(Probe::kUserIDKey, true), State::indeterminate},
      {"user as a whole double", with(Probe::kUserIDKey, 501.0), State::available},
  };
  for (const Case& c : cases) EXPECT_EQ(Probe::classify(c.record, me), c.expected) << c.name;
}

TEST(LocalLoginSessionPrivacyProbeTest, ForThisUserUsesTheRealUser) {
  EXPECT_EQ(Probe::forThisUser(availableRecord(static_cast<std::int64_t>(::getuid()))), State::available);
  // Widening to 64 bits comes before the addition, so the sum cannot wrap in the narrower id type:
  // a real user id of 1000 is tested against 1001.
  EXPECT_EQ(Probe::forThisUser(availableRecord(static_cast<std::int64_t>(::getuid()) + 1)), State::boundary);
}

// The observer is declared last because its initializer refers to the members above it, which are
// then built before it and destroyed after it. The log callback holds `this`, so a rig has to stay
// at the address where it was built.
struct LifecycleRig {
  LifecycleRig() { observer.setDictation(&rig.dictation); }
  PrivacyBoundaryRig rig;
  ScriptedLoginSessionSource sessions;
  ScriptedPermissionPort permission;
  std::vector<std::string> logs;
  PrivacyLifecycleObserver observer{{rig.boundary, rig.interfaceState, permission, rig.bounded, sessions,
                                     [this](std::string_view line) { logs.emplace_back(line); }}};
};

TEST(PrivacyLifecycleObserverTest, LaunchLiftsTheLockBlockOnlyForAnAvailableSession) {
  struct Case {
    std::optional<LoginSessionRecord> record;
    State expected;
  };
  const Case cases[] = {{availableRecord(::getuid()), State::available},
                        {availableRecord(static_cast<std::int64_t>(::getuid()) + 1), State::boundary},
                        {std::nullopt, State::indeterminate}};
  for (const Case& c : cases) {
    // A fresh rig for each row starts with the lock block already lifted by PrivacyBoundaryRig, so
    // the two unavailable rows pass only if initialization raises it again.
    LifecycleRig l;
    l.sessions.setRecord(c.record);
    l.observer.initializePrivacyLifecycle();
    EXPECT_EQ(l.observer.launchState(), c.expected);
    EXPECT_TRUE(l.sessions.observed());
    const bool available = c.expected == State::available;
    EXPECT_EQ(l.rig.boundary.screenLockCaptureBlocked(), !available);
    EXPECT_EQ(l.rig.fence->isBlocked(), !available);
  }
}

// A session source whose initial record the test delivers when it chooses, as the real adapter posts it once its
// own thread has read the session.
class HeldLoginSessionSource final : public LoginSessionSource {
 public:
  void observe(Handlers handlers) override { handlers_ = std::move(handlers); }
  Handlers handlers_;
};

TEST(PrivacyLifecycleObserverTest, CaptureStaysBlockedUntilTheSessionIsRead) {
  PrivacyBoundaryRig rig;
  HeldLoginSessionSource sessions;
  ScriptedPermissionPort permission;
  PrivacyLifecycleObserver observer{{rig.boundary, rig.interfaceState, permission, rig.bounded, sessions, {}}};
  observer.setDictation(&rig.dictation);
  observer.initializePrivacyLifecycle();
  // Empty means the session has not been read yet, which is distinct from indeterminate, the
  // answer when the source delivers no record.
  EXPECT_FALSE(observer.launchState());
  EXPECT_TRUE(rig.boundary.screenLockCaptureBlocked());
  EXPECT_TRUE(rig.boundary.anyCaptureBlocked()) << "a press before the session is read records nothing";

  sessions.handlers_.initialRecord(availableRecord(::getuid()));
  EXPECT_EQ(observer.launchState(), State::available);
  EXPECT_FALSE(rig.boundary.anyCaptureBlocked());
  sessions.handlers_.sessionDidResignActive();  // the events that follow the record still count
  EXPECT_TRUE(rig.boundary.anyCaptureBlocked());
  EXPECT_FALSE(rig.boundary.currentPermit());
}

// A session that cannot be confirmed keeps capture blocked and says so, once, in the log and the status line,
// instead of "就绪" over a key that does nothing; the idle title returns with the session.
TEST(PrivacyLifecycleObserverTest, AnUnconfirmedSessionIsShownAsTheReasonUntilItComesBack) {
  struct Case {
    const char* name;
    std::optional<LoginSessionRecord> record;
    bool reachable;
    std::string_view detail;
  };
  const Case cases[] = {
      {"logind unreachable", std::nullopt, false, PrivacyLifecycleObserver::kSessionUnreachableDetail},
      {"another user's session", availableRecord(static_cast<std::int64_t>(::getuid()) + 1), true,
       PrivacyLifecycleObserver::kSessionNotInFrontDetail},
  };
  for (const Case& c : cases) {
    LifecycleRig l;
    l.sessions.setRecord(c.record);
    l.sessions.setReachable(c.reachable);
    l.observer.initializePrivacyLifecycle();
    // Draining the executor before counting means a second log line posted late would show up in
    // the count of 1.
    l.rig.main.runUntilIdle();
    EXPECT_EQ(l.rig.interfaceState.state(), AppState::error) << c.name;
    EXPECT_EQ(l.logs.size(), 1u) << c.name;
    EXPECT_FALSE(l.rig.boundary.currentPermit()) << c.name << ": nothing may record";

    l.sessions.setReachable(true);
    l.sessions.becomeActive();  // the adapter reached the session and found it in front
    EXPECT_EQ(l.rig.interfaceState.state(), AppState::idle) << c.name;
    EXPECT_TRUE(l.rig.boundary.currentPermit()) << c.name;
    // One line for the blocked launch plus one for the recovery.
    EXPECT_EQ(l.logs.size(), 2u) << c.name;
  }
}

TEST(PrivacyLifecycleObserverTest, ALostSessionManagerBlocksCaptureUntilItAnswersAgain) {
  LifecycleRig l;
  l.sessions.setRecord(availableRecord(::getuid()));
  l.observer.initializePrivacyLifecycle();
  EXPECT_EQ(l.logs, std::vector<std::string>{"登录会话已确认"});
  EXPECT_TRUE(l.rig.boundary.currentPermit());
  l.logs.clear();

  l.sessions.loseSessionManager();
  EXPECT_TRUE(l.rig.boundary.screenLockCaptureBlocked());
  EXPECT_FALSE(l.rig.boundary.currentPermit());
  EXPECT_EQ(l.rig.interfaceState.state(), AppState::error);
  // ASSERT stops the test here on a wrong count, because the next line indexes element 0.
  ASSERT_EQ(l.logs.size(), 1u);
  EXPECT_EQ(l.logs[0], "系统总线连接已断开；登录会话状态未知，听写保持关闭，正在重新连接");

  l.sessions.resignActive();  // reconnected, and the session is locked: still blocked
  EXPECT_FALSE(l.rig.boundary.currentPermit());
  l.sessions.becomeActive();
  EXPECT_TRUE(l.rig.boundary.currentPermit());
  EXPECT_EQ(l.rig.interfaceState.state(), AppState::idle);
}

TEST(PrivacyLifecycleObserverTest, SessionEventsRaiseAndLowerTheirBoundaries) {
  LifecycleRig l;
  l.sessions.setRecord(availableRecord(::getuid()));
  l.observer.initializePrivacyLifecycle();
  // Dereferencing relies on the available record above, since a blocked boundary gives no permit.
  // The copy is kept for the check after the events.
  const auto before = *l.rig.boundary.currentPermit();

  // Sleep and lock are separate flags that overlap here: waking clears the first while the second
  // still holds the fence shut, and it opens once both are clear.
  l.sessions.sleep();
  EXPECT_TRUE(l.rig.boundary.systemSleepCaptureBlocked());
  l.sessions.resignActive();
  EXPECT_TRUE(l.rig.boundary.screenLockCaptureBlocked());
  l.sessions.wake();
  EXPECT_FALSE(l.rig.boundary.systemSleepCaptureBlocked());
  EXPECT_TRUE(l.rig.fence->isBlocked()) << "still locked";
  l.sessions.becomeActive();
  EXPECT_FALSE(l.rig.fence->isBlocked());
  // The fence is open again, yet the old permit stays refused, so work started before the sleep
  // cannot take effect afterwards.
  EXPECT_FALSE(l.rig.boundary.acceptsPrivacyEffect(before, std::nullopt));

  // A wake without a sleep clears a flag that is already clear and reopens with a new epoch.
  const auto epoch = l.rig.epoch();
  l.sessions.wake();
  EXPECT_EQ(l.rig.epoch(), epoch + 1);
}

TEST(PrivacyLifecycleObserverTest, AWithdrawnPermissionEndsOnlyAnActiveCapture) {
  for (const auto status : {AudioCaptureAuthorizationStatus::denied, AudioCaptureAuthorizationStatus::restricted,
                            AudioCaptureAuthorizationStatus::notDetermined}) {
    LifecycleRig l;
    l.rig.boundary.setScreenLockCaptureBlocked(false);
    l.permission.set(status);
    l.observer.enforcePermissionPrivacyBoundary();
    EXPECT_TRUE(l.rig.trace.empty()) << "idle: nothing happens";

    // These three fields make the dictation look live. The busy arbiter makes TracingDictation
    // answer the boundary by cancelling through the controller, and it clears its flag first, so
    // the turn is settled once.
    l.rig.dictation.mode = VoiceCaptureMode::dictation;
    l.rig.dictation.turn = testing::turnNumbered(3);
    l.rig.dictation.arbiterBusy = true;
    l.observer.enforcePermissionPrivacyBoundary();
    EXPECT_EQ(std::count(l.rig.trace.begin(), l.rig.trace.end(), "log:隐私/系统边界触发：reason=permissionRevoked"), 1);
    EXPECT_EQ(std::count(l.rig.trace.begin(), l.rig.trace.end(), "turn.settleAborted:quiet"), 1);
    EXPECT_EQ(l.rig.interfaceState.state(), AppState::error);
    EXPECT_FALSE(l.rig.fence->isBlocked()) << "no block: the fence reopened under a new epoch";
    // 2999 ms is one short of three seconds, so the error still stands; one more millisecond makes
    // the return to idle due.
    l.rig.clock.advance(2999ms);
    l.rig.main.runUntilIdle();
    EXPECT_EQ(l.rig.interfaceState.state(), AppState::error);
    l.rig.clock.advance(1ms);
    l.rig.main.runUntilIdle();
    EXPECT_EQ(l.rig.interfaceState.state(), AppState::idle);
  }
}

TEST(PrivacyLifecycleObserverTest, TheReturnToIdleYieldsToANewerState) {
  LifecycleRig l;
  l.permission.set(AudioCaptureAuthorizationStatus::denied);
  l.rig.dictation.pendingManualCapture = Uuid::random();
  l.observer.enforcePermissionPrivacyBoundary();
  // Set before the delayed return to idle falls due. That return has to leave a newer state alone,
  // or a running recording would be shown as idle.
  l.rig.interfaceState.set(AppState::recording);
  l.rig.clock.advance(3s);
  l.rig.main.runUntilIdle();
  EXPECT_EQ(l.rig.interfaceState.state(), AppState::recording);
}

TEST(PrivacyLifecycleObserverTest, AnAuthorizedPermissionLeavesTheCaptureAlone) {
  LifecycleRig l;
  // The mode is live, so the empty trace is due to the permission and not to idleness. No status
  // is set on the port, so the test relies on its initial answer being an authorized one.
  l.rig.dictation.mode = VoiceCaptureMode::dictation;
  l.observer.enforcePermissionPrivacyBoundary();
  EXPECT_TRUE(l.rig.trace.empty());
}

}  // namespace
}  // namespace roridud
