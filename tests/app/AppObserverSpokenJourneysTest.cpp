// The observer driver's spoken journeys over a manual clock and the test's own application: which journeys start
// a probe, the fn presses and releases each turn makes with the fixture's audio, the terminal steps, the refusals
// that abandon a journey, and the expiries ahead of a journey's window end.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/AppObserverSpokenJourneys.hpp"
#include "app/AppSignedObserver.hpp"
#include "audio/SyntheticCaptureSource.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "qa/ObserverCampaignDirectory.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::app_observer_spoken_journeys_test {
namespace {

using namespace std::chrono_literals;
using Contract = SignedAppObserverV2DriverTerminalContract;
using Journey = SignedAppObserverV2Journey;
using Retirement = SignedAppObserverV2DriverProbe::Retirement;
using DriverState = SignedAppObserverV2DriverProbe::State;
using BargeRetirement = SignedAppObserverV2BargeProbe::Retirement;

constexpr std::uint64_t kScheduleStart = 1'000'000'000'000ULL;  // the manual clock's uptime at the start

// What the application did, and what its gates answer.
struct Application {
  bool dictationCapturing = false;  // capture mode `dictation`
  bool engineCapturing = false;
  std::optional<TurnReference> activeTurn;
  bool conversationIdle = true;
  bool conversationCapturingTurn = false;
  bool pressStartsDictation = true;
  bool editableReview = false;
  bool conversationStopStarts = true;

  std::vector<std::size_t> armedBytes;
  std::vector<int> armedChunkMilliseconds;
  std::function<void(SyntheticCaptureReceipt)> completion;
  std::vector<std::vector<StagedSyntheticCapturePlan>> staged;
  int stagedClears = 0;
  int disarms = 0;
  std::vector<std::optional<PrivacyEffectPermit>> presses;
  std::vector<VoiceTurnCommitLane> releases;
  int cancelClicks = 0;
  int conversationStops = 0;
  int recordingStops = 0;
  int captureStops = 0;
  std::vector<TurnReference> abortedTurns;
  int previews = 0;
};

struct Harness {
  explicit Harness(std::vector<SignedAppObserverV2DriverJourneyPlan> plans, int budgetLimit = 8,
                   AppProcessMode mode = AppProcessMode::signedObserverDriver) {
    ::chmod(audio.path().c_str(), 0700);
    fixture.audioDirectoryURL = audio.path();
    fixture.plans = std::move(plans);
    budget = std::make_shared<SignedAppObserverV2DriverTurnBudget>(budgetLimit);
    journeys = std::make_unique<AppObserverSpokenJourneys>(
        mode, AppObserverSpokenJourneys::Run{&fixture, budget, kScheduleStart}, ports(), clock, main);
  }

  // A capture file of `bytes` bytes of `value`, as the fixture names it.
  SignedAppObserverV2DriverCaptureFixture capture(const std::string& name, std::size_t bytes, char value = 1) {
    const std::string pcm(bytes, value);
    std::ofstream(audio.path() / name, std::ios::binary) << pcm;
    ::chmod((audio.path() / name).c_str(), 0600);
    return {name, SyntheticCaptureSource::digest(ByteView(reinterpret_cast<const std::uint8_t*>(pcm.data()), pcm.size())),
            static_cast<std::int64_t>(bytes), 20};
  }

