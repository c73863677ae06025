/*
 * Drives the capture lane through starts, stops, delivery, configuration changes and teardown
 * against a scripted backend, with a manual clock and manual queues in place of threads. A start
 * returns a token at once, and its outcome arrives later through the main queue, after the
 * candidate has delivered steady audio. Stops and cancels retire the candidate; one whose end is
 * not proven poisons the lane until the backend can show that it ended. Time and queued jobs move
 * only when a test moves them, so each limit can be checked a millisecond before and exactly when
 * it falls due.
 */
#include "audio/AudioCaptureControlLane.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "platform/sim/ScriptedAudioCaptureBackend.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using Lane = AudioCaptureControlLane;
using Failure = Lane::StartFailure::Kind;
using Script = ScriptedAudioCaptureBackend::AttemptScript;

// Starts from the default script and applies the edit, so a test spells out only the behaviour it
// changes.
Script scripted(const std::function<void(Script&)>& edit) {
  Script script;
  edit(script);
  return script;
}

// Holds one lane with its collaborators and records what it reports. The clock and the queues are
// declared before the backend and the lane that use them, so they are destroyed after them.
class AudioCaptureControlLaneTest : public ::testing::Test {
 protected:
  // A job on one queue may post to another, so passes repeat until one finds all three queues
  // empty. The plus signs matter: unlike a logical "or", they run every queue in each pass.
  void runAll() {
    while (laneQueue.runUntilIdle() + timeouts.runUntilIdle() + main.runUntilIdle() > 0) {
    }
  }
  // Timers fire first, then the jobs they posted run. One large step is not the same as several
  // small ones, because jobs run between steps and can arm new timers.
  void advance(std::chrono::nanoseconds by) {
    clock.advance(by);
    runAll();
  }
  // The default of two callbacks, followed by 120 ms, is what these tests use to make a waiting
  // candidate stable. Nothing is delivered while the backend has no running capture to take it.
  void feed(int callbacks = 2, float sample = 0.25f) {
    for (int i = 0; i < callbacks; ++i) backend->deliverCallback(backend->makeCallback(480, sample));
    runAll();
  }
  // Gives no token when the lane is busy. The token only names the attempt; success or failure
  // comes through startResults once the queues have run.
  std::optional<Lane::Token> start() {
    return lane->start(Lane::kEngineHardTimeout, authorization, [this](const TimedAudioCaptureBuffer&) { ++buffers; },
                       [this](Lane::StartResult result) { startResults.push_back(result); });
  }
  // A start that becomes stable and is reported started.
  Lane::Token startStable() {
    const auto token = start();
    runAll();
    feed();
    advance(120ms);
    EXPECT_EQ(startResults.size(), 1u);
    EXPECT_TRUE(startResults.back().started());
    return *token;
  }
  void stop() {
    lane->stop([this](Lane::StopResult result) { stopResults.push_back(result); });
  }
  // Builds the expected failure for comparison. The token is optional because a start refused as
  // busy never received one.
  [[nodiscard]] Lane::StartResult failed(std::optional<Lane::Token> token, Failure kind, std::string description = {},
                                         std::string reason = {}) const {
    return {token, Lane::StartFailure{kind, std::move(description), std::move(reason)}};
  }

  ManualClock clock;
  ManualExecutor laneQueue;
  ManualExecutor timeouts;
  ManualExecutor main;
  std::shared_ptr<ScriptedAudioCaptureBackend> backend = std::make_shared<ScriptedAudioCaptureBackend>(clock);
  // Results reach the test through the main queue, so none is recorded until that queue runs.
  std::shared_ptr<Lane> lane =
      Lane::make(backend, laneQueue, timeouts, clock, [this](Job job) { main.post(std::move(job)); });
  // The authorization asks for this flag through the lambda, so changing it after a start affects
  // the next time it is consulted.
  bool outputSilent = true;
  std::shared_ptr<AudioCaptureStartupAuthorization> authorization =
      std::make_shared<AudioCaptureStartupAuthorization>(Uuid::random(), [this] { return outputSilent; });
  int buffers = 0;
  std::vector<Lane::StartResult> startResults;
  std::vector<Lane::StopResult> stopResults;
};

