// The real program in the visual QA mode on an X server of its own with a compositor-free window manager
// (Xvfb and openbox), run as a QA campaign meets it: tools/qa-runner/island_visual.py writes the manifest bound
// to the program's digest, starts the program, gives the start signal once the status document is there and
// reads every output afterwards. The pictures each run drew are kept in the test's build folder.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "e2e/ScreenPicture.hpp"
#include "island/view/AgentIslandTheme.hpp"
#include "support/Eventually.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/CheckoutPaths.hpp"
#include "support/LeakSuppressions.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::vector<double> numbers(const json::Value& events, const char* key) {
  std::vector<double> values;
  for (const auto& event : events) values.push_back(event[key].get<double>());
  return values;
}

std::vector<std::string> texts(const json::Value& events, const char* key) {
  std::vector<std::string> values;
  for (const auto& event : events) values.push_back(event[key].get<std::string>());
  return values;
}

class AgentIslandVisualQAProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if !defined(__SANITIZE_THREAD__)
    xvfb = std::make_unique<XvfbDisplay>();
    if (xvfb->display().empty()) return;
    windowManager = std::make_unique<ChildProgram>(windowManagerCommand(),
                                                   std::map<std::string, std::optional<std::string>>{
                                                       {"DISPLAY", xvfb->display()}, {"HOME", "/tmp"}});
    managed = waitUntilManaging(*windowManager, processBudget);
#endif
  }
  static void TearDownTestSuite() {
    windowManager.reset();
    xvfb.reset();
  }

  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the program runs under the other builds";
#endif
    if (!managed) RORIDUD_SKIP_UNLESS_STARTED("Xvfb and openbox (scripts/install-deps installs them)");
  }

  // The runner's report of one campaign; `images` names the folder the pictures are kept in.
  // The runner's bound: the process budget beside the run's own hold.
  json::Value run(const std::vector<std::string>& options, const std::string& images = {}, double hold = 10) {
    const std::string leakOptions = leakSuppressions(home.path(), kDesktopLibrariesThatKeepAllocations);
    std::string command = "/usr/bin/python3 " + quoted(checkoutPath("tools/qa-runner/island_visual.py")) +
                          " run --program " + quoted(RORIDUD_EXECUTABLE) + " --work-dir " + quoted(work.path().string()) +
                          " --timeout " + std::to_string(processBudgetSeconds + hold);
    for (const std::string& variable :
         {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + runtime.path().string(),
          "XDG_CONFIG_HOME=" + (home.path() / ".config").string(), "DISPLAY=" + xvfb->display(),
          std::string("QT_QPA_PLATFORM=xcb"), "LSAN_OPTIONS=" + leakOptions}) {
      command += " --env " + quoted(variable);
    }
    if (!images.empty()) command += " --keep-images " + quoted(std::string(RORIDUD_QA_VISUAL_IMAGES) + "/" + images);
    for (const std::string& option : options) command += " " + quoted(option);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[65536];
    for (std::size_t got; pipe && (got = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, got);
    return json::parse(output, json::ParseOptions{.mode = json::ParseMode::lenient});
  }

  static inline std::unique_ptr<XvfbDisplay> xvfb;
  static inline std::unique_ptr<ChildProgram> windowManager;
  static inline bool managed = false;
  TemporaryDirectory home;
  TemporaryDirectory runtime;
  TemporaryDirectory work;
};

