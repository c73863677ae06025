// The synthetic voice-turn QA mode on the real program, as a campaign's runner meets it: tools/qa-runner makes the
// campaign (the manifest bound to this build, the fixture), the program runs it in the mode on the road desktop
// (Xvfb, PulseAudio, the keyring with the speech key), the fake gateway answers the one turn with the outcome the
// campaign expects, and the runner checks the result the program wrote. One passing campaign per typed outcome of
// the action contract, and the negative cases ending with the codes they must.

#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "EndToEndDesktop.hpp"
#include "support/LeakSuppressions.hpp"
#include "support/OracleOutput.hpp"

namespace roridud::e2e {
namespace {

// The first-talk rows of `correlationID` in a samples file: the end of speech and the first played sample.
std::vector<std::pair<std::uint64_t, std::uint64_t>> firstTalkRows(const fs::path& samples,
                                                                  const std::string& correlationID) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
  std::ifstream in(samples);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, ',');) fields.push_back(field);
    if (fields.size() < 5 || fields[0] != "first_talk" || fields[1] != correlationID) continue;
    rows.emplace_back(std::stoull(fields[2]), std::stoull(fields[4]));
  }
  return rows;
}

class SyntheticQARoadsTest : public EndToEndTest {
 protected:
  // The gateway answering the turn whose final transcript is `transcript` with `script` (the agent loop oracle's
  // kinds), the configuration pointing the program at it and at the speech double.
  void startGateway(const std::string& transcript, const json::Value& script) {
    gateway_ = desktop().startGateway(gatewayFiles_.path(),
                                      gatewayScenario(transcriptFinal(transcript, 0.92),
                                                      json::Value{{"scripts", {{transcript, script}}}}));
    const fs::path directory = home_.path() / ".config/roridud";
    fs::create_directories(directory);
    std::ofstream(directory / "config.json") << R"({"gateway_url":"https://127.0.0.1:)" << gateway_->port()
                                             << R"(","token":")" << kGatewayToken << R"(","tts_url":"https://)"
                                             << desktop().tts().host() << R"("})";
    fs::permissions(directory / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  // The runner's report of one campaign; `options` are the runner's own. The program gets the desktop's
  // environment and nothing of this process's.
  json::Value runCampaign(const std::vector<std::string>& options) {
    std::string arguments = "synthetic --clean-env --program " + shellWord(RORIDUD_EXECUTABLE) + " --work-dir " +
                            shellWord(work_.path().string()) + " --timeout " +
                            std::to_string(testing::processBudget.count() * 2);
    Environment environment = desktop().programEnvironment(home_.path(), runtime_.path());
    environment["LSAN_OPTIONS"] = leakOptions_;
    for (const auto& [name, value] : environment) {
      if (value) arguments += " --env " + shellWord(name + "=" + *value);
    }
    for (const std::string& option : options) arguments += " " + shellWord(option);
    return json::parse(testing::oracleOutput(shellWord((fs::path(RORIDUD_QA_RUNNER_DIR) / "qa_runner.py").string()),
                                             arguments),
                       json::ParseOptions{.mode = json::ParseMode::lenient});
  }

  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  testing::TemporaryDirectory work_;
  testing::TemporaryDirectory sanitizerFiles_;
  const std::string leakOptions_ =
      testing::leakSuppressions(sanitizerFiles_.path(), testing::kDesktopLibrariesThatKeepAllocations);
};

