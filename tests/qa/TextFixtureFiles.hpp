/*
 * Lays out a binding's folders and executable on disk and builds the JSON documents that go with
 * them. The constructor prepares everything except the manifest, which load() writes from the
 * document it is given before loading it against the driver. Since manifestDocument() reads the
 * driver, the two agree until a test alters one of them. A loaded binding then feeds
 * readyDocument(), whose result writeReady() places in the runtime folder.
 */
#pragma once

// A text fixture binding as a runner lays it out (an owner-only folder with the manifest, a runtime folder and a
// fixture executable) over a driver schedule, for the tests of the binding, the ready file and the probe.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "base/Sha256Hex.hpp"
#include "qa/SignedAppObserverV2TextFixture.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::testing {

namespace fs = std::filesystem;

// Removing the old file first means that the content goes into a new one, not through an existing
// link or into a file with another mode. The stream closes at the end of its statement, so the
// content is complete before the mode is set, and chmod gives that exact mode whatever the umask.
inline void writeFixtureFile(const fs::path& path, std::string_view content, mode_t mode = 0600) {
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

// A fixed present for loading. The manifest built below expires thirty minutes after it, so a test
// reaches expiry by passing a later time to load().
inline const Date kTextFixtureNow = Date::fromUnixSeconds(1'800'000'000);

struct TextFixtureFiles {
  // First member, because the paths below are derived from it; it is also the last to be
  // destroyed.
  TemporaryDirectory root;
  fs::path manifestDirectory = root.path() / "binding";
  fs::path manifest = manifestDirectory / "text-fixture-binding.json";
  fs::path runtime = root.path() / "runtime";
  fs::path executable = root.path() / "text-fixture";
  SignedAppObserverV2DriverBinding driver;

  TextFixtureFiles() {
    ::chmod(root.path().c_str(), 0700);
    // create_directory leaves the permissions to the umask, so both folders are narrowed to their
    // owner afterwards.
    fs::create_directory(manifestDirectory);
    fs::create_directory(runtime);
    ::chmod(manifestDirectory.c_str(), 0700);
    ::chmod(runtime.c_str(), 0700);
    // manifestDocument() hashes a second copy of this script text. Change both together, or the
    // binary digest no longer matches the file.
    writeFixtureFile(executable, "#!/bin/sh\nexit 0\n", 0755);
    driver.campaignID = "campaign-7";
    // The nonce and the digests are runs of different letters, so a value that lands in the wrong
    // member shows up as a mismatch.
    driver.nonce = std::string(64, 'a');
    driver.scenarioPlanSHA256 = std::string(64, 'b');
    driver.runner = {4242, ::geteuid(), 4242, "1234567890", std::string(64, 'c'), std::string(64, 'd'),
                     std::string(40, 'e')};
    // Five seconds on the monotonic clock. Schedule offsets are milliseconds from here, so the
    // window from 1000 to 2000 runs from 6,000,000,000 to 7,000,000,000 nanoseconds.
    driver.scheduleStartedMonotonicNanoseconds = 5'000'000'000ULL;
    using J = SignedAppObserverV2Journey;
    // The windows are one second long and each starts where the one before it ends, so none
    // overlap.
    driver.schedule = {{J::campaignBinding, "corr-anchor", "process", 0, 1000},
                       {J::textEditWrite, "corr-textedit", "textedit", 1000, 2000},
                       {J::secureTarget, "corr-secure", "secure", 2000, 3000},
                       {J::focusDrift, "corr-drift", "focus_drift", 3000, 4000},
                       {J::unsupportedTarget, "corr-unsupported", "unsupported", 4000, 5000},
                       {J::clipboardUserRace, "corr-race", "clipboard_race", 5000, 6000}};
  }

  [[nodiscard]] json::Value scenario(SignedAppObserverV2Journey journey) const {
    for (const auto& entry : driver.schedule) {
      if (entry.journey != journey) continue;
      // The contract is dereferenced below without a check, so the journey must be one that has a
      // text contract.
      const auto* contract = qa::textJourneyContract(journey);
      return {{"scenario_id", rawValue(journey)},
              {"correlation_id", entry.correlationID},
              {"target_kind", entry.targetKind},
              {"expected_bundle_id_sha256", crypto::sha256Hex(contract->bundleIdentifier)},
              {"start_offset_ms", entry.startOffsetMilliseconds},
              {"end_offset_ms", entry.endOffsetMilliseconds}};
    }
    // A journey that isn't in the schedule gives a null value instead of a scenario.
    return nullptr;
  }

  // The manifest the runner writes for the schedule's text journeys.
  [[nodiscard]] json::Value manifestDocument() const {
    json::Value scenarios = json::Value::array();
    for (const auto& entry : driver.schedule) {
      // Only text journeys become scenarios; other schedule entries stay in the driver alone.
      // Scenarios keep the schedule's order.
      if (observer::isTextJourney(entry.journey)) scenarios.push_back(scenario(entry.journey));
    }
    return {{"schema_version", 1},
            {"kind", "roridud.observer-v2.text-fixture-binding"},
            {"content_free", true},
            {"campaign_id", driver.campaignID},
            {"nonce", driver.nonce},
            {"scenario_plan_sha256", driver.scenarioPlanSHA256},
            {"expires_at", "2027-01-15T08:30:00Z"},
            {"runner",
             {{"pid", driver.runner.pid},
              {"parent_pid", 1},
              {"process_group_id", driver.runner.processGroupID},
              {"uid", driver.runner.uid},
              {"start_time_ns", driver.runner.startTimeNanoseconds},
              {"executable_sha256", driver.runner.executableSHA256},
              {"code_identity_sha256", driver.runner.codeIdentitySHA256},
              {"cdhash", driver.runner.cdHash}}},
            {"fixture_executable", executable.string()},
            {"fixture_binary_sha256", crypto::sha256Hex(std::string_view("#!/bin/sh\nexit 0\n"))},
            {"fixture_source_sha256", std::string(64, 'f')},
            {"runtime_directory", runtime.string()},
            {"ready_file", "text-fixture-ready.json"},
            {"marker_sha256", crypto::sha256Hex(qa::kTextFixtureMarker)},
            {"scenarios", scenarios}};
  }

  [[nodiscard]] ProcessEnvironment environment() const {
    return {{std::string(qa::kTextFixtureBindingVariable), manifest.string()}};
  }

  [[nodiscard]] std::optional<qa::SignedAppObserverV2TextFixtureBinding> load(const json::Value& document,
                                                                             Date now = kTextFixtureNow) {
    // Rewrites the manifest on every call, so one object can try several altered documents in
    // turn. The driver is passed separately, which lets a changed document disagree with it.
    writeFixtureFile(manifest, json::write(document));
    return qa::SignedAppObserverV2TextFixtureBinding::loadIfRequired(environment(), driver, now);
  }

  // The ready file the fixture application writes for a binding, each scenario's target in `targets` order.
  [[nodiscard]] static json::Value readyDocument(const qa::SignedAppObserverV2TextFixtureBinding& binding,
                                                 std::int32_t fixturePID, const std::vector<std::int32_t>& targets) {
    json::Value scenarios = json::Value::array();
    for (std::size_t i = 0; i < binding.scenarios.size(); ++i) {
      // Targets are matched to scenarios by position, and at() throws when the list is shorter
      // than the binding's scenarios.
      scenarios.push_back({{"scenario_id", binding.scenarios[i].scenarioID},
                           {"target_pid", targets.at(i)},
                           {"expected_bundle_id_sha256", binding.scenarios[i].expectedBundleIDSHA256}});
    }
    // Identity and digests are copied from the loaded binding, so they match it until a test edits
    // the result. The start time is written as decimal text, not as a number.
    return {{"schema_version", 1},
            {"kind", "roridud.observer-v2.text-fixture-ready"},
            {"content_free", true},
            {"campaign_id", binding.campaignID},
            {"nonce", binding.nonce},
            {"scenario_plan_sha256", binding.scenarioPlanSHA256},
            {"binding_sha256", binding.bindingSHA256},
            {"fixture_pid", fixturePID},
            {"schedule_start_monotonic_ns", std::to_string(binding.scheduleStartedMonotonicNanoseconds)},
            {"scenarios", scenarios}};
  }

  // The name must equal the manifest's ready_file. The mode can be changed to test a file with
  // other permissions.
  void writeReady(const json::Value& document, mode_t mode = 0600) const {
    writeFixtureFile(runtime / "text-fixture-ready.json", json::write(document), mode);
  }
};

}  // namespace roridud::testing
