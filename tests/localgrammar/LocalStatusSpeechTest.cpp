// Local status sentences on the road of every answer: composed, sealed, planned under the response mode by the
// real delivery coordinator, and, on the null sink of a private PulseAudio daemon, rendered by the
// text-to-speech double over loopback TLS and proven spoken.
#include <gtest/gtest.h>

#include <thread>

#include "LocalGrammarTestSupport.hpp"
#include "agentvoice/AgentEventSpeech.hpp"
#include "agentvoice/AgentEventSpeechPort.hpp"
#include "localgrammar/LocalStatusSpeech.hpp"
#include "localgrammar/SpokenCorrectionGrammar.hpp"
#include "platform/sim/InMemoryPreferences.hpp"
#include "response_delivery/DeliveryFixtures.hpp"
#include "speechout/RealSpeechOutput.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud {
namespace {


// Agent-event speech whose sealed speech port records what it would speak and under which binding.
struct StatusRig {
  // The order of the members matters: coordinator is built from slipLog and ports, events from
  // coordinator and board, and status from events. Moving one above what it uses would hand out
  // something not yet constructed.
  ManualClock clock{Date::fromUnixSeconds(1'800'000'000)};
  SpeechLanguagePolicy languages{testing::hanOrEnglish};
  InMemoryPreferences preferences;
  AnnouncementTriage board{preferences};
  testing::RecordingPorts ports;
  std::vector<std::string> slipLog;
  ResponseDeliveryCoordinator coordinator{std::make_shared<testing::RecordingResultSlip>(slipLog), ports.ports,
                                          [](std::uint64_t) { return true; }};
  // The closure in events reads this member at each call, so a test could change the mode after
  // the rig is built.
  ResponseModeSnapshot mode{ResponseMode::automatic, 1};
  std::vector<std::string> logs;
  std::vector<std::pair<AgentEventSpeechBinding, SealedSpeechProjection>> spoken;
  AgentEventSpeech events{AgentEventSpeech::Dependencies{
      coordinator, board, languages, clock, [this] { return mode; },
      [] { return ResponseEnvironment{false, false, true, 1, std::string("route")}; },
      [](const SpeechAnnouncement&, bool) {}, [](AppState, std::string) {}, [] { return false; },
      [](const std::string&) { return false; }}};
  LocalStatusSpeech status{{events, languages, clock, [this](std::string_view line) { logs.emplace_back(line); }}};

  // Hooks the speech port once events exists. No audio is involved: a projection that reaches the
  // port is taken as spoken.
  StatusRig() {
    ports.ports->onSpeech = [this](const SealedSpeechProjection& projection) {
      // The binding is looked up by the response ID in the sealed envelope. A projection without
      // one is not recorded, so a broken link between the two shows up as a missing entry in
      // spoken.
      if (auto binding = events.takeBinding(projection.envelope.responseID())) spoken.emplace_back(*binding, projection);
    };
  }
};

TEST(LocalStatusSpeech, DetailKeptOnlyInTheStatusLanguageUnlessTheStatusIsEnglish) {
  StatusRig rig;
  // No language is given, so it follows from the Chinese project name. The English detail does not
  // fit that language and must be left out of the sentence.
  rig.status.speakStatus(SpeechKind::completed, "Roridud", "个性化", "tests passed", std::nullopt);
  // Here the status is declared English, and an English sentence may carry a Chinese detail such
  // as the phrase just learned.
  rig.status.speakStatus(SpeechKind::completed, "Roridud", "Personalization", "已记住北京", "en");
  rig.status.speakStatus(SpeechKind::question, "Roridud", "Personalization", "I could not find that phrase",
                         std::nullopt);
  // An assertion rather than an expectation, because the lines below index all three entries.
  ASSERT_EQ(rig.spoken.size(), 3u);
  const std::string chinese = *rig.spoken[0].second.text();
  EXPECT_EQ(chinese.find("tests passed"), std::string::npos) << chinese;
  EXPECT_NE(chinese.find("个性化"), std::string::npos) << chinese;
  EXPECT_NE(rig.spoken[1].second.text()->find("已记住北京"), std::string::npos) << *rig.spoken[1].second.text();

  // The queueing and receipt follow the kind; a completed status needs no receipt, a question does.
  const auto& [completed, completedProjection] = rig.spoken[0];
  EXPECT_TRUE(completed.correlationID.starts_with("speech_"));
  EXPECT_EQ(completed.priority, SpeechQueuePriority::terminal);
  EXPECT_TRUE(completed.preserveIfInterrupted);
  EXPECT_FALSE(completedProjection.envelope.requiredReceipt());
  EXPECT_EQ(completedProjection.envelope.generation(), 1u);
  const auto& [question, questionProjection] = rig.spoken[2];
  EXPECT_EQ(question.priority, SpeechQueuePriority::interaction);
  EXPECT_TRUE(questionProjection.envelope.requiredReceipt());
  // Each status gets a response ID of its own; a shared one would let one announcement take the
  // binding of another.
  EXPECT_NE(rig.spoken[0].second.envelope.responseID(), rig.spoken[1].second.envelope.responseID());
  EXPECT_TRUE(rig.logs.empty());
}

// A failed or cancelled status needs a receipt although it queues at the same terminal priority as
// a completed one, which needs none. Priority alone therefore does not decide the receipt. Started
// and progress may be lost to an interruption.
TEST(LocalStatusSpeech, KindsQueueAsTheirTableSays) {
  const struct {
    SpeechKind kind;
    SpeechQueuePriority priority;
    bool preserved;
    bool receipt;
  } cases[] = {
      {SpeechKind::started, SpeechQueuePriority::accepted, false, false},
      {SpeechKind::progress, SpeechQueuePriority::routineProgress, false, false},
      {SpeechKind::approval, SpeechQueuePriority::interaction, true, true},
      {SpeechKind::failed, SpeechQueuePriority::terminal, true, true},
      {SpeechKind::cancelled, SpeechQueuePriority::terminal, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalStatusSpeech::priority(c.kind), c.priority);
    EXPECT_EQ(LocalStatusSpeech::preservedIfInterrupted(c.kind), c.preserved);
    EXPECT_EQ(LocalStatusSpeech::requiresReceipt(c.kind), c.receipt);
  }
}

TEST(LocalStatusSpeech, AStatusIsHeardThroughTheNullSinkAndProvenSpoken) {
  // An empty server name means that the private daemon did not come up, and without its null sink
  // nothing could be proven as played.
  if (testing::sinkDaemon().server().empty()) {
    RORIDUD_SKIP_UNLESS_STARTED("no PulseAudio daemon could start: " << testing::sinkDaemon().log());
  }
  testing::RealSpeech rig("chirp", 1, {}, "en");
  auto& main = rig.main;
  InMemoryPreferences preferences;
  std::unique_ptr<testing::RealAgentEventSpeech> agent;
  std::unique_ptr<LocalStatusSpeech> status;
  std::vector<std::pair<std::string, SpeechCoordinatorOutcome>> outcomes;  // on main
  std::vector<std::string> queued;                                          // on main
  // The objects are created and used on the main executor, where the callbacks below also run, so
  // the two vectors need no lock. sync returns after its closure has run.
  main.sync([&] {
    agent = std::make_unique<testing::RealAgentEventSpeech>(
        *rig.coordinator, rig.languages, preferences,
        [&](const std::string& correlationID) { queued.push_back(correlationID); });
    // The outcome has to be passed on to the agent speech as well as recorded, since this handler
    // is the only one the coordinator calls.
    rig.coordinator->onOutcome = [&](const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome) {
      outcomes.emplace_back(announcement.correlationID, outcome);
      agent->speech.speechOutcome(announcement.correlationID, outcome);
    };
    status = std::make_unique<LocalStatusSpeech>(LocalStatusSpeech::Dependencies{
        agent->speech, rig.languages, SystemClock::shared(), [](std::string_view) {}});
    status->speakStatus(SpeechKind::completed, "Roridud", "Personalization",
                        "Correction learned and active for this session.", std::nullopt);
  });

  // Playback takes real time, so the test polls every 20 milliseconds and gives up at the
  // deadline. Sleeping here and not inside sync leaves main free to deliver the outcome.
  const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    settled = main.sync([&] { return !outcomes.empty(); });
  }
  main.sync([&] {
    // A failed assertion leaves this closure only, not the test, so the teardown below still runs
    // on main.
    ASSERT_TRUE(settled) << ::testing::PrintToString(rig.ledger.calls);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(outcomes, (std::vector<std::pair<std::string, SpeechCoordinatorOutcome>>{
                            {queued.front(), SpeechCoordinatorOutcome::spoken}}));
    const auto& calls = rig.ledger.calls;
    // The outcome alone is the coordinator's word; the ledger entry, named after the same
    // correlation ID, confirms that the delivery was recorded as spoken.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "spoken delivery-" + queued.front()), calls.end())
        << ::testing::PrintToString(calls);
  });
  // Taken down in the reverse order of building: status speaks through agent, and agent uses the
  // coordinator.
  main.sync([&] {
    status.reset();
    agent.reset();
    rig.coordinator.reset();  // its outcome callback reaches `outcomes`, which goes before the rig
  });
}

// A correction spoken in Chinese is told in its own English sentence, heard from the text-to-speech service as
// composed, not as the template's default: first a cue the delivered text lacks, then one it has, learned.
TEST(LocalStatusSpeech, AChineseCorrectionIsHeardWithItsOwnSentence) {
  if (testing::sinkDaemon().server().empty()) {
    RORIDUD_SKIP_UNLESS_STARTED("no PulseAudio daemon could start: " << testing::sinkDaemon().log());
  }
  // Accepts whatever it is given, so the second correction counts as learned and the test depends
  // on the sentence alone.
  struct Learning final : CorrectionIntegrationController {
    CorrectionLearningOutcome recordExplicitVoiceCorrection(const ExplicitVoiceCorrectionRequest&) override {
      return CorrectionLearningOutcome::accepted(CorrectionMemoryStage::oneShot);
    }
  } learning;
  testing::RealSpeech rig("chirp", 1, {}, "en");
  auto& main = rig.main;
  const SpeechLanguagePolicy languages{testing::hanOrEnglish};
  InMemoryPreferences preferences;
  RecentDeliveryLog deliveries;
  std::vector<std::string> shown;  // on main
  std::unique_ptr<testing::RealAgentEventSpeech> agent;
  std::unique_ptr<LocalStatusSpeech> status;
  std::unique_ptr<SpokenCorrectionGrammar> grammar;
  main.sync([&] {
    agent = std::make_unique<testing::RealAgentEventSpeech>(*rig.coordinator, languages, preferences,
                                                            [](const std::string&) {});
    // Outcomes go to the rig's own collector, which the test thread can wait on, and then to the
    // agent speech as in the test above.
    rig.coordinator->onOutcome = [&](const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome) {
      rig.outcomes.add(outcome);
      agent->speech.speechOutcome(announcement.correlationID, outcome);
    };
    status = std::make_unique<LocalStatusSpeech>(
        LocalStatusSpeech::Dependencies{agent->speech, languages, SystemClock::shared(), [](std::string_view) {}});
    // Joins the real parts end to end: the grammar hands its sentence to status, which speaks it
    // through the agent events and the coordinator. The synthetic QA is null, so corrections are
    // really carried out.
    grammar = std::make_unique<SpokenCorrectionGrammar>(SpokenCorrectionGrammar::Dependencies{
        [&]() -> CorrectionIntegrationController* { return &learning; }, deliveries, SystemClock::shared(), languages,
        [](const std::string&) {}, [&](AppState, std::string detail) { shown.push_back(std::move(detail)); },
        [&](SpeechKind kind, std::string_view source, std::string_view project, std::string_view detail,
            std::optional<std::string> language) { status->speakStatus(kind, source, project, detail, language); },
        [] { return static_cast<UnifiedVoiceTurnSyntheticQA*>(nullptr); }});
    deliveries.append(*DeliveredTurnRecord::make(Uuid::random(), 1, "prev", "今天去上海", "今天去上海",
                                                 VoiceTurnWriteMutationSource::fidelityArtifact, std::nullopt,
                                                 std::nullopt, SystemClock::shared().wallNow()));
    // The delivered text is 今天去上海. It does not contain 广州, so the first correction ends in the
    // not-found sentence; it does contain 上海, so the second one is learned.
    EXPECT_TRUE(grammar->handleNaturalVoiceCorrection("不是 广州，是 北京", true, "r-1"));
    EXPECT_TRUE(grammar->handleNaturalVoiceCorrection("不是 上海，是 北京", true, "r-2"));
  });
  // Waits until both announcements have ended, because the requests are read from the service's
  // records only afterwards.
  EXPECT_TRUE(rig.outcomes.waitFor([](const auto& all) { return all.size() >= 2; }, testing::processBudget))
      << ::testing::PrintToString(rig.ledger.calls);

  std::vector<std::string> heard;
  // Each record is one request to the text-to-speech double, with the text to be spoken in its
  // JSON body. A body without that field gives an empty string, which the checks below would
  // report.
  for (const json::Value& record : rig.tts.records()) {
    heard.push_back(json::parse(record["body"].get<std::string>()).value("text", ""));
  }
  // Exactly two requests, in the order of the corrections. A third would mean that a sentence was
  // synthesised twice or split.
  ASSERT_EQ(heard.size(), 2u) << ::testing::PrintToString(heard) << " of " << rig.outcomes.snapshot().size() << " ended";
  EXPECT_NE(heard[0].find(SpokenCorrectionGrammar::notFoundSentence), std::string::npos) << heard[0];
  EXPECT_NE(heard[1].find("Correction learned and active for this session."), std::string::npos) << heard[1];
  main.sync([&] {
    // The last state shown is that of the second correction, so the display and the spoken
    // sentence agree that it was learned.
    EXPECT_EQ(shown.back(), "已记住：上海 → 北京（本轮生效；独立重复后长期生效）");
    // The grammar goes first because its closure calls status; the rest follow in reverse order of
    // building, on main where they were made.
    grammar.reset();
    status.reset();
    agent.reset();
    rig.coordinator.reset();
  });
}

}  // namespace
}  // namespace roridud
