// The observer campaign on its hot paths: one trace line appended (validated, encoded, chained, written and
// synchronized to this disk, under the campaign's lock), and the driver's poll over a full schedule, which runs on
// the main thread every 25 ms.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/Json.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "qa/QACampaignFiles.hpp"
#include "qa/QAFormat.hpp"
#include "qa/SignedAppObserverV2Campaign.hpp"
#include "qa/SignedAppObserverV2Driver.hpp"
#include "support/ScopedEnvironment.hpp"

namespace roridud {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of its own statement, so the text has reached the file
// before `chmod` runs. Setting the mode afterwards gives exactly the requested bits whatever the
// umask, 0600 unless the caller passes another.
void writeOwnerOnly(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// The micro-second percentiles of per-call samples.
void reportMicroseconds(benchmark::State& state, std::vector<double> samples) {
  // The vector comes in by value, so sorting leaves the caller's copy alone. At least one sample
  // is required, since an empty vector has no middle or last element.
  std::ranges::sort(samples);
  // Ranks are plain indexes with no interpolation: 2,000 samples give index 1000 for the median
  // and 1980 for the 99th percentile, which leaves twenty samples at or above it.
  state.counters["median_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[samples.size() * 99 / 100];
  state.counters["max_us"] = samples.back();
}

// Loading happens once, before the loop, so the samples cover `record` alone. Every iteration
// appends to the same campaign, whose trace therefore grows through the run.
void BM_ObserverTraceAppend(benchmark::State& state) {
  testing::TemporaryDirectory manifestRoot;
  testing::TemporaryDirectory evidence;
  testing::TemporaryDirectory programs;
  const fs::path executable = programs.path() / "roridud";
  // This must be written before the manifest is built, because the manifest carries the digest of
  // these very bytes and `load` is given the same path.
  writeOwnerOnly(executable, "the build under test", 0755);
  // One fixed instant serves the manual clock, the expiry 600 seconds later and the `now` given to
  // `load`, so the manifest cannot expire because of the real date.
  const Date now = Date::fromUnixSeconds(1'800'000'000);
  ManualClock clock(now, std::chrono::seconds(5000));
  // The same process, user and group numbers return in the manifest's runner section. The user is
  // the real effective one, while 4242 and 4240 are fixed numbers, so the two places have to be
  // changed together.
  const SignedAppObserverV2Campaign::RuntimeIdentity identity{4242, static_cast<std::uint32_t>(::geteuid()), 4240};
  // The single scenario has to agree with the `record` call in the loop: same scenario id, same
  // correlation id, and `render` among its allowed source classes.
  const json::Value manifest = {
      {"schema_version", 2}, {"kind", "roridud.signed-app-observer-launch"}, {"content_free", true},
      {"campaign_id", "observer-bench"}, {"nonce", std::string(64, 'a')}, {"scenario_plan_sha256", std::string(64, 'b')},
      {"expires_at", qa::formatInternetDateTime(now.adding(600), qa::FractionalSeconds::refused)},
      {"release",
       {{"git_commit", std::string(40, 'c')}, {"app_binary_sha256", *qa::executableDigest(executable)},
        {"release_binding_sha256", std::string(64, 'd')}, {"bundle_identity_sha256", std::string(64, 'e')},
        {"preparation_nonce", std::string(64, 'f')}}},
      {"runner",
       {{"pid", 4242}, {"uid", identity.effectiveUserID}, {"process_group_id", 4240}, {"start_time_ns", "1"},
        {"executable_sha256", std::string(64, '1')}, {"code_identity_sha256", std::string(64, '2')},
        {"cdhash", std::string(40, '3')}}},
      {"source_mode", "synthetic"}, {"evidence_directory", evidence.path().string()},
      {"trace_file", "app-events.ndjson"},
      {"scenarios",
       {{{"scenario_id", "campaign-binding"}, {"availability", "observed"}, {"correlation_id", "corr-anchor"},
         {"target_kind", "app"}, {"start_offset_ms", 0}, {"end_offset_ms", 3'600'000},
         {"allowed_source_classes", {"synthetic", "render"}}}}}};
  writeOwnerOnly(manifestRoot.path() / "launch.json", json::write(manifest));
  const ProcessEnvironment environment{
      {"RORIDUD_SIGNED_APP_OBSERVER_V2", "1"},
      {"RORIDUD_SIGNED_APP_OBSERVER_V2_MANIFEST", (manifestRoot.path() / "launch.json").string()}};
  auto loaded = SignedAppObserverV2Campaign::load(environment, executable, now, identity, clock);
  // `std::get` throws if `load` returned its error alternative, so a refused manifest ends the run
  // instead of producing timings. The reference points into `loaded`, which has to stay alive as
  // long as `campaign` is used.
  auto& campaign = std::get<std::unique_ptr<SignedAppObserverV2Campaign>>(loaded);
  SignedAppObserverV2Attributes attributes;
  attributes.action = "barge";
  attributes.success = true;
  std::vector<double> samples;
  std::uint64_t stamp = 1;
  for (auto _ : state) {
    // Each call is timed by hand because the percentiles need individual durations, which the
    // framework's average does not keep. The sample is stored after the second clock reading, so
    // growth of the vector stays out of it.
    const auto begin = std::chrono::steady_clock::now();
    // The stamp is incremented before use, so the calls pass 2, 3, 4 and so on, and no two events
    // share one.
    campaign->record("campaign-binding", SignedAppObserverV2EventName::renderMuted,
                     SignedAppObserverV2SourceClass::render, "corr-anchor", attributes, ++stamp);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  reportMicroseconds(state, std::move(samples));
}
BENCHMARK(BM_ObserverTraceAppend)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The poll over every journey's window, at a moment when half of them are handled and the rest still wait:
// each entry costs a lookup in the handled set and nothing is dispatched.
void BM_ObserverDriverPoll(benchmark::State& state) {
  // Nothing in this function runs the manual executor; the samples come from the direct `poll`
  // calls below.
  ManualClock clock;
  ManualExecutor main;
  SignedAppObserverV2DriverBinding binding;
  binding.campaignID = "observer-bench";
  binding.nonce = std::string(64, 'a');
  binding.scenarioPlanSHA256 = std::string(64, 'b');
  binding.scheduleStartedMonotonicNanoseconds = 1'000'000'000;
  std::int64_t start = 0;
  for (const SignedAppObserverV2Journey journey : observer::allJourneys()) {
    // The windows are ten seconds long and lie end to end: 0 to 10,000, then 10,000 to 20,000, and
    // so on, one for each journey.
    binding.schedule.push_back({journey, "corr", "app", start, start + 10'000});
    start += 10'000;
  }
  int dispatched = 0;
  SignedAppObserverV2DriverController controller(binding, clock, main,
                                                 [&dispatched](const auto&) { ++dispatched; });
  controller.start(0.025);
  // Schedule offsets are in milliseconds and the poll takes nanoseconds, hence the factor of a
  // million. With the start at 1,000,000,000 this gives 111,000,000,000, the instant the twelfth
  // window opens. The `ull` suffix matters, as the product does not fit in a 32-bit int.
  const std::uint64_t halfway = binding.scheduleStartedMonotonicNanoseconds + 110'000ull * 1'000'000;
  // An untimed first poll takes the dispatches due by this moment, so the timed ones at the same
  // instant find those entries already handled.
  controller.poll(halfway);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    controller.poll(halfway);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  benchmark::DoNotOptimize(dispatched);
  reportMicroseconds(state, std::move(samples));
}
BENCHMARK(BM_ObserverDriverPoll)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace roridud

BENCHMARK_MAIN();
