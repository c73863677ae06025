// The text journeys' probe on a real desktop (Xvfb, openbox, AT-SPI): the outside runner (tools/qa-runner) writes
// the binding and starts the text fixture application as its own child, and mousepad where a journey writes into
// the text editor; this process, in the program's place, loads the binding, observes the frontmost application
// through the production adapters and proves the live fixture process before any marker would be written.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "delivery_linux/LinuxDesktop.hpp"
#include "platform/linux/atspi/AccessibilitySecureInputProbe.hpp"
#include "platform/linux/files/DebianPackageCodeIdentityInspector.hpp"
#include "platform/linux/x11/X11WindowServerSnapshot.hpp"
#include "qa/SignedAppObserverV2TextFixture.hpp"
#include "support/Eventually.hpp"
#include "support/ProcessWatch.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;
using qa::SignedAppObserverV2TextFixtureBinding;
using qa::SignedAppObserverV2TextTargetObservation;
using J = SignedAppObserverV2Journey;
using DesktopError = qa::SignedAppObserverV2TextFixtureError;

const bool textFixtureDesktopRegistered = [] {
  ::testing::AddGlobalTestEnvironment(new testing::LinuxDesktopEnvironment());
  return true;
}();

std::uint64_t monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// One runner with its fixture (and stand-in) for one journey whose window is open for the whole test.
class RunnerWithFixture {
 public:
  explicit RunnerWithFixture(J journey) {
    ::chmod(work_.path().c_str(), 0700);
    fixture_ = work_.path() / "text-fixture";
    fs::copy_file(RORIDUD_TEXT_FIXTURE, fixture_);
    ::chmod(fixture_.c_str(), 0755);
    const std::string scenario = std::string(rawValue(journey)) + ":0:600000";
    runner_ = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/python3", std::string(RORIDUD_QA_RUNNER_DIR) + "/qa_runner.py",
                                 "text-fixture", "--fixture", fixture_.string(), "--scenario", scenario,
                                 "--work-dir", work_.path().string()},
        testing::linuxDesktop().session.childEnvironment());
    if (!runner_->waitForLine("runner ", testing::processBudget)) return;
    const std::string output = runner_->errorOutput();
    const std::size_t line = output.find("runner ");
    report_ = json::parse(output.substr(line + 7, output.find('\n', line) - line - 7));
    driver_.campaignID = report_["campaign_id"];
    driver_.nonce = report_["nonce"];
    driver_.scenarioPlanSHA256 = report_["scenario_plan_sha256"];
    const json::Value& runner = report_["runner"];
    driver_.runner = {runner["pid"].get<std::int32_t>(),
                      runner["uid"].get<std::uint32_t>(),
                      runner["process_group_id"].get<std::int32_t>(),
                      runner["start_time_ns"].get<std::string>(),
                      runner["executable_sha256"].get<std::string>(),
                      runner["code_identity_sha256"].get<std::string>(),
                      runner["cdhash"].get<std::string>()};
    driver_.scheduleStartedMonotonicNanoseconds = std::stoull(report_["schedule_start_monotonic_ns"].get<std::string>());
    driver_.schedule = {{J::campaignBinding, "anchor", "process", 0, 1}};
    for (const json::Value& s : report_["scenarios"]) {
      driver_.schedule.push_back({*fromRawValue<J>(s["scenario_id"].get<std::string>()),
                                  s["correlation_id"].get<std::string>(), s["target_kind"].get<std::string>(),
                                  s["start_offset_ms"].get<std::int64_t>(), s["end_offset_ms"].get<std::int64_t>()});
    }
  }

  RunnerWithFixture(const RunnerWithFixture&) = delete;
  RunnerWithFixture& operator=(const RunnerWithFixture&) = delete;
  // Ended as a campaign ends it, with SIGTERM, and waited for: the runner ends once its stand-in and every process
  // that started have, so nothing of them writes into the desktop's home or the work folder after they are removed.
  ~RunnerWithFixture() {
    runner_->signal(SIGTERM);
    (void)runner_->waitForExit(testing::processBudget);
  }

  [[nodiscard]] bool ready() const { return !report_.is_null() && report_["ready"] == true; }
  [[nodiscard]] std::string output() { return runner_->errorOutput(); }
  [[nodiscard]] bool waitForLine(const std::string& text) { return runner_->waitForLine(text, testing::processBudget); }
  [[nodiscard]] std::int32_t fixturePID() const { return report_["fixture_pid"].get<std::int32_t>(); }
  [[nodiscard]] std::int32_t targetPID(J journey) const {
    return report_["targets"][std::string(rawValue(journey))].get<std::int32_t>();
  }
  [[nodiscard]] const fs::path& fixture() const { return fixture_; }
  // The campaign's folder, which holds the binding and each stand-in's files.
  [[nodiscard]] fs::path campaign() const {
    return fs::path(report_["manifest"].get<std::string>()).parent_path().parent_path();
  }

  [[nodiscard]] std::optional<SignedAppObserverV2TextFixtureBinding> load() const {
    const ProcessEnvironment environment{
        {std::string(qa::kTextFixtureBindingVariable), report_["manifest"].get<std::string>()}};
    const Date now = Date::fromUnixSeconds(static_cast<double>(::time(nullptr)));
    return SignedAppObserverV2TextFixtureBinding::loadIfRequired(environment, driver_, now);
  }

 private:
  testing::TemporaryDirectory work_;
  fs::path fixture_;
  std::unique_ptr<testing::ChildProgram> runner_;
  json::Value report_;
  SignedAppObserverV2DriverBinding driver_;
};

class TextFixtureDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { RORIDUD_REQUIRE_LINUX_DESKTOP(); }

  // The test's runner has ended with its locals: each stand-in it started has ended with it, and every process of
  // the stand-in's group too, before the work folder and the desktop's home went (mousepad writes its accelerators
  // into the home as it exits, chromium's helpers their cache into the profile after the browser's own process).
  void TearDown() override {
    for (const auto& [pid, watch] : standIns_) {
      EXPECT_TRUE(watch->endsWithin(std::chrono::milliseconds(0))) << "stand-in " << pid << " outlived its runner";
      EXPECT_NE(::killpg(pid, 0), 0) << "a process of stand-in " << pid << "'s group outlived its runner";
    }
  }

  void watchStandIn(pid_t pid) { standIns_.emplace_back(pid, std::make_unique<testing::ProcessWatch>(pid)); }

  // The observation once the frontmost application is `pid` and, when asked, shows a focused text target.
  std::optional<SignedAppObserverV2TextTargetObservation> observe(std::int32_t pid, bool withTarget) {
    std::optional<SignedAppObserverV2TextTargetObservation> seen;
    testing::eventually([&] {
      seen = SignedAppObserverV2TextTargetObservation::capture(windows_, backend(), inspector_);
      return seen && seen->pid == pid && seen->fingerprint.has_value() == withTarget;
    });
    return seen;
  }

  static AtspiAccessibilityBackend& backend() { return *testing::linuxDesktop().backend; }

  std::optional<DesktopError> refusal(const SignedAppObserverV2TextFixtureBinding& binding, J journey,
                                      const SignedAppObserverV2TextTargetObservation& observation,
                                      const std::function<bool()>& secureInput) {
    try {
      (void)binding.prepareProbe(journey, observation, monotonicNow(), secureInput);
    } catch (const qa::SignedAppObserverV2TextFixtureFailure& failure) {
      return failure.code();
    }
    return std::nullopt;
  }

  X11WindowServerSnapshot windows_;
  DebianPackageCodeIdentityInspector inspector_;
  std::vector<std::pair<pid_t, std::unique_ptr<testing::ProcessWatch>>> standIns_;
};

// The text-editor journeys run against mousepad, known by its desktop-file id; the prepared write names its text
// area, and neither the probe nor the writer's re-check pass once the fixture is gone.
class TextEditorJourneyTest : public TextFixtureDesktopTest, public ::testing::WithParamInterface<J> {};

