// A target fingerprint capture through the AT-SPI adapter against the Qt test editor on a private X server and
// AT-SPI bus (it runs on the main thread at dictation start), against its two halves as baselines: the active
// window read over xcb alone, and finding the focused element alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <cstdio>
#include <thread>

#include "delivery/TargetFingerprint.hpp"
#include "platform/CodeIdentityInspector.hpp"
#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "support/AccessibilitySession.hpp"

namespace {

using namespace std::chrono_literals;

class BenchNoTrustedEditors final : public roridud::CodeIdentityInspector {
 public:
  bool isTrustedApplication(const std::optional<std::string>&) const override { return false; }
  std::optional<std::string> identityDigest(std::int32_t) const override { return std::nullopt; }
};

struct FingerprintBenchDesktop {
  roridud::testing::AccessibilitySession session;
  std::unique_ptr<roridud::testing::ChildProgram> editor;
  std::unique_ptr<roridud::AtspiAccessibilityBackend> backend;
  bool ready = false;

  FingerprintBenchDesktop() {
    if (!session.error().empty()) return;
    editor = std::make_unique<roridud::testing::ChildProgram>(
        std::vector<std::string>{RORIDUD_TEST_EDITOR, "area", "ab\xF0\x9F\x98\x80" "cd", "4"},
        session.childEnvironment());
    if (!editor->waitForLine("ready", 30s)) return;
    backend = std::make_unique<roridud::AtspiAccessibilityBackend>();
    for (auto bound = std::chrono::steady_clock::now() + 30s; !ready && std::chrono::steady_clock::now() < bound;) {
      const auto application = backend->frontmostApplication();
      ready = application && application->pid == editor->pid() && backend->focusedElement(application->pid);
      if (!ready) std::this_thread::yield();
    }
  }
};

// Made by the first benchmark that needs it and ended in main(), before the process exits, so that its server,
// buses, window manager and editor end with the run.
std::unique_ptr<FingerprintBenchDesktop>& fingerprintBenchDesktopSlot() {
  static std::unique_ptr<FingerprintBenchDesktop> desktop;
  return desktop;
}

FingerprintBenchDesktop& fingerprintBenchDesktop() {
  auto& desktop = fingerprintBenchDesktopSlot();
  if (!desktop) desktop = std::make_unique<FingerprintBenchDesktop>();
  return *desktop;
}

bool skipUnlessReady(benchmark::State& state) {
  if (fingerprintBenchDesktop().ready) return false;
  state.SkipWithError("the private desktop or the test editor did not start");
  return true;
}

void BM_FingerprintCapture(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  auto& backend = *fingerprintBenchDesktop().backend;
  const BenchNoTrustedEditors inspector;
  for (auto _ : state) {
    auto fingerprint = roridud::TargetFingerprint::capture(backend, inspector);
    if (!fingerprint) state.SkipWithError("capture failed");
    benchmark::DoNotOptimize(fingerprint);
  }
}

void BM_ActiveWindowOnly(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  auto& backend = *fingerprintBenchDesktop().backend;
  for (auto _ : state) benchmark::DoNotOptimize(backend.frontmostApplication());
}

void BM_FocusedElementOnly(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  auto& backend = *fingerprintBenchDesktop().backend;
  const auto pid = fingerprintBenchDesktop().editor->pid();
  for (auto _ : state) benchmark::DoNotOptimize(backend.focusedElement(pid));
}

BENCHMARK(BM_FingerprintCapture)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ActiveWindowOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_FocusedElementOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fingerprintBenchDesktopSlot().reset();
  return 0;
}
