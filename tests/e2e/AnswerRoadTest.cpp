// Road B in process: the application's composition over the desktop's real adapters, the dictation key held
// through XTest, the question synthetic. The agent loop's answer is rendered once by the speech double, played
// through PulseAudio into the default sink (recorded from its monitor), kept sealed among the recent results, and
// the focused field is left alone; then the road's variants (a lost WebSocket, a one-turn override, a late plan, a
// failing speech service, a key press while the answer is spoken).

#include <fstream>
#include <functional>
#include <string>

#include "ComposedApplication.hpp"
#include "app/AppSpeechOutput.hpp"
#include "base/Crypto.hpp"
#include "base/Hex.hpp"
#include "response/store/ResponseModeStore.hpp"
#include "support/MonitorRecording.hpp"

namespace roridud::e2e {
namespace {

// The double's second of tone at 24 kHz, give or take 50 ms.
constexpr std::size_t kWholeAnswerAtLeast = 22'800;
constexpr std::size_t kWholeAnswerAtMost = 25'200;

const std::string kAnswering = "正在回答…";
// What the status line says as soon as anything is heard, before the answer names itself.
const std::string kSpeechHeard = "Voice Agent 播报中…";

// What a case changes of the road: what the user says, the agent's script for it, and the speech double.
struct Road {
  std::string question = kQuestion;
  json::Value script{{"kind", "answer"}, {"deltas", json::Value::array({"Two plus two ", "is four."})}};
  // Every WebSocket and POST served at once (the HTTP rerun comes while the stream reconnects).
  bool concurrent = false;
  std::optional<ResponseMode> storedMode;
  // A speech double of the test's own: its fault and length.
  std::optional<std::string> speechFault;
  double speechSeconds = 1;
  // What the user says at the later presses, one turn each.
  std::vector<std::string> then;
  // The focused field is the packaged GTK editor's, not the Qt test editor's.
  bool packagedEditor = false;
  // The gateway grants the shadow channel and streams early transcripts: the question's first words with the first
  // audio of the hold, the whole question once committed, and the final only once the early round was asked.
  bool speculates = false;
};

// An early transcript of the turn the gateway is hearing.
json::Value transcriptSpeculative(const std::string& text, int attempt) {
  return json::Value{{"type", "transcript.speculative"}, {"protocol", 2}, {"turn_id", "$turn_id"},
                     {"generation", "$generation"}, {"mode", "dictate"}, {"attempt", attempt},
                     {"raw_text", text}, {"digest", hex::encode(crypto::sha256(asBytes(text)))},
                     {"authoritative", false}, {"complete", false}};
}

// Makes `scenario`'s gateway speculate as Road::speculates says.
void speculateIn(json::Value& scenario, const std::string& question) {
  json::Value speculating = json::Value::array();
  for (json::Value rule : scenario["connections"][0]["rules"]) {
    const std::string on = rule.value("on", "");
    if (on == "protocol.hello") rule["do"][0]["send"]["features"] = json::Value::array({"agent_loop_v2", "agent_shadow_v2"});
    if (on == "audio") {
      json::Value first = rule;
      first["times"] = 1;
      first["do"].push_back(json::Value{{"send", transcriptSpeculative("What is", 1)}});
      speculating.push_back(first);
    }
    if (on == "turn.commit") {
      json::Value finalTranscript = rule["do"][0]["send"];
      rule["do"] = json::Value::array({json::Value{{"send", transcriptSpeculative(question, 2)}}});
      speculating.push_back(json::Value{{"on", "agent.shadow.request"},
                                        {"do", json::Value::array({json::Value{{"send", finalTranscript}}})}});
    }
    speculating.push_back(rule);
  }
  scenario["connections"][0]["rules"] = speculating;
}

class AnswerRoadTest : public EndToEndTest {
 protected:
  void TearDown() override { endReportingFailure(app_); }

