// The synthetic turn's driver over a loaded campaign and a manual clock: when it presses, what it refuses to start
// on, how long it waits for the fixed phrases, and the release it makes once the fixture was fed.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "app/AppSyntheticQA.hpp"
#include "voiceturn/HostControlEffectAuthority.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "qa/SyntheticQATurnRoad.hpp"

namespace roridud::app_synthetic_qa_driver_test {
namespace {

using testing::SyntheticTurnRoad;
using namespace std::chrono_literals;

// The driver over a campaign loaded from a runner's directory; the application's answers are the test's.
struct Driven {
  // The callbacks below capture this, so the object must stay where it was built. The load is
  // checked with EXPECT because a constructor cannot use the ASSERT macros, which return from the
  // function.
  Driven() {
    EXPECT_TRUE(road.load());
    AppSyntheticQA::Dependencies dependencies{road.qa(),
                                              [this](SyntheticQACampaign::FinishReceipt receipt, double delay) {
                                                written = receipt.resultWritten;
                                                // One entry is added per termination, so the size of
                                                // delays tells a test how often the campaign ended.
                                                delays.push_back(delay);
                                              },
                                              [] {},
                                              [] {},
                                              [] { return FishProviderRequestLifecycle::Counts{}; },
                                              [] { return FishProviderRequestLifecycle::Counts{}; },
                                              [] { return true; }};
    auto& d = dependencies.driver;
    d.main = &main;
    d.clock = &clock;
    d.configured = [this] { return configured; };
    // Each question counts as an attempt, and the count rises before it is compared: with
    // readyAfterAttempts at 3, the first two calls answer false and the third true. The default of
    // 1 is ready at once.
    d.fixedSpeechReady = [this] { return readyAfterAttempts <= ++attempts; };
    d.fixedSpeechPrewarmIdle = [] { return true; };
    d.prewarmAgentEntry = [this] { ++prewarms; };
    d.ownerRuntimeExists = [this] { return runtime; };
    d.externalVoiceSurfaceStarted = [this] { return externalVoice; };
    d.armCapture = [this](const Bytes& pcm, int, double, std::function<void(SyntheticCaptureReceipt)> done) {
      // Throws before anything is recorded, so a refused plan leaves armedBytes at 0 and
      // completion empty.
      if (engineRefuses) throw std::runtime_error("Synthetic capture plan is invalid");
      armedBytes = pcm.size();
      // Kept rather than called, so that the test decides when the fixture counts as fed.
      completion = std::move(done);
    };
    d.engineCapturing = [] { return false; };
    d.disarmCapture = [this] { ++disarms; };
    d.fnPermit = [] { return std::optional(PrivacyEffectPermit{1}); };
    d.fnDown = [this](std::optional<PrivacyEffectPermit>) {
      pressedAt = clock.uptime();
      // Both dictation answers below read this flag, so with dictationStarts false the press
      // happens but no dictation is ever reported.
      capturing = dictationStarts;
    };
    d.fnUp = [this](std::optional<PrivacyEffectPermit>, std::uint64_t at, VoiceTurnCommitLane lane) {
      releasedAt = at;
      releaseLane = lane;
    };
    d.dictationCapturing = [this] { return capturing; };
    d.dictationStarted = [this] { return capturing; };
    d.fnStartRejectionCode = [] { return std::string("fn_start_rejected_bounded_session"); };
    auto& p = dependencies.projection;
    p.responseMode = [] { return ResponseModeSnapshot{ResponseMode::automatic, 1}; };
    p.environment = [] { return ResponseEnvironment{}; };
    p.deliver = [this](const ResponseEnvelope&, const ResponseDeliveryPlan&,
                       ResponseDeliveryInvocation) -> ResponseDeliveryDispatchResult {
      // Counted before the refusal, which lets a test tell a projection that reached delivery from
      // one turned away earlier. No delivery succeeds in this fixture.
      ++deliveries;
      return ResponseDeliveryRejection::staleModeGeneration;
    };
    p.cancelSample = [](const std::string&) {};
    p.cancelLedgerTurn = [](const TurnReference&) {};
    p.setState = [](AppState, std::optional<std::string>) {};
    p.settleTurn = [this](const TurnReference&, bool) { ++settlements; };
    qa = std::make_unique<AppSyntheticQA>(std::move(dependencies));
  }

