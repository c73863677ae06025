/*
 * Builds, on disk and in memory, one observer launch whose parts agree with each other, then loads
 * a campaign from it. The constructor writes the program file and fills `manifest` from that
 * file's digest and from `identity`. A test changes `manifest`, the environment or `stamping`
 * first and loads afterwards, because the manifest reaches the disk only when a load is asked for.
 * What the campaign writes is read back from the evidence directory as parsed lines.
 */
#pragma once

// An observer launch as a runner prepares it, for the tests of the campaign's load, trace, driver fixture and
// preference journal: an owner-only manifest directory, an owner-only evidence directory, an "executable" of its
// own whose digest the manifest names, and the runner identity of the test process's parent.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/Json.hpp"
#include "base/async/ManualClock.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "qa/SignedAppObserverV2Campaign.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud::testing {

// A whole second, so the manifest's expiry, written without fractions, lies exactly 600 seconds
// later.
inline const Date kObserverNow = Date::fromUnixSeconds(1'800'000'000);

// The stream is a temporary and closes at the end of its statement, so the content is on file
// before the mode changes. The chmod sets the exact mode whatever the umask left.
inline void writeObserverFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so a trace never written gives no lines
// rather than an error.
inline std::string readObserverFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline json::Value observerScenario(const std::string& id, const std::string& availability, std::int64_t start,
                                    std::int64_t end, std::vector<std::string> sources = {"synthetic"},
                                    const std::string& targetKind = "app") {
  return {{"scenario_id", id},
          {"availability", availability},
          {"correlation_id", "corr-" + id},
          {"target_kind", targetKind},
          {"start_offset_ms", start},
          {"end_offset_ms", end},
          {"allowed_source_classes", sources}};
}

// Member order matters: `executable` is built from `programs`, and `stamping` takes the address of
// this object's own `clock`. A copy would still point at the first object's clock, and a campaign
// should not outlive the launch that loaded it.
struct ObserverLaunch {
  TemporaryDirectory manifestRoot;
  TemporaryDirectory evidenceRoot;
  TemporaryDirectory programs;
  std::filesystem::path executable = programs.path() / "roridud";
  ManualClock clock{kObserverNow, std::chrono::seconds(5000)};
  // What the campaign stamps its lines with; `clock` unless a test needs another.
  const Clock* stamping = &clock;
  // The process numbers are fixed and no process is looked up; the user is the real effective one,
  // who also owns the files created here.
  SignedAppObserverV2Campaign::RuntimeIdentity identity{4242, static_cast<std::uint32_t>(::geteuid()), 4240};
  json::Value manifest;

  ObserverLaunch() {
    writeObserverFile(executable, "the build under test", 0755);
    // The executable has to exist by now, since its digest is dereferenced unchecked. The runner's
    // pid, uid and group are copied from `identity` so that they match what `loadText` passes. The
    // scenario windows adjoin: 0 to 1000 ms, 1000 to 20000, and so on to 50000.
    manifest = {
        {"schema_version", 2},
        {"kind", "roridud.signed-app-observer-launch"},
        {"content_free", true},
        {"campaign_id", "observer-campaign.1"},
        {"nonce", std::string(64, 'a')},
        {"scenario_plan_sha256", std::string(64, 'b')},
        {"expires_at", qa::formatInternetDateTime(kObserverNow.adding(600), qa::FractionalSeconds::refused)},
        {"release",
         {{"git_commit", std::string(40, 'c')},
          {"app_binary_sha256", *qa::executableDigest(executable)},
          {"release_binding_sha256", std::string(64, 'd')},
          {"bundle_identity_sha256", std::string(64, 'e')},
          {"preparation_nonce", std::string(64, 'f')}}},
        {"runner",
         {{"pid", identity.parentProcessID},
          {"uid", identity.effectiveUserID},
          {"process_group_id", identity.parentProcessGroupID},
          {"start_time_ns", "123456789"},
          {"executable_sha256", std::string(64, '1')},
          {"code_identity_sha256", std::string(64, '2')},
          {"cdhash", std::string(40, '3')}}},
        {"source_mode", "synthetic"},
        {"evidence_directory", evidenceRoot.path().string()},
        {"trace_file", "app-events.ndjson"},
        {"scenarios",
         {observerScenario("campaign-binding", "observed", 0, 1000),
          observerScenario("answer-render", "observed", 1000, 20000, {"synthetic", "render"}),
          observerScenario("voice-preview", "untested", 20000, 30000),
          observerScenario("restart-pre", "synthetic_independent", 30000, 40000),
          observerScenario("process-window", "observed", 40000, 50000, {"synthetic"}, "process")}}};
  }

  [[nodiscard]] std::filesystem::path manifestPath() const { return manifestRoot.path() / "launch.json"; }
  // The same leaf as `trace_file` in the manifest; a test that changes one must not rely on the
  // other.
  [[nodiscard]] std::filesystem::path tracePath() const { return evidenceRoot.path() / "app-events.ndjson"; }

  [[nodiscard]] ProcessEnvironment environment() const {
    return {{"RORIDUD_SIGNED_APP_OBSERVER_V2", "1"},
            {"RORIDUD_SIGNED_APP_OBSERVER_V2_MANIFEST", manifestPath().string()}};
  }

  // Takes raw text so that a test can also load a manifest that is not valid JSON. The load is
  // judged at `kObserverNow`, whatever `stamping` says.
  SignedAppObserverV2Campaign::LoadResult loadText(const std::string& text, const ProcessEnvironment& environment) {
    writeObserverFile(manifestPath(), text);
    return SignedAppObserverV2Campaign::load(environment, executable, kObserverNow, identity, *stamping);
  }

  // The campaign of `manifest` as it stands; null when the load refused it.
  std::unique_ptr<SignedAppObserverV2Campaign> loaded() {
    // A refusal is another alternative of the result, for which get_if gives null, so its reason
    // is lost here; a test that checks the reason calls `loadText`.
    auto result = loadText(json::write(manifest), environment());
    auto* campaign = std::get_if<std::unique_ptr<SignedAppObserverV2Campaign>>(&result);
    return campaign != nullptr ? std::move(*campaign) : nullptr;
  }

  [[nodiscard]] std::vector<json::Value> traceLines() const {
    std::vector<json::Value> lines;
    std::istringstream in(readObserverFile(tracePath()));
    // getline also returns a last line that has no line break, so this does not show that the
    // trace ends with one.
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
};

}  // namespace roridud::testing