  // The gateway answering as `road` says, the editor, the application ready with its output route known, and the
  // sink's monitor recorded.
  void start(const Road& road = {}) {
    // Each commit is answered with the next of the words, the last for every commit after.
    std::vector<std::string> words{road.question};
    words.insert(words.end(), road.then.begin(), road.then.end());
    json::Value scenario =
        gatewayScenario(transcriptFinal(words.back(), 0.92), json::Value{{"scripts", {{"*", road.script}}}});
    json::Value& rules = scenario["connections"][0]["rules"];
    json::Value ordered = json::Value::array();
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      ordered.push_back(json::Value{{"on", "turn.commit"},
                                    {"times", 1},
                                    {"do", json::Value::array({json::Value{{"send", transcriptFinal(words[i], 0.92)}}})}});
    }
    for (const json::Value& rule : rules) ordered.push_back(rule);
    rules = ordered;
    if (road.speculates) speculateIn(scenario, road.question);
    if (road.concurrent) {
      scenario["concurrent"] = true;
      // The stream's reconnections after a drop are welcomed like the first connection.
      const json::Value first = scenario["connections"][0];
      for (int i = 0; i < 3; ++i) scenario["connections"].push_back(first);
    }
    gateway_ = desktop().startGateway(gatewayFiles_.path(), scenario);
    if (road.speechFault) speech_ = desktop().startSpeechDouble(gatewayFiles_.path(), *road.speechFault, road.speechSeconds);
    if (road.packagedEditor) {
      const fs::path document = editorHome_.path() / "notes.txt";
      std::ofstream(document) << "";
      editor_ = std::make_unique<testing::ChildProgram>(
          std::vector<std::string>{"/usr/bin/mousepad", document.string()},
          desktop().programEnvironment(editorHome_.path(), editorHome_.path()));
      ASSERT_TRUE(desktop().waitUntilFocused(editor_->pid())) << editor_->errorOutput();
    } else {
      editor_ = startEditor("line");
    }
    app_ = std::make_unique<ComposedApplication>(desktop(), *gateway_, home_.path(), runtime_.path(),
                                                 speech_ ? std::optional(speech_->host()) : std::nullopt);
    ASSERT_TRUE(app_->waitUntilReady()) << app_->logLines();
    ASSERT_TRUE(app_->waitUntilRouteKnown()) << app_->logLines();
    if (road.storedMode) {
      app_->main.sync([&] { (void)app_->composition->audioPolicy().responseModes().set(*road.storedMode); });
    }
    heard_ = std::make_unique<testing::MonitorRecording>(desktop().pulse().server(),
                                                         gatewayFiles_.path() / "heard.raw", "heard");
    ASSERT_TRUE(heard_->started());
    rendersBefore_ = speechDouble().records().size();
  }

  // Held until the microphone is open and the whole question was heard, then let go 0.5 s later (the X server holds
  // the release back): a hold, and the question whole, however late a loaded machine starts the capture. The
  // `turn`th turn (counted from 1) is committed.
  void ask(std::size_t turn = 1) {
    app_->armVoice(syntheticVoice());
    ASSERT_TRUE(
        testing::sendKeyEvents(desktop().display().c_str(), testing::kControlRKeysym, {{XCB_KEY_PRESS}}));
    const bool opened =
        app_->waitOnMain([&] { return app_->composition->dictation().activeSessionTurn().has_value(); });
    const bool fed = opened && app_->waitUntilFed();
    ASSERT_TRUE(testing::sendKeyEvents(desktop().display().c_str(), testing::kControlRKeysym,
                                       {{XCB_KEY_RELEASE, 500}}));
    ASSERT_TRUE(opened) << "the microphone never opened: " << app_->logLines();
    ASSERT_TRUE(fed) << "the question was never heard: " << app_->logLines();
    ASSERT_TRUE(gateway_->waitForRecords([&](const auto&) { return count(*gateway_, "text", "turn.commit") == turn; }))
        << "the turn was never committed";
  }

  [[nodiscard]] const fixtures::FakeTtsProcess& speechDouble() const { return speech_ ? *speech_ : desktop().tts(); }

  // How many times the speech service rendered `text` since start() (the desktop's double serves every test).
  [[nodiscard]] std::ptrdiff_t renders(const std::string& text) const {
    const auto all = speechDouble().records();
    return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(rendersBefore_), all.end(), [&](const json::Value& record) {
      return json::parse(record["body"].get<std::string>()).value("text", "") == text;
    });
  }

  // Once the recent results are not empty, what they hold.
  std::vector<std::string> kept() {
    EXPECT_TRUE(app_->waitOnMain([&] { return !app_->recentTexts.empty(); })) << "nothing was kept";
    return app_->main.sync([&] { return app_->recentTexts; });
  }

  bool waitUntilIdle() {
    return app_->waitOnMain([&] { return app_->interfaceState->state() == AppState::idle; });
  }

  // The status titles from the answer's planning on.
  std::vector<std::string> titlesSinceAnswering() {
    const auto titles = app_->titles();
    const auto from = std::find(titles.begin(), titles.end(), "正在理解并规划本轮…");
    return {from == titles.end() ? titles.end() : from + 1, titles.end()};
  }

  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  std::unique_ptr<fixtures::FakeTtsProcess> speech_;
  std::unique_ptr<testing::ChildProgram> editor_;
  std::unique_ptr<testing::MonitorRecording> heard_;
  std::unique_ptr<ComposedApplication> app_;
  std::size_t rendersBefore_ = 0;
};

