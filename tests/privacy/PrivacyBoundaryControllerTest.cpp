/*
 * Raises privacy boundaries on a controller wired to test doubles and checks what it leaves
 * behind. PrivacyBoundaryRig joins the controller with the fence, the interface state and the
 * doubles, which append their lines to one shared trace, so a step's place in the trace is its
 * place in time. A test first puts the state it needs into the doubles, then calls the controller,
 * then compares the trace, the capture blocks or the fence's epoch. Work the controller posts for
 * later runs only when the test drains rig.main, and retries wait for rig.clock to be advanced by
 * hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "PrivacyTestDoubles.hpp"

namespace roridud {
namespace {

using testing::PrivacyBoundaryRig;
using testing::Trace;
using testing::turnNumbered;
using ScreenContextState = PrivacyBoundaryServices::ScreenContextState;

// The fn gesture and a running dictation capture with its turn, as a boundary finds them.
void startDictation(PrivacyBoundaryRig& rig) {
  rig.dictation.turn = turnNumbered(1);
  rig.dictation.mode = VoiceCaptureMode::dictation;
  rig.dictation.arbiterBusy = true;
  // Both permits are taken while the fence is open, so they carry the epoch that a later boundary
  // leaves behind. currentPermit() is empty once the fence is blocked, so this helper has to run
  // before any boundary.
  rig.dictation.gesturePermit = rig.boundary.currentPermit();
  rig.dictation.capturePermit = rig.boundary.currentPermit();
  // A failing ASSERT returns from this helper only; the calling test runs on.
  ASSERT_TRUE(rig.ingress.authorize({1, 1}, 1, *rig.boundary.currentPermit()).has_value());
}

TEST(PrivacyBoundaryControllerTest, RaisingRevokesEverythingInItsFixedOrder) {
  PrivacyBoundaryRig rig;
  startDictation(rig);
  rig.services.screenContext = ScreenContextState::active;
  rig.boundary.handlePrivacyBoundary(PrivacyReason::systemSleep);

  // The whole trace is compared, so a step added, dropped or moved fails the test. Some lines come
  // twice: capturePermit.drop and speech.suspend belong first to the controller's own revocation
  // and then to carrying out the arbiter's cancellation, which therefore has to cope with work
  // already undone. The fence starts at epoch 1 and closing it moves it to 2, hence
  // privacy-2-blocked.
  const Trace expected = {
      "log:隐私/系统边界触发：reason=systemSleep",
      "memoryReview.cancel",
      // revoking sensitive work: the fence closes first (the rotation names the blocked epoch)
      "transcriptReview.cancel:隐私边界已撤销转写选择",
      "responses.revokeAll",
      "sealedWrite.clear",
      "lastResponse.rotate:privacy-2-blocked",
      "recentResultMenu",
      "contextHub.revoke",
      "contextEvidence.clear",
      "deliveryLanes.revokeActive",
      "unifiedVoiceTurn.cancel",
      // fn gesture, block, capture permit and ingress, prompts, speech
      "fnGesture.idle",
      "bounded.swallowFnUp.clear",
      "capturePermit.drop",
      "promptWork.revoke",
      "speech.cancelAll",
      "speech.suspend",
      // the arbiter answers with its cancellation, carried out at once
      "arbiter.privacyBoundary:systemSleep",
      "manualCapture.cancelPreparation:语音采集因隐私/系统状态暂停",
      "turn.settleAborted:quiet",
      "log:语音采集因隐私/系统状态暂停",
      "capturePermit.drop",
      "capture.stopForBoundary",
      "agentVoice.resume",
      "speech.suspend",
      // the last step for sleep: screen-context shutdown
      "screen.closeGate",
      "screen.pause",
      "screen.capsule:Mac privacy boundary",
      "screen.cancelCapture",
      "screen.clear",
      "screen.menu",
  };
  EXPECT_EQ(rig.trace, expected);
  EXPECT_TRUE(rig.boundary.systemSleepCaptureBlocked());
  EXPECT_TRUE(rig.fence->isBlocked());
  EXPECT_FALSE(rig.dictation.capturePermit);
  EXPECT_FALSE(rig.dictation.gesturePermit);
  // The generation that startDictation authorized is withdrawn from the ingress too, not merely
  // the permits the dictation held.
  EXPECT_FALSE(rig.ingress.resourceSnapshot().captureGeneration);
  EXPECT_EQ(rig.interfaceState.state(), AppState::idle);
}

// Closing moves the epoch from 1 to 2 and the resume within the same call from 2 to 3, so the last
// rotation reads privacy-3-open.
TEST(PrivacyBoundaryControllerTest, ReasonsWithoutABlockEndInAResumeThatReopensTheFence) {
  PrivacyBoundaryRig rig;
  rig.services.screenContext = ScreenContextState::paused;
  rig.boundary.handlePrivacyBoundary(PrivacyReason::routeChanged);
  // The idle arbiter has nothing to cancel; the resume attempt follows the status.
  const Trace expected = {"agentVoice.resume",     "speech.suspend",   "lastResponse.rotate:privacy-3-open",
                          "recentResultMenu",      "contextHub.resume", "speech.resume",
                          "agentVoice.resume",     "screen.prepareEnable", "screen.resume",
                          "screen.openGate",       "screen.menu",       "memoryReview.reevaluate"};
  // Only the last twelve lines are compared, since the revocation before them is spelled out in
  // the sleep test. The iterator arithmetic needs a trace at least as long as the expected one.
  EXPECT_EQ(Trace(rig.trace.end() - static_cast<std::ptrdiff_t>(expected.size()), rig.trace.end()), expected);
  EXPECT_EQ(std::count(rig.trace.begin(), rig.trace.end(), "arbiter.privacyBoundary:routeChanged"), 1);
}

TEST(PrivacyBoundaryControllerTest, EachReasonSetsItsBlockAndMovesTheEpochAsTheFenceRules) {
  struct Case {
    PrivacyReason reason;
    bool sleep, lock, secure;
    bool fenceBlocked;
    std::uint64_t epochAdvance;
    bool screenShutDown;
  };
  // A reason that sets a block closes the fence and stops there: systemSleep goes from epoch 1 to
  // 2, an advance of 1. A reason without a block closes and reopens it within one call: user goes
  // from 1 to 2 to 3, an advance of 2. The loop builds a new rig for each row, since blocks and
  // epochs would otherwise carry over.
  const Case cases[] = {
      {PrivacyReason::systemSleep, true, false, false, true, 1, true},
      {PrivacyReason::screenLocked, false, true, false, true, 1, true},
      {PrivacyReason::secureInput, false, false, true, true, 1, true},
      {PrivacyReason::permissionRevoked, false, false, false, false, 2, false},
      {PrivacyReason::user, false, false, false, false, 2, false},
      {PrivacyReason::routeChanged, false, false, false, false, 2, false},
      {PrivacyReason::detectorUnavailable, false, false, false, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(privacyReasonName(c.reason)));
    PrivacyBoundaryRig rig;
    rig.services.screenContext = ScreenContextState::active;
    const auto before = rig.epoch();
    const auto permit = *rig.boundary.currentPermit();
    rig.boundary.handlePrivacyBoundary(c.reason);
    EXPECT_EQ(rig.boundary.systemSleepCaptureBlocked(), c.sleep);
    EXPECT_EQ(rig.boundary.screenLockCaptureBlocked(), c.lock);
    EXPECT_EQ(rig.boundary.secureInputCaptureBlocked(), c.secure);
    EXPECT_EQ(rig.fence->isBlocked(), c.fenceBlocked);
    EXPECT_EQ(rig.epoch() - before, c.epochAdvance);
    EXPECT_EQ(std::count(rig.trace.begin(), rig.trace.end(), "screen.pause"), c.screenShutDown ? 1 : 0);
    EXPECT_FALSE(rig.boundary.acceptsPrivacyEffect(permit, std::nullopt)) << "no permit survives a boundary";
    // currentPermit() is empty under a blocked fence, so it may be dereferenced only in the rows
    // that end open.
    if (!c.fenceBlocked) {
      EXPECT_TRUE(rig.boundary.acceptsPrivacyEffect(*rig.boundary.currentPermit(), std::nullopt));
    }
  }
}

// Two blocks overlap, and each resume call lifts the one its reason names. Sleep closes the fence
// at epoch 2, the lock finds it closed and leaves it there, and only lifting the last block opens
// it, at epoch 3.
TEST(PrivacyBoundaryControllerTest, SleepAndLockHoldTheFenceUntilTheirOwnClearingEvents) {
  PrivacyBoundaryRig rig;
  const auto beforeSleep = *rig.boundary.currentPermit();
  rig.boundary.handlePrivacyBoundary(PrivacyReason::systemSleep);
  rig.boundary.handlePrivacyBoundary(PrivacyReason::screenLocked);
  EXPECT_EQ(rig.epoch(), 2u) << "a blocked fence is not advanced again";

  rig.boundary.resumeSpeechSurfaceAfterPrivacyBoundaryIfSafe(PrivacyReason::systemSleep);
  EXPECT_FALSE(rig.boundary.systemSleepCaptureBlocked());
  EXPECT_TRUE(rig.fence->isBlocked()) << "the screen is still locked";
  EXPECT_FALSE(rig.boundary.currentPermit());

  rig.boundary.resumeSpeechSurfaceAfterPrivacyBoundaryIfSafe(PrivacyReason::screenLocked);
  EXPECT_FALSE(rig.fence->isBlocked());
  EXPECT_EQ(rig.epoch(), 3u);
  // The permit from epoch 1 stays refused under the open fence of epoch 3, so work begun before
  // sleep cannot take effect after waking.
  EXPECT_FALSE(rig.boundary.acceptsPrivacyEffect(beforeSleep, std::nullopt));
  EXPECT_TRUE(rig.boundary.acceptsPrivacyEffect(*rig.boundary.currentPermit(), std::nullopt));
}

// The probe is read live: switching it on refuses a current permit before any boundary is raised.
// The user reason sets no block of its own, but with the probe still on the call ends in the
// secure-input block and a closed fence instead of a resume.
TEST(PrivacyBoundaryControllerTest, SecureInputStillOnTurnsAResumeIntoABlock) {
  PrivacyBoundaryRig rig;
  const auto permit = *rig.boundary.currentPermit();
  rig.secureInput.set(true);
  EXPECT_FALSE(rig.boundary.acceptsPrivacyEffect(permit, std::nullopt));
  rig.boundary.handlePrivacyBoundary(PrivacyReason::user);
  EXPECT_TRUE(rig.boundary.secureInputCaptureBlocked());
  EXPECT_TRUE(rig.fence->isBlocked());
  EXPECT_EQ(std::count(rig.trace.begin(), rig.trace.end(), "contextHub.resume"), 0);
}

TEST(PrivacyBoundaryControllerTest, AcceptsAnEffectOnlyUnderItsEpochAndItsExactTurn) {
  PrivacyBoundaryRig rig;
  const auto permit = *rig.boundary.currentPermit();
  const TurnReference turn = turnNumbered(4, 9, TurnMode::dictate);
  rig.dictation.turn = turn;
  struct Case {
    const char* name;
    std::optional<TurnReference> asked;
    bool accepted;
  };
  const Case cases[] = {
      {"no turn ignores the active one", std::nullopt, true},
      {"the same turn", turn, true},
      {"another identifier", turnNumbered(5, 9), false},
      {"another generation", turnNumbered(4, 10), false},
      {"another mode", turnNumbered(4, 9, TurnMode::agent), false},
  };
  for (const Case& c : cases) EXPECT_EQ(rig.boundary.acceptsPrivacyEffect(permit, c.asked), c.accepted) << c.name;
  rig.dictation.turn.reset();
  EXPECT_FALSE(rig.boundary.acceptsPrivacyEffect(permit, turn)) << "no active turn";
  // An epoch ahead of the fence's is refused like an old one, so the check is for the same epoch
  // and not for at least that one.
  EXPECT_FALSE(rig.boundary.acceptsPrivacyEffect(PrivacyEffectPermit{permit.epoch + 1}, std::nullopt));
  // Setting the flag directly raises no boundary, so the epoch still matches the permit and the
  // refusal can only come from the block.
  rig.boundary.setScreenLockCaptureBlocked(true);
  EXPECT_FALSE(rig.boundary.acceptsPrivacyEffect(permit, std::nullopt)) << "a capture block refuses with an open fence";
}

// The request identifier ties a rejection to the start it was meant for. One that names another
// request leaves everything alone; otherwise it could tear down a capture it has nothing to do
// with.
TEST(PrivacyBoundaryControllerTest, ALateCaptureStartAfterABoundaryIsRefused) {
  PrivacyBoundaryRig rig;
  const Uuid request = Uuid::random();
  rig.dictation.pendingManualCapture = request;
  rig.dictation.mode = VoiceCaptureMode::dictation;
  rig.boundary.rejectPendingManualCaptureForPrivacy(Uuid::random(), TurnMode::dictate);
  EXPECT_TRUE(rig.trace.empty()) << "another request is not this one";

  rig.dictation.gesturePermit = rig.boundary.currentPermit();
  rig.boundary.rejectPendingManualCaptureForPrivacy(request, TurnMode::dictate);
  const Trace expected = {"manualCapture.clear",     "engine.cancelPreparation", "capturePermit.drop",
                          "capture.stopForBoundary", "fnGesture.idle",           "sessionEffect.abortFailed"};
  EXPECT_EQ(rig.trace, expected);
  EXPECT_FALSE(rig.dictation.gesturePermit);
  EXPECT_EQ(rig.interfaceState.state(), AppState::error);

  rig.trace.clear();
  // The first rejection cleared the pending request, so it is set again. With a turn active the
  // failure ends in that turn's settlement, with notify where a raised boundary settles quietly;
  // without one it ended in sessionEffect.abortFailed.
  rig.dictation.pendingManualCapture = request;
  rig.dictation.turn = turnNumbered(2);
  rig.boundary.rejectPendingManualCaptureForPrivacy(request, TurnMode::dictate);
  EXPECT_EQ(rig.trace.back(), "turn.settleAborted:notify");
}

// With no turn set, no settlement appears in either round. The dictation's capture is cleared in
// both, but the audio buffer is left alone while the bounded recording owns the microphone.
TEST(PrivacyBoundaryControllerTest, CancellingWithoutATurnClearsTheCaptureAndItsBufferUnlessABoundedRecordingOwnsIt) {
  for (const bool boundedOwns : {false, true}) {
    PrivacyBoundaryRig rig;
    rig.bounded.recordingOwnsMicrophone = boundedOwns;
    rig.dictation.mode = VoiceCaptureMode::dictation;
    rig.boundary.cancelCaptureAndTurnForPrivacyBoundary("why");
    Trace expected = {"manualCapture.cancelPreparation:why", "capture.clear"};
    if (!boundedOwns) expected.push_back("captureBuffer.cancel");
    expected.push_back("log:why");
    EXPECT_EQ(rig.trace, expected);
  }
}

TEST(PrivacyBoundaryControllerTest, BoundedRecordingOwnsTheMicrophone) {
  PrivacyBoundaryRig rig;
  rig.bounded.recordingOwnsMicrophone = true;
  rig.bounded.recordingBridge = true;
  rig.bounded.recordingSession = Uuid::random();
  rig.boundary.handlePrivacyBoundary(PrivacyReason::screenLocked);
  EXPECT_EQ(std::count(rig.trace.begin(), rig.trace.end(), "capture.stopForBoundary"), 0);
  // rig.main has not been drained here, so the stop is asked for within the handler itself. The
  // interface then shows processing, not the idle that a stopped dictation leaves.
  EXPECT_EQ(std::count(rig.trace.begin(), rig.trace.end(), "bounded.recording.stopCaptureAsync"), 1);
  EXPECT_EQ(rig.interfaceState.state(), AppState::processing);
}

TEST(PrivacyBoundaryControllerTest, ABusyRecordingBridgeIsCalledTwentyOneTimesAtMostAndASecondBoundaryStartsNoSecondCall) {
  PrivacyBoundaryRig rig;
  rig.bounded.recordingBridge = true;
  rig.bounded.recordingSession = Uuid::random();
  // More busy answers than calls are allowed, so the retry limit ends the sequence and not the
  // bridge.
  rig.bounded.busyAnswers = 100;
  rig.boundary.handlePrivacyBoundary(PrivacyReason::systemSleep);
  rig.boundary.handlePrivacyBoundary(PrivacyReason::routeChanged);
  const auto calls = [&rig] {
    // Matching by prefix counts the final consume line along with the calls, which is why 21 calls
    // give 22.
    return std::count_if(rig.trace.begin(), rig.trace.end(),
                         [](const std::string& line) { return line.rfind("bounded.recording.", 0) == 0; });
  };
  EXPECT_EQ(calls(), 0) << "the call runs after the handler returned";
  rig.main.runUntilIdle();
  EXPECT_EQ(calls(), 1);
  // Each round stops at 49 ms to show that no call came early, then completes the 50 ms. One call
  // was made before the loop, so round 0 still counts 1 and ends with 2; after 20 rounds there are
  // 21.
  for (int retry = 0; retry < 20; ++retry) {
    rig.clock.advance(std::chrono::milliseconds(49));
    rig.main.runUntilIdle();
    EXPECT_EQ(calls(), retry + 1) << "0.05 s apart";
    rig.clock.advance(std::chrono::milliseconds(1));
    rig.main.runUntilIdle();
  }
  EXPECT_EQ(rig.trace.back(), "bounded.recording.consume:busy");
  EXPECT_EQ(calls(), 22) << "21 calls and the last result consumed unchanged";
  EXPECT_EQ(rig.trace.end()[-2], "bounded.recording.boundary@21") << "the authority is read anew for every call";
  EXPECT_FALSE(rig.boundary.boundedRecordingAuthorityRefreshInFlight());
}

// detectorUnavailable reaches the conversation as an explicit stop, permissionRevoked as a
// boundary. The secureInput boundary in between arrives while the stop is unfinished and adds no
// call.
TEST(PrivacyBoundaryControllerTest, TheBoundedConversationGetsTheMappedReasonOrAnExplicitStopOnce) {
  PrivacyBoundaryRig rig;
  rig.bounded.conversationBridge = true;
  rig.bounded.conversationTurn = true;
  rig.boundary.handlePrivacyBoundary(PrivacyReason::detectorUnavailable);
  rig.boundary.handlePrivacyBoundary(PrivacyReason::secureInput);
  rig.main.runUntilIdle();
  EXPECT_EQ(std::count(rig.trace.begin(), rig.trace.end(), "bounded.conversation.stop"), 1);
  EXPECT_EQ(std::count(rig.trace.begin(), rig.trace.end(), "bounded.conversation.boundary"), 0);
  ASSERT_EQ(rig.bounded.conversationDone.size(), 1u);
  // The refresh counts as in flight until the bridge's completion runs. Without this call the
  // permissionRevoked boundary below would still meet an unfinished stop.
  rig.bounded.conversationDone.front()();
  EXPECT_FALSE(rig.boundary.boundedConversationAuthorityRefreshInFlight());
  rig.boundary.handlePrivacyBoundary(PrivacyReason::permissionRevoked);
  rig.main.runUntilIdle();
  EXPECT_EQ(std::count(rig.trace.begin(), rig.trace.end(), "bounded.conversation.boundary"), 1);
}

// A failing clean-up must not cut the sequence short: the rotation and the screen clearing each
// leave a log line, and the last step, screen.menu, still follows.
TEST(PrivacyBoundaryControllerTest, FailedCleanUpsAreLoggedAndTheBoundaryStillCompletes) {
  PrivacyBoundaryRig rig;
  rig.services.failRotation = true;
  rig.services.failScreenClear = true;
  rig.services.screenContext = ScreenContextState::active;
  rig.boundary.handlePrivacyBoundary(PrivacyReason::secureInput);
  EXPECT_NE(std::find(rig.trace.begin(), rig.trace.end(), "log:最近结果隐私 epoch 清理未能持久化；内存 authority 已撤销"),
            rig.trace.end());
  EXPECT_NE(std::find(rig.trace.begin(), rig.trace.end(),
                      "log:屏幕上下文隐私清理未完成；检索已关闭，密文仅等待 TTL/下次清理"),
            rig.trace.end());
  EXPECT_EQ(rig.trace.back(), "screen.menu");
}

// Equality with a one-entry trace also shows that the alarm sets off no other recorded step.
TEST(PrivacyBoundaryControllerTest, TheAlarmIsBasso) {
  PrivacyBoundaryRig rig;
  rig.boundary.soundRecordingInterruptionAlarm();
  EXPECT_EQ(rig.trace, Trace{"alarm:Basso"});
}

}  // namespace
}  // namespace roridud
