// What the synthetic QA mode itself costs the main thread over one campaign, beyond the turn the program runs: the
// campaign's load from its directory, the driver's start (its checks, the fixture armed, the press) and release,
// every hook of a spoken answer's turn, and the verdict with its result written once, fsync included; the
// application's answers to the driver are immediate, so what is timed is the mode's own work.
#include <benchmark/benchmark.h>

#include <chrono>

#include "app/AppSyntheticQA.hpp"
#include "base/async/ManualClock.hpp"
#include "base/async/ManualExecutor.hpp"
#include "qa/SyntheticQATurnRoad.hpp"

namespace {

using namespace roridud;
using testing::SyntheticTurnRoad;

void BM_SyntheticCampaignOwnMainThreadCost(benchmark::State& state) {
  for (auto _ : state) {
    // The directory the runner would have made, not timed.
    SyntheticTurnRoad road;
    ManualClock clock;
    ManualExecutor main;
    bool passed = false;
    std::function<void(SyntheticCaptureReceipt)> fed;
    const auto start = std::chrono::steady_clock::now();
    if (!road.load()) {
      state.SkipWithError("the campaign was not loaded");
      break;
    }
    AppSyntheticQA::Dependencies dependencies{
        road.qa(), [&](SyntheticQACampaign::FinishReceipt receipt, double) { passed = receipt.passed; }, [] {}, [] {},
        [] { return FishProviderRequestLifecycle::Counts{}; }, [] { return FishProviderRequestLifecycle::Counts{}; },
        [] { return true; }};
    auto& d = dependencies.driver;
    d.main = &main;
    d.clock = &clock;
    d.configured = [] { return true; };
    d.fixedSpeechReady = [] { return true; };
    d.fixedSpeechPrewarmIdle = [] { return true; };
    d.prewarmAgentEntry = [] {};
    d.ownerRuntimeExists = [] { return false; };
    d.externalVoiceSurfaceStarted = [] { return false; };
    d.armCapture = [&](const Bytes& pcm, int, double, std::function<void(SyntheticCaptureReceipt)> done) {
      benchmark::DoNotOptimize(Bytes(pcm));
      fed = std::move(done);
    };
    d.engineCapturing = [] { return false; };
    d.disarmCapture = [] {};
    d.fnPermit = [] { return std::optional(PrivacyEffectPermit{1}); };
    d.fnDown = [](std::optional<PrivacyEffectPermit>) {};
    d.fnUp = [](std::optional<PrivacyEffectPermit>, std::uint64_t, VoiceTurnCommitLane) {};
    d.dictationCapturing = [] { return true; };
    d.dictationStarted = [] { return true; };
    d.fnStartRejectionCode = [] { return std::string(); };
    AppSyntheticQA qa(std::move(dependencies));
    qa.startTurn();
    fed(SyntheticCaptureReceipt{static_cast<std::int64_t>(road.qa().audio.size()), 18});
    main.runUntilIdle();
    // The turn's hooks in the production order; the driver took the baseline and made the edges.
    road.run({{"baseline", nullptr}, {"fn_down", nullptr}, {"fn_up", nullptr}});
    qa.maybeFinish();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!passed) state.SkipWithError("the campaign did not pass");
  }
}
BENCHMARK(BM_SyntheticCampaignOwnMainThreadCost)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
