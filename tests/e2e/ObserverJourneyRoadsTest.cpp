// The observer driver's text, voice and response-mode journeys on the real program, as the campaign's runner meets
// them: tools/qa-runner writes the launch manifest (and, for a text journey, the text fixture binding, the stand-in
// application and, once the trace's first line names the schedule start, tools/text-fixture), the program plays the
// scheduled journey on the road desktop (Xvfb, openbox, AT-SPI, PulseAudio, the mock logind), and the runner checks
// the trace from the genesis on. What the user would see is read beside it: the marker in the target's text over
// AT-SPI (or nothing where the journey must refuse), the owner's stored preferences, and the launch that puts back
// what a killed run left changed.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EndToEndDesktop.hpp"
#include "ObserverTrace.hpp"
#include "StatusNotifierHost.hpp"
#include "platform/linux/x11/X11Pasteboard.hpp"
#include "response/surfaces/VoiceSelectionApplication.hpp"
#include "speech/SignedCatalogTestSupport.hpp"
#include "support/LeakSuppressions.hpp"

namespace roridud::e2e {
namespace observer_journey_roads {

constexpr std::string_view kMarker = "Roridud signed observer text fixture.";
constexpr std::string_view kRecoveredLine = "已恢复上一次 QA campaign 未能还原的本机偏好：";
constexpr std::string_view kJournal = "observer-v2-durable-preference-restore.v1.json";

std::uint64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The JSON that follows `prefix` on the last line of `output` that starts with it; null when there is none.
json::Value lineAfter(const std::string& output, const std::string& prefix) {
  json::Value found;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) {
      found = json::parse(line.substr(prefix.size()), json::ParseOptions{.mode = json::ParseMode::lenient});
    }
  }
  return found;
}

// One observer launch under the runner, which prints its report on standard error once the run has ended.
class ObserverRun {
 public:
  ObserverRun(const Environment& environment, const fs::path& work, const std::vector<std::string>& options,
              const fs::path& program)
      : work_(work) {
    std::vector<std::string> command{"/usr/bin/python3",
                                     (fs::path(RORIDUD_QA_RUNNER_DIR) / "qa_runner.py").string(),
                                     "observer",
                                     "--program",
                                     program.string(),
                                     "--work-dir",
                                     work.string(),
                                     "--timeout",
                                     std::to_string(testing::processBudget.count() * 2),
                                     "--run-seconds",
                                     "900",
                                     "--report-stderr"};
    command.insert(command.end(), options.begin(), options.end());
    runner_ = std::make_unique<testing::ChildProgram>(command, environment);
  }

  testing::ChildProgram& runner() { return *runner_; }

  // The trace's lines as the program has written them so far.
  [[nodiscard]] std::vector<json::Value> lines() const {
    std::vector<json::Value> lines;
    for (const std::string& line : observerTraceLines(work_)) lines.push_back(json::parse(line));
    return lines;
  }

