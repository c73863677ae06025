// Road B in process: the application's composition over the desktop's real adapters, the dictation key held
// through XTest, the question synthetic. The agent loop's answer is rendered once by the speech double, played
// through PulseAudio into the default sink (recorded from its monitor), kept sealed among the recent results, and
// the focused field is left alone.

#include <string>

#include "ComposedApplication.hpp"
#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "support/MonitorRecording.hpp"

namespace roridud::e2e {
namespace {

class AnswerRoadTest : public EndToEndTest {
 protected:
  void TearDown() override { endReportingFailure(app_); }

  // Hold for 1.2 s (the X server holds the release back) while the question is heard; the turn is committed.
  void ask() {
    app_->armVoice(syntheticVoice());
    ASSERT_TRUE(testing::sendKeyEvents(desktop().display().c_str(), testing::kControlRKeysym,
                                       {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 1'200}}));
    ASSERT_TRUE(gateway_->waitForRecords([&](const auto&) { return count(*gateway_, "text", "turn.commit") == 1; }))
        << "the turn was never committed";
  }

  // The gateway answering kQuestion in two deltas, the editor, the sink's monitor recorded, and the application
  // ready with its output route known.
  void start() {
    const json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({"Two plus two ", "is four."})}};
    const json::Value agent{{"scripts", {{kQuestion, answer}}}};
    gateway_ = desktop().startGateway(gatewayFiles_.path(), gatewayScenario(transcriptFinal(kQuestion, 0.92), agent));
    editor_ = startEditor("line");
    app_ = std::make_unique<ComposedApplication>(desktop(), *gateway_, home_.path(), runtime_.path());
    ASSERT_TRUE(app_->waitUntilReady()) << app_->logLines();
    ASSERT_TRUE(app_->waitUntilRouteKnown()) << app_->logLines();
    heard_ = std::make_unique<testing::MonitorRecording>(desktop().pulse().server(),
                                                         gatewayFiles_.path() / "heard.raw", "heard");
    ASSERT_TRUE(heard_->started());
    rendersBefore_ = desktop().tts().records().size();
  }

  // The speech service's renders of the answer since start().
  [[nodiscard]] std::ptrdiff_t answerRenders() const {
    const auto renders = desktop().tts().records();
    return std::count_if(renders.begin() + static_cast<std::ptrdiff_t>(rendersBefore_), renders.end(),
                         [](const json::Value& record) {
                           return json::parse(record["body"].get<std::string>()).value("text", "") == kAnswer;
                         });
  }

  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  std::unique_ptr<testing::ChildProgram> editor_;
  std::unique_ptr<testing::MonitorRecording> heard_;
  std::unique_ptr<ComposedApplication> app_;
  std::size_t rendersBefore_ = 0;
};

TEST_F(AnswerRoadTest, AHeldQuestionIsAnsweredAloudKeptAndTheFieldIsLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(ask());
  EXPECT_TRUE(app_->waitOnMain([&] { return !app_->recentTexts.empty(); })) << "the answer is kept";
  EXPECT_EQ(app_->main.sync([&] { return app_->recentTexts; }), std::vector<std::string>{kAnswer});
  // The double renders one second of tone at 24 kHz: all of it is heard, give or take 50 ms.
  EXPECT_TRUE(eventually([&] { return audibleSamples(heard_->samples()) >= 22'800; }, std::chrono::milliseconds(50)))
      << "heard " << audibleSamples(heard_->samples()) << " samples";
  EXPECT_TRUE(app_->waitOnMain([&] { return app_->interfaceState->state() == AppState::idle; }));
  heard_->stop();
  EXPECT_LE(audibleSamples(heard_->samples()), 25'200U);
  EXPECT_EQ(answerRenders(), 1);

  EXPECT_EQ(count(*gateway_, "text", "agent.request"), 1U);
  std::string request;
  for (const json::Value& record : gateway_->records()) {
    if (record.value("kind", "") != "text") continue;
    const std::string text = record["text"].get<std::string>();
    if (text.find("agent.request") != std::string::npos) request = text;
  }
  EXPECT_NE(request.find(hex::encode(crypto::sha256(asBytes(kQuestion)))), std::string::npos)
      << "the request carries the question's digest";
  EXPECT_FALSE(testing::keptAnswerFiles(home_.path()).empty());
  for (const auto& file : testing::keptAnswerFiles(home_.path())) {
    EXPECT_EQ(testing::readWholeFile(file).find(kAnswer), std::string::npos) << "kept in plain";
  }
  EXPECT_EQ(desktop().focusedText(editor_->pid(), ""), "");
  EXPECT_TRUE(widgetHolds(*editor_, ""));
}

TEST_F(AnswerRoadTest, InSilentModeTheAnswerIsShownNotSpokenAndCanBeReopened) {
  ASSERT_NO_FATAL_FAILURE(start());
  app_->main.sync([&] { (void)app_->composition->audioPolicy().responseModes().set(ResponseMode::silent); });
  ASSERT_NO_FATAL_FAILURE(ask());
  EXPECT_TRUE(app_->waitOnMain([&] { return !app_->recentTexts.empty(); })) << "the answer is kept";
  EXPECT_EQ(app_->main.sync([&] { return app_->recentTexts; }), std::vector<std::string>{kAnswer});
  EXPECT_TRUE(app_->waitOnMain([&] {
    return !app_->status.titles.empty() && app_->status.titles.back() == "完整回答可从“最近结果”打开";
  }));
  heard_->stop();
  EXPECT_EQ(audibleSamples(heard_->samples()), 0U);
  EXPECT_EQ(answerRenders(), 0);
  EXPECT_TRUE(widgetHolds(*editor_, ""));
}

}  // namespace
}  // namespace roridud::e2e