  // The start delay passed, and `more` of the clock after it, every timer's job run.
  void advance(std::chrono::nanoseconds by) {
    // Small steps let a job that runs in one step set a timer that comes due in a later one; a
    // single jump would run that job only with the clock already at the end. The last step is cut
    // to what is left: 25 ms goes as 10, 10 and 5.
    for (auto left = by; left > 0ns; left -= 10ms) {
      clock.advance(std::min<std::chrono::nanoseconds>(left, 10ms));
      main.runUntilIdle();
    }
  }
  void start(std::chrono::nanoseconds more = 0ns) {
    qa->scheduleStart();
    // The delay is a double in seconds, and a floating-point duration does not convert to whole
    // nanoseconds implicitly; the cast drops any fraction of a nanosecond.
    advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::duration<double>(road.qa().startDelaySeconds)) +
            more);
  }
  [[nodiscard]] std::string failureCode() const {
    // The result is read back only after a termination. Before that the placeholder stands in, so
    // a failed comparison says that the campaign is still open.
    return delays.empty() ? std::string("(not finished)") : road.writtenResult().failureCode;
  }

  ManualClock clock;
  ManualExecutor main;
  SyntheticTurnRoad road;
  // Declared after the clock, the executor and the road, so it is destroyed before them; the
  // driver holds plain pointers to the first two.
  std::unique_ptr<AppSyntheticQA> qa;
  bool configured = true, runtime = false, externalVoice = false, engineRefuses = false, dictationStarts = true;
  bool capturing = false;
  int readyAfterAttempts = 1, attempts = 0, prewarms = 0, disarms = 0, deliveries = 0, settlements = 0;
  std::size_t armedBytes = 0;
  std::function<void(SyntheticCaptureReceipt)> completion;
  // Empty until the edge happens, so has_value also answers whether the key was pressed or
  // released at all.
  std::optional<std::chrono::nanoseconds> pressedAt;
  std::optional<std::uint64_t> releasedAt;
  std::optional<VoiceTurnCommitLane> releaseLane;
  bool written = false;
  std::vector<double> delays;
};