  // The first line of `scenario` naming `event`, once the program has written one (null otherwise).
  json::Value awaitEvent(const std::string& scenario, const std::string& event) const {
    json::Value found;
    eventually([&] {
      for (const json::Value& line : lines()) {
        if (line["scenario_id"] == scenario && line["event"] == event) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The program the runner started: its child running the executable under test.
  [[nodiscard]] std::optional<pid_t> program() const {
    const fs::path executable = fs::canonical(RORIDUD_EXECUTABLE);
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error) != executable) continue;
      const std::string stat = fileText(entry.path() / "stat");
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string state;
      pid_t parent = 0;
      fields >> state >> parent;
      if (parent == runner_->pid()) return static_cast<pid_t>(std::stoi(name));
    }
    return std::nullopt;
  }

  // A run a failed assertion left is ended as any other, so that the program never outlives its runner.
  ~ObserverRun() {
    if (!reported_) (void)end();
  }
  ObserverRun(const ObserverRun&) = delete;
  ObserverRun& operator=(const ObserverRun&) = delete;

  // Ends the run time now (the runner ends the program with SIGTERM) and answers the runner's report.
  json::Value end() {
    runner_->signal(SIGUSR1);
    return report();
  }

  json::Value report() {
    reported_ = true;
    if (!runner_->waitForLine("report ", testing::processBudget * 4)) return nullptr;
    return lineAfter(runner_->errorOutput(), "report ");
  }

 private:
  fs::path work_;
  std::unique_ptr<testing::ChildProgram> runner_;
  bool reported_ = false;
};

class ObserverJourneyRoadsTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    // The text fixture's executable must be the owner's alone to be proven.
    fixture_ = fixtureCopy_.path() / "text-fixture";
    fs::copy_file(RORIDUD_TEXT_FIXTURE, fixture_);
    fs::permissions(fixture_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    // A gateway nobody answers and the desktop's speech double: the journeys here need no turn.
    const fs::path directory = home_.path() / ".config/roridud";
    fs::create_directories(directory);
    std::ofstream(directory / "config.json") << R"({"gateway_url":"https://127.0.0.1:9","token":")"
                                             << kGatewayToken << R"(","tts_url":"https://)" << desktop().tts().host()
                                             << R"("})";
    fs::permissions(directory / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  [[nodiscard]] Environment environment() const {
    Environment environment = desktop().programEnvironment(home_.path(), runtime_.path());
    environment["LSAN_OPTIONS"] = leakOptions_;
    return environment;
  }

  std::unique_ptr<ObserverRun> start(const fs::path& work, std::vector<std::string> options,
                                     const fs::path& program = RORIDUD_EXECUTABLE) {
    return std::make_unique<ObserverRun>(environment(), work, options, program);
  }

  // The scenarios of a launch: the anchor and the one journey `id` in [start, end) ms after the schedule start.
  static std::string scenarios(const std::string& id, int start, int end) {
    json::Value scenarios = json::Value::array();
    for (const auto& [name, from, to] : {std::tuple<std::string, int, int>{"campaign-binding", 0, 2000}, {id, start, end}}) {
      scenarios.push_back({{"scenario_id", name},
                           {"availability", "observed"},
                           {"correlation_id", "corr-" + name},
                           {"target_kind", "app"},
                           {"start_offset_ms", from},
                           {"end_offset_ms", to},
                           {"allowed_source_classes", {"synthetic"}}});
    }
    return json::write(scenarios);
  }

  static void expectVerified(const json::Value& report) {
    ASSERT_TRUE(report.is_object()) << "the runner gave no report";
    const std::string errors = report.value("stderr", std::string());
    EXPECT_FALSE(report["timed_out"].get<bool>()) << errors;
    EXPECT_EQ(report["trace_faults"], json::Value::array()) << errors;
    EXPECT_EQ(report["exit_status"], 0) << "SIGTERM quits cleanly: " << errors;
  }

  [[nodiscard]] fs::path dataFolder() const { return home_.path() / ".local/share/roridud"; }
  [[nodiscard]] std::string storedMode() const {
    const std::string text = fileText(dataFolder() / "response-mode.json");
    return text.empty() ? "auto" : json::parse(text)["snapshot"]["mode"].get<std::string>();
  }
  // The owner's stored voice: the default one until a choice was stored.
  [[nodiscard]] std::string storedVoice() const {
    if (!fs::exists(dataFolder() / "VoicePreferences")) return "female.original";
    for (const auto& entry : fs::directory_iterator(dataFolder() / "VoicePreferences")) {
      if (entry.path().string().ends_with(".voice-preference.json")) {
        return json::parse(fileText(entry.path()))["default_profile_id"].get<std::string>();
      }
    }
    return "female.original";
  }
  [[nodiscard]] bool journalExists() const { return fs::exists(dataFolder() / "Recovery" / kJournal); }

  // A normal launch in the same home, until its composition is ready (the tray shows the owner's voices, which
  // come with the store, the moment the recovery runs), then ended; its standard error.
  std::string normalLaunch() {
    StatusNotifierHost host(environment().at("DBUS_SESSION_BUS_ADDRESS").value_or(""));
    EXPECT_EQ(host.error(), "");
    testing::ChildProgram program({RORIDUD_EXECUTABLE}, environment());
    const auto item = host.awaitItem(program.pid());
    const auto menu = item ? host.menuPath(*item) : std::nullopt;
    EXPECT_TRUE(menu) << host.error() << program.errorOutput();
    if (menu) {
      const auto shown = host.awaitLayout(*item, *menu, [](const TrayMenuEntry& root) {
        const TrayMenuEntry* preview = root.find("试听当前声音");
        return preview != nullptr && preview->enabled;
      });
      EXPECT_TRUE(shown) << host.error() << program.errorOutput();
    }
    program.signal(SIGTERM);
    const auto status = program.waitForExit(testing::processBudget);
    EXPECT_TRUE(status && WIFEXITED(*status)) << program.errorOutput();
    return program.errorOutput();
  }

  fs::path fixture_;
  testing::TemporaryDirectory fixtureCopy_;
  testing::TemporaryDirectory prefix_;
  testing::TemporaryDirectory sanitizerFiles_;
  const std::string leakOptions_ =
      testing::leakSuppressions(sanitizerFiles_.path(), testing::kDesktopLibrariesThatKeepAllocations);
};