  AppObserverSpokenJourneys::Ports ports() {
    AppObserverSpokenJourneys::Ports p;
    Application& a = app;
    p.captureModeIsNone = [&a] { return !a.dictationCapturing; };
    p.captureModeIsDictation = [&a] { return a.dictationCapturing; };
    p.activeSessionTurn = [&a] { return a.activeTurn; };
    p.engineCapturing = [&a] { return a.engineCapturing; };
    p.boundedConversationIdle = [&a] { return a.conversationIdle; };
    p.boundedRecordingIdle = [] { return true; };
    p.boundedConversationCapturingTurn = [&a] { return a.conversationCapturingTurn; };
    p.captureBlocked = [] { return false; };
    p.secureEventInput = [] { return false; };
    p.fencePermit = [] { return std::optional(PrivacyEffectPermit{7}); };
    p.acceptsFnPrivacyPermit = [](PrivacyEffectPermit permit) { return permit.epoch == 7; };
    p.armSyntheticCapture = [&a](Bytes pcm, int chunkMilliseconds, double, std::function<void(SyntheticCaptureReceipt)> done) {
      a.armedBytes.push_back(pcm.size());
      a.armedChunkMilliseconds.push_back(chunkMilliseconds);
      a.completion = std::move(done);
    };
    p.stageSyntheticCaptures = [&a](std::vector<StagedSyntheticCapturePlan> plans) {
      a.staged.push_back(std::move(plans));
      return a.staged.back().size();
    };
    p.disarmSyntheticCapture = [&a] { ++a.disarms; };
    p.clearStagedSyntheticCaptures = [&a] { ++a.stagedClears; };
    p.physicalCaptureDisabled = [] { return true; };
    p.fnDown = [&a](std::optional<PrivacyEffectPermit> permit) {
      a.presses.push_back(permit);
      a.dictationCapturing = a.pressStartsDictation;
      a.engineCapturing = a.pressStartsDictation;
    };
    p.fnUp = [&a](std::optional<PrivacyEffectPermit>, std::uint64_t, VoiceTurnCommitLane lane) {
      a.releases.push_back(lane);
      a.dictationCapturing = false;
      a.engineCapturing = false;
    };
    p.promptReviewHasEditableDraft = [&a] { return a.editableReview; };
    p.clickPromptReviewCancel = [&a] {
      ++a.cancelClicks;
      a.editableReview = false;
      return true;
    };
    p.stopBoundedConversation = [&a] {
      ++a.conversationStops;
      return a.conversationStopStarts;
    };
    p.stopBoundedRecording = [&a] {
      ++a.recordingStops;
      return true;
    };
    p.stopCapture = [&a] {
      ++a.captureStops;
      a.dictationCapturing = false;
      a.engineCapturing = false;
    };
    p.settleTurnAborted = [&a](const TurnReference& turn) {
      a.abortedTurns.push_back(turn);
      a.activeTurn.reset();
    };
    p.previewSelectedVoice = [&a] { ++a.previews; };
    return p;
  }

  // The journey's schedule entry, its window ending `endOffsetMilliseconds` after the schedule start.
  static SignedAppObserverV2DriverScheduleEntry entry(Journey journey, std::int64_t endOffsetMilliseconds = 600'000) {
    return {journey, "corr", "app", 0, endOffsetMilliseconds};
  }

  // The synthetic feed of the armed (or next staged) capture ended; its completion comes back through main.
  void feedEnds(std::optional<std::size_t> stagedIndex = std::nullopt) {
    if (stagedIndex) {
      app.staged.back()[*stagedIndex].completion({});
    } else {
      app.completion({});
    }
    main.runUntilIdle();
  }