TEST_F(AudioCaptureControlLaneTest, StartsAStableCandidateAndTurnsOnDelivery) {
  const auto token = startStable();
  EXPECT_EQ(token.rawValue, 1u);
  EXPECT_TRUE(lane->hasActiveCapture());
  EXPECT_EQ(buffers, 0) << "nothing is delivered before activation";

  std::optional<bool> activated;
  int prepared = 0;
  // The comma expression counts the call and then returns whether the buffer has the expected 480
  // frames.
  lane->activateDelivery(token, authorization, [&](const AudioPCMBuffer& b) { return ++prepared, b.frameLength() == 480; },
                         Lane::kEngineActivationTimeout, [&](bool ok) { activated = ok; });
  runAll();
  EXPECT_EQ(activated, true);
  EXPECT_EQ(buffers, 2) << "the startup audio is flushed through prepare";
  EXPECT_EQ(prepared, 2);
  // Two startup buffers were flushed, so one live callback brings the total to three.
  feed(1);
  EXPECT_EQ(buffers, 3) << "live audio is forwarded";
  advance(Lane::kEngineActivationTimeout);
  EXPECT_TRUE(lane->hasActiveCapture()) << "the activation timeout lost and does nothing";
}

TEST_F(AudioCaptureControlLaneTest, ASecondStartIsBusyAndTheNextTokenFollowsAProvenStop) {
  // The first capture stays active, which is what makes the second start busy.
  startStable();
  EXPECT_FALSE(start());
  runAll();
  EXPECT_EQ(startResults.back(), failed(std::nullopt, Failure::busy));
  stop();
  runAll();
  EXPECT_EQ(stopResults, std::vector<Lane::StopResult>{Lane::StopResult::stopped});
  EXPECT_TRUE(lane->isIdle());
  // The number is 2 and not 3: the refused start used up no token.
  EXPECT_EQ(start(), Lane::Token{2});
}

TEST_F(AudioCaptureControlLaneTest, IdleAndPoisonedStopsAnswerAtOnce) {
  stop();
  runAll();
  EXPECT_EQ(stopResults.back(), Lane::StopResult::nothingToStop);

  // The candidate records normally, but its end cannot be proven. The stop therefore keeps it in
  // quarantine and poisons the lane.
  backend->setDefaultScript(scripted([&](Script& s) { s.retireProven = false; }));
  startStable();
  stop();
  runAll();
  EXPECT_EQ(stopResults.back(), Lane::StopResult::stopUnproved);
  EXPECT_TRUE(lane->isPoisoned());
  EXPECT_EQ(backend->quarantinedCount(), 1u);
  // A poisoned lane gives the same answer to a later stop; it does not fall back to "nothing to
  // stop".
  stop();
  runAll();
  EXPECT_EQ(stopResults.back(), Lane::StopResult::stopUnproved);
  // Unlike a busy refusal, this start does get a token, and the failure is reported under it.
  const auto refused = start();
  runAll();
  EXPECT_EQ(startResults.back(), failed(refused, Failure::restartRequired));
  EXPECT_TRUE(lane->isPoisoned()) << "a start proves nothing while the kept candidate may still record";
  EXPECT_EQ(backend->attemptCount(), 1) << "nothing new was opened";

  // The server answered after all: the next start finds the kept candidate ended and records.
  backend->proveQuarantinedEnded();
  // startStable() counts results from zero, so the earlier ones have to go. The default script is
  // restored as well, so that the new candidate can be retired normally.
  startResults.clear();
  backend->setDefaultScript(Script{});
  startStable();
  EXPECT_EQ(backend->quarantinedCount(), 0u);
}