TEST_F(AnswerRoadTest, AHeldQuestionIsAnsweredAloudKeptAndTheFieldIsLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(ask());
  EXPECT_EQ(kept(), std::vector<std::string>{kAnswer});
  EXPECT_TRUE(eventually([&] { return audibleSamples(heard_->samples()) >= kWholeAnswerAtLeast; },
                         {.every = std::chrono::milliseconds(50)}))
      << "heard " << audibleSamples(heard_->samples()) << " samples";
  EXPECT_TRUE(waitUntilIdle());
  heard_->stop();
  EXPECT_LE(audibleSamples(heard_->samples()), kWholeAnswerAtMost);
  EXPECT_EQ(renders(kAnswer), 1);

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
  // The arbiter's own record of the turn and of the speech agrees with what ran.
  EXPECT_EQ(app_->logLines().find("Arbiter 真相校验分歧"), std::string::npos);
}

// Early transcripts during the hold ask nothing; the one after the commit asks the agent's early round on the
// shadow channel with the whole question, before the final is in, and the question is answered either way.
TEST_F(AnswerRoadTest, TheEarlyTranscriptAfterTheCommitAsksTheEarlyRound) {
  Road road;
  road.speculates = true;
  road.script["shadow"] = json::Value{{"text", kAnswer}, {"language", "en"}};
  ASSERT_NO_FATAL_FAILURE(start(road));
  ASSERT_NO_FATAL_FAILURE(ask());
  ASSERT_TRUE(gateway_->waitForRecords([&](const auto&) { return count(*gateway_, "text", "agent.shadow.request") > 0; }))
      << "no early round was asked: " << app_->logLines();
  EXPECT_EQ(kept(), std::vector<std::string>{kAnswer});

  std::vector<std::string> order;
  json::Value shadow;
  for (const json::Value& record : gateway_->records()) {
    if (record.value("kind", "") != "text") continue;
    const json::Value frame = json::parse(record["text"].get<std::string>());
    const std::string type = frame.value("type", "");
    if (type == "turn.commit" || type == "agent.shadow.request") order.push_back(type);
    if (type == "agent.shadow.request") shadow = frame;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"turn.commit", "agent.shadow.request"}));
  EXPECT_EQ(shadow["speculative_transcript"].value("text", ""), kQuestion);
  EXPECT_EQ(shadow.value("speculation_attempt", 0), 2);
}