// Each text journey on its target: the editor's two and the browser's land the marker in mousepad's text and in
// chromium's page and record a delivered receipt; the fixture's own journeys refuse, the secure target, the drifted
// focus and the user's copy during the paste with their receipts' codes and the unsupported target without a write
// or a receipt, and the marker lands nowhere. The user's copy is what the clipboard holds afterwards.
TEST_F(ObserverJourneyRoadsTest, EachTextJourneyWritesWhereItMayAndRefusesWhereItMust) {
  const struct {
    const char* journey;
    const char* target;  // "fixture" for the fixture's own fields
    const char* status;  // the receipt's failure code; "" for a delivered one, nullptr for no receipt
  } cases[] = {
      {"textedit-write", "textedit-write", ""},
      {"rich-text-write", "rich-text-write", ""},
      {"chromium-write", "chromium-write", ""},
      {"clipboard-user-race", "fixture", "clipboard_user_race"},
      {"secure-target", "fixture", "secure_target"},
      {"focus-drift", "fixture", "focus_drift"},
      {"unsupported-target", "fixture", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journey);
    testing::TemporaryDirectory work;
    // The window opens well after the fixture is up, so that its target is focused by then.
    constexpr int kStart = 8000;
    constexpr int kEnd = 20000;
    auto run = start(work.path(), {"--text-journey", std::string(c.journey) + ":" + std::to_string(kStart) + ":" +
                                                         std::to_string(kEnd),
                                   "--text-fixture", fixture_.string()});
    // The fixture starts once the program's first line is there, unless the run ended before (its report says why).
    ASSERT_TRUE(eventually([&] {
      return run->runner().waitForLine("text-fixture ", std::chrono::milliseconds(500)) ||
             run->runner().errorOutput().find("\nreport ") != std::string::npos;
    }));
    ASSERT_EQ(run->runner().errorOutput().find("\nreport "), std::string::npos) << run->runner().errorOutput();
    const json::Value started = lineAfter(run->runner().errorOutput(), "text-fixture ");
    const bool own = std::string(c.target) == "fixture";
    const auto targetPID = own ? started["fixture_pid"].get<std::int32_t>() : started["targets"][c.target].get<std::int32_t>();
    json::Value receipt;
    std::optional<std::string> written;
    if (c.status == nullptr) {
      // Nothing to wait for but the window's end: no write and no receipt may come before it.
      const std::uint64_t end =
          std::stoull(run->lines().at(0)["monotonic_ns"].get<std::string>()) + kEnd * 1'000'000ULL;
      EXPECT_TRUE(eventually([&] { return monotonicNow() >= end; }));
    } else {
      receipt = run->awaitEvent(c.journey, "text.receipt");
      if (std::string(c.status).empty()) written = desktop().focusedText(targetPID, std::string(kMarker));
    }
    // Whatever field of the fixture holds the focus now holds no marker.
    const auto left = own ? desktop().focusedTextNow(targetPID) : std::nullopt;
    if (std::string(c.journey) == "clipboard-user-race") {
      EXPECT_EQ(X11Pasteboard(desktop().display()).string("UTF8_STRING"), "copied by the user");
    }
    const json::Value report = run->end();
    ASSERT_NO_FATAL_FAILURE(expectVerified(report));
    const std::string errors = report.value("stderr", std::string());
    EXPECT_EQ(report["text_fixture"]["faults"], json::Value::array()) << report["text_fixture"].dump();
    EXPECT_TRUE(report["text_fixture"]["ready"].get<bool>());
    // The fixture was started with the schedule start the trace's first line carries.
    EXPECT_EQ(report["text_fixture"]["schedule_start_monotonic_ns"], report["lines"][0]["monotonic_ns"]);
    EXPECT_EQ(receipt.is_object(), c.status != nullptr) << receipt.dump() << errors;
    if (c.status != nullptr && receipt.is_object()) {
      const json::Value& attributes = receipt["attributes"];
      if (std::string(c.status).empty()) {
        EXPECT_EQ(attributes.value("success", false), true) << attributes.dump();
        EXPECT_EQ(attributes.value("mutated", false), true) << attributes.dump();
      } else {
        EXPECT_EQ(attributes.value("success", true), false) << attributes.dump();
        EXPECT_EQ(attributes.value("status_code", std::string()), c.status) << attributes.dump();
      }
    }
    EXPECT_EQ(left.value_or("").find(kMarker), std::string::npos) << *left;
    std::size_t receipts = 0;
    for (const json::Value& line : report["lines"]) receipts += line["event"] == "text.receipt" ? 1 : 0;
    EXPECT_EQ(receipts, c.status == nullptr ? 0U : 1U);
    if (std::string(c.status == nullptr ? "-" : c.status).empty()) {
      EXPECT_EQ(written, std::string(kMarker)) << "the marker never landed: " << errors;
    }
  }
}

