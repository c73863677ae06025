// The observer driver's spoken journeys on the real program, as the campaign's runner meets them: tools/qa-runner
// writes the launch manifest and the driver fixture (each journey's captures in an owner-only audio directory),
// the program plays the journey on the road desktop (Xvfb, PulseAudio, AT-SPI, the keyring, the mock logind)
// through its own fn path with the fixture fed in place of the microphone, the fake gateway answers each turn, and
// the program ends at the fixture's hard deadline. The runner checks the trace from its genesis on; the test checks
// what a user would have met: the text written, the requests the gateway and the speech service received, the
// review shown and cancelled, the session started and stopped.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "EndToEndDesktop.hpp"
#include "ObserverTrace.hpp"
#include "support/LeakSuppressions.hpp"
#include "support/OracleOutput.hpp"

namespace roridud::e2e::observer_driver_roads {
namespace {

json::Value scenario(const std::string& id, std::int64_t start, std::int64_t end,
                     json::Value sources = json::Value::array({"synthetic", "render"})) {
  return {{"scenario_id", id},
          {"availability", "observed"},
          {"correlation_id", "corr-" + id},
          {"target_kind", "app"},
          {"start_offset_ms", start},
          {"end_offset_ms", end},
          {"allowed_source_classes", std::move(sources)}};
}

// Whether the trace's events (each [scenario, event, source]) hold `expected` in this order, others between them.
bool holdsInOrder(const json::Value& events, const std::vector<json::Value>& expected) {
  std::size_t next = 0;
  for (const json::Value& event : events) {
    if (next < expected.size() && event == expected[next]) ++next;
  }
  return next == expected.size();
}

// What one journey's run left behind.
struct JourneyRun {
  json::Value report;
  std::vector<json::Value> gateway;
  std::vector<json::Value> speech;
  std::string errors;
  // Whether the result slip was on screen once the follow-up journey had recorded its first event.
  bool slipShownInFollowUp = false;