TEST_F(AudioCaptureControlLaneTest, HardTimeoutReportsOnceAndTheLateCandidateIsRetiredForEveryStopWaiter) {
  // Both endings of the late candidate run the same steps and differ only in whether its end can
  // be proven.
  for (const bool proven : {true, false}) {
    SCOPED_TRACE(proven ? "proven" : "unproven");
    // A poisoned lane or a used token would leak into the next case, so each gets its own backend
    // and lane.
    backend = std::make_shared<ScriptedAudioCaptureBackend>(clock);
    lane = Lane::make(backend, laneQueue, timeouts, clock, [this](Job job) { main.post(std::move(job)); });
    startResults.clear();
    stopResults.clear();
    backend->scriptAttempt(scripted([&](Script& s) { s.holdStart = true; s.retireProven = proven; }));
    const auto token = start();
    runAll();
    ASSERT_TRUE(backend->hasHeldStart());
    // The limit is pinned from both sides: nothing at 4.999 s, the report at exactly 5 s.
    advance(5s - 1ms);
    EXPECT_TRUE(startResults.empty());
    advance(1ms);
    ASSERT_EQ(startResults.size(), 1u);
    EXPECT_EQ(startResults[0], failed(token, Failure::timedOut));
    // The timeout answers the caller but cannot interrupt the backend, so the start still counts
    // as in flight.
    EXPECT_TRUE(lane->hasStartInFlight());
    // Two stops queue up behind the same start, and each must get its own answer.
    stop();
    stop();
    runAll();
    EXPECT_TRUE(stopResults.empty()) << "the stop waits for the backend's start";

    backend->releaseHeldStart();
    runAll();
    // The late candidate even receives audio and the time to become stable, so a wrongly reported
    // success would show in the count below.
    feed();
    advance(120ms);
    const auto expected = proven ? Lane::StopResult::stopped : Lane::StopResult::stopUnproved;
    EXPECT_EQ(stopResults, (std::vector<Lane::StopResult>{expected, expected}));
    EXPECT_EQ(startResults.size(), 1u) << "the abandoned start is never reported again";
    EXPECT_EQ(lane->isIdle(), proven);
    EXPECT_EQ(lane->isPoisoned(), !proven);
    // A token is handed out in both cases. On the poisoned lane the refusal comes afterwards, as a
    // result.
    const auto next = start();
    ASSERT_TRUE(next.has_value());
    runAll();
    if (!proven) {
      EXPECT_EQ(startResults.back(), failed(next, Failure::restartRequired)) << "the kept candidate is not proven ended";
      EXPECT_TRUE(lane->isPoisoned());
    }
  }
}

TEST_F(AudioCaptureControlLaneTest, ADeviceOpeningAfterTheHardTimeoutIsRetiredWhenItArrives) {
  // The device opens at 6 s, one second after the 5 s limit has already been reported.
  backend->scriptAttempt(scripted([&](Script& s) { s.openDelay = 6s; }));
  const auto token = start();
  runAll();
  advance(5s);
  ASSERT_EQ(startResults.size(), 1u);
  EXPECT_EQ(startResults[0], failed(token, Failure::timedOut));
  stop();
  // Brings the clock to 6 s, when the delayed device arrives with a stop already waiting for it.
  advance(1s);
  feed();
  advance(120ms);
  EXPECT_EQ(stopResults, std::vector<Lane::StopResult>{Lane::StopResult::stopped});
  EXPECT_EQ(backend->retirementCount(), 1);
  EXPECT_TRUE(lane->isIdle());
}

TEST_F(AudioCaptureControlLaneTest, AStopWhileStartingIsAnsweredWhenTheStartEnds) {
  backend->scriptAttempt(scripted([&](Script& s) { s.holdStart = true; }));
  start();
  runAll();
  stop();
  // One second is well inside the hard limit, so the missing answer is due to the held start and
  // not to a timeout.
  advance(1s);
  EXPECT_TRUE(stopResults.empty());
  backend->releaseHeldStart();
  runAll();
  feed();
  advance(120ms);
  EXPECT_EQ(stopResults, std::vector<Lane::StopResult>{Lane::StopResult::stopped});
  EXPECT_TRUE(startResults.empty()) << "a stopped start is never reported";
}

TEST_F(AudioCaptureControlLaneTest, AGraphThatStopsByItselfDuringStartupIsRetried) {
  // The graph dies 300 ms into the attempt, before any audio has been fed.
  backend->scriptAttempt(scripted([&](Script& s) { s.graphStopsAfter = 300ms; }));
  start();
  runAll();
  advance(300ms);
  feed();  // the stopped graph's tap delivers nothing
  // 300 ms and 600 ms make up the 900 ms startup wait. The second attempt follows 200 ms after
  // that, at 1.1 s.
  advance(600ms);
  EXPECT_EQ(backend->attemptCount(), 1);
  advance(200ms);
  EXPECT_EQ(backend->attemptCount(), 2) << "engine_stopped is an unstable start";
  feed();
  advance(120ms);
  ASSERT_EQ(startResults.size(), 1u);
  EXPECT_TRUE(startResults[0].started());
}