  testing::TemporaryDirectory audio;
  ManualClock clock{Date{}, std::chrono::nanoseconds(kScheduleStart)};
  ManualExecutor main;
  Application app;
  SignedAppObserverV2DriverFixture fixture;
  std::shared_ptr<SignedAppObserverV2DriverTurnBudget> budget;
  std::unique_ptr<AppObserverSpokenJourneys> journeys;
};

SignedAppObserverV2DriverJourneyPlan plan(Journey journey, Contract contract,
                                          std::vector<SignedAppObserverV2DriverCaptureFixture> captures) {
  return {journey, contract, "corr", 0, 600'000, std::move(captures)};
}

// One turn of each single-turn journey: the fixture's audio armed in its chunks, fn pressed with the fence's
// permit, released on the journey's commit lane once the feed ended, and the journey closed by the turn's result.
TEST(AppObserverSpokenJourneysTest, ASingleTurnJourneyPressesWithTheFixtureAndReleasesOnItsLane) {
  const struct {
    Journey journey;
    Contract contract;
    VoiceTurnCommitLane lane;
  } cases[] = {
      {Journey::writeTypedText, Contract::writeProjection, VoiceTurnCommitLane::dictation},
      {Journey::writeResultSlip, Contract::resultSlipProjection, VoiceTurnCommitLane::dictation},
      {Journey::answerRender, Contract::answerRender, VoiceTurnCommitLane::intent},
      {Journey::voiceQueryEffective, Contract::hostControlVoiceQuery, VoiceTurnCommitLane::intent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.journey));
    Harness h({});
    h.fixture.plans = {plan(c.journey, c.contract, {h.capture("turn-1.pcm", 4'800)})};
    h.journeys->driveTranscriptJourney(Harness::entry(c.journey));
    ASSERT_NE(h.journeys->driverProbe(), nullptr);
    EXPECT_EQ(h.app.armedBytes, std::vector<std::size_t>{4'800});
    EXPECT_EQ(h.app.armedChunkMilliseconds, std::vector<int>{20});
    EXPECT_EQ(h.app.presses, (std::vector<std::optional<PrivacyEffectPermit>>{PrivacyEffectPermit{7}}));
    EXPECT_EQ(h.budget->claimed(), 1);
    EXPECT_TRUE(h.app.releases.empty()) << "no release before the audio was fed";
    h.feedEnds();
    EXPECT_EQ(h.app.releases, std::vector<VoiceTurnCommitLane>{c.lane});
    h.journeys->noteTurnCompleted();
    EXPECT_EQ(h.journeys->driverProbe()->state(), DriverState::retired(Retirement::terminalClosed));
    EXPECT_EQ(h.journeys->driverProbe()->closeCount(), 0);
    EXPECT_EQ(h.journeys->driverProbe()->abandonCount(), 0);
  }
}

// A bounded conversation: the three follow-ups staged with the engine before the first press, each later turn
// started by the conversation itself and released once fed, and the conversation stopped explicitly after the
// fourth turn's result.
TEST(AppObserverSpokenJourneysTest, ABoundedConversationStagesItsFollowUpsAndStopsAfterTheFourthTurn) {
  Harness h({});
  h.fixture.plans = {plan(Journey::boundedConversation, Contract::boundedConversationTurns,
                          {h.capture("t1.pcm", 960), h.capture("t2.pcm", 1'920), h.capture("t3.pcm", 2'880),
                           h.capture("t4.pcm", 3'840)})};
  h.journeys->driveTranscriptJourney(Harness::entry(Journey::boundedConversation));
  ASSERT_EQ(h.app.staged.size(), 1u);
  ASSERT_EQ(h.app.staged[0].size(), 3u);
  EXPECT_EQ(h.app.staged[0][2].pcm16.size(), 3'840u);
  EXPECT_EQ(h.app.staged[0][2].sha256, h.fixture.plans[0].captures[3].sha256);
  EXPECT_EQ(h.budget->claimed(), 4);
  h.feedEnds();
  h.journeys->noteTurnCompleted();
  h.app.conversationIdle = false;
  for (std::size_t followUp = 0; followUp < 3; ++followUp) {
    // The conversation's next capture took the staged recording; its turn is the conversation's own.
    h.app.conversationCapturingTurn = true;
    h.feedEnds(followUp);
    h.app.conversationCapturingTurn = false;
    EXPECT_EQ(h.journeys->driverProbe()->committedTurns(), static_cast<int>(followUp) + 2);
    EXPECT_EQ(h.app.conversationStops, 0);
    h.journeys->noteTurnCompleted();
  }
  EXPECT_EQ(h.app.presses.size(), 1u) << "only the first turn is pressed";
  EXPECT_EQ(h.app.releases, std::vector<VoiceTurnCommitLane>(4, VoiceTurnCommitLane::intent));
  EXPECT_EQ(h.app.conversationStops, 1);
  EXPECT_EQ(h.journeys->driverProbe()->state(), DriverState::retired(Retirement::terminalClosed));
}

// The task review: the turn's result does not end the journey; the review shown with an editable draft does,
// through its Cancel.
TEST(AppObserverSpokenJourneysTest, TheTaskReviewIsCancelledOnceShownWithAnEditableDraft) {
  Harness h({});
  h.fixture.plans = {plan(Journey::actReviewNoSend, Contract::agentIslandReviewCancelled, {h.capture("t.pcm", 960)})};
  h.journeys->driveTranscriptJourney(Harness::entry(Journey::actReviewNoSend));
  h.feedEnds();
  h.journeys->noteTurnCompleted();
  h.journeys->notePromptReviewVisible();
  EXPECT_EQ(h.app.cancelClicks, 0) << "a review without an editable draft is left alone";
  h.app.editableReview = true;
  h.journeys->notePromptReviewVisible();
  EXPECT_EQ(h.app.cancelClicks, 1);
  EXPECT_EQ(h.journeys->driverProbe()->state(), DriverState::retired(Retirement::terminalClosed));
}

// What starts no probe and claims no turn.
TEST(AppObserverSpokenJourneysTest, AJourneyStartsNothingWhenItsGatesFail) {
  const struct {
    const char* name;
    AppProcessMode mode;
    std::function<void(Harness&)> arrange;
  } cases[] = {
      {"the observer mode without the driver", AppProcessMode::signedObserverQA, [](Harness&) {}},
      {"a dictation capturing", AppProcessMode::signedObserverDriver,
       [](Harness& h) { h.app.dictationCapturing = true; }},
      {"a turn active", AppProcessMode::signedObserverDriver,
       [](Harness& h) { h.app.activeTurn = TurnReference{}; }},
      {"a bounded conversation running", AppProcessMode::signedObserverDriver,
       [](Harness& h) { h.app.conversationIdle = false; }},
      {"no plan for the journey", AppProcessMode::signedObserverDriver,
       [](Harness& h) { h.fixture.plans[0].journey = Journey::boundedRecording; }},
      {"a barge probe in progress", AppProcessMode::signedObserverDriver,
       [](Harness& h) { h.journeys->driveBargeRenderMute(Harness::entry(Journey::bargeRenderMute)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({}, 8, c.mode);
    h.fixture.plans = {plan(Journey::answerRender, Contract::answerRender, {h.capture("t.pcm", 960)})};
    c.arrange(h);
    h.journeys->driveTranscriptJourney(Harness::entry(Journey::answerRender));
    EXPECT_EQ(h.journeys->driverProbe(), nullptr);
    EXPECT_EQ(h.budget->claimed(), 0);
    EXPECT_TRUE(h.app.armedBytes.empty());
  }
}

// Refusals at the start: the journey's probe retires as it says, lets go of what was staged, and presses nothing.
TEST(AppObserverSpokenJourneysTest, ARefusedStartAbandonsTheJourney) {
  const struct {
    const char* name;
    Contract contract;
    int captures;
    std::function<void(Harness&, std::vector<SignedAppObserverV2DriverCaptureFixture>&)> spoil;
    Retirement retirement;
  } cases[] = {
      {"three captures for a four-turn conversation", Contract::boundedConversationTurns, 3,
       [](auto&, auto&) {}, Retirement::terminalRefused},
      {"the first capture's digest not its audio's", Contract::answerRender, 1,
       [](auto&, auto& captures) { captures[0].sha256 = std::string(64, '0'); }, Retirement::captureRefused},
      {"a follow-up one byte shorter than planned", Contract::hostControlSessionOverride, 2,
       [](Harness& h, auto& captures) { captures[1] = h.capture("t1.pcm", 959); captures[1].byteCount = 960; },
       Retirement::stagingRefused},
      {"a follow-up file that is not owner-only", Contract::hostControlSessionOverride, 2,
       [](Harness& h, auto&) { ::chmod((h.audio.path() / "t1.pcm").c_str(), 0644); }, Retirement::stagingRefused},
      {"a turn budget smaller than the plan", Contract::hostControlSessionOverride, 2,
       [](Harness& h, auto&) { h.budget = std::make_shared<SignedAppObserverV2DriverTurnBudget>(1); },
       Retirement::budgetRefused},
      {"a press that starts no dictation", Contract::answerRender, 1,
       [](Harness& h, auto&) { h.app.pressStartsDictation = false; }, Retirement::captureRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({});
    std::vector<SignedAppObserverV2DriverCaptureFixture> captures;
    for (int i = 0; i < c.captures; ++i) captures.push_back(h.capture("t" + std::to_string(i) + ".pcm", 960));
    c.spoil(h, captures);
    h.fixture.plans = {plan(Journey::voiceSessionOverride, c.contract, captures)};
    h.journeys = std::make_unique<AppObserverSpokenJourneys>(
        AppProcessMode::signedObserverDriver, AppObserverSpokenJourneys::Run{&h.fixture, h.budget, kScheduleStart},
        h.ports(), h.clock, h.main);
    h.journeys->driveTranscriptJourney(Harness::entry(Journey::voiceSessionOverride));
    ASSERT_NE(h.journeys->driverProbe(), nullptr);
    EXPECT_EQ(h.journeys->driverProbe()->state(), DriverState::retired(c.retirement));
    EXPECT_EQ(h.journeys->driverProbe()->abandonCount(), 1);
    EXPECT_GE(h.app.stagedClears, 1) << "nothing staged stays with the engine";
    EXPECT_FALSE(h.app.engineCapturing);
    if (c.retirement != Retirement::captureRefused || h.app.pressStartsDictation) {
      EXPECT_TRUE(h.app.presses.empty());
    } else {
      EXPECT_GE(h.app.disarms, 1) << "the fixture a press did not take is taken back";
    }
  }
}

// The expiry fires its margin ahead of the window end: at once when no more than that remains at dispatch,
// else that long before the end; a retired probe's field is cleared, and the journey let go of.
TEST(AppObserverSpokenJourneysTest, EachProbeExpiresItsMarginAheadOfTheWindowEnd) {
  const struct {
    const char* name;
    bool barge;
    std::int64_t endOffsetMilliseconds;
    std::chrono::nanoseconds firesAfter;
  } cases[] = {
      {"capture probe, 6 s left", false, 6'000, 0ns},
      {"capture probe, the window already over", false, -5, 0ns},
      {"capture probe, 20 s left", false, 20'000, 14s},
      {"barge probe, 0.75 s left", true, 750, 0ns},
      {"barge probe, 10 s left", true, 10'000, 9250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({});
    h.fixture.plans = {plan(Journey::answerRender, Contract::answerRender, {h.capture("t.pcm", 960)})};
    if (c.barge) {
      h.journeys->driveBargeRenderMute(Harness::entry(Journey::bargeRenderMute, c.endOffsetMilliseconds));
      ASSERT_NE(h.journeys->bargeProbe(), nullptr);
    } else {
      h.journeys->driveTranscriptJourney(Harness::entry(Journey::answerRender, c.endOffsetMilliseconds));
      ASSERT_NE(h.journeys->driverProbe(), nullptr);
      EXPECT_EQ(h.journeys->driverProbe()->state(), DriverState::capturing(1)) << "the start comes first";
    }
    auto probeExists = [&] { return c.barge ? h.journeys->bargeProbe() != nullptr : h.journeys->driverProbe() != nullptr; };
    if (c.firesAfter > 0ns) {
      h.clock.advance(c.firesAfter - 1ms);
      h.main.runUntilIdle();
      EXPECT_TRUE(probeExists());
      h.clock.advance(1ms);
    } else {
      h.clock.advance(0ns);
    }
    h.main.runUntilIdle();
    EXPECT_FALSE(probeExists());
    if (!c.barge) {
      EXPECT_EQ(h.app.captureStops, 1) << "the capture it started is stopped";
    }
  }
}

// The barge-in: the preview played, its first sample arms 200 ms of silence and presses fn over it, and the feed's
// end releases on the dictation lane, which closes the probe.
TEST(AppObserverSpokenJourneysTest, TheBargeProbePressesOverTheFirstPlayedSample) {
  Harness h({});
  h.journeys->driveBargeRenderMute(Harness::entry(Journey::bargeRenderMute));
  EXPECT_EQ(h.app.previews, 1);
  EXPECT_TRUE(h.app.presses.empty());
  h.journeys->noteRenderFirstSample();
  EXPECT_EQ(h.app.armedBytes, std::vector<std::size_t>{9'600});
  EXPECT_EQ(h.app.armedChunkMilliseconds, std::vector<int>{20});
  EXPECT_EQ(h.app.presses.size(), 1u);
  h.feedEnds();
  EXPECT_EQ(h.app.releases, std::vector<VoiceTurnCommitLane>{VoiceTurnCommitLane::dictation});
  EXPECT_EQ(h.journeys->bargeProbe()->state(),
            SignedAppObserverV2BargeProbe::State::retired(BargeRetirement::captureClosed));
}

// The hard deadline's and the termination's retirement: a journey in the middle of its turn settles that turn
// aborted, and a barge probe whose speech never started is let go of too.
TEST(AppObserverSpokenJourneysTest, RetiringTheProbesLetsGoOfAJourneyInProgress) {
  Harness h({});
  h.fixture.plans = {plan(Journey::answerRender, Contract::answerRender, {h.capture("t.pcm", 960)})};
  h.journeys->driveTranscriptJourney(Harness::entry(Journey::answerRender));
  h.feedEnds();
  const TurnReference turn{};
  h.app.activeTurn = turn;
  ASSERT_EQ(h.journeys->driverProbe()->state(), DriverState::settling(1));
  Harness barge({});
  barge.journeys->driveBargeRenderMute(Harness::entry(Journey::bargeRenderMute));

  h.journeys->retireProbes();
  barge.journeys->retireProbes();
  EXPECT_EQ(h.journeys->driverProbe(), nullptr);
  EXPECT_EQ(h.app.abortedTurns.size(), 1u);
  EXPECT_FALSE(h.journeys->driverProbeTimerRunning());
  EXPECT_EQ(barge.journeys->bargeProbe(), nullptr);
  EXPECT_FALSE(barge.journeys->bargeProbeTimerRunning());
  // A feed that ends after the retirement reaches no probe.
  h.app.completion({});
  h.main.runUntilIdle();
  EXPECT_EQ(h.app.releases.size(), 1u);
}


// The hard deadline of a whole driver run, as the launch arms it: the barge-in, whose window outlasts the
// deadline, is still waiting for speech when the deadline passes; it is let go of before the application is asked
// to end.
TEST(AppObserverSpokenJourneysTest, TheHardDeadlineRetiresAProbeInProgressBeforeTheApplicationEnds) {
  testing::ObserverLaunch launch;
  launch.manifest["scenarios"] = json::Value::array(
      {testing::observerScenario("campaign-binding", "observed", 0, 1000),
       testing::observerScenario("answer-render", "observed", 1000, 12000),
       testing::observerScenario("barge-render-mute", "observed", 12000, 60000, {"synthetic", "render"})});
  auto campaign = launch.loaded();
  ASSERT_NE(campaign, nullptr);
  Harness h({});
  const auto answer = h.capture("answer.pcm", 96'000);
  testing::TemporaryDirectory fixtureRoot;
  const json::Value fixture{
      {"schema_version", 1},
      {"kind", "roridud.observer-v2.driver-fixture"},
      {"content_free", true},
      {"campaign_id", launch.manifest["campaign_id"]},
      {"nonce", launch.manifest["nonce"]},
      {"scenario_plan_sha256", launch.manifest["scenario_plan_sha256"]},
      {"expires_at", launch.manifest["expires_at"]},
      {"runner", launch.manifest["runner"]},
      {"audio_directory", h.audio.path().string()},
      {"max_turns", 1},
      {"hard_deadline_ms", 13000},
      {"journeys", json::Value::array({json::Value{{"scenario_id", "answer-render"},
                                                   {"correlation_id", "corr-answer-render"},
                                                   {"terminal_contract", "answer_render"},
                                                   {"start_offset_ms", 1000},
                                                   {"end_offset_ms", 12000},
                                                   {"captures", json::Value::array({json::Value{
                                                                    {"file", answer.fileName},
                                                                    {"sha256", answer.sha256},
                                                                    {"bytes", answer.byteCount},
                                                                    {"chunk_ms", 20}}})}}})}};
  testing::writeObserverFile(fixtureRoot.path() / "driver-fixture.json", json::write(fixture));
  ProcessEnvironment environment = launch.environment();
  environment["RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER"] = "1";
  environment["RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER_FIXTURE"] = (fixtureRoot.path() / "driver-fixture.json").string();

  ManualExecutor main;
  AppSignedObserver observer(AppProcessMode::signedObserverDriver, environment, std::move(campaign), launch.clock,
                             main);
  bool physicalCaptureDisabled = false;
  std::vector<bool> probeLeftAtTermination;
  ASSERT_TRUE(observer.startAfterConfiguration(
      {[&] { physicalCaptureDisabled = true; },
       [&] { probeLeftAtTermination.push_back(observer.spokenJourneys()->bargeProbe() != nullptr); }, nullptr,
       h.ports()}));
  EXPECT_TRUE(physicalCaptureDisabled);
  // The answer's journey runs and expires on its own; the barge-in starts at 12 s and waits for speech.
  for (int step = 0; step < 1250; ++step) {
    launch.clock.advance(10ms);
    main.runUntilIdle();
  }
  EXPECT_EQ(h.app.presses.size(), 1u);
  EXPECT_EQ(h.app.previews, 1);
  ASSERT_NE(observer.spokenJourneys()->bargeProbe(), nullptr);
  EXPECT_TRUE(probeLeftAtTermination.empty());
  launch.clock.advance(600ms);
  main.runUntilIdle();
  EXPECT_EQ(probeLeftAtTermination, std::vector<bool>{false});
  EXPECT_GE(h.app.disarms, 1) << "the barge-in's armed capture, if any, is taken back";
}

}  // namespace
}  // namespace roridud::app_observer_spoken_journeys_test