TEST_F(AgentIslandVisualQAProgramTest, ATimelineRunDrawsEveryPictureWaitsForTheSignalAndRecordsItsMotion) {
  std::vector<std::string> options{"--live-state", "working", "--hold", "4", "--step", "0.5:detail:animated",
                                   "--step", "2:question"};
  for (const char* state : {"hidden", "confirming", "working", "overview", "detail", "question", "approval", "completed",
                            "failed", "cancelled"}) {
    options.insert(options.end(), {"--snapshot", state});
  }
  auto running = std::async(std::launch::async, [&] { return run(options, "xvfb-timeline"); });
  // What the screen shows while it runs (no compositing manager: the root window holds it): once the beacon is
  // lit, white below the island's centre, the dark backdrop around it and the island hanging from the top.
  e2e::ScreenReader screen(xvfb->display());
  QImage seen;
  const bool beaconShown = eventually([&] {
    seen = screen.picture({0, 0, 1280, 800});
    return !seen.isNull() && QColor(seen.pixel(640, 320)) == QColor(Qt::white);
  });
  // Two seconds on, the question: the island grown over the backdrop's dark.
  QImage question;
  const bool grown = beaconShown && eventually([&] {
    question = screen.picture({0, 0, 1280, 800});
    if (question.isNull()) return false;
    // Down the island's middle to near its foot, nothing of what lies behind it: neither the screen's black in
    // the backdrop's opening nor the backdrop.
    for (int y = 40; y <= 180; y += 10) {
      const QColor pixel(question.pixel(640, y));
      if (pixel == QColor(Qt::black) || pixel == QColor(37, 39, 42)) return false;
    }
    return true;
  });
  const json::Value report = running.get();
  const std::string errors = report["stderr"].get<std::string>();
  const QString kept = QString::fromUtf8(RORIDUD_QA_VISUAL_IMAGES) + "/xvfb-timeline/";
  if (!seen.isNull()) seen.save(kept + "screen-beacon-lit.png");
  if (!question.isNull()) question.save(kept + "screen-question.png");
  EXPECT_TRUE(grown) << "the question never showed on the screen";
  ASSERT_TRUE(beaconShown) << "no beacon on the screen; " << errors;
  const QColor backdrop(37, 39, 42);
  EXPECT_EQ(QColor(seen.pixel(100, 600)), backdrop);
  EXPECT_EQ(QColor(seen.pixel(640, 340)), backdrop) << "the beacon is 24 points high";
  EXPECT_EQ(QColor(seen.pixel(540, 320)), backdrop) << "and 160 wide, under the island's centre";
  EXPECT_LE(std::abs(QColor(seen.pixel(640, 4)).red() - AgentIslandTheme::silhouette().red()), 3)
      << "the island above the backdrop";
  ASSERT_FALSE(report["timed_out"].get<bool>()) << errors;
  EXPECT_EQ(report["exit_status"], 0) << errors;
  EXPECT_EQ(report["faults"], json::Value::array()) << errors;
  EXPECT_EQ(report["images"].size(), 26U);
  EXPECT_EQ(report["images"]["agent-island-hidden@2x.png"]["width"], 2);
  EXPECT_EQ(report["images"]["agent-island-question@2x.png"]["width"], 760);
  EXPECT_EQ(report["images"]["agent-island-question@2x.png"]["height"], 388);
  EXPECT_EQ(report["images"]["agent-island-question@2x.png"]["width_points"], 380.02);

  const json::Value& status = report["status"];
  ASSERT_TRUE(status.is_object()) << errors;
  EXPECT_TRUE(status["content_free_capture_backdrop"].get<bool>());
  EXPECT_EQ(status["scenario"], "runtime");
  EXPECT_EQ(status["display_frame_points"], json::Value({{"height", 800}, {"width", 1280}, {"x", 0}, {"y", 0}}));
  EXPECT_EQ(status["frame_points"]["width"], 240) << "the live island, compact while working";
  EXPECT_GT(status["window_number"].get<std::uint64_t>(), 0U);

  const json::Value& motion = report["motion"];
  ASSERT_TRUE(motion.is_object()) << errors;
  EXPECT_TRUE(motion["capture_backdrop"].get<bool>());
  EXPECT_EQ(motion["qa_panel_count_before_shutdown"], 1);
  EXPECT_EQ(motion["event_count"], 3);
  EXPECT_EQ(numbers(motion["events"], "requested_at_seconds"), (std::vector<double>{0, 0.5, 2}));
  EXPECT_EQ(texts(motion["events"], "state"), (std::vector<std::string>{"working", "detail", "question"}));
  for (const auto& event : motion["events"]) EXPECT_EQ(event["window_number"], status["window_number"]);
  EXPECT_EQ(motion["events"][2]["frame_points"]["height"], 196) << "the question's surface and the top bleed";
  // The beacon is lit three seconds after the runner's signal, both on the monotonic clock; the motion plays after.
  ASSERT_TRUE(motion.contains("beacon")) << motion.dump();
  const double lit = motion["beacon"]["lit_uptime"].get<double>();
  EXPECT_GE(lit, report["signal_uptime"].get<double>() + 3.0);
  EXPECT_GT(motion["events"][1]["applied_uptime"].get<double>(), lit);
  EXPECT_LT(motion["events"][0]["applied_uptime"].get<double>(), report["signal_uptime"].get<double>());
  EXPECT_EQ(motion["beacon"]["width_points"], 160);
}