// The response-mode and voice journeys through the production setters: what they change is the owner's stored
// preference while the run lasts, and the run's end puts each back and removes the journal.
TEST_F(ObserverJourneyRoadsTest, ThePreferenceJourneysChangeTheOwnersValuesUntilTheRunEnds) {
  const struct {
    const char* journey;
    const char* event;
    std::function<bool()> changed;
  } cases[] = {
      // A response mode's change is its stored value alone: no event names it.
      {"response-silent", nullptr, [this] { return storedMode() == "silent"; }},
      {"response-fully-silent", nullptr, [this] { return storedMode() == "fullySilent"; }},
      {"voice-select-owner", "voice.preference", [this] { return storedVoice() == "male.primary"; }},
      // The preview changes nothing of the owner's: it is heard in the male voice, journaling nothing.
      {"voice-preview", "voice.preview", nullptr},
  };
  // The male voice certified, as on a desktop whose signed catalog is installed: without one that voice is
  // unavailable, its choice records no event and its preview rightly says nothing.
  const auto signer = catalog_test::TestSigningKey::numbered(3, "catalog-signing-key-3");
  catalog_test::writeSignedCatalogFile(home_.path(), signer, catalog_test::nextCatalogRevision());
  const fs::path program = catalog_test::installTrustingSigner(
      prefix_.path(), signer, {fs::path(RORIDUD_EXECUTABLE), fs::path(RORIDUD_SNAPSHOT_HELPER)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.journey);
    testing::TemporaryDirectory work;
    const std::size_t rendered = desktop().tts().records().size();
    auto run = start(work.path(), {"--scenarios", scenarios(c.journey, 8000, 60000)}, program);
    if (c.changed) {
      EXPECT_TRUE(eventually(c.changed)) << run->runner().errorOutput();
      EXPECT_TRUE(journalExists());
      if (c.event) {
        EXPECT_TRUE(run->awaitEvent(c.journey, c.event).is_object()) << run->runner().errorOutput();
      }
    } else {
      const json::Value previewed = run->awaitEvent(c.journey, c.event);
      // The event comes with the hand-over to speech, the render after it.
      const bool heard = eventually([&] { return desktop().tts().records().size() > rendered; });
      const json::Value report = run->end();
      ASSERT_TRUE(previewed.is_object()) << report.value("stderr", std::string());
      EXPECT_EQ(previewed["attributes"].value("voice_profile", std::string()), "male.primary") << previewed.dump();
      ASSERT_TRUE(heard) << "the preview never reached the speech service: " << report.value("stderr", std::string());
      const json::Value body = json::parse(desktop().tts().records().at(rendered)["body"].get<std::string>());
      EXPECT_EQ(body.value("text", ""), VoiceSelectionApplication::kMenuPreviewText);
      EXPECT_EQ(body.value("reference_id", ""), catalog_test::testMaleReference);
      ASSERT_NO_FATAL_FAILURE(expectVerified(report));
      EXPECT_FALSE(journalExists());
      continue;
    }
    const json::Value report = run->end();
    ASSERT_NO_FATAL_FAILURE(expectVerified(report));
    EXPECT_EQ(storedMode(), "auto");
    EXPECT_EQ(storedVoice(), "female.original");
    EXPECT_FALSE(journalExists());
  }
}

// A run killed after both preferences changed leaves its journal: the next normal launch puts the owner's values
// back and says so in one line, and the launch after it finds nothing to restore and says nothing.
TEST_F(ObserverJourneyRoadsTest, ALaunchAfterAKilledRunRestoresTheOwnersValuesOnce) {
  testing::TemporaryDirectory work;
  json::Value plan = json::parse(scenarios("response-silent", 8000, 20000));
  plan.push_back(json::parse(scenarios("voice-select-owner", 20000, 60000))[1]);
  auto run = start(work.path(), {"--scenarios", json::write(plan)});
  ASSERT_TRUE(eventually([&] { return storedMode() == "silent" && storedVoice() == "male.primary"; }))
      << run->runner().errorOutput();
  const auto program = run->program();
  ASSERT_TRUE(program);
  ::kill(*program, SIGKILL);
  (void)run->report();
  ASSERT_TRUE(journalExists());
  EXPECT_EQ(storedMode(), "silent");

  const std::string first = normalLaunch();
  EXPECT_NE(first.find(std::string(kRecoveredLine)), std::string::npos) << first;
  EXPECT_NE(first.find("response_mode"), std::string::npos) << first;
  EXPECT_NE(first.find("owner_voice_profile"), std::string::npos) << first;
  EXPECT_EQ(storedMode(), "auto");
  EXPECT_EQ(storedVoice(), "female.original");
  EXPECT_FALSE(journalExists());

  const std::string second = normalLaunch();
  EXPECT_EQ(second.find(std::string(kRecoveredLine)), std::string::npos) << second;
}

}  // namespace observer_journey_roads
}  // namespace roridud::e2e
