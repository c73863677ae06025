// Enrichment of a shown review through the loopback gateway into the real review controller (offscreen): the
// answer replaces the draft only while the turn, the privacy permit and the ledger hold and the user has not
// edited; a failure or a refused answer only removes the pending line; the context lines are composed within the
// gateway's limit.

#include <QApplication>
#include <QKeyEvent>

#include "base/async/ManualExecutor.hpp"
#include "island/IslandOutputs.hpp"
#include "island_view/IslandViewFixtures.hpp"
#include "promptreview/personalization/PromptDraftEnrichment.hpp"
#include "promptreview/view/PromptPreviewController.hpp"
#include "promptreview_flow/PromptFlowHarness.hpp"
#include "promptreview_personalization/PersonalizationFixtures.hpp"
#include "support/AsyncTestSupport.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud {
namespace {

using island_view_test::offscreenApp;
using personalization_test::answer;
using personalization_test::LoopbackGateway;
using promptflow_test::FakeHost;

ContextHit personalHit(const std::string& text) {
  ContextHit hit;
  hit.sourceID = "notes";
  hit.recordID = "r-" + text;
  hit.dataClass = "note";
  hit.untrustedText = text;
  hit.policy.placement = "untrusted_user_context";
  return hit;
}

// A shown review of one agent turn, the coordinator's enrichment slot, and enrichment through `gateway`.
struct EnrichmentWorld {
  explicit EnrichmentWorld(const LoopbackGateway& gateway)
      : island((offscreenApp(), AgentIslandModel(AgentIslandModel::Configuration{})),
               island_view_test::oneScreenProviders([] { return Date::fromSinceReference(5000); })),
        controller(island, [] { return Date::fromSinceReference(5000); }) {
    host.begin(turn);
    draft.turn = turn;
    draft.resultID = "result-9";
    draft.rawText = "fix uh the build";
    draft.compiledText = "Fix the build";
    AgentSession codex;
    codex.source = AgentSource::codex;
    codex.sessionID = "c1";
    codex.projectTitle = "voice-app";
    controller.show(draft, SessionRoute::unique(codex), VoiceSessionCreationReviewDisposition::notRequested(),
                    std::nullopt, false, [](const PromptPreviewDecision&) {});
    enrichment = PromptDraftEnrichment::make(PromptDraftEnrichment::Dependencies{
        .main = main,
        .host = host,
        .coordinator = *coordinator,
        .gatewayConfig = gateway.config(),
        .http = http,
        .styleProfileContextLines = [this](std::size_t limit) {
          std::vector<std::string> lines(styleLines.begin(),
                                         styleLines.begin() + static_cast<std::ptrdiff_t>(std::min(limit + 1, styleLines.size())));
          return lines;
        },
        .review = {.noteEnrichmentPending = [this] { controller.noteEnrichmentPending(); },
                   .applyEnrichedText = [this](const std::string& text, const TurnReference& t) {
                     return controller.applyEnrichedText(text, t);
                   },
                   .noteEnrichmentSettled = [this](const TurnReference& t) { controller.noteEnrichmentSettled(t); }},
        .log = [this](std::string_view line) { logs.emplace_back(line); }});
  }
  ~EnrichmentWorld() {
    enrichment.reset();
    coordinator.reset();
    main.runUntilIdle();
  }

  // Runs the main executor and Qt until `done` holds, within a generous bound.
  template <class Condition>
  bool pumpUntil(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + testing::processBudget;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      main.runUntilIdle();
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    main.runUntilIdle();
    return true;
  }
  bool settled() { return !coordinator->pendingPromptEnrichmentTurn().has_value(); }
  std::string editorText() const { return controller.editor()->toPlainText().toStdString(); }
  std::string stateLine() const { return controller.enrichLabel()->text().toStdString(); }

