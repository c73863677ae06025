#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include <set>
#include <tuple>

#include "base/Json.hpp"
#include "QARunnerProgramTest.hpp"
#include "qa/LivePerformanceRecorder.hpp"
#include "support/OracleOutput.hpp"
#include "support/RealProgramOnXvfb.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace signed_observer_program_test {

using namespace roridud::testing;
namespace fs = std::filesystem;

std::string readReport(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real program in the observer launch mode under the outside runner of tools/qa-runner: the runner writes the
// launch manifest (bound to the program's digest and to itself as the program's parent, user and process group),
// starts the program as its child, lets it run, ends it with SIGTERM and checks the trace from the genesis on.
class SignedObserverProgramTest : public QARunnerProgramTest {
 protected:
  json::Value run(const std::vector<std::string>& options) {
    // In a D-Bus session of its own, as a desktop session starts the program: its accessibility library ends its
    // bus connection at the quit, and without a bus libdbus would abort there. The services the bus starts share
    // its standard output, so the report goes to a file of its own. They also take the home and runtime folder
    // of the bus's own environment: the accessibility bus's launcher puts its socket there, and with the test
    // process's own every session run at the same time would name one socket, each program reaching the
    // accessibility bus and registry of whichever session bound it last, and ended with it.
    const fs::path report = work.path() / "report.json";
    const std::string command =
        "env " + shellQuoted("HOME=" + home.path().string()) + " " +
        shellQuoted("XDG_RUNTIME_DIR=" + runtime.path().string()) + " /usr/bin/dbus-run-session -- /bin/sh -c " +
        shellQuoted(runnerCommand("qa_runner.py", "observer", options) + " > " + shellQuoted(report.string())) +
        " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return json::parse(readReport(report), json::ParseOptions{.mode = json::ParseMode::lenient});
  }

  // The runner's --scenarios: the anchor's window for the first 2 s, then `scenarioID`'s until `endMilliseconds`.
  static std::string anchorThen(const std::string& scenarioID, std::int64_t endMilliseconds) {
    json::Value scenarios = json::Value::array();
    for (const auto& [id, start, end] : {std::tuple<std::string, std::int64_t, std::int64_t>{"campaign-binding", 0, 2000},
                                         {scenarioID, 2000, endMilliseconds}}) {
      scenarios.push_back({{"scenario_id", id},
                           {"availability", "observed"},
                           {"correlation_id", "corr-" + id},
                           {"target_kind", "app"},
                           {"start_offset_ms", start},
                           {"end_offset_ms", end},
                           {"allowed_source_classes", {"synthetic"}}});
    }
    return json::write(scenarios);
  }
};

TEST_F(SignedObserverProgramTest, TheProgramWritesATraceTheRunnerVerifies) {
  const json::Value report = run({"--wait-lines", "1", "--run-seconds", "2.5"});
  const std::string errors = report["stderr"].get<std::string>();
  ASSERT_FALSE(report["timed_out"].get<bool>()) << errors;
  EXPECT_NE(errors.find("客户端启动"), std::string::npos) << "an observer launch is the full application: " << errors;
  EXPECT_EQ(report["evidence_entries"], json::Value({"app-events.ndjson"}));
  EXPECT_EQ(report["trace"]["mode"], "0600");
  EXPECT_EQ(report["trace_faults"], json::Value::array()) << errors;
  // The anchor's "qa.ready", stamped within the program's run; the driver ran its schedule past the anchor.
  ASSERT_GE(report["events"].size(), 1u) << errors;
  EXPECT_EQ(report["events"][0], json::Value({"campaign-binding", "qa.ready", "synthetic"}));
  EXPECT_EQ(report["exit_status"], 0) << "SIGTERM quits cleanly: " << errors;
}

// The live-performance export measures ordinary runs only: armed in an observer run, the folder the runner
// prepared gets neither samples nor a provenance, not even from a samples file an earlier run left there.
TEST_F(SignedObserverProgramTest, AnObserverRunRecordsNoLivePerformanceSamples) {
  const fs::path folder = home.path() / "live-performance";
  const auto livePerformance = [&](const std::string& action) {
    return json::parse(testing::oracleOutput((fs::path(RORIDUD_QA_RUNNER_DIR) / "live_performance.py").string(),
                                             action + " --dir " + folder.string() + " --program " +
                                                 fs::path(RORIDUD_EXECUTABLE).string()));
  };
  for (const bool earlierSamples : {false, true}) {
    fs::remove_all(folder);
    ASSERT_TRUE(livePerformance("prepare").contains("app_binary_sha256"));
    const std::string earlier = std::string(LivePerformanceRecorder::kHeader) + "event,speech_a,,5,9,,,true,true\n";
    if (earlierSamples) {
      std::ofstream(folder / "played-samples.csv") << earlier;
      fs::permissions(folder / "played-samples.csv", fs::perms::owner_read | fs::perms::owner_write,
                      fs::perm_options::replace);
    }
    const json::Value report =
        run({"--wait-lines", "1", "--run-seconds", "2.5", "--env", "RORIDUD_LIVE_PERF_QA_DIR=" + folder.string()});
    const std::string errors = report["stderr"].get<std::string>();
    ASSERT_FALSE(report["timed_out"].get<bool>()) << errors;
    EXPECT_EQ(report["exit_status"], 0) << errors;
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.insert(entry.path().filename());
    const std::set<std::string> expected =
        earlierSamples ? std::set<std::string>{"played-samples.csv", "release-binding.json"}
                       : std::set<std::string>{"release-binding.json"};
    EXPECT_EQ(entries, expected) << earlierSamples << ": " << errors;
    if (earlierSamples) {
      EXPECT_EQ(readReport(folder / "played-samples.csv"), earlier);
    }
    EXPECT_FALSE(livePerformance("verify").value("ok", true)) << earlierSamples;
  }
}

// A campaign that observes a restart beside its driver schedule: the launch writes its lifecycle lines and the
// program goes on as an observer until the runner ends it, the restart scenario being no journey to dispatch.
TEST_F(SignedObserverProgramTest, ARestartObservedBesideTheScheduleKeepsTheProgramRunning) {
  const json::Value report =
      run({"--scenarios", anchorThen("restart-post", 4000), "--wait-lines", "3", "--run-seconds", "2.5"});
  const std::string errors = report["stderr"].get<std::string>();
  ASSERT_FALSE(report["timed_out"].get<bool>()) << errors;
  EXPECT_TRUE(report["ended_by_runner"].get<bool>()) << "the program ended by itself: " << errors;
  EXPECT_EQ(report["exit_status"], 0) << errors;
  EXPECT_EQ(report["trace_faults"], json::Value::array()) << errors;
  EXPECT_EQ(report["events"], json::Value({json::Value({"campaign-binding", "qa.ready", "synthetic"}),
                                           json::Value({"restart-post", "qa.ready", "synthetic"}),
                                           json::Value({"restart-post", "app.restart", "synthetic"})}))
      << errors;
}

// Each refusal of the launch manifest: one line with its reason code, nothing in the evidence directory, and never
// the normal launch.
TEST_F(SignedObserverProgramTest, ARefusedLaunchManifestEndsWithItsReasonCode) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    const char* code;
  };
  const Case cases[] = {
      {"mode true", {"--mode-value", "true"}, "invalid_manifest"},
      {"an extra key", {"--patch", R"({"runner": {"extra": 1}})"}, "invalid_manifest"},
      {"expired", {"--expires-in", "-5"}, "stale"},
      {"another parent", {"--patch", R"({"runner": {"pid": 2}})"}, "wrong_parent"},
      {"another build", {"--binary-digest", std::string(64, 'f')}, "wrong_binary"},
      {"a shared evidence directory", {"--patch", R"({"evidence_directory": "/tmp"})"}, "unsafe_output"},
  };
  for (const Case& c : cases) {
    const json::Value report = run({c.options.begin(), c.options.end()});
    const std::string errors = report["stderr"].get<std::string>();
    ASSERT_FALSE(report["timed_out"].get<bool>()) << c.name << ": " << errors;
    EXPECT_NE(errors.find(std::string("Roridud: observer-v2 启动能力拒绝（content-free）：") + c.code + "\n"),
              std::string::npos)
        << c.name << ": " << errors;
    EXPECT_EQ(errors.find("客户端启动"), std::string::npos) << c.name << ": never the normal launch: " << errors;
    EXPECT_EQ(report["evidence_entries"], json::Value::array()) << c.name;
    EXPECT_EQ(report["exit_status"], 0) << c.name << ": " << errors;
  }
}

}  // namespace signed_observer_program_test
}  // namespace roridud

