#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "base/Json.hpp"
#include "support/CheckoutPaths.hpp"
#include "support/LeakSuppressions.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/RealProgramOnXvfb.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

// The real program under the outside runner of tools/qa-runner, as a QA campaign meets it: the runner makes the
// owner-only campaign directory, writes the manifest bound to the program's digest and the fixture, starts the
// program as its child with the mode's variables, and reports what it finds in the directory afterwards.
class SyntheticQAProgramTest : public RealProgramOnXvfbTest {
 protected:
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  json::Value run(const std::vector<std::string>& options) {
    const std::string leakOptions = leakSuppressions(home.path(), kDesktopLibrariesThatKeepAllocations);
    std::string command = "/usr/bin/python3 " + quoted(checkoutPath("tools/qa-runner/qa_runner.py")) +
                          " synthetic --program " + quoted(RORIDUD_EXECUTABLE) + " --work-dir " +
                          quoted(work.path().string()) + " --timeout " + std::to_string(processBudget.count());
    const std::vector<std::string> variables{
         "HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
          "XDG_STATE_HOME=" + (home.path() / ".local/state").string(),
          "XDG_CACHE_HOME=" + (home.path() / ".cache").string(),
          "XDG_CONFIG_HOME=" + (home.path() / ".config").string(), "XDG_RUNTIME_DIR=" + runtime.path().string(),
          "DISPLAY=" + xvfb->display(), std::string("QT_QPA_PLATFORM=xcb"), "LSAN_OPTIONS=" + leakOptions};
    for (const std::string& variable : variables) {
      command += " --env " + quoted(variable);
    }
    for (const std::string& option : options) command += " " + quoted(option);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[65536];
    for (std::size_t got; pipe && (got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, got);
    return json::parse(output, json::ParseOptions{.mode = json::ParseMode::lenient});
  }

  TemporaryDirectory home;
  TemporaryDirectory runtime;
  TemporaryDirectory work;
};

TEST_F(SyntheticQAProgramTest, TheProgramAcceptsTheRunnersCampaignAndClaimsItsOutputs) {
  const json::Value report = run({"--expected-atom", "weather", "--forbidden-atom", "rain"});
  const std::string errors = report["stderr"].get<std::string>();
  ASSERT_FALSE(report["timed_out"].get<bool>()) << errors;
  EXPECT_NE(errors.find("Roridud: 签名 App 已接受 owner-only synthetic QA campaign"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("客户端启动"), std::string::npos) << "never the normal launch: " << errors;
  EXPECT_EQ(report["entries"], json::Value({"app-result.json", "fixture.pcm", "manifest.json", "played-samples.csv"}));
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
  // The turn that writes the verdict is not part of the program yet: the claimed result stays empty and the
  // program says so on its way out.
  EXPECT_EQ(report["outputs"]["app-result.json"]["size"], 0);
  EXPECT_EQ(report["exit_status"], 69) << errors;
  EXPECT_EQ(report["result_faults"], json::Value::array());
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
