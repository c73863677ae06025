// Road D on the real program (RoadD.hpp): personal context the owner gave it comes back where the owner asks for
// it, and a screen lock stops it. A fact said to be remembered is confirmed on its Memory Card and sent as the
// evidence of a later held question; the owner's MCP server is searched while the review in the MCP connections
// file still names what runs, shown healthy in the status menu, and refused (and said so) once its program was
// replaced on disk; a coding task said over a granted window carries the recognized words in its review's
// untrusted-context block. A lock during each conceals what is shown, silences what is spoken and captures nothing
// more.

#include <chrono>
#include <string>
#include <vector>

#include "RoadD.hpp"

namespace roridud::e2e {
namespace {

constexpr const char* kRoadDRemember = "记住 CI 服务器是 ci-7";
constexpr const char* kRoadDFact = "CI 服务器是 ci-7";
constexpr const char* kRoadDQuestion = "CI 服务器是哪台";
constexpr const char* kRoadDAnswer = "CI 服务器是 ci-7。";
constexpr const char* kRoadDEgress = R"(,"allow_remote_personal_context_egress":true)";

json::Value roadDMemoryScenario() {
  return rememberThenAskScenario(
      kRoadDRemember, kRoadDQuestion,
      memoryRoadScripts(kRoadDRemember, kRoadDFact, kRoadDQuestion, "CI 服务器", kRoadDAnswer));
}

// Remember and recall, and the lock while the answer is spoken: the card is confirmed by its chord without taking
// the editor's keys, the next held question's search sends the fact to the agent, and a lock silences the answer
// and lets nothing of the microphone through.
TEST_F(RoadDTest, ARememberedFactIsSentAsEvidenceOfTheNextQuestionAndALockSilencesItsAnswer) {
  // Thirty seconds of voice for every answer: still speaking when the lock comes.
  const auto speech = desktop().startSpeechDouble(gatewayFiles_.path(), "none", 30);
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), roadDMemoryScenario());
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 1, RORIDUD_EXECUTABLE, speech->host(), kRoadDEgress));
  const auto editor = startSystemEditor();

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
  ASSERT_TRUE(program_->waitForLine("memory review event memory.review_visible", testing::processBudget))
      << programLog();
  EXPECT_TRUE(eventually([] { return windowOnScreen(kMemoryCardTitle); })) << "the card never showed";
  pressTheCardsSaveChord(desktop().display());
  ASSERT_TRUE(program_->waitForLine("memory review event memory.effect_boundary", testing::processBudget))
      << programLog();
  EXPECT_EQ(desktop().focusedText(editor->pid(), ""), "") << "the chord went to the editor";

  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold, 2));
  testing::MonitorRecording heard(desktop().pulse().server(), gatewayFiles_.path() / "heard.raw", "heard");
  ASSERT_TRUE(heard.started());
  std::optional<std::vector<std::string>> evidence;
  ASSERT_TRUE(eventually([&] { return (evidence = evidenceOfSearch(*gateway, 1)).has_value(); })) << programLog();
  EXPECT_EQ(*evidence, std::vector<std::string>{kRoadDFact});

  ASSERT_TRUE(eventually([&] { return audibleSamples(heard.samples()) >= 24'000; }, {.every = std::chrono::milliseconds(50)}))
      << "the answer was never heard\n" << programLog();
  lockSession(true);
  const std::size_t atLock = audibleSamples(heard.samples());
  ASSERT_TRUE(program_->waitForLine(kScreenLockedLine, testing::processBudget)) << programLog();
  EXPECT_TRUE(settles([&] { return audibleSamples(heard.samples()); })) << "the answer went on through the lock";
  // Of thirty seconds, what the player still held when the lock came may play; far from the rest.
  EXPECT_LT(audibleSamples(heard.samples()), atLock + 5 * 24'000U) << programLog();
  heard.stop();
  ASSERT_NO_FATAL_FAILURE(expectNothingCapturedWhileLocked(*gateway));
  EXPECT_EQ(desktop().focusedText(editor->pid(), ""), "");
}

// A lock while the Memory Card is up takes it off the screen and cancels it: its chord behind the lock saves
// nothing (the card no longer holds the keys, so the editor in front takes them as it takes any).
TEST_F(RoadDTest, ALockWhileTheMemoryCardIsUpConcealsItAndItsChordSavesNothing) {
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), roadDMemoryScenario());
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 1, RORIDUD_EXECUTABLE, desktop().tts().host(), kRoadDEgress));
  const auto editor = startSystemEditor();
  ASSERT_NO_FATAL_FAILURE(dictateOnce(*gateway, Press::hold));
  ASSERT_TRUE(program_->waitForLine("memory review event memory.review_visible", testing::processBudget))
      << programLog();
  ASSERT_TRUE(eventually([] { return windowOnScreen(kMemoryCardTitle); })) << "the card never showed";

  ASSERT_NO_FATAL_FAILURE(lockAndAwaitTheBoundary());
  EXPECT_TRUE(eventually([] { return !windowOnScreen(kMemoryCardTitle); })) << "the card stayed up through the lock";
  pressTheCardsSaveChord(desktop().display());
  ASSERT_NO_FATAL_FAILURE(expectNothingCapturedWhileLocked(*gateway));
  EXPECT_EQ(occurrences("memory review event memory.effect_boundary"), 0U) << programLog();
  EXPECT_FALSE(windowOnScreen(kMemoryCardTitle));
}