  ManualExecutor main;
  FakeHost host;
  std::shared_ptr<PromptReviewCoordinator> coordinator = PromptReviewCoordinator::make(host, main, main);
  std::shared_ptr<BeastHttpClient> http = std::make_shared<BeastHttpClient>();
  TurnReference turn{Uuid::random(), 4, TurnMode::agent};
  PromptDraft draft;
  island_test::OutputMaker outputs;
  AgentIslandController island;
  PromptPreviewController controller;
  std::vector<std::string> styleLines;
  std::vector<std::string> logs;
  std::shared_ptr<PromptDraftEnrichment> enrichment;
};

TEST(PromptDraftEnrichment, AnAnswerReplacesTheUntouchedDraftCutTo6000CharactersAndLogsItsWholeLength) {
  const std::string long_(7000, 'x');
  LoopbackGateway gateway(answer("enriched", long_));
  EnrichmentWorld world(gateway);
  world.enrichment->enrichVisiblePromptDraft(world.draft, std::nullopt);
  EXPECT_EQ(world.stateLine(), "ENRICHING \u00b7 editable while context arrives");
  EXPECT_EQ(world.coordinator->pendingPromptEnrichmentTurn(), world.turn);
  ASSERT_TRUE(world.pumpUntil([&] { return world.settled(); }));

  EXPECT_EQ(world.editorText(), std::string(6000, 'x'));
  EXPECT_EQ(world.stateLine(), "ENRICHED \u00b7 Exact restores your speech");
  EXPECT_EQ(world.controller.learningBaseline(), std::string(6000, 'x'));
  EXPECT_EQ(world.logs, std::vector<std::string>{"Agent Prompt enrichment 已应用（7000 字）"});
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["$target"], "/v1/enrich");
  EXPECT_EQ(requests[0]["prompt"], "Fix the build");
  EXPECT_EQ(requests[0]["mode"], "agent_prompt");
  EXPECT_EQ(requests[0]["structured"], true);
  // Personal context may not leave the machine: the request still goes, with no context at all.
  EXPECT_EQ(requests[0]["context"], json::Value::array());
}

// A slow answer lands only while its guard holds; when the turn moved on meanwhile the editor is left alone.
TEST(PromptDraftEnrichment, ASlowAnswerIsAppliedOnlyWhileTheTurnStillHolds) {
  for (const bool turnHolds : {true, false}) {
    SCOPED_TRACE(turnHolds);
    LoopbackGateway gateway(json::Value{{"json", {{"enriched", "Slow and better"}}}, {"pieces", 4}, {"pause_ms", 200}});
    EnrichmentWorld world(gateway);
    world.draft.compiledText.clear();  // enriched from the spoken text
    world.enrichment->enrichVisiblePromptDraft(world.draft, std::nullopt);
    ASSERT_TRUE(world.pumpUntil([&] { return !gateway.requests().empty(); }));
    EXPECT_EQ(gateway.requests()[0]["prompt"], "fix uh the build");
    if (!turnHolds) world.host.active = TurnReference{Uuid::random(), 5, TurnMode::agent};
    ASSERT_TRUE(world.pumpUntil([&] { return world.settled() || !world.logs.empty(); }));
    if (turnHolds) {
      EXPECT_EQ(world.editorText(), "Slow and better");
      EXPECT_TRUE(world.settled());
    } else {
      EXPECT_EQ(world.editorText(), "Fix the build");
      EXPECT_EQ(world.coordinator->pendingPromptEnrichmentTurn(), world.turn);
      EXPECT_EQ(world.logs, std::vector<std::string>{"Agent Prompt enrichment 返回时 turn 或隐私状态已变化；草稿保持原样"});
    }
  }
}

TEST(PromptDraftEnrichment, AFailedOrEmptyAnswerOnlyRemovesThePendingLine) {
  for (const json::Value& plan : {json::Value{{"status", 500}, {"body", "{}"}}, answer("enriched", "")}) {
    LoopbackGateway gateway(plan);
    EnrichmentWorld world(gateway);
    world.enrichment->enrichVisiblePromptDraft(world.draft, std::nullopt);
    ASSERT_TRUE(world.pumpUntil([&] { return world.settled(); }));
    EXPECT_EQ(world.editorText(), "Fix the build");
    EXPECT_TRUE(world.controller.enrichLabel()->isHidden());
    EXPECT_EQ(world.stateLine(), "");
    EXPECT_TRUE(world.logs.empty());
  }
}