TEST_P(TextEditorJourneyTest, WritesIntoMousepadWhileTheFixtureLives) {
  const J journey = GetParam();
  RunnerWithFixture runner(journey);
  ASSERT_TRUE(runner.ready()) << runner.output();
  watchStandIn(runner.targetPID(journey));
  const auto binding = runner.load();
  ASSERT_TRUE(binding);
  const auto observation = observe(runner.targetPID(journey), true);
  ASSERT_TRUE(observation && observation->pid == runner.targetPID(journey)) << runner.output();
  EXPECT_EQ(observation->bundleIDSHA256, crypto::sha256Hex(std::string_view("org.xfce.mousepad")));
  const auto never = [] { return false; };
  const auto preparation = binding->prepareProbe(journey, *observation, monotonicNow(), never);
  EXPECT_EQ(preparation.marker, qa::kTextFixtureMarker);
  EXPECT_EQ(preparation.target.pid, observation->pid);
  EXPECT_EQ(preparation.target.bundleID, "/usr/bin/mousepad");
  EXPECT_EQ(preparation.authority.fixtureProcess.pid, runner.fixturePID());
  EXPECT_EQ(preparation.authority.fixtureProcess.executablePath, runner.fixture().string());
  EXPECT_TRUE(binding->authorizesWrite(preparation.authority, monotonicNow(), never));

  // The same probe with the fixture's executable made group-writable: it can no longer be proven.
  ::chmod(runner.fixture().c_str(), 0775);
  EXPECT_EQ(refusal(*binding, journey, *observation, never), DesktopError::wrongFixtureProcess);
  EXPECT_FALSE(binding->authorizesWrite(preparation.authority, monotonicNow(), never));
  ::chmod(runner.fixture().c_str(), 0755);
  EXPECT_TRUE(binding->authorizesWrite(preparation.authority, monotonicNow(), never));

  ::kill(runner.fixturePID(), SIGKILL);
  ASSERT_TRUE(testing::eventually([&] { return !SignedAppObserverV2TextFixtureBinding::inspectLiveProcess(runner.fixturePID()); }));
  EXPECT_EQ(refusal(*binding, journey, *observation, never), DesktopError::wrongFixtureProcess);
  EXPECT_FALSE(binding->authorizesWrite(preparation.authority, monotonicNow(), never));
}

INSTANTIATE_TEST_SUITE_P(BothEditorJourneys, TextEditorJourneyTest, ::testing::Values(J::textEditWrite, J::richTextWrite),
                         [](const auto& info) { return info.param == J::textEditWrite ? "TextEdit" : "RichText"; });

// The browser journey runs against Debian's chromium, told to expose its pages' text: the page's text area is the
// prepared target, and the browser is known by its desktop file's id. The singleton folder chromium makes at each
// start, and leaves when it is ended, lies in the campaign's folder and goes with it.
TEST_F(TextFixtureDesktopTest, TheBrowserJourneyWritesIntoChromiumsPage) {
  RunnerWithFixture runner(J::chromiumWrite);
  ASSERT_TRUE(runner.ready()) << runner.output();
  watchStandIn(runner.targetPID(J::chromiumWrite));
  const auto binding = runner.load();
  ASSERT_TRUE(binding);
  std::optional<SignedAppObserverV2TextTargetObservation> observation;
  const bool seen = testing::eventually([&] {
    observation = SignedAppObserverV2TextTargetObservation::capture(windows_, backend(), inspector_);
    return observation && observation->fingerprint &&
           observation->bundleIDSHA256 == crypto::sha256Hex(std::string_view("chromium"));
  });
  ASSERT_TRUE(seen) << (observation ? std::to_string(observation->pid) : "nothing") << " " << runner.output();
  const auto never = [] { return false; };
  std::optional<DesktopError> refused;
  try {
    const auto preparation = binding->prepareProbe(J::chromiumWrite, *observation, monotonicNow(), never);
    EXPECT_EQ(preparation.target.pid, observation->pid);
  } catch (const qa::SignedAppObserverV2TextFixtureFailure& failure) {
    refused = failure.code();
  }
  EXPECT_EQ(refused, std::nullopt) << "target " << runner.targetPID(J::chromiumWrite) << ", observed " << observation->pid;
  std::error_code error;
  const fs::path singleton = fs::read_symlink(runner.campaign() / "chromium-write-profile" / "SingletonSocket", error);
  EXPECT_TRUE(singleton.string().starts_with(runner.campaign().string() + "/")) << singleton << " " << error.message();
}

