/*
 * Loads observer campaigns from manifests on disk and checks which are refused, for what reason,
 * and what an accepted one offers its driver. The table test gives each row a launch of its own,
 * edits copies of its manifest and environment, writes the manifest, may then alter the disk, and
 * loads. Smaller tests cover a long manifest name and the refusal text. The last test builds
 * driver schedules, where recordLaunchLifecycle has to come before makeDriverBinding.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "ObserverCampaignDirectory.hpp"

namespace roridud {
namespace observer_load_test {

using testing::kObserverNow;
using testing::ObserverLaunch;
using testing::observerScenario;
using testing::writeObserverFile;
using LoadError = SignedAppObserverV2Campaign::LoadError;

// One row of the table. A fault that lives in the JSON or the variables goes into `change`; one
// that needs the file to exist already, such as its mode or a second link, goes into `afterWrite`.
struct LaunchRuleCase {
  const char* name;
  // What the case changes in the manifest and the environment before the manifest is written, then on disk.
  std::function<void(ObserverLaunch&, json::Value& manifest, ProcessEnvironment& environment)> change;
  std::optional<LoadError> error;  // none: accepted
  // Written in place of the edited manifest when given, for text that serializing the manifest
  // would not produce, such as a repeated key.
  std::optional<std::string> rawText = std::nullopt;
  std::function<void(ObserverLaunch&)> afterWrite = nullptr;
};

// Counts from the same instant that load receives as its present, so the limits are exact: 0 is
// already stale, 3600 still passes and 3601 is too far ahead. The text has no fraction of a
// second, as a fraction is refused for its form.
std::string expiresIn(double seconds) {
  return qa::formatInternetDateTime(testing::kObserverNow.adding(seconds), qa::FractionalSeconds::refused);
}

// One refusal per rule of the launch manifest, in the order the load takes them, and the edges that pass.
TEST(SignedAppObserverV2CampaignLoad, RefusesEachRuleWithItsReason) {
  // Most rows break a single rule, so the expected reason can come from that rule alone. The rows
  // with two faults pin the order of the checks: the reason expected is that of the rule taken
  // first. A null `change` leaves the manifest as prepared.
  const std::vector<LaunchRuleCase> cases = {
      {"as prepared", [](auto&, auto&, auto&) {}, std::nullopt},
      {"mode variable unset", [](auto&, auto&, auto& env) { env.erase("RORIDUD_SIGNED_APP_OBSERVER_V2"); },
       LoadError::disabled},
      {"mode variable \"true\"", [](auto&, auto&, auto& env) { env["RORIDUD_SIGNED_APP_OBSERVER_V2"] = "true"; },
       LoadError::invalidManifest},
      {"mode variable \"0\"", [](auto&, auto&, auto& env) { env["RORIDUD_SIGNED_APP_OBSERVER_V2"] = "0"; },
       LoadError::invalidManifest},
      {"relative manifest path",
       [](auto&, auto&, auto& env) { env["RORIDUD_SIGNED_APP_OBSERVER_V2_MANIFEST"] = "launch.json"; },
       LoadError::invalidManifest},
      {"manifest directory 0755", nullptr, LoadError::invalidManifest, std::nullopt,
       [](auto& l) { ::chmod(l.manifestRoot.path().c_str(), 0755); }},
      {"manifest file 0644", nullptr, LoadError::invalidManifest, std::nullopt,
       [](auto& l) { ::chmod(l.manifestPath().c_str(), 0644); }},
      {"manifest file with two links", nullptr, LoadError::invalidManifest, std::nullopt,
       [](auto& l) { ::link(l.manifestPath().c_str(), (l.manifestRoot.path() / "second").c_str()); }},
      {"manifest of 65,537 bytes", [](auto&, auto& m, auto&) { m["kind"] = std::string(65'537, 'k'); },
       LoadError::invalidManifest},
      {"extra key inside one scenario", [](auto&, auto& m, auto&) { m["scenarios"][1]["extra"] = 1; },
       LoadError::invalidManifest},
      {"missing runner key", [](auto&, auto& m, auto&) { m["runner"].erase("cdhash"); }, LoadError::invalidManifest},
      {"repeated key", nullptr, LoadError::invalidManifest,
       std::string("{\"schema_version\":2,\"schema_version\":2}")},
      {"pid out of 32 bits", [](auto&, auto& m, auto&) { m["runner"]["pid"] = 4'294'967'296LL; },
       LoadError::invalidManifest},
      {"expires_at with a fraction", [](auto&, auto& m, auto&) {
         // Sixty seconds ahead lies well inside the accepted window, so the fraction is the only
         // fault; a time out of the window would give stale instead.
         m["expires_at"] = qa::formatInternetDateTime(testing::kObserverNow.adding(60), qa::FractionalSeconds::accepted);
       }, LoadError::invalidManifest},
      {"schema_version 1", [](auto&, auto& m, auto&) { m["schema_version"] = 1; }, LoadError::invalidManifest},
      {"content_free false", [](auto&, auto& m, auto&) { m["content_free"] = false; }, LoadError::invalidManifest},
      {"content_free as text", [](auto&, auto& m, auto&) { m["content_free"] = "true"; }, LoadError::invalidManifest},
      {"a negative uid", [](auto&, auto& m, auto&) { m["runner"]["uid"] = -1; }, LoadError::invalidManifest},
      {"a relative evidence directory", [](auto&, auto& m, auto&) { m["evidence_directory"] = "evidence"; },
       LoadError::invalidManifest},
      {"a scenario that is a text", [](auto&, auto& m, auto&) { m["scenarios"][1] = "answer-render"; },
       LoadError::invalidManifest},
      {"a start offset as text", [](auto&, auto& m, auto&) { m["scenarios"][1]["start_offset_ms"] = "1000"; },
       LoadError::invalidManifest},
      {"upper-case app_binary_sha256", [](auto&, auto& m, auto&) {
         // The digits keep their value and change only in case. The reason is invalidManifest and
         // not wrongBinary, so the form of the digest is judged before it is compared with the
         // running binary.
         std::string digest = m["release"]["app_binary_sha256"];
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["release"]["app_binary_sha256"] = digest;
       }, LoadError::invalidManifest},
      {"trace_file renamed", [](auto&, auto& m, auto&) { m["trace_file"] = "events.ndjson"; },
       LoadError::invalidManifest},
      {"runner pid 1", [](auto&, auto& m, auto&) { m["runner"]["pid"] = 1; }, LoadError::invalidManifest},
      {"cdhash of 64 digits", [](auto&, auto& m, auto&) { m["runner"]["cdhash"] = std::string(64, '3'); },
       LoadError::invalidManifest},
      {"source_mode render", [](auto&, auto& m, auto&) { m["source_mode"] = "render"; }, LoadError::invalidManifest},
      {"no scenarios", [](auto&, auto& m, auto&) { m["scenarios"] = json::Value::array(); },
       LoadError::invalidManifest},
      {"expires now", [](auto&, auto& m, auto&) { m["expires_at"] = expiresIn(0); }, LoadError::stale},
      {"expires 3,601 s ahead", [](auto&, auto& m, auto&) { m["expires_at"] = expiresIn(3601); }, LoadError::stale},
      {"expires 3,600 s ahead", [](auto&, auto& m, auto&) { m["expires_at"] = expiresIn(3600); }, std::nullopt},
      {"stale and the wrong runner", [](auto&, auto& m, auto&) {
         // Pid 99 alone gives wrongParent, as a later row shows. With the expiry one second in the
         // past as well, stale wins, so the time is checked before the runner.
         m["expires_at"] = expiresIn(-1);
         m["runner"]["pid"] = 99;
       }, LoadError::stale},
      {"another parent", [](auto&, auto& m, auto&) { m["runner"]["pid"] = 99; }, LoadError::wrongParent},
      {"another user", [](auto&, auto& m, auto&) { m["runner"]["uid"] = ::geteuid() + 1; }, LoadError::wrongParent},
      {"another process group", [](auto&, auto& m, auto&) { m["runner"]["process_group_id"] = 99; },
       LoadError::wrongParent},
      {"a scenario error and another binary", [](auto&, auto& m, auto&) {
         // Sixty-four nines are a well-formed digest that does not match the executable. The bad
         // availability alone gives invalidManifest, so wrongBinary here shows that the binary is
         // compared before the scenario's values are judged.
         m["release"]["app_binary_sha256"] = std::string(64, '9');
         m["scenarios"][1]["availability"] = "maybe";
       }, LoadError::wrongBinary},
      {"unknown availability", [](auto&, auto& m, auto&) { m["scenarios"][1]["availability"] = "maybe"; },
       LoadError::invalidManifest},
      {"correlation with a space", [](auto&, auto& m, auto&) { m["scenarios"][1]["correlation_id"] = "a b"; },
       LoadError::invalidManifest},
      {"upper-case target kind", [](auto&, auto& m, auto&) { m["scenarios"][1]["target_kind"] = "App"; },
       LoadError::invalidManifest},
      {"end offset 3,600,001", [](auto&, auto& m, auto&) {
         // One millisecond past the inclusive limit of 3,600,000. This scenario can be stretched
         // so far without running into another, as the next row does so and is accepted.
         m["scenarios"][4]["end_offset_ms"] = 3'600'001;
       }, LoadError::invalidManifest},
      {"end offset 3,600,000", [](auto&, auto& m, auto&) { m["scenarios"][4]["end_offset_ms"] = 3'600'000; },
       std::nullopt},
      {"end not after start", [](auto&, auto& m, auto&) { m["scenarios"][1]["end_offset_ms"] = 1000; },
       LoadError::invalidManifest},
      {"a source class repeated", [](auto&, auto& m, auto&) {
         m["scenarios"][1]["allowed_source_classes"] = {"synthetic", "synthetic"};
       }, LoadError::invalidManifest},
      {"signed_app_live under a synthetic campaign", [](auto&, auto& m, auto&) {
         // The campaign's own class stays in the list, so the refusal cannot come from the rule
         // that the next row tests, that this class must be present.
         m["scenarios"][1]["allowed_source_classes"] = {"synthetic", "signed_app_live"};
       }, LoadError::invalidManifest},
      {"only render, lacking the campaign's own class", [](auto&, auto& m, auto&) {
         m["scenarios"][1]["allowed_source_classes"] = {"render"};
       }, LoadError::invalidManifest},
      {"a scenario identifier twice", [](auto&, auto& m, auto&) {
         m["scenarios"][2]["scenario_id"] = "answer-render";
       }, LoadError::invalidManifest},
      {"overlap by one millisecond", [](auto&, auto& m, auto&) { m["scenarios"][1]["start_offset_ms"] = 999; },
       LoadError::invalidManifest},
      {"two scenarios with the same start", [](auto&, auto& m, auto&) {
         // Scenario 1 starts at 1000 ms as well, so the two spans begin together and overlap.
         m["scenarios"][2]["start_offset_ms"] = 1000;
       }, LoadError::invalidManifest},
      {"a trace already there", nullptr, LoadError::unsafeOutput, std::nullopt,
       [](auto& l) { testing::writeObserverFile(l.tracePath(), ""); }},
      {"evidence directory 0750", nullptr, LoadError::unsafeOutput, std::nullopt,
       [](auto& l) { ::chmod(l.evidenceRoot.path().c_str(), 0750); }},
  };
  for (const LaunchRuleCase& c : cases) {
    ObserverLaunch launch;
    ProcessEnvironment environment = launch.environment();
    json::Value manifest = launch.manifest;
    // Rows that alter only the disk have no `change`, and calling an empty std::function would
    // throw.
    if (c.change) c.change(launch, manifest, environment);
    testing::writeObserverFile(launch.manifestPath(), c.rawText.value_or(json::write(manifest)));
    if (c.afterWrite) c.afterWrite(launch);
    // Taken after `afterWrite` and before the load: true only for the row that puts a trace there
    // itself. Comparing with it later catches both a trace created by a refused load and an
    // existing one removed.
    const bool traceBefore = std::filesystem::exists(launch.tracePath());
    auto result = SignedAppObserverV2Campaign::load(environment, launch.executable, testing::kObserverNow,
                                                    launch.identity, launch.clock);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<LoadError>(result)) << c.name;
      EXPECT_EQ(std::get<LoadError>(result), *c.error) << c.name;
      // Nothing is created on disk before the claim, and a refused claim leaves what was there.
      EXPECT_EQ(std::filesystem::exists(launch.tracePath()), traceBefore) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SignedAppObserverV2Campaign>>(result)) << c.name;
      struct stat status{};
      // An accepted load has already claimed its output: the trace exists, empty and owner-only,
      // before any event is recorded.
      ASSERT_EQ(::lstat(launch.tracePath().c_str(), &status), 0) << c.name;
      EXPECT_EQ(status.st_mode & 07777, 0600u) << c.name;
      EXPECT_EQ(status.st_size, 0) << c.name;
    }
  }
}

// The launch manifest's name is any leaf: a name past the 128 bytes that bound the other modes' manifests loads.
TEST(SignedAppObserverV2CampaignLoad, ALaunchManifestOfALongNameLoads) {
  ObserverLaunch launch;
  // The leaf is 205 bytes, past 128 but within the 255 that common Linux file systems allow. The
  // variables are set by hand below because the manifest is not at the launch's usual path.
  const std::filesystem::path path = launch.manifestRoot.path() / (std::string(200, 'm') + ".json");
  writeObserverFile(path, json::write(launch.manifest));
  const auto result = SignedAppObserverV2Campaign::load(
      {{"RORIDUD_SIGNED_APP_OBSERVER_V2", "1"}, {"RORIDUD_SIGNED_APP_OBSERVER_V2_MANIFEST", path.string()}},
      launch.executable, kObserverNow, launch.identity, *launch.stamping);
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SignedAppObserverV2Campaign>>(result));
}

TEST(SignedAppObserverV2CampaignLoad, RefusalLineCarriesOnlyTheCode) {
  // Both functions are given the error alone, so no path or manifest value can reach the text.
  EXPECT_EQ(SignedAppObserverV2Campaign::refusalLogLine(LoadError::wrongParent),
            "observer-v2 启动能力拒绝（content-free）：wrong_parent");
  EXPECT_EQ(SignedAppObserverV2Campaign::reasonCode(LoadError::unsafeOutput), "unsafe_output");
}

TEST(SignedAppObserverV2CampaignLoad, TheDriverScheduleIsTheObservedJourneysInStartOrder) {
  ObserverLaunch launch;
  // Listed out of start order on purpose; "restart-pre" is no journey but not observed, so it is left out.
  launch.manifest["scenarios"] = {observerScenario("voice-preview", "observed", 2000, 3000),
                                  observerScenario("campaign-binding", "observed", 0, 1000),
                                  observerScenario("restart-pre", "unrunnable", 5000, 6000),
                                  observerScenario("answer-render", "observed", 1000, 2000)};
  auto campaign = launch.loaded();
  ASSERT_NE(campaign, nullptr);
  EXPECT_TRUE(campaign->hasG10DriverSchedule());
  // The schedule can be recognized as soon as the campaign is loaded, but a binding also carries
  // the schedule's start time, and asking for one before the lifecycle is recorded throws.
  EXPECT_THROW((void)campaign->makeDriverBinding(), SignedAppObserverV2DriverFailure) << "before the lifecycle";
  campaign->recordLaunchLifecycle();
  const auto binding = campaign->makeDriverBinding();
  EXPECT_EQ(binding.scheduleStartedMonotonicNanoseconds,
            static_cast<std::uint64_t>(launch.clock.uptime().count()));
  EXPECT_EQ(binding.runner, campaign->driverRunnerBinding);
  // Listed starts of 2000, 0, 5000 and 1000 become 0, 1000 and 2000 once the unrunnable scenario
  // is dropped and the rest are sorted.
  ASSERT_EQ(binding.schedule.size(), 3u);
  EXPECT_EQ(binding.schedule[0].journey, SignedAppObserverV2Journey::campaignBinding);
  EXPECT_EQ(binding.schedule[1], (SignedAppObserverV2DriverScheduleEntry{SignedAppObserverV2Journey::answerRender,
                                                                         "corr-answer-render", "app", 1000, 2000}));
  EXPECT_EQ(binding.schedule[2].journey, SignedAppObserverV2Journey::voicePreview);

  // The restart scenarios are the launch's own lines, observed beside the journeys and left out of the schedule.
  ObserverLaunch restarts;
  // Here the restart scenarios are observed, so their status cannot be what removes them. The
  // schedule keeps the spans from 0 and from 3000 and leaves the time between them open.
  restarts.manifest["scenarios"] = {observerScenario("campaign-binding", "observed", 0, 1000),
                                    observerScenario("restart-pre", "observed", 1000, 2000),
                                    observerScenario("restart-post", "observed", 2000, 3000),
                                    observerScenario("voice-preview", "observed", 3000, 4000)};
  auto restarted = restarts.loaded();
  ASSERT_NE(restarted, nullptr);
  restarted->recordLaunchLifecycle();
  const auto scheduled = restarted->makeDriverBinding().schedule;
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[0].journey, SignedAppObserverV2Journey::campaignBinding);
  EXPECT_EQ(scheduled[1].journey, SignedAppObserverV2Journey::voicePreview);

  // Unlike a restart scenario, an observed "speech-rate" is not silently dropped: the manifest
  // loads, but making the binding fails.
  ObserverLaunch unsupported;
  unsupported.manifest["scenarios"] = {observerScenario("campaign-binding", "untested", 0, 1000),
                                       observerScenario("speech-rate", "observed", 1000, 2000)};
  auto other = unsupported.loaded();
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->hasG10DriverSchedule()) << "campaign-binding is not observed";
  // Recorded first so that the failure below cannot be the one for a missing lifecycle; the code
  // checked in the handler tells the two apart.
  other->recordLaunchLifecycle();
  try {
    (void)other->makeDriverBinding();
    ADD_FAILURE() << "an observed scenario that is no journey";
  } catch (const SignedAppObserverV2DriverFailure& failure) {
    EXPECT_EQ(failure.code(), SignedAppObserverV2DriverError::unsupportedObservedScenario);
  }
}

}  // namespace observer_load_test
}  // namespace roridud