// Each typed outcome of the action contract, answered by the gateway's agent with that outcome: the campaign
// passes, its result holds every member as the runner reads it, and the program ends in order.
TEST_F(SyntheticQARoadsTest, EveryTypedOutcomePassesOnTheRealProgram) {
  // `ambiguous`: whether the program's write-intent classifier finds the transcript's write intent ambiguous, as
  // the campaign must say (a question or a control is no plain write; a plain statement is one).
  const struct {
    const char* outcome;
    std::string transcript;
    const char* ambiguous;
    json::Value script;
  } cases[] = {
      {"answer", "what is the weather today", "true",
       json::Value{{"kind", "answer"}, {"deltas", json::Value::array({"It is sunny today."})}}},
      {"write", "type: hello from the synthetic turn", "false", json::Value{{"kind", "write"}}},
      {"control", "mute", "true",
       json::Value{{"kind", "host_terminal"}, {"control", "response_mode.set"}, {"value", "silent"}}},
      {"converse", "let us have a conversation", "false", json::Value{{"kind", "converse"}, {"action", "start"}}},
      {"record", "record this meeting for me", "true", json::Value{{"kind", "record"}, {"action", "start"}}},
      {"act", "ask the coding agent to fix the failing tests", "false",
       json::Value{{"kind", "task"}, {"draft", "fix the failing tests"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    startGateway(c.transcript, c.script);
    const json::Value report = runCampaign({"--outcome", c.outcome, "--reference-text", c.transcript,
                                              "--write-effect-ambiguous", c.ambiguous});
    const std::string errors = report.value("stderr", std::string());
    ASSERT_FALSE(report.value("timed_out", true)) << errors;
    EXPECT_EQ(report["exit_status"], 0) << errors;
    EXPECT_EQ(report["result_faults"], json::Value::array()) << report.dump();
    ASSERT_TRUE(report["result"].is_object()) << errors;
    EXPECT_EQ(report["result"]["failure_code"], "") << report["result"].dump() << errors;
    EXPECT_TRUE(report["result"]["passed"].get<bool>());
    // A spoken reply leaves its first-talk row, from the end of the fed speech to its first played sample; a
    // silent road leaves none.
    EXPECT_EQ(report["samples_faults"], json::Value::array());
    const auto rows = firstTalkRows(fs::path(report["campaign_directory"].get<std::string>()) / "played-samples.csv",
                                    "response_" + report["result"]["response_id"].get<std::string>());
    EXPECT_EQ(rows.size(), std::string(c.outcome) == "answer" ? 1U : 0U);
    for (const auto& [endOfSpeech, firstSample] : rows) {
      EXPECT_LE(endOfSpeech, firstSample);
      std::cout << "first talk of the " << c.outcome << " campaign: " << (firstSample - endOfSpeech) / 1'000'000.0
                << " ms" << std::endl;
    }
  }
}

// The contract's negative cases: a spoken write whose intent the classifier must find ambiguous, and one carried
// with a confidence below 0.75, each held to its expectation; and a campaign whose classification is wrong for its
// transcript, which the program ends at once with the code that says so.
TEST_F(SyntheticQARoadsTest, TheNegativeCasesEndAsTheirCampaignsSay) {
  const struct {
    const char* name;
    std::string transcript;
    std::vector<std::string> options;
    const char* failureCode;
  } cases[] = {
      {"ambiguous", "hello there and then send it to everyone",
       {"--negative-case", "ambiguous", "--write-effect-ambiguous", "true"}, ""},
      {"low confidence", "type: hello from the synthetic turn",
       {"--negative-case", "low_confidence", "--write-effect-ambiguous", "false", "--transcript-confidence", "0.5"}, ""},
      {"a classification the transcript contradicts", "hello there and then send it to everyone",
       {"--write-effect-ambiguous", "false"}, "write_mutation_policy_observation_mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startGateway(c.transcript, json::Value{{"kind", "write"}});
    std::vector<std::string> options{"--outcome", "write", "--reference-text", c.transcript};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const json::Value report = runCampaign(options);
    const std::string errors = report.value("stderr", std::string());
    ASSERT_FALSE(report.value("timed_out", true)) << errors;
    EXPECT_EQ(report["exit_status"], 0) << errors;
    EXPECT_EQ(report["result_faults"], json::Value::array()) << report.dump();
    ASSERT_TRUE(report["result"].is_object()) << errors;
    EXPECT_EQ(report["result"]["failure_code"], c.failureCode) << report["result"].dump() << errors;
    EXPECT_EQ(report["result"]["expected_negative_case"], report["manifest"]["action_schema"]["negative_case"]);
  }
}

}  // namespace
}  // namespace roridud::e2e