namespace roridud {
namespace signed_observer_program_test {

// The driver mode with a driver fixture for one spoken journey: the fixture is proven at launch, and its hard
// deadline ends the program by itself; a fixture that breaks a rule ends it at once.
TEST_F(SignedObserverProgramTest, TheDriverModeEndsAtItsFixturesHardDeadline) {
  const std::string scenarios = anchorThen("answer-render", 12000);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"the fixture as prepared", {}},
      {"a turn budget that is not the journeys' total", {"--fixture-patch", R"({"max_turns": 2})"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> options = {"--scenarios",       scenarios, "--driver-journey", "answer-render",
                                        "--hard-deadline-ms", "12000",   "--wait-lines",     "1",
                                        "--run-seconds",      std::to_string(processBudget.count())};
    options.insert(options.end(), c.extra.begin(), c.extra.end());
    const json::Value report = run(options);
    const std::string errors = report["stderr"].get<std::string>();
    ASSERT_FALSE(report["timed_out"].get<bool>()) << c.name << ": " << errors;
    EXPECT_FALSE(report["ended_by_runner"].get<bool>()) << c.name << ": the program ends by itself: " << errors;
    EXPECT_EQ(report["exit_status"], 0) << c.name << ": " << errors;
    EXPECT_EQ(report["trace_faults"], json::Value::array()) << c.name << ": " << errors;
    ASSERT_GE(report["events"].size(), 1u) << c.name << ": " << errors;
    EXPECT_EQ(report["events"][0], json::Value({"campaign-binding", "qa.ready", "synthetic"})) << c.name;
    EXPECT_EQ(errors.find("启动能力拒绝"), std::string::npos) << c.name << ": " << errors;
  }
}

}  // namespace signed_observer_program_test
}  // namespace roridud
