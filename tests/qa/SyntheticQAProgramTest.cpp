#include <gtest/gtest.h>

#include "QARunnerProgramTest.hpp"
#include "base/Json.hpp"
#include "qa/QACampaignFiles.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

// The synthetic mode's campaign: the runner writes the manifest and the fixture and reports what it finds in the
// directory afterwards.
class SyntheticQAProgramTest : public QARunnerProgramTest {
 protected:
  json::Value run(const std::vector<std::string>& options) { return runRunner("qa_runner.py", "synthetic", options); }
};

// Without a gateway configured the accepted campaign cannot start its turn: the program still writes its verdict,
// with the code that says why, and ends in order.
TEST_F(SyntheticQAProgramTest, TheProgramAcceptsTheRunnersCampaignAndJudgesItWithoutAGateway) {
  const json::Value report = run({"--expected-atom", "weather", "--forbidden-atom", "rain"});
  const std::string errors = report["stderr"].get<std::string>();
  ASSERT_FALSE(report["timed_out"].get<bool>()) << errors;
  EXPECT_NE(errors.find("Roridud: 签名 App 已接受 owner-only synthetic QA campaign"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("客户端启动"), std::string::npos) << "never the normal launch: " << errors;
  // The campaign's own fixed-phrase cache beside its files, never the user's.
  EXPECT_EQ(report["entries"],
            json::Value({"app-result.json", "fixed-tts", "fixture.pcm", "manifest.json", "played-samples.csv"}));
  for (const char* output : {"app-result.json", "played-samples.csv"}) {
    const json::Value& facts = report["outputs"][output];
    EXPECT_EQ(facts["mode"], "0600") << output;
    EXPECT_EQ(facts["links"], 1) << output;
    EXPECT_TRUE(facts["regular"].get<bool>()) << output;
    EXPECT_TRUE(facts["owner_is_runner"].get<bool>()) << output;
  }
  // The sample recorder was pointed at the claimed samples file, which holds its header and no row.
  EXPECT_EQ(report["outputs"]["played-samples.csv"]["size"], 88);
  EXPECT_EQ(report["sample_rows"], 0);
  EXPECT_EQ(report["samples_faults"], json::Value::array());
  EXPECT_EQ(report["exit_status"], 0) << errors;
  EXPECT_EQ(report["result_faults"], json::Value::array());
  ASSERT_TRUE(report["result"].is_object()) << errors;
  EXPECT_EQ(report["result"]["failure_code"], "configuration_unavailable");
  EXPECT_EQ(report["result"]["fn_down_edges"], 0) << "no key was pressed";
  EXPECT_EQ(report["result"]["terminal_stage"], "setup");
}

// The binding is to the file that runs, whatever name its starter gives it: started as another program's path, the
// campaign bound to this build is accepted, and bound to that other program it is refused.
TEST_F(SyntheticQAProgramTest, TheBindingIsToTheRunningFileNotToItsFirstArgument) {
  const json::Value accepted = run({"--argv0", "/bin/true"});
  const std::string errors = accepted["stderr"].get<std::string>();
  ASSERT_FALSE(accepted["timed_out"].get<bool>()) << errors;
  EXPECT_EQ(accepted["exit_status"], 0) << errors;
  ASSERT_TRUE(accepted["result"].is_object()) << errors;
  EXPECT_EQ(accepted["result"]["failure_code"], "configuration_unavailable");

  const std::string other = qa::executableDigest("/bin/true").value_or(std::string(64, 'e'));
  const json::Value refused = run({"--argv0", "/bin/true", "--binary-digest", other});
  ASSERT_FALSE(refused["timed_out"].get<bool>());
  EXPECT_FALSE(refused["outputs"].contains("app-result.json")) << refused["stderr"].get<std::string>();
  EXPECT_EQ(refused["entries"], refused["entries_before"]);
}

// A verdict that cannot be written (the runner widened the empty claim the load made) ends the process at once
// with status 74, the claim left as the runner left it.
TEST_F(SyntheticQAProgramTest, AResultThatCannotBeWrittenEndsTheProgramWithStatus74) {
  const json::Value report = run({"--take-result-name"});
  const std::string errors = report["stderr"].get<std::string>();
  ASSERT_FALSE(report["timed_out"].get<bool>()) << errors;
  ASSERT_EQ(report["result_name_taken"], "taken") << "after " << report["tries"] << " campaigns: " << errors;
  EXPECT_EQ(report["exit_status"], 74) << errors;
  EXPECT_EQ(report["outputs"]["app-result.json"]["size"], 0);
  EXPECT_EQ(report["outputs"]["app-result.json"]["mode"], "0644");
}

// Each refusal the runner can provoke: the program ends without a log line, writes nothing into the campaign
// directory and never becomes the application.
TEST_F(SyntheticQAProgramTest, EveryRefusedCampaignEndsWithoutANormalLaunch) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"only the manifest variable", {"--without-mode-variable"}},
      {"mode true", {"--mode-value", "true"}},
      {"another build", {"--binary-digest", std::string(64, 'f')}},
      {"expired", {"--expires-in", "-5"}},
      // An hour ahead: past the 900 s window however long the program takes to start.
      {"expiry too far", {"--expires-in", "3600"}},
      {"extra key", {"--patch", R"({"extra": 1})"}},
      {"missing key", {"--patch", R"({"barge_probe": null})"}},
      {"invalid action", {"--patch", R"({"action_schema": {"surface": "result_slip"}})"}},
      {"fixture size", {"--patch", R"({"fixture": {"bytes": 48002}})"}},
      {"fixture digest", {"--patch", R"({"fixture": {"sha256": ")" + std::string(64, '0') + R"("}})"}},
      {"upper-case digest", {"--patch", R"({"release_binding_sha256": ")" + std::string(64, 'A') + R"("})"}},
      {"a third entry", {"--extra-entry", ".left-behind"}},
      {"not JSON", {"--raw-manifest", "{\"schema_version\": 2,"}},
      {"reserved manifest name", {"--manifest-name", "app-result.json"}},
  };
  for (const Case& c : cases) {
    const json::Value report = run(c.options);
    const std::string errors = report["stderr"].get<std::string>();
    ASSERT_FALSE(report["timed_out"].get<bool>()) << c.name << ": " << errors;
    EXPECT_EQ(report["exit_status"], 0) << c.name << ": " << errors;
    EXPECT_EQ(errors.find("Roridud: "), std::string::npos) << c.name << ": no log line: " << errors;
    EXPECT_EQ(report["entries"], report["entries_before"]) << c.name << ": nothing written";
  }
}

}  // namespace
}  // namespace roridud