  [[nodiscard]] std::size_t frames(std::string_view type) const {
    return static_cast<std::size_t>(std::ranges::count_if(gateway, [&](const json::Value& record) {
      return record.value("kind", "") == "text" &&
             json::parse(record["text"].get<std::string>()).value("type", "") == type;
    }));
  }
  [[nodiscard]] bool logged(std::string_view line) const { return errors.find(line) != std::string::npos; }
  // Whether the trace holds `event` of the journey's scenario.
  [[nodiscard]] bool recorded(std::string_view scenario, std::string_view event) const {
    for (const json::Value& line : report["events"]) {
      if (line[0] == scenario && line[1] == event) return true;
    }
    return false;
  }
  // The source class each `event` of `scenario` was recorded with, in order.
  [[nodiscard]] std::vector<std::string> sources(std::string_view scenario, std::string_view event) const {
    std::vector<std::string> found;
    for (const json::Value& line : report["events"]) {
      if (line[0] == scenario && line[1] == event) found.push_back(line[2].get<std::string>());
    }
    return found;
  }
};

class ObserverDriverRoadsTest : public EndToEndTest {
 protected:
  // The gateway answering the journey's commits in order with `transcripts` (each its own result), each agent
  // round by the script of its transcript; connections served as they come (a bounded session's warm-up beside
  // the stream), a dropped stream welcomed again. The configuration points the program at it and at the speech
  // double.
  void startGateway(const std::vector<std::string>& transcripts, const json::Value& scripts) {
    json::Value scenario = gatewayScenario(transcriptFinal("", 0.92), json::Value{{"scripts", scripts}});
    auto& rules = scenario["connections"][0]["rules"];
    rules.erase(rules.end() - 1);
    for (std::size_t i = 0; i < transcripts.size(); ++i) {
      json::Value final = transcriptFinal(transcripts[i], 0.92);
      final["result_id"] = "result-turn-" + std::to_string(i + 1);
      rules.push_back(
          json::Value{{"on", "turn.commit"}, {"times", 1}, {"do", json::Value::array({json::Value{{"send", final}}})}});
    }
    scenario["concurrent"] = true;
    scenario["connections"].push_back(scenario["connections"][0]);
    gateway_ = desktop().startGateway(gatewayFiles_.path(), scenario);
    const fs::path directory = home_.path() / ".config/roridud";
    fs::create_directories(directory);
    std::ofstream(directory / "config.json") << R"({"gateway_url":"https://127.0.0.1:)" << gateway_->port()
                                             << R"(","token":")" << kGatewayToken << R"(","tts_url":"https://)"
                                             << desktop().tts().host() << R"("})";
    fs::permissions(directory / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  // Whether the trace written under the work directory so far holds a line of `scenarioID`.
  [[nodiscard]] bool traced(const std::string& scenarioID) const {
    return std::ranges::any_of(observerTraceLines(work_.path()), [&](const std::string& line) {
      return line.find("\"scenario_id\":\"" + scenarioID + "\"") != std::string::npos;
    });
  }

  // One campaign: the anchor, then the journey's window from 2 s to `windowEndMilliseconds`, then the follow-up
  // journey's window (when there is one) to `followUpEnd`, and the hard deadline at the last window's end. A spoken
  // journey runs in the driver mode with its fixture; the barge-in journey, which has no fixture of its own, in the
  // observer mode of a live signed application (the campaign's own source "signed_app_live"), ended by the runner
  // once its window is over.
  JourneyRun runJourney(const std::string& journey, std::int64_t windowEndMilliseconds, bool driver,
                        const std::string& followUp = {}, std::int64_t followUpEnd = 0) {
    const json::Value sources = driver ? json::Value::array({"synthetic", "render"})
                                       : json::Value::array({"synthetic", "signed_app_live", "render"});
    json::Value scenarios = json::Value::array({scenario("campaign-binding", 0, 2000, sources),
                                                scenario(journey, 2000, windowEndMilliseconds, sources)});
    if (!followUp.empty()) scenarios.push_back(scenario(followUp, windowEndMilliseconds, followUpEnd));
    const std::int64_t lastEnd = followUp.empty() ? windowEndMilliseconds : followUpEnd;
    std::string arguments = "observer --clean-env --program " + shellWord(RORIDUD_EXECUTABLE) + " --work-dir " +
                            shellWord(work_.path().string()) + " --scenarios " + shellWord(scenarios.dump()) +
                            " --timeout " + std::to_string(testing::processBudget.count() * 2) + " --wait-lines 1";
    const std::int64_t budgetMilliseconds = std::chrono::milliseconds(testing::processBudget).count();
    if (driver) {
      arguments += " --driver-journey " + journey + " --hard-deadline-ms " + std::to_string(lastEnd) +
                   " --capture-audio tone --run-seconds " + std::to_string(budgetMilliseconds / 1000 * 2);
    } else {
      arguments += " --run-seconds " + std::to_string(lastEnd / 1000 + 3) + " --patch " +
                   shellWord(R"({"source_mode":"signed_app_live"})");
    }
    Environment environment = desktop().programEnvironment(home_.path(), runtime_.path());
    environment["LSAN_OPTIONS"] = leakOptions_;
    for (const auto& [name, value] : environment) {
      if (value) arguments += " --env " + shellWord(name + "=" + *value);
    }
    const std::size_t speechBefore = desktop().tts().records().size();
    JourneyRun run;
    // The runner in the background, while what the user sees is read from the desktop.
    auto output = std::async(std::launch::async, [&] {
      return testing::oracleOutput(shellWord((fs::path(RORIDUD_QA_RUNNER_DIR) / "qa_runner.py").string()), arguments);
    });
    const auto ended = [&] { return output.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    if (!followUp.empty() && eventually([&] { return traced(followUp) || ended(); }) && !ended()) {
      run.slipShownInFollowUp = eventually(slipOnScreen);
    }
    run.report = json::parse(output.get(), json::ParseOptions{.mode = json::ParseMode::lenient});
    run.errors = run.report.value("stderr", std::string());
    run.gateway = gateway_->records();
    const auto speech = desktop().tts().records();
    run.speech.assign(speech.begin() + static_cast<std::ptrdiff_t>(std::min(speechBefore, speech.size())),
                      speech.end());
    return run;
  }

  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  testing::TemporaryDirectory work_;
  testing::TemporaryDirectory sanitizerFiles_;
  const std::string leakOptions_ =
      testing::leakSuppressions(sanitizerFiles_.path(), testing::kDesktopLibrariesThatKeepAllocations);
};

// Every spoken journey, the barge-in among them, played through the program's own paths and ended by itself; the
// trace verified from its genesis, and what the journey did seen where a user would.
TEST_F(ObserverDriverRoadsTest, EverySpokenJourneyRunsThroughTheProgramsOwnPaths) {
  struct Case {
    std::string journey;
    std::vector<std::string> transcripts;
    json::Value scripts;
    std::int64_t windowEnd;
    bool editor = false;
    std::function<void(const JourneyRun&, testing::ChildProgram* editor)> check;
    // A journey scheduled after the first one's window, up to `followUpEnd`, to play on what the first left.
    std::string followUp = {};
    std::int64_t followUpEnd = 0;
  };
  const auto answer = [](const char* text) {
    return json::Value{{"kind", "answer"}, {"deltas", json::Value::array({text})}};
  };
  const auto conversationAnswer = [](const char* text) {
    return json::Value{{"kind", "answer"}, {"conversation", true}, {"text", text}};
  };
  const json::Value converse{{"kind", "converse"}, {"action", "start"}};
  // Each window ends about three times as late as its journey's last step comes on two cores beside a processor
  // hog, and leaves the fixture its least window (the captures and 8 s): the run lasts until the window's end.
  const std::vector<Case> cases = {
      {"answer-render",
       {"what is the weather today"},
       {{"what is the weather today", answer("It is sunny today.")}},
       15'000,
       false,
       [](const JourneyRun& run, testing::ChildProgram*) {
         EXPECT_EQ(run.frames("agent.request"), 1u);
         EXPECT_FALSE(run.speech.empty()) << "the answer was never spoken";
         // What the features recorded on the way: the capture's steps fed by the fixture, the answer's projection,
         // its voice and hand-over to speech, and its first played sample.
         const auto event = [](const char* name, const char* source) {
           return json::Value::array({"answer-render", name, source});
         };
         EXPECT_TRUE(holdsInOrder(run.report["events"],
                                  {event("capture.requested", "synthetic"), event("capture.started", "synthetic"),
                                   event("capture.admission_closed", "synthetic"),
                                   event("capture.graph_retired", "synthetic"),
                                   event("capture.callbacks_drained", "synthetic"), event("turn.plan", "synthetic"),
                                   event("reply.policy", "synthetic"), event("response.final", "synthetic"),
                                   event("voice.resolved", "synthetic"), event("tts.request", "synthetic"),
                                   event("render.first_nonzero", "render")}))
             << run.report["events"].dump();
       }},
      {"write-typed-text",
       {"hello from the observer driver"},
       json::Value::object(),
       15'000,
       true,
       [](const JourneyRun& run, testing::ChildProgram* editor) {
         EXPECT_TRUE(widgetHolds(*editor, "hello from the observer driver")) << run.errors;
         EXPECT_TRUE(run.recorded("write-typed-text", "response.final"));
         EXPECT_TRUE(run.recorded("write-typed-text", "text.receipt"));
       }},
      {"write-result-slip",
       {"hello from the observer slip"},
       json::Value::object(),
       15'000,
       false,
       [](const JourneyRun& run, testing::ChildProgram*) {
         // No field is focused: the text goes to the result slip, never into a target. The next journey shows
         // that kept result again, as the tray's "显示最近结果" does: the slip is up on the screen.
         EXPECT_TRUE(run.logged("结果不会写入输入框")) << run.errors;
         EXPECT_TRUE(run.recorded("write-result-slip", "response.final"));
         EXPECT_TRUE(run.slipShownInFollowUp) << run.errors;
         EXPECT_TRUE(run.recorded("result-slip-visible", "result_slip.visible")) << run.report["events"].dump();
       },
       // The slip is shown at the follow-up's dispatch: five seconds leave the desktop time to be read.
       "result-slip-visible",
       20'000},
      {"act-review-no-send",
       {"ask the coding agent to fix the failing tests"},
       {{"ask the coding agent to fix the failing tests",
         json::Value{{"kind", "task"}, {"draft", "fix the failing tests"}}}},
       15'000,
       false,
       [](const JourneyRun& run, testing::ChildProgram*) {
         EXPECT_EQ(run.frames("agent.request"), 1u);
         // Shown for review, then cancelled by the journey's click on Cancel: nothing was sent.
         EXPECT_TRUE(run.logged("Agent Island 可编辑 review")) << run.errors;
         EXPECT_TRUE(run.logged("Prompt review cancelled")) << run.errors;
         EXPECT_TRUE(run.logged("Agent Prompt dispatch cancelled")) << run.errors;
         EXPECT_TRUE(run.recorded("act-review-no-send", "island.review_visible"));
         EXPECT_FALSE(run.recorded("act-review-no-send", "island.send"));
       }},
      {"bounded-conversation",
       {"let us have a conversation", "tell me a joke", "tell me another one", "thank you"},
       {{"let us have a conversation", converse},
        {"tell me a joke", conversationAnswer("Why did the chicken cross the road?")},
        {"tell me another one", conversationAnswer("To get to the other side.")},
        {"thank you", conversationAnswer("You are welcome.")}},
       40'000,
       false,
       [](const JourneyRun& run, testing::ChildProgram*) {
         // The request to converse and the conversation's three turns, each answered aloud; then the journey's
         // explicit stop, after which the conversation asks for no fifth capture, which would find none.
         EXPECT_EQ(run.frames("turn.start"), 4u) << run.errors;
         EXPECT_EQ(run.frames("turn.commit"), 4u) << run.errors;
         EXPECT_GE(run.speech.size(), 3u);
         EXPECT_FALSE(run.logged("fail-closed")) << run.errors;
         EXPECT_TRUE(run.recorded("bounded-conversation", "session.started"));
         EXPECT_TRUE(run.recorded("bounded-conversation", "session.turn.completed"));
         EXPECT_TRUE(run.recorded("bounded-conversation", "session.stopped"));
       }},
      {"bounded-recording",
       {"record this meeting for me"},
       {{"record this meeting for me", json::Value{{"kind", "record"}, {"action", "start"}}}},
       15'000,
       false,
       [](const JourneyRun& run, testing::ChildProgram*) {
         // The request to record is the journey's one capture; the recording's own capture finds neither a
         // microphone (the driver disabled it) nor a synthetic capture, and the recording closes fail-closed.
         EXPECT_TRUE(run.logged("统一回路终态：session_transition action=start")) << run.errors;
         EXPECT_TRUE(run.logged("有界录音 fail-closed")) << run.errors;
       }},
      {"barge-render-mute",
       {},
       json::Value::object(),
       12'000,
       false,
       [](const JourneyRun& run, testing::ChildProgram*) {
         // The preview was rendered, the press over its first sample cut it off, and the 200 ms of silence it
         // captured were released and dropped as a misfire.
         EXPECT_FALSE(run.speech.empty()) << "the preview was never rendered";
         EXPECT_TRUE(run.logged("播报未播出：dropped · priority 50 · barge_in")) << run.errors;
         EXPECT_TRUE(run.logged("录音 0.20 秒，视为误触丢弃")) << run.errors;
         EXPECT_TRUE(run.recorded("barge-render-mute", "render.first_nonzero"));
         EXPECT_TRUE(run.recorded("barge-render-mute", "render.muted"));
         // The probe's capture is its own silence, never the owner's microphone, in the plain observer mode too.
         for (const char* step : {"capture.requested", "capture.started", "capture.admission_closed",
                                  "capture.graph_retired", "capture.callbacks_drained"}) {
           EXPECT_EQ(run.sources("barge-render-mute", step), std::vector<std::string>{"synthetic"}) << step;
         }
       }},
      {"voice-query-effective",
       {"现在是什么声音"},
       {{"现在是什么声音",
         json::Value{{"kind", "host_terminal"}, {"control", "voice_profile.query"}, {"value", nullptr}}}},
       15'000,
       false,
       [](const JourneyRun& run, testing::ChildProgram*) {
         EXPECT_TRUE(run.logged("本地控制已执行：voice_profile.query")) << run.errors;
         EXPECT_TRUE(run.recorded("voice-query-effective", "voice.query"));
         EXPECT_FALSE(run.speech.empty()) << "the voice was never said";
       }},
      {"voice-session-override",
       {"let us have a conversation", "这段对话都用男声"},
       {{"let us have a conversation", converse},
        {"这段对话都用男声",
         json::Value{{"kind", "host_terminal"}, {"control", "voice_profile.session_select"}, {"value", "male.primary"}}}},
       30'000,
       false,
       [](const JourneyRun& run, testing::ChildProgram*) {
         // The conversation started, its second turn chose the voice for the session, and the journey stopped it.
         EXPECT_EQ(run.frames("turn.commit"), 2u) << run.errors;
         EXPECT_TRUE(run.logged("统一回路终态：control_applied")) << run.errors;
         EXPECT_FALSE(run.logged("fail-closed")) << run.errors;
         EXPECT_TRUE(run.recorded("voice-session-override", "session.started"));
         EXPECT_TRUE(run.recorded("voice-session-override", "session.stopped"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journey);
    startGateway(c.transcripts, c.scripts);
    std::unique_ptr<testing::ChildProgram> editor;
    if (c.editor) editor = startEditor("field");
    const bool driver = c.journey != "barge-render-mute";
    const JourneyRun run = runJourney(c.journey, c.windowEnd, driver, c.followUp, c.followUpEnd);
    ASSERT_TRUE(run.report.is_object()) << run.errors;
    ASSERT_FALSE(run.report.value("timed_out", true)) << run.errors;
    EXPECT_EQ(run.report["exit_status"], 0) << run.errors;
    EXPECT_EQ(run.report["trace_faults"], json::Value::array()) << run.errors;
    EXPECT_EQ(run.errors.find("启动能力拒绝"), std::string::npos) << run.errors;
    ASSERT_GE(run.report["events"].size(), 1u) << run.errors;
    EXPECT_EQ(run.report["events"][0],
              json::Value({"campaign-binding", "qa.ready", driver ? "synthetic" : "signed_app_live"}));
    c.check(run, editor.get());
    if (::testing::Test::HasFailure()) std::cout << c.journey << ": " << run.report["events"].dump() << std::endl;
    EXPECT_EQ(run.frames("turn.commit"), c.transcripts.size()) << run.errors;
  }
}

}  // namespace
}  // namespace roridud::e2e::observer_driver_roads