// The answer pasted by voice into the packaged GTK editor is a control applied, not an uncertain one; the answer
// read again afterwards is still the agent's, not the words of the control.
TEST_F(AnswerRoadTest, TheLastAnswerPastedIntoAGtkEditorIsAppliedAndStaysTheLastAnswer) {
  Road road;
  road.then = {"paste last answer", "read last answer"};
  road.packagedEditor = true;
  ASSERT_NO_FATAL_FAILURE(start(road));
  ASSERT_NO_FATAL_FAILURE(ask());
  EXPECT_EQ(kept(), std::vector<std::string>{kAnswer});
  ASSERT_TRUE(eventually([&] { return audibleSamples(heard_->samples()) >= kWholeAnswerAtLeast; },
                         {.every = std::chrono::milliseconds(50)}));
  ASSERT_TRUE(waitUntilIdle());

  ASSERT_NO_FATAL_FAILURE(ask(2));
  EXPECT_EQ(desktop().focusedText(editor_->pid(), kAnswer), kAnswer);
  EXPECT_TRUE(app_->waitOnMain([&] { return app_->loggedAt("本地控制已执行：last_response.paste").has_value(); }))
      << "the paste ended otherwise";
  EXPECT_EQ(app_->logLines().find("本地控制结果不确定"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(ask(3));
  EXPECT_TRUE(app_->waitOnMain([&] { return renders(kAnswer) == 2; })) << "the answer was not read again";
  EXPECT_EQ(renders("paste last answer"), 0);
}

// Every variant keeps one result and leaves the field alone; whether it is heard, what is rendered and how the
// status line ends is the case's own.
struct Variant {
  const char* name;
  Road road;
  std::string kept;
  bool heard;
  // What the speech service rendered once, in its speakable form; empty: neither the answer nor the question.
  std::string rendered;
  // The status titles from the planning on.
  std::vector<std::string> titles;
  // Checks of the gateway's records.
  std::function<void(const fixtures::FakeGatewayProcess&)> gateway;
};

const std::string kTwoLines = "Two plus two is four.\nFour is an even number.";

std::vector<Variant> variants() {
  std::vector<Variant> all;
  {
    // The round's events never come over the WebSocket: the same attempt is asked again over HTTP and its answer
    // spoken.
    Variant v{"WebSocketDroppedBeforeTheFirstEvent", {}, kAnswer, true, kAnswer, {kSpeechHeard, kAnswering, "就绪"},
              nullptr};
    v.road.script["ws"] = json::Value{{"drop_before_first", true}};
    v.road.concurrent = true;
    v.gateway = [](const fixtures::FakeGatewayProcess& gateway) {
      std::vector<std::pair<std::string, bool>> rounds;
      for (const json::Value& record : gateway.records()) {
        if (record.value("kind", "") == "agent_round") {
          rounds.emplace_back(record.value("transport", ""), record.value("ran", false));
        }
      }
      EXPECT_EQ(rounds, (std::vector<std::pair<std::string, bool>>{{"ws", true}, {"http", false}}))
          << "one round, computed once, rerun over HTTP";
    };
    all.push_back(std::move(v));
  }
  {
    // "Answer aloud" before the question speaks this one answer although the owner chose silence.
    Variant v{"TwoLinesAnsweredAloudInSilentMode", {}, kTwoLines, true, "Two plus two is four. Four is an even number.",
              {kSpeechHeard, kAnswering, "就绪"}, nullptr};
    v.road.question = "answer aloud, " + kQuestion;
    v.road.script["deltas"] = json::Value::array({"Two plus two is four.\n", "Four is an even number."});
    v.road.storedMode = ResponseMode::silent;
    all.push_back(std::move(v));
  }
  {
    // No plan within 6 s of the round's start: the user's words are kept on the Result Slip, nothing is said, and
    // the line says the agent did not answer rather than asking where to paste a question.
    Variant v{"PlanAfterSixSeconds", {}, kQuestion, false, "", {"Agent 本轮未能回答；你的话已保留到“最近结果”，未写入目标"},
              nullptr};
    v.road.script["ws"] = json::Value{{"delay_ms", 8'000}};
    all.push_back(std::move(v));
  }
  {
    // The agent answers with a recording's end while no recording runs: nothing is stopped or said, and the user's
    // words are kept on the Result Slip with the refusal.
    Variant v{"RecordingEndWithoutARecording", {}, kQuestion, false, "", {"会话指令未通过当前精确会话身份；未执行"},
              nullptr};
    v.road.script = json::Value{{"kind", "record"}, {"action", "end"}};
    all.push_back(std::move(v));
  }
  {
    // The speech service answers 500: the answer is kept, the line says the service is unavailable, then idle. The
    // speech that started ends before its failure is told.
    Variant v{"SpeechServiceAnswers500", {}, kAnswer, false, kAnswer,
              {kSpeechHeard, kAnswering, "就绪", "! Fish Audio 暂不可用", "就绪"}, nullptr};
    v.road.speechFault = "status-500";
    all.push_back(std::move(v));
  }
  return all;
}

void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

class AnswerRoadVariantTest : public AnswerRoadTest, public ::testing::WithParamInterface<Variant> {};

TEST_P(AnswerRoadVariantTest, KeepsOneResultAndEndsAsTheVariantSays) {
  const Variant& v = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(v.road));
  ASSERT_NO_FATAL_FAILURE(ask());
  EXPECT_EQ(kept(), std::vector<std::string>{v.kept});
  if (v.heard) {
    EXPECT_TRUE(eventually([&] { return audibleSamples(heard_->samples()) >= kWholeAnswerAtLeast; },
                           {.every = std::chrono::milliseconds(50)}))
        << "heard " << audibleSamples(heard_->samples()) << " samples";
  }
  ASSERT_TRUE(waitUntilIdle());
  heard_->stop();
  if (v.heard) {
    EXPECT_LE(audibleSamples(heard_->samples()), kWholeAnswerAtMost);
  } else {
    EXPECT_EQ(audibleSamples(heard_->samples()), 0U);
  }
  if (v.rendered.empty()) {
    EXPECT_EQ(renders(kAnswer) + renders(kQuestion), 0);
  } else {
    EXPECT_EQ(renders(v.rendered), 1);
  }
  EXPECT_EQ(titlesSinceAnswering(), v.titles);
  if (v.gateway) v.gateway(*gateway_);
  EXPECT_TRUE(widgetHolds(*editor_, ""));
}

INSTANTIATE_TEST_SUITE_P(Variants, AnswerRoadVariantTest, ::testing::ValuesIn(variants()),
                         [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// Latin text is spoken in the language the desktop's recognizer names, as agent events and other programs' speech
// are; what it cannot name is English.
TEST_F(AnswerRoadTest, LatinTextIsSpokenInTheLanguageTheRecognizerNames) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::pair<std::string, std::string> table[] = {
      {"La compilation est terminée et tous les tests ont réussi ce matin du premier coup.", "fr"},
      {"Der Build ist fertig und alle Tests sind heute Morgen beim ersten Versuch durchgelaufen.", "de"},
      {"The build finished and every test passed on the first attempt this morning.", "en"},
      {"12345 !!! ???", "en"},
  };
  for (const auto& [text, language] : table) {
    const auto tagged = app_->main.sync(
        [&] { return app_->composition->speechOutput().languages().concreteLanguage(text, std::nullopt); });
    EXPECT_EQ(tagged, std::optional<std::string>(language)) << text;
  }
}

TEST_F(AnswerRoadTest, InSilentModeTheAnswerIsShownNotSpokenAndCanBeReopened) {
  Road silent;
  silent.storedMode = ResponseMode::silent;
  ASSERT_NO_FATAL_FAILURE(start(silent));
  ASSERT_NO_FATAL_FAILURE(ask());
  EXPECT_EQ(kept(), std::vector<std::string>{kAnswer});
  EXPECT_TRUE(app_->waitOnMain([&] {
    return !app_->status.titles.empty() && app_->status.titles.back() == "完整回答可从“最近结果”打开";
  }));
  heard_->stop();
  EXPECT_EQ(audibleSamples(heard_->samples()), 0U);
  EXPECT_EQ(renders(kAnswer), 0);
  EXPECT_TRUE(widgetHolds(*editor_, ""));
}

// The key pressed again while the answer is heard stops it: the microphone opens only on the proven mute (without
// it the line would say the output could not be stopped), and the answer's sound ends there.
TEST_F(AnswerRoadTest, AKeyPressWhileTheAnswerIsHeardMutesItThenCaptures) {
  // Twenty seconds of answer: the press lands while it plays, however slow the machine.
  constexpr double kSeconds = 20;
  Road longAnswer;
  longAnswer.speechFault = "none";
  longAnswer.speechSeconds = kSeconds;
  ASSERT_NO_FATAL_FAILURE(start(longAnswer));
  ASSERT_NO_FATAL_FAILURE(ask());
  ASSERT_TRUE(eventually([&] { return audibleSamples(heard_->samples()) > 0; }, {.every = std::chrono::milliseconds(5)}));

  // Held until the microphone is open, however long the mute takes, and released 1.2 s later: a hold.
  app_->armVoice(syntheticVoice());
  ASSERT_TRUE(testing::sendKeyEvents(desktop().display().c_str(), testing::kControlRKeysym, {{XCB_KEY_PRESS}}));
  const std::vector<std::string> muteThenCapture{"正在安全停止播报并准备麦克风…轻点可持续录音",
                                                 "按住说话，松开结束 · 轻点可持续录音"};
  std::vector<std::string> afterAnswering;
  EXPECT_TRUE(eventually([&] {
    const auto titles = titlesSinceAnswering();
    const auto speaking = std::find(titles.begin(), titles.end(), kAnswering);
    afterAnswering.assign(speaking == titles.end() ? titles.end() : speaking + 1, titles.end());
    // A microphone slow to open on a loaded machine says so while it retries; that says nothing of the mute.
    std::erase_if(afterAnswering, [](const std::string& title) { return title.starts_with("麦克风仍在准备"); });
    return afterAnswering.size() >= muteThenCapture.size();
  }));
  EXPECT_EQ(afterAnswering, muteThenCapture);
  ASSERT_TRUE(testing::sendKeyEvents(desktop().display().c_str(), testing::kControlRKeysym, {{XCB_KEY_RELEASE, 1'200}}));
  ASSERT_TRUE(gateway_->waitForRecords([&](const auto&) { return count(*gateway_, "text", "turn.commit") == 2; }))
      << "the second turn was never committed";
  // Counted before the second answer can begin: the status line now waits for speech to drain, so what is heard
  // by the time it is idle may include the second answer too.
  const std::size_t heardOfTheFirstAnswer = audibleSamples(heard_->samples());
  app_->main.sync([&] { (void)app_->composition->audioPolicy().responseModes().set(ResponseMode::silent); });
  ASSERT_TRUE(app_->waitOnMain([&] { return app_->recentTexts.size() == 2; }));
  ASSERT_TRUE(waitUntilIdle());
  heard_->stop();
  EXPECT_LT(heardOfTheFirstAnswer, static_cast<std::size_t>(kSeconds * 24'000) / 2) << "the first answer played on";
}

}  // namespace
}  // namespace roridud::e2e