TEST(AppSyntheticQADriverTest, EachStartItRefusesEndsTheCampaignOnceWithItsCode) {
  const struct {
    const char* name;
    void (*set)(Driven&);
    const char* code;
    // Only the last case gets as far as the press, so it alone counts an edge and has an armed
    // fixture to take back. The refused plan threw while arming, which leaves nothing to disarm.
    std::int64_t fnDownEdges;
    int disarms;
  } cases[] = {
      {"no configuration", [](Driven& d) { d.configured = false; }, "configuration_unavailable", 0, 0},
      {"the owner's runtime composed", [](Driven& d) { d.runtime = true; }, "prohibited_effect_observed", 0, 0},
      {"another process's voice served", [](Driven& d) { d.externalVoice = true; }, "prohibited_effect_observed", 0, 0},
      {"a plan the engine refuses", [](Driven& d) { d.engineRefuses = true; }, "audio_boundary_rejected", 0, 0},
      {"a press that starts no dictation", [](Driven& d) { d.dictationStarts = false; },
       "fn_start_rejected_bounded_session", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so counters and the written result never carry over.
    Driven d;
    // Set before the start, because the driver asks for these answers while starting.
    c.set(d);
    d.start();
    ASSERT_EQ(d.delays.size(), 1u);
    EXPECT_EQ(d.delays[0], AppSyntheticQA::kFailedTerminationDelaySeconds);
    EXPECT_EQ(d.failureCode(), c.code);
    EXPECT_EQ(d.road.writtenResult().fnDownEdges, c.fnDownEdges);
    EXPECT_EQ(d.disarms, c.disarms) << "a fixture no press took is taken back";
    // A failed campaign is never started again.
    d.advance(5s);
    EXPECT_EQ(d.delays.size(), 1u);
  }
}

TEST(AppSyntheticQADriverTest, TheStartWaitsForTheFixedPhrasesForAtMostTwentySeconds) {
  {
    Driven d;
    // Attempts one and two find the phrases missing. The third has to come within the extra 250
    // ms, and the exact count of 3 below shows that readiness is not asked for again after the
    // press.
    d.readyAfterAttempts = 3;
    d.start(250ms);
    ASSERT_TRUE(d.pressedAt.has_value()) << "pressed on the third attempt";
    EXPECT_EQ(d.prewarms, 1) << "the agent entry's phrases asked for on the first attempt only";
    EXPECT_EQ(d.attempts, 3);
  }
  {
    Driven d;
    // Far more attempts than the wait has room for, so the phrases never become ready.
    d.readyAfterAttempts = 1'000'000;
    // The two advances bracket the limit: nothing has ended 19.9 s after the start delay, and the
    // campaign has failed by 20.1 s.
    d.start(19'900ms);
    EXPECT_TRUE(d.delays.empty()) << "still waiting before 20 s";
    d.advance(200ms);
    ASSERT_EQ(d.delays.size(), 1u);
    EXPECT_EQ(d.failureCode(), "fixed_speech_cache_unavailable");
    EXPECT_FALSE(d.pressedAt.has_value());
  }
}

TEST(AppSyntheticQADriverTest, TheFedFixtureIsReleasedOnTheIntentLaneAndATurnThatNeverEndsTimesOut) {
  Driven d;
  d.start();
  ASSERT_TRUE(d.pressedAt.has_value());
  EXPECT_EQ(d.armedBytes, d.road.qa().audio.size());
  d.advance(1s);
  // The receipt reports as many bytes as were armed, which is what a fully fed fixture looks like.
  d.completion(SyntheticCaptureReceipt{static_cast<std::int64_t>(d.armedBytes), 50});
  // The executor is drained before the release is looked for. The clock stands still meanwhile,
  // which is why the release time can be compared exactly with the present uptime below.
  d.main.runUntilIdle();
  ASSERT_TRUE(d.releasedAt.has_value());
  EXPECT_EQ(d.releaseLane, VoiceTurnCommitLane::intent);
  EXPECT_EQ(d.qa->syntheticEndOfSpeechNanoseconds(), d.releasedAt) << "the reply is timed from the release";
  EXPECT_EQ(*d.releasedAt, static_cast<std::uint64_t>(d.clock.uptime().count()));

  // The second already spent before the release counts too: 1 + 128 = 129 s after the start the
  // campaign is still open, and 2 s later, at 131 s, it has timed out.
  d.advance(129s - 1s);
  EXPECT_TRUE(d.delays.empty());
  d.advance(2s);
  ASSERT_EQ(d.delays.size(), 1u);
  // The timeout still writes a full account: one press, one release and every fixture byte
  // emitted, so the failure lies after the capture.
  const SyntheticQATurnResult result = d.road.writtenResult();
  EXPECT_EQ(result.failureCode, "campaign_timeout");
  EXPECT_EQ(result.fnDownEdges, 1);
  EXPECT_EQ(result.fnUpEdges, 1);
  EXPECT_EQ(result.emittedBytes, result.fixtureBytes);
}

// The render-only projections refuse what is not their turn's one projection, and a refused one records no receipt.
TEST(AppSyntheticQADriverTest, AProjectionOffItsRoadEndsTheCampaignWithoutAReceipt) {
  // The 1 is the generation that the control receipts below are measured against:
  // controlReceipt(1) passes that check and controlReceipt(2) does not.
  const TurnReference turn{*Uuid::parse(testing::kSyntheticTurnID), 1, TurnMode::dictate};
  const auto controlReceipt = [](std::uint64_t generation) {
    return HostControlReceipt{HostControlProposal("response_mode.set", std::string_view("silent")),
                              generation, true, "synthetic-control-0123", "silent", 1, 2};
  };
  const struct {
    const char* name;
    // A std::function, not the plain function pointer of the start cases, because the control
    // receipt cases capture the helper above.
    std::function<void(Driven&, const TurnReference&)> project;
    const char* code;
    int deliveries;
  } cases[] = {
      {"a second projection staged in the turn",
       [](Driven& d, const TurnReference&) {
         const ResponseEnvelope envelope = d.road.envelope();
         // The first staging must succeed, or the second would be refused for some other reason
         // than the overlap. The same envelope on another surface is still a second projection.
         EXPECT_TRUE(d.qa->stageSyntheticQAProjection(envelope, SyntheticQAProjections::Surface::voice));
         EXPECT_FALSE(d.qa->stageSyntheticQAProjection(envelope, SyntheticQAProjections::Surface::resultSlip));
       },
       "synthetic_projection_overlap", 0},
      {"a control receipt of another generation",
       [&](Driven& d, const TurnReference& expected) {
         d.qa->projectSyntheticControlReceipt(controlReceipt(2), d.road.finalResult(), expected);
       },
       "control_receipt_invalid", 0},
      {"a control receipt whose delivery is refused",
       [&](Driven& d, const TurnReference& expected) {
         d.qa->projectSyntheticControlReceipt(controlReceipt(1), d.road.finalResult(), expected);
       },
       "control_projection_rejected", 1},
      {"a task review without its proposal",
       [](Driven& d, const TurnReference& expected) {
         d.qa->projectSyntheticTaskReview(VoiceTurnTaskReview{{}, "fix the tests"}, d.road.finalResult(), expected, 1);
       },
       "task_review_identity_invalid", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driven d;
    // The projection is called directly, with no start or press before it, and the termination is
    // expected without running the executor.
    c.project(d, turn);
    ASSERT_EQ(d.delays.size(), 1u);
    EXPECT_EQ(d.failureCode(), c.code);
    EXPECT_EQ(d.deliveries, c.deliveries);
    EXPECT_EQ(d.settlements, 0) << "the refused turn is abandoned, never settled as delivered";
    EXPECT_FALSE(d.road.qa().projectionReceipt.has_value());
    // Holds for the overlap case as well, where the first projection had been staged: the failure
    // lets go of it.
    EXPECT_FALSE(d.qa->projectionStaged());
  }
}

}  // namespace
}  // namespace roridud::app_synthetic_qa_driver_test