TEST_F(AgentIslandVisualQAProgramTest, TheReviewMotionSendsTheReviewAndHandsOffToTheWorkingRun) {
  const json::Value report = run({"--review-motion", "--hold", "5", "--snapshot", "working"}, "xvfb-review-motion");
  const std::string errors = report["stderr"].get<std::string>();
  ASSERT_FALSE(report["timed_out"].get<bool>()) << errors;
  EXPECT_EQ(report["exit_status"], 0) << errors;
  EXPECT_EQ(report["faults"], json::Value::array()) << errors;
  EXPECT_EQ(report["status"]["scenario"], "review-handoff");
  const json::Value& motion = report["motion"];
  ASSERT_TRUE(motion.is_object()) << errors;
  EXPECT_EQ(texts(motion["events"], "state"),
            (std::vector<std::string>{"review-ready", "review-handoff", "confirming", "working"}));
  EXPECT_EQ(numbers(motion["events"], "requested_at_seconds"), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(motion["events"][0]["frame_points"]["height"], 226) << "the review's surface and the top bleed";
  EXPECT_EQ(motion["events"][3]["frame_points"]["width"], 240) << "the working run, compact";
}

// Every refusal ends with status 2 and exactly one line on standard error, before any window, writing nothing.
TEST_F(AgentIslandVisualQAProgramTest, EveryRefusedCampaignEndsWithStatusTwoAndOneLine) {
  const std::string closed = "Roridud Agent Island QA manifest or render boundary failed closed.\n";
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::string line;
  } cases[] = {
      {"only the manifest variable", {"--without-mode-variable"}, closed},
      {"mode true", {"--mode-value", "true"}, closed},
      {"another family beside it", {"--env", "RORIDUD_SYNTHETIC_QA=1"},
       "Roridud Agent Island QA refused an invalid combined process mode.\n"},
      {"another build", {"--binary-digest", std::string(64, 'f')}, closed},
      {"expired", {"--expires-in", "-5"}, closed},
      {"an hour ahead", {"--expires-in", "3600"}, closed},
      {"a manifest others may read", {"--manifest-mode", "0644"}, closed},
      {"review motion with a timeline", {"--review-motion", "--step", "1:working"}, closed},
      {"review_motion left out", {"--patch", R"({"-review_motion": null})"}, closed},
  };
  for (const auto& c : cases) {
    const json::Value report = run(c.options);
    ASSERT_FALSE(report["timed_out"].get<bool>()) << c.name;
    EXPECT_EQ(report["exit_status"], 2) << c.name;
    EXPECT_EQ(report["stderr"], c.line) << c.name;
    EXPECT_EQ(report["entries"], report["entries_before"]) << c.name << ": nothing written";
  }
}

// A minute of the soak: the live state, then the overlay cycled four times a second from "working"; the document
// keeps the first 128 events and counts the rest.
class AgentIslandVisualQASoakTest : public AgentIslandVisualQAProgramTest {};

TEST_F(AgentIslandVisualQASoakTest, ASoakCyclesTheStatesAndKeepsTheFirstEventsOnly) {
  const json::Value report = run({"--soak", "0.25", "--hold", "60", "--live-state", "completed"}, {}, 60);
  const std::string errors = report["stderr"].get<std::string>();
  ASSERT_FALSE(report["timed_out"].get<bool>()) << errors;
  EXPECT_EQ(report["faults"], json::Value::array()) << errors;
  EXPECT_EQ(report["status"]["soak_interval_seconds"], 0.25);
  const json::Value& motion = report["motion"];
  ASSERT_TRUE(motion.is_object()) << "exit status " << report["exit_status"].dump() << ", entries "
                                  << report["entries"].dump() << "\n" << errors;
  EXPECT_EQ(motion["soak_interval_seconds"], 0.25);
  EXPECT_FALSE(motion.contains("beacon"));
  EXPECT_FALSE(motion["capture_backdrop"].get<bool>());
  ASSERT_EQ(motion["events"].size(), 128U);
  EXPECT_TRUE(motion["events_truncated"].get<bool>());
  // At most one change an interval beside the live state.
  EXPECT_GT(motion["event_count"].get<int>(), 128);
  EXPECT_LE(motion["event_count"].get<int>(), 241);
  const std::vector<std::string> cycle{"working", "detail", "overview", "question", "approval", "completed", "failed",
                                       "cancelled"};
  const auto states = texts(motion["events"], "state");
  EXPECT_EQ(states[0], "completed");
  for (std::size_t i = 1; i < states.size(); ++i) EXPECT_EQ(states[i], cycle[(i - 1) % cycle.size()]) << i;
  const auto requested = numbers(motion["events"], "requested_at_seconds");
  for (std::size_t i = 2; i < requested.size(); ++i) EXPECT_GT(requested[i], requested[i - 1]) << i;
}

}  // namespace
}  // namespace roridud
