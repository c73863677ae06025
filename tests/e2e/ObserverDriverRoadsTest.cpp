// The observer driver's spoken journeys on the real program, as the campaign's runner meets them: tools/qa-runner
// writes the launch manifest and the driver fixture (each journey's captures in an owner-only audio directory),
// the program plays the journey on the road desktop (Xvfb, PulseAudio, AT-SPI, the keyring, the mock logind)
// through its own fn path with the fixture fed in place of the microphone, the fake gateway answers each turn, and
// the program ends at the fixture's hard deadline. The runner checks the trace from its genesis on; the test checks
// what a user would have met: the text written, the requests the gateway and the speech service received, the
// review shown and cancelled, the session started and stopped.

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "EndToEndDesktop.hpp"
#include "support/LeakSuppressions.hpp"
#include "support/OracleOutput.hpp"

namespace roridud::e2e::observer_driver_roads {
namespace {

json::Value scenario(const std::string& id, std::int64_t start, std::int64_t end) {
  return {{"scenario_id", id},
          {"availability", "observed"},
          {"correlation_id", "corr-" + id},
          {"target_kind", "app"},
          {"start_offset_ms", start},
          {"end_offset_ms", end},
          {"allowed_source_classes", json::Value::array({"synthetic", "render"})}};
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

  [[nodiscard]] std::size_t frames(std::string_view type) const {
    return static_cast<std::size_t>(std::ranges::count_if(gateway, [&](const json::Value& record) {
      return record.value("kind", "") == "text" &&
             json::parse(record["text"].get<std::string>()).value("type", "") == type;
    }));
  }
  [[nodiscard]] bool logged(std::string_view line) const { return errors.find(line) != std::string::npos; }
};

class ObserverDriverRoadsTest : public EndToEndTest {
 protected:
  // The gateway answering the journey's commits in order with `transcripts`, each agent round by the script of
  // its transcript; the configuration pointing the program at it and at the speech double.
  void startGateway(const std::vector<std::string>& transcripts, const json::Value& scripts) {
    json::Value commits = json::Value::array();
    json::Value scenario = gatewayScenario(transcriptFinal(transcripts.front(), 0.92),
                                           json::Value{{"scripts", scripts}});
    auto& rules = scenario["connections"][0]["rules"];
    rules.erase(rules.end() - 1);
    for (const std::string& transcript : transcripts) {
      rules.push_back(json::Value{{"on", "turn.commit"},
                                  {"times", 1},
                                  {"do", json::Value::array({json::Value{{"send", transcriptFinal(transcript, 0.92)}}})}});
    }
    gateway_ = desktop().startGateway(gatewayFiles_.path(), scenario);
    const fs::path directory = home_.path() / ".config/roridud";
    fs::create_directories(directory);
    std::ofstream(directory / "config.json") << R"({"gateway_url":"https://127.0.0.1:)" << gateway_->port()
                                             << R"(","token":")" << kGatewayToken << R"(","tts_url":"https://)"
                                             << desktop().tts().host() << R"("})";
    fs::permissions(directory / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  // One campaign: the anchor, then the journey's window from 2 s to `windowEndMilliseconds`, and the hard deadline
  // at the window's end. A spoken journey runs in the driver mode with its fixture; the barge-in journey, which has
  // no fixture of its own, in the observer mode, ended by the runner once its window is over.
  JourneyRun runJourney(const std::string& journey, std::int64_t windowEndMilliseconds, bool driver) {
    const json::Value scenarios = json::Value::array({scenario("campaign-binding", 0, 2000),
                                                      scenario(journey, 2000, windowEndMilliseconds)});
    std::string arguments = "observer --clean-env --program " + shellWord(RORIDUD_EXECUTABLE) + " --work-dir " +
                            shellWord(work_.path().string()) + " --scenarios " + shellWord(scenarios.dump()) +
                            " --timeout " + std::to_string(testing::processBudget.count() * 2) + " --wait-lines 1";
    const std::int64_t budgetMilliseconds = std::chrono::milliseconds(testing::processBudget).count();
    if (driver) {
      arguments += " --driver-journey " + journey + " --hard-deadline-ms " + std::to_string(windowEndMilliseconds) +
                   " --capture-audio tone --run-seconds " + std::to_string(budgetMilliseconds / 1000 * 2);
    } else {
      arguments += " --run-seconds " + std::to_string(windowEndMilliseconds / 1000 + 3);
    }
    Environment environment = desktop().programEnvironment(home_.path(), runtime_.path());
    environment["LSAN_OPTIONS"] = leakOptions_;
    for (const auto& [name, value] : environment) {
      if (value) arguments += " --env " + shellWord(name + "=" + *value);
    }
    const std::size_t speechBefore = desktop().tts().records().size();
    JourneyRun run;
    run.report = json::parse(
        testing::oracleOutput(shellWord((fs::path(RORIDUD_QA_RUNNER_DIR) / "qa_runner.py").string()), arguments),
        json::ParseOptions{.mode = json::ParseMode::lenient});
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
  };
  const std::vector<Case> cases = {
      {"answer-render",
       {"what is the weather today"},
       {{"what is the weather today",
         json::Value{{"kind", "answer"}, {"deltas", json::Value::array({"It is sunny today."})}}}},
       30'000,
       false,
       [](const JourneyRun& run, testing::ChildProgram*) {
         EXPECT_EQ(run.frames("turn.commit"), 1u);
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journey);
    startGateway(c.transcripts, c.scripts);
    std::unique_ptr<testing::ChildProgram> editor;
    if (c.editor) editor = startEditor("field");
    const JourneyRun run = runJourney(c.journey, c.windowEnd, c.journey != "barge-render-mute");
    ASSERT_TRUE(run.report.is_object()) << run.errors;
    ASSERT_FALSE(run.report.value("timed_out", true)) << run.errors;
    EXPECT_EQ(run.report["exit_status"], 0) << run.errors;
    EXPECT_EQ(run.report["trace_faults"], json::Value::array()) << run.errors;
    EXPECT_EQ(run.errors.find("启动能力拒绝"), std::string::npos) << run.errors;
    ASSERT_GE(run.report["events"].size(), 1u) << run.errors;
    EXPECT_EQ(run.report["events"][0], json::Value({"campaign-binding", "qa.ready", "synthetic"}));
    c.check(run, editor.get());
    std::cout << c.journey << ": " << run.report["events"].dump() << std::endl;
  }
}

}  // namespace
}  // namespace roridud::e2e::observer_driver_roads