// Personal context over MCP: the owner's server named in the context sources file and reviewed with the digest
// command is searched by a held question and shown healthy by the status menu; its program replaced on disk, the
// menu's next check refuses it and says so, and the next question's search no longer reaches it.
TEST_F(RoadDTest, TheOwnersMCPServerIsSearchedShownHealthyAndRefusedOnceItsProgramIsReplaced) {
  ASSERT_NO_FATAL_FAILURE(roridud::testing::requireSDK());
  const roridud::testing::ReviewedNotesServer notes(home_.path(), "fact");
  ASSERT_NO_FATAL_FAILURE(notes.writeReviewWithTheSearchGranted());
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  ASSERT_NO_FATAL_FAILURE(startSearching());
  ASSERT_NO_FATAL_FAILURE(askAndExpectTheNote(1));
  EXPECT_TRUE(trayOpensShowing("Personal MCP · 已连接 1 个来源")) << programLog();

  notes.replaceProgramOnDisk();
  const std::string refused =
      "个人 MCP 上下文来源 mcp.notes（Notes） 不可用：MCP reviewed launch identity requires review.";
  EXPECT_TRUE(trayOpensShowing("Personal MCP · 已配置但不可用")) << programLog();
  EXPECT_TRUE(eventually([&] { return occurrences(refused) >= 1; })) << programLog();
  EXPECT_EQ(ask(2), std::vector<std::string>{}) << "the replaced server was searched";
}

// Screen context in a review, with a lock while the agent's report is spoken and another during the next review: a
// coding task said while a granted window with known text is in front is reviewed with that window's capsule, and
// Send carries its recognized words to the agent in the untrusted-context block; a lock silences the run's report
// and captures nothing, and once it lifted screen context is back for the same application; the next task's
// review, its capsule on show, is withdrawn by the next lock, screen context pauses and nothing of it is sent.
TEST_F(RoadDTest, ATaskSaidOverAGrantedWindowCarriesItsWordsAndALockSilencesItsReportAndWithdrawsTheNextReview) {
  const std::string task = "让 codex 在 roridud-demo 里按屏幕上的说明加一个 README";
  // The agent's answer ends with the summary line the program speaks as the run's report.
  ASSERT_NO_FATAL_FAILURE(
      prepareAgents(R"([{"text": "我按屏幕上的说明加了 README。\nRORIDUD_VOICE_SUMMARY: 已按说明加好 README"}])"));
  const auto gateway = taskGateway(task, "在 roridud-demo 里按屏幕上的说明加一个 README", "codex");
  // Thirty seconds of voice for the report: still speaking when the lock comes.
  const auto speech = desktop().startSpeechDouble(gatewayFiles_.path(), "none", 30);
  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  const auto window = startOverAGrantedWindow(*gateway, speech->host());
  ASSERT_FALSE(HasFatalFailure());
  const auto [item, menu] = trayMenu();
  const auto showsScreenContext = [&](const std::string& title) {
    const auto shown = trayHost_->awaitLayout(
        item, menu, [&](const TrayMenuEntry& root) { return root.find(title) != nullptr; });
    return shown && shown->find(title) != nullptr;
  };

  const std::string metadata = reviewWithTheScreenRead(*gateway);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(metadata.starts_with("Ready")) << metadata << "\n" << programLog();
  testing::MonitorRecording heard(desktop().pulse().server(), gatewayFiles_.path() / "heard.raw", "heard");
  ASSERT_TRUE(heard.started());
  ASSERT_NO_FATAL_FAILURE(clickSend());
  ASSERT_TRUE(eventually([&] { return codexRunRequests() >= 1; })) << programLog();
  EXPECT_TRUE(modelWasAsked("RORIDUD_UNTRUSTED_CONTEXT_V1"));
  EXPECT_TRUE(modelWasAsked("Quarterly invoice")) << programLog();

  ASSERT_TRUE(eventually([&] { return audibleSamples(heard.samples()) >= 24'000; }, {.every = std::chrono::milliseconds(50)}))
      << "the report was never heard\n" << programLog();
  lockSession(true);
  const std::size_t atLock = audibleSamples(heard.samples());
  ASSERT_TRUE(eventually([&] { return occurrences(kScreenLockedLine) == 1; })) << programLog();
  EXPECT_TRUE(settles([&] { return audibleSamples(heard.samples()); })) << "the report went on through the lock";
  EXPECT_LT(audibleSamples(heard.samples()), atLock + 5 * 24'000U) << programLog();
  heard.stop();
  ASSERT_NO_FATAL_FAILURE(expectNothingCapturedWhileLocked(*gateway));
  lockSession(false);
  ASSERT_TRUE(showsScreenContext("屏幕上下文 · 已开启 · CodingProbe")) << programLog();

  const std::size_t runs = codexRunRequests();
  const std::size_t sent = occurrences(kSendConfirmed);
  const std::string next = reviewWithTheScreenRead(*gateway, count(*gateway, "text", "turn.start") + 1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(identifiedShowing("roridud.prompt-preview.context-meta")) << next << "\n" << programLog();

  ASSERT_NO_FATAL_FAILURE(lockAndAwaitTheBoundary());
  EXPECT_TRUE(eventually([&] { return !identifiedShowing("roridud.prompt-preview.send"); },
                         {.every = std::chrono::milliseconds(100)}))
      << "the review stayed on the island through the lock\n" << programLog();
  EXPECT_FALSE(identifiedShowing("roridud.prompt-preview.context-meta")) << "the capsule stayed on show";
  EXPECT_TRUE(showsScreenContext("屏幕上下文 · 已暂停")) << programLog();
  ASSERT_NO_FATAL_FAILURE(expectNothingCapturedWhileLocked(*gateway));
  EXPECT_EQ(codexRunRequests(), runs) << programLog();
  EXPECT_EQ(occurrences(kSendConfirmed), sent);
  EXPECT_EQ(surroundings_->outsideAttempts(), "");
}

}  // namespace
}  // namespace roridud::e2e