TEST_F(AudioCaptureControlLaneTest, CancelDuringStartAbandonsItSilently) {
  backend->scriptAttempt(scripted([&](Script& s) { s.holdStart = true; }));
  const auto token = start();
  runAll();
  // The first cancel takes effect and returns true. Repeating it, or naming a token that was never
  // issued, returns false and changes nothing.
  EXPECT_TRUE(lane->cancel(*token));
  EXPECT_FALSE(lane->cancel(*token)) << "already abandoned";
  EXPECT_FALSE(lane->cancel(Lane::Token{token->rawValue + 1}));
  backend->releaseHeldStart();
  runAll();
  feed();
  advance(120ms);
  EXPECT_TRUE(startResults.empty());
  EXPECT_TRUE(lane->isIdle());
  EXPECT_EQ(backend->retirementCount(), 1);
  // Well past the 5 s limit, which would have produced a timeout report had its timer survived the
  // cancel.
  advance(10s);
  EXPECT_TRUE(startResults.empty()) << "the hard timeout was cancelled";
}

TEST_F(AudioCaptureControlLaneTest, CancelOfAnActiveCaptureRetiresIt) {
  const auto token = startStable();
  // The cancel begins the retirement, and the stop that follows must not begin another.
  EXPECT_TRUE(lane->cancel(token));
  stop();  // joins the retirement as a waiter
  runAll();
  EXPECT_EQ(stopResults, std::vector<Lane::StopResult>{Lane::StopResult::stopped});
  EXPECT_TRUE(lane->isIdle());
  EXPECT_EQ(backend->cleanRetiredCount(), 1u);
  // 5099 ms and 1 ms add up to the 5.1 s for which a cleanly retired candidate is kept.
  advance(5099ms);
  EXPECT_EQ(backend->cleanRetiredCount(), 1u);
  advance(1ms);
  EXPECT_EQ(backend->cleanRetiredCount(), 0u) << "reaped 5.1 s after the retirement";
}

// No audio arrives, so each wait lasts 900 ms. The second attempt opens at 900 + 200 = 1100 ms,
// and the third at 1100 + 900 + 350 = 2350 ms.
TEST_F(AudioCaptureControlLaneTest, UnstableStartsAreRetriedAfterTwoTenthsAndThirtyFiveHundredths) {
  start();
  runAll();
  advance(900ms);
  EXPECT_EQ(backend->attemptCount(), 1) << "no audio: the first attempt timed out";
  advance(199ms);
  EXPECT_EQ(backend->attemptCount(), 1);
  advance(1ms);
  EXPECT_EQ(backend->attemptCount(), 2);
  advance(900ms);
  advance(349ms);
  EXPECT_EQ(backend->attemptCount(), 2);
  advance(1ms);
  EXPECT_EQ(backend->attemptCount(), 3);
  feed();
  advance(120ms);
  ASSERT_EQ(startResults.size(), 1u);
  // The retries belong to one start: the caller sees a single success, still under token 1.
  EXPECT_EQ(startResults[0], (Lane::StartResult{Lane::Token{1}, std::nullopt}));
  // The two failed attempts ended less than 5.1 s ago, so neither has been reaped yet.
  EXPECT_EQ(backend->cleanRetiredCount(), 2u);
}

TEST_F(AudioCaptureControlLaneTest, ThreeUnstableAttemptsReportTheUnstableDescription) {
  const auto token = start();
  runAll();
  // The steps add up to 3249 ms, one short of the third wait's end. They are taken one by one so
  // that each retry can arm its timer before the clock moves on. The end at 3250 ms lies before
  // the 5 s limit, so the report is a backend failure and not a timeout.
  for (const auto step : {900ms, 200ms, 900ms, 350ms, 899ms}) advance(step);
  EXPECT_TRUE(startResults.empty());
  advance(1ms);
  ASSERT_EQ(startResults.size(), 1u);
  EXPECT_EQ(startResults[0], failed(token, Failure::backend, "麦克风启动后没有稳定音频；请重试", "no_audio_callback"));
  EXPECT_EQ(backend->attemptCount(), 3);
  EXPECT_TRUE(lane->isIdle());
}