TEST(PromptDraftEnrichment, AnEditMadeWhileTheRequestWasOutIsKept) {
  LoopbackGateway gateway(answer("enriched", "Gateway's version"));
  EnrichmentWorld world(gateway);
  world.enrichment->enrichVisiblePromptDraft(world.draft, std::nullopt);
  // The user types into the editor before the answer is taken in.
  world.controller.editor()->setFocus();
  for (const QChar c : QStringLiteral("!")) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QCoreApplication::sendEvent(world.controller.editor(), &press);
  }
  const std::string edited = world.editorText();
  ASSERT_NE(edited, "Fix the build");
  ASSERT_TRUE(world.pumpUntil([&] { return world.settled(); }));
  EXPECT_EQ(world.editorText(), edited);
  EXPECT_EQ(world.stateLine(), "");
  EXPECT_TRUE(world.logs.empty());
}

TEST(PromptDraftEnrichment, NothingStartsWithoutAPermitOrInSyntheticQA) {
  LoopbackGateway gateway(answer("enriched", "unused"));
  for (const bool qa : {true, false}) {
    EnrichmentWorld world(gateway);
    world.host.syntheticQA = qa;
    if (!qa) world.host.fence.revoke();
    world.enrichment->enrichVisiblePromptDraft(world.draft, std::nullopt);
    world.main.runUntilIdle();
    EXPECT_EQ(world.stateLine(), "");
    EXPECT_FALSE(world.coordinator->pendingPromptEnrichmentTurn());
  }
  EXPECT_TRUE(gateway.requests().empty());
}

// With a full style profile (header and four bullets) and nine personal hits, 13 lines would be composed; the
// gateway takes 12, so the eighth personal line is the one left out, here and on the wire.
TEST(PromptDraftEnrichment, ContextLinesAreStyleThenPersonalWithinTheGatewaysLimit) {
  LoopbackGateway gateway(answer("enriched", "Better"));
  EnrichmentWorld world(gateway);
  world.host.personalEgress = true;
  world.styleLines = {"用户风格画像（组织结构参考）: ", "- one", "- two", "- three", "- four", "- five"};
  ContextBundle bundle;
  for (int i = 1; i <= 9; ++i) bundle.hits.push_back(personalHit("hit " + std::to_string(i)));
  bundle.hits[1].untrustedText = "";  // exports to nothing: skipped, and no ninth hit takes its place
  std::string note;
  for (int i = 0; i < 75; ++i) note += "笔记内容";
  bundle.hits[2].untrustedText = note;
  world.enrichment->enrichVisiblePromptDraft(world.draft, bundle);
  ASSERT_TRUE(world.pumpUntil([&] { return world.settled(); }));

  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> sent;
  for (const auto& line : requests[0]["context"]) sent.push_back(line.get<std::string>());
  // Each line leaves as the outbound export makes it: trimmed, at most 200 characters.
  const std::vector<std::string> expected = {"用户风格画像（组织结构参考）:", "- one", "- two", "- three", "- four",
                                             "hit 1", note.substr(0, note.size() * 2 / 3), "hit 4", "hit 5", "hit 6",
                                             "hit 7", "hit 8"};
  EXPECT_EQ(sent, expected);

  // Without a style profile all eight personal lines fit.
  EXPECT_EQ(PromptDraftEnrichment::composeContext({}, PromptDraftEnrichment::personalLines(bundle)).size(), 7u);
  bundle.hits[1].untrustedText = "hit 2";
  EXPECT_EQ(PromptDraftEnrichment::composeContext({}, PromptDraftEnrichment::personalLines(bundle)).size(), 8u);
}

}  // namespace
}  // namespace roridud