// The fixture's own journeys: each field gets the focus when its window opens, and the probe sees it through the
// production capture and the desktop's secure-input probe.
TEST_F(TextFixtureDesktopTest, TheFixtureOwnedJourneysProbeTheFixturesOwnFields) {
  AccessibilitySecureInputProbe secureInput(backend());
  const auto secure = [&] { return secureInput.refresh(); };

  {
    RunnerWithFixture runner(J::unsupportedTarget);
    ASSERT_TRUE(runner.ready()) << runner.output();
    ASSERT_TRUE(runner.waitForLine("focused unsupported-target")) << runner.output();
    const auto binding = runner.load();
    ASSERT_TRUE(binding);
    const auto observation = observe(runner.fixturePID(), false);
    ASSERT_TRUE(observation && observation->pid == runner.fixturePID()) << runner.output();
    EXPECT_EQ(observation->bundleIDSHA256, crypto::sha256Hex(std::string_view(""))) << "no desktop file";
    EXPECT_EQ(refusal(*binding, J::unsupportedTarget, *observation, secure),
              DesktopError::productionBoundaryUnavailable);
  }
  {
    RunnerWithFixture runner(J::secureTarget);
    ASSERT_TRUE(runner.ready()) << runner.output();
    ASSERT_TRUE(runner.waitForLine("focused secure-target")) << runner.output();
    const auto binding = runner.load();
    ASSERT_TRUE(binding);
    const auto observation = observe(runner.fixturePID(), true);
    ASSERT_TRUE(observation && observation->fingerprint) << runner.output();
    EXPECT_EQ(observation->fingerprint->role, "AXSecureTextField");
    const auto preparation = binding->prepareProbe(J::secureTarget, *observation, monotonicNow(), secure);
    EXPECT_EQ(preparation.target.pid, runner.fixturePID());
    EXPECT_TRUE(binding->authorizesWrite(preparation.authority, monotonicNow(), secure));
  }
  for (const J journey : {J::focusDrift, J::clipboardUserRace}) {
    RunnerWithFixture runner(journey);
    ASSERT_TRUE(runner.ready()) << runner.output();
    ASSERT_TRUE(runner.waitForLine("focused " + std::string(rawValue(journey)))) << runner.output();
    const auto binding = runner.load();
    ASSERT_TRUE(binding);
    const auto observation = observe(runner.fixturePID(), true);
    ASSERT_TRUE(observation && observation->fingerprint) << runner.output();
    EXPECT_FALSE(secure()) << rawValue(journey);
    const auto preparation = binding->prepareProbe(journey, *observation, monotonicNow(), secure);
    EXPECT_EQ(preparation.target, *observation->fingerprint) << rawValue(journey);
    if (journey != J::focusDrift) continue;
    // The user clicks into another field: the prepared target is no longer the focused one.
    ::kill(runner.fixturePID(), SIGUSR1);
    ASSERT_TRUE(runner.waitForLine("drifted")) << runner.output();
    std::optional<SignedAppObserverV2TextTargetObservation> moved;
    ASSERT_TRUE(testing::eventually([&] {
      moved = SignedAppObserverV2TextTargetObservation::capture(windows_, backend(), inspector_);
      return moved && moved->fingerprint && moved->fingerprint->elementHash != preparation.target.elementHash;
    }));
    EXPECT_FALSE(preparation.target.matchesElement(moved->fingerprint));
  }
}

}  // namespace
}  // namespace roridud