// A step that failed for a passing reason (a server that answered too late, a stream failed as the one before it
// closed) is tried again within the same start, as an unstable one is: a press meets the microphone when a later
// attempt opens it, and only when every attempt failed is the start refused, with the step's code.
TEST_F(AudioCaptureControlLaneTest, AStepThatFailedForAPassingReasonIsTriedAgainWithinTheStart) {
  const auto passing = scripted([](Script& s) { s.transientFailureCode = "source_lookup_timed_out"; });
  // An empty expectation means that the start succeeds.
  struct Case {
    const char* name;
    int failing;  // attempts that fail before the default script's, which opens
    std::optional<Lane::StartFailure> expected;
  };
  const std::vector<Case> cases = {
      {"the second attempt opens", 1, std::nullopt},
      {"the third attempt opens", 2, std::nullopt},
      {"every attempt fails", 3, Lane::StartFailure{Failure::backend, "麦克风直采图启动失败", "source_lookup_timed_out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend = std::make_shared<ScriptedAudioCaptureBackend>(clock);
    lane = Lane::make(backend, laneQueue, timeouts, clock, [this](Job job) { main.post(std::move(job)); });
    startResults.clear();
    // The scripted attempts are used up first, then the default script takes over. With three of
    // them, the default is never reached.
    for (int i = 0; i < c.failing; ++i) backend->scriptAttempt(passing);
    const auto token = start();
    runAll();
    // These attempts fail at once, so only the two retry delays need to pass. When the second
    // attempt opens, the extra 350 ms still falls inside its 900 ms wait.
    advance(200ms);
    advance(350ms);
    // One more attempt than there are failures, capped at three: 1 gives 2, 2 gives 3, and 3 stays
    // at 3.
    EXPECT_EQ(backend->attemptCount(), std::min(c.failing + 1, 3));
    if (c.expected) {
      ASSERT_EQ(startResults.size(), 1u);
      EXPECT_EQ(startResults[0], (Lane::StartResult{token, c.expected}));
      EXPECT_TRUE(lane->isIdle());
      continue;
    }
    feed();
    advance(120ms);
    ASSERT_EQ(startResults.size(), 1u);
    EXPECT_EQ(startResults[0], (Lane::StartResult{token, std::nullopt}));
    EXPECT_TRUE(lane->hasActiveCapture());
  }
}

TEST_F(AudioCaptureControlLaneTest, StartFailuresAreReportedWithTheirDescriptions) {
  struct Case {
    const char* name;
    Script script;
    bool silentOutput;
    Lane::StartFailure expected;
    bool poisoned;
  };
  // The failure text comes back in the reason after "start_". When the refused graph cannot be
  // proven stopped, that outranks the refusal: the kind becomes restartRequired, without texts,
  // and the lane is poisoned. Output that is not silent is caught before the backend is asked, so
  // that case makes no attempt.
  const std::vector<Case> cases = {
      {"graph refuses to start", scripted([&](Script& s) { s.startFailureText = "AVAudioEngineStartError"; }), true,
       {Failure::backend, "麦克风直采图启动失败", "start_AVAudioEngineStartError"}, false},
      {"graph refuses and cannot be stopped", scripted([&](Script& s) { s.startFailureText = "x"; s.retireProven = false; }), true,
       {Failure::restartRequired, "", ""}, true},
      {"adapter throws", scripted([&](Script& s) { s.throwsOnStart = true; }), true, {Failure::backend, "std::runtime_error", "backend_threw"}, false},
      {"output not silent", Script{}, false,
       {Failure::backend, "音频输出尚未完成精确静音；麦克风未启动", "acoustic_output_started_before_backend_start"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend = std::make_shared<ScriptedAudioCaptureBackend>(clock);
    lane = Lane::make(backend, laneQueue, timeouts, clock, [this](Job job) { main.post(std::move(job)); });
    startResults.clear();
    backend->scriptAttempt(c.script);
    // Set before the start, because the lane consults the authorization before it opens anything.
    outputSilent = c.silentOutput;
    const auto token = start();
    runAll();
    ASSERT_EQ(startResults.size(), 1u);
    EXPECT_EQ(startResults[0], (Lane::StartResult{token, c.expected}));
    EXPECT_EQ(lane->isPoisoned(), c.poisoned);
    EXPECT_EQ(backend->attemptCount(), c.silentOutput ? 1 : 0) << "never retried";
  }
}

TEST_F(AudioCaptureControlLaneTest, RevocationDuringTheStartupWaitFailsTheStart) {
  const auto token = start();
  runAll();
  // One callback and no clock movement leave the candidate still waiting for stability when the
  // authorization is revoked.
  feed(1);
  authorization->revoke();
  runAll();
  ASSERT_EQ(startResults.size(), 1u);
  // The description matches that of a start refused beforehand; only the reason code tells that
  // the candidate was already open.
  EXPECT_EQ(startResults[0], failed(token, Failure::backend, "音频输出尚未完成精确静音；麦克风未启动",
                                      "acoustic_output_started_during_candidate_start"));
  EXPECT_EQ(backend->attemptCount(), 1);
}

// The first change is allowed and the capture resumes; the second is refused and the capture is
// retired. The two numbers in the receipt go from 1 to 2 with the second change.
TEST_F(AudioCaptureControlLaneTest, ConfigurationChangesResumeOrRetireWithReceipts) {
  std::vector<Lane::ConfigurationChangeReceipt> asked, resumed, failedChanges;
  bool allow = true;
  // Records the receipt, then answers with the current value of allow, so the test can switch the
  // decision between changes.
  lane->setOnConfigurationChange([&](Lane::ConfigurationChangeReceipt r) { return asked.push_back(r), allow; });
  lane->setOnConfigurationChangeResumed([&](Lane::ConfigurationChangeReceipt r) { resumed.push_back(r); });
  lane->setOnConfigurationChangeFailed([&](Lane::ConfigurationChangeReceipt r) { failedChanges.push_back(r); });
  const auto token = startStable();
  lane->activateDelivery(token, authorization, [](const AudioPCMBuffer&) { return true; }, 1500ms, [](bool) {});
  runAll();
  ASSERT_EQ(buffers, 2);

  backend->raiseConfigurationChange();
  // The callback is delivered before the queues run, so it arrives while the change is still
  // pending. The resume hands it on, raising the count from two to three.
  feed(1);  // buffered during the change, flushed by the resume
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0], (Lane::ConfigurationChangeReceipt{token, 1, 1}));
  EXPECT_EQ(buffers, 3);

  allow = false;
  backend->raiseConfigurationChange();
  runAll();
  ASSERT_EQ(failedChanges.size(), 1u);
  EXPECT_EQ(failedChanges[0], (Lane::ConfigurationChangeReceipt{token, 2, 2}));
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(lane->isIdle());
}

TEST_F(AudioCaptureControlLaneTest, AStopFromInsideARefusedChangeIsAnsweredOnceAndRetiresOnce) {
  std::vector<Lane::ConfigurationChangeReceipt> failedChanges;
  // The stop is issued from inside the lane's own callback, so the lane has to cope with a second
  // request to end the same capture while it is handling the refusal.
  lane->setOnConfigurationChange([&](Lane::ConfigurationChangeReceipt) {
    stop();
    return false;
  });
  lane->setOnConfigurationChangeFailed([&](Lane::ConfigurationChangeReceipt r) { failedChanges.push_back(r); });
  backend->setDefaultScript(scripted([&](Script& s) { s.retireProven = false; }));
  const auto token = startStable();
  lane->activateDelivery(token, authorization, [](const AudioPCMBuffer&) { return true; }, 1500ms, [](bool) {});
  runAll();
  backend->raiseConfigurationChange();
  runAll();
  EXPECT_EQ(stopResults, std::vector<Lane::StopResult>{Lane::StopResult::stopUnproved});
  EXPECT_EQ(failedChanges.size(), 1u);
  // The refusal and the stop share one retirement, and the waiting stop takes its outcome.
  EXPECT_EQ(backend->retirementCount(), 1);
  EXPECT_TRUE(lane->isPoisoned()) << "an unproven retirement after a change poisons the lane too";
}

TEST_F(AudioCaptureControlLaneTest, AChangeForACaptureNoLongerActiveDoesNothing) {
  int notified = 0;
  lane->setOnConfigurationChangeResumed([&](Lane::ConfigurationChangeReceipt) { ++notified; });
  lane->setOnConfigurationChangeFailed([&](Lane::ConfigurationChangeReceipt) { ++notified; });
  const auto token = startStable();
  lane->activateDelivery(token, authorization, [](const AudioPCMBuffer&) { return true; }, 1500ms, [](bool) {});
  runAll();
  // The queues have not run yet, so the stop overtakes the change. When the change gets its turn,
  // the capture it refers to is no longer active.
  backend->raiseConfigurationChange();  // queued on the lane
  stop();
  runAll();
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(stopResults, std::vector<Lane::StopResult>{Lane::StopResult::stopped});
}

TEST_F(AudioCaptureControlLaneTest, ActivationTimeoutWinsOnceAndCancelsTheCapture) {
  const auto token = startStable();
  std::vector<bool> answers;
  lane->activateDelivery(token, authorization, [](const AudioPCMBuffer&) { return true; }, 1500ms,
                         [&](bool ok) { answers.push_back(ok); });
  // The clock is advanced directly because advance() would also run the lane's queue. With that
  // queue held back, the activation is still waiting when its 1500 ms run out.
  clock.advance(1500ms);
  timeouts.runUntilIdle();
  main.runUntilIdle();
  EXPECT_EQ(answers, std::vector<bool>{false});
  runAll();  // the queued activation finds the capture cancelled
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_TRUE(lane->isIdle());
  // The two startup buffers were dropped with the cancelled capture and never delivered.
  EXPECT_EQ(buffers, 0);
}

TEST_F(AudioCaptureControlLaneTest, ActivationRefusesADeadAuthorizationOrAnotherToken) {
  const auto token = startStable();
  std::vector<bool> answers;
  lane->activateDelivery(Lane::Token{token.rawValue + 1}, authorization, [](const AudioPCMBuffer&) { return true; },
                         1500ms, [&](bool ok) { answers.push_back(ok); });
  runAll();
  EXPECT_EQ(answers, std::vector<bool>{false});
  EXPECT_TRUE(lane->hasActiveCapture()) << "another token cancels nothing";
  // The token is right this time, but the authorization no longer holds. Unlike the wrong token,
  // this ends the capture as well.
  outputSilent = false;
  lane->activateDelivery(token, authorization, [](const AudioPCMBuffer&) { return true; }, 1500ms,
                         [&](bool ok) { answers.push_back(ok); });
  runAll();
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  EXPECT_TRUE(lane->isIdle());
}

TEST_F(AudioCaptureControlLaneTest, ALaneThatIsGoneDoesNothingLater) {
  backend->scriptAttempt(scripted([&](Script& s) { s.holdStart = true; }));
  start();
  runAll();
  // The start is still held inside the backend, which then has to finish without a lane to report
  // to.
  lane.reset();
  EXPECT_EQ(clock.pendingTimerCount(), 0u) << "the hard timeout went with the lane";
  backend->releaseHeldStart();
  runAll();
  // Goes past every limit a leftover timer could have been waiting for.
  advance(10s);
  EXPECT_TRUE(startResults.empty());
  EXPECT_EQ(backend->retirementCount(), 1) << "the backend still retires what it built";
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

// The lane's queue may go right after the lane. A candidate still waiting for stability then must not post to it,
// neither from the tap nor from the wait's timeout: the lane's going ends the wait while its queue still runs.
TEST_F(AudioCaptureControlLaneTest, AStartStillWaitingPostsNothingOnceTheLaneAndItsQueueAreGone) {
  // The test owns this queue itself, so it can be destroyed while the fixture's clock and other
  // queues live on.
  auto queue = std::make_unique<ManualExecutor>();
  auto own = Lane::make(backend, *queue, timeouts, clock, [this](Job job) { main.post(std::move(job)); });
  own->start(Lane::kEngineHardTimeout, authorization, [this](const TimedAudioCaptureBuffer&) { ++buffers; },
             [this](Lane::StartResult result) { startResults.push_back(result); });
  queue->runUntilIdle();
  ASSERT_NE(backend->currentGate(), nullptr) << "the attempt waits for stability";
  // The order is the point: the lane goes first, the queue then runs whatever its going posted,
  // and only after that is the queue destroyed.
  own.reset();
  while (queue->runUntilIdle() > 0) {
  }
  queue.reset();

  // The ended wait no longer accepts audio, so the callback is refused and nothing tries to reach
  // the destroyed queue.
  EXPECT_FALSE(backend->deliverCallback(backend->makeCallback(480, 0.25f)));
  // Covers both the 900 ms startup wait and the 5 s hard limit, so a timer left from either would
  // fire here.
  advance(10s);
  EXPECT_TRUE(startResults.empty());
  EXPECT_EQ(buffers, 0);
  EXPECT_EQ(backend->retirementCount(), 1) << "the ended wait retired its candidate";
  EXPECT_EQ(clock.pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace roridud
