// Screen context's capture of a 1280 × 800 window of text on a private X server (Xvfb with openbox): our own share
// of a capture (the candidate with its policy check, the XComposite screenshot and its conversion to a 2560 × 1600
// gray image, the encrypted store's save of the recognized text) measured apart from Tesseract's recognition of
// the same image, and whole captures as the application makes them (prompt review's capture over the service,
// saved in the store), whose main-thread time is the sum of the main executor's jobs, and during which the main
// executor's waits show that it never waits on recognition.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/Text.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "foundation/SecureLocalStoreTestSupport.hpp"
#include "platform/linux/ocr/TesseractTextRecognizer.hpp"
#include "platform/linux/x11/X11WindowPixelCapture.hpp"
#include "platform/linux/x11/X11WindowServerSnapshot.hpp"
#include "promptreview/flow/PromptScreenContextCapture.hpp"
#include "promptreview_flow/PromptFlowHarness.hpp"
#include "screen/DefaultScreenCapture.hpp"
#include "screen/ScreenContextRepository.hpp"
#include "screen/ScreenContextService.hpp"
#include "screen_linux/ScreenWindowChild.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/RunTask.hpp"

namespace {

using namespace std::chrono_literals;
using namespace roridud;

const bool screenBenchWindowChild = roridud::testing::runScreenWindowChildIfAsked();

struct ScreenBenchDesktop {
  roridud::testing::XServerProcess display{{"Xvfb", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"}, 30s};
  std::unique_ptr<roridud::testing::ChildProgram> windowManager;
  std::unique_ptr<roridud::testing::ChildProgram> window;
  bool ready = false;

  ScreenBenchDesktop() {
    if (display.display().empty()) return;
    windowManager = std::make_unique<roridud::testing::ChildProgram>(
        roridud::testing::windowManagerCommand(),
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", display.display()}});
    if (!roridud::testing::waitUntilManaging(*windowManager, 30s)) return;
    window = std::make_unique<roridud::testing::ChildProgram>(
        std::vector<std::string>{"/proc/self/exe"},
        std::map<std::string, std::optional<std::string>>{{"DISPLAY", display.display()},
                                                           {"QT_QPA_PLATFORM", "xcb"},
                                                           {"RORIDUD_SCREEN_TEST_WINDOW", "1"},
                                                           {"RORIDUD_SCREEN_TEST_APP", "ScreenProbe"},
                                                           {"RORIDUD_SCREEN_TEST_TITLE", "Quarterly notes"},
                                                           {"RORIDUD_SCREEN_TEST_SIZE", "1280x800"}});
    if (!window->waitForLine("ready", 30s)) return;
    X11WindowServerSnapshot windows(display.display());
    for (auto bound = std::chrono::steady_clock::now() + 30s; !ready && std::chrono::steady_clock::now() < bound;) {
      const auto front = windows.frontmostApplication();
      ready = front && front->processIdentifier == window->pid();
      if (!ready) std::this_thread::sleep_for(10ms);
    }
  }
};

std::unique_ptr<ScreenBenchDesktop>& screenBenchDesktopSlot() {
  static std::unique_ptr<ScreenBenchDesktop> desktop;
  return desktop;
}

ScreenBenchDesktop& screenBenchDesktop() {
  auto& desktop = screenBenchDesktopSlot();
  if (!desktop) desktop = std::make_unique<ScreenBenchDesktop>();
  return *desktop;
}

// The main thread: a serial queue whose jobs are timed, so that what they held it for is what a capture costs it.
class TimedMain final : public Executor {
 public:
  void post(Job job) override {
    queue.post([this, job = std::move(job)]() mutable {
      const auto began = std::chrono::steady_clock::now();
      job();
      held += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count();
    });
  }
  [[nodiscard]] double heldMs() const { return static_cast<double>(held.load()) / 1e6; }

  SerialQueue queue{"bench-screen-main"};
  std::atomic<std::int64_t> held{0};
};

// The production pieces over the desktop as the application composes them (the capture reads the desktop through
// a window server connection of its own), the store in a temporary home, the service and prompt review's capture on
// the timed main thread.
struct ScreenBenchRig {
  TimedMain main;
  X11WindowServerSnapshot windows{screenBenchDesktop().display.display()};
  X11WindowServerSnapshot captureWindows{screenBenchDesktop().display.display()};
  X11WindowPixelCapture pixels{screenBenchDesktop().display.display()};
  TesseractTextRecognizer engine;
  DefaultScreenCapture capture{captureWindows, pixels, nullptr, engine, SystemClock::shared(), [] { return false; }};
  ScreenContextService service{main, SystemClock::shared(), capture.provider(), [] { return false; }};
  roridud::testing::StoreLocation location;
  roridud::testing::FixedKeyProvider keys;
  SecureLocalStore store{location.url, keys};
  ScreenContextRepository repository{OwnerID("bench-owner"), store, SystemClock::shared()};
  promptflow_test::FakeHost host;
  std::vector<ScreenContextReceipt> receipts;
  PromptScreenContextCapture adapter{
      {.host = host,
       .service = service,
       .windowServer = windows,
       .repository = [this] { return &repository; },
       .authorization = [] { return ScreenContextAuthorization{"ScreenProbe", "ScreenProbe", std::nullopt}; },
       .activateSecureInputPrivacyBoundary = [] {},
       .keepReceipt = [this](const ScreenContextReceipt& receipt) { receipts.push_back(receipt); },
       .updateScreenContextMenu = [] {},
       .log = [](std::string_view) {}}};
  ScreenWindowCandidate candidate;

  // `lookFirst`: look for the window once before any capture (a rig for a process's first capture does not).
  explicit ScreenBenchRig(bool lookFirst = true) {
    engine.prepare();
    main.queue.sync([this] { (void)service.enable(ScreenContextPolicy::forAuthorizedApplication("ScreenProbe")); });
    repository.enableRetrieval();
    if (lookFirst) candidate = roridud::testing::runTask(capture.provider().frontmostCandidate().on(main)).value();
  }

  GrayImage screenshot() {
    return main.queue.sync([this] { return pixels.captureWindow(candidate.windowID, 2560, 1600); });
  }
  // One capture the user asked for, saved: its reference, none when it was refused.
  std::optional<ScreenContextRef> captureOnce() {
    return roridud::testing::runTask(
               adapter.captureAndPersistScreenContext("User requested capture", std::nullopt, std::nullopt).on(main))
        .value();
  }
};

ScreenBenchRig& rig() {
  static auto* shared = new ScreenBenchRig();
  return *shared;
}

bool skipUnlessReady(benchmark::State& state) {
  if (screenBenchDesktop().ready) return false;
  state.SkipWithError("the X server, the window manager or the window did not start");
  return true;
}

// The frontmost window found and described again, as before every capture, and judged by the policy.
void BM_OurShare_CandidateAndPolicy(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  ScreenBenchRig& r = rig();
  const ScreenContextPolicy policy = ScreenContextPolicy::forAuthorizedApplication("ScreenProbe");
  for (auto _ : state) {
    const ScreenWindowCandidate found = roridud::testing::runTask(r.capture.provider().frontmostCandidate().on(r.main)).value();
    benchmark::DoNotOptimize(policy.permits(found));
  }
}

// One XComposite screenshot of the window and its conversion to the 2560 × 1600 gray image recognition reads.
void BM_OurShare_ScreenshotAndConversion(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  ScreenBenchRig& r = rig();
  for (auto _ : state) benchmark::DoNotOptimize(r.screenshot());
}

// The screenshot with next to no resampling: what reading the window costs before the conversion.
void BM_ScreenshotWithoutResampling(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  ScreenBenchRig& r = rig();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.main.queue.sync([&r] { return r.pixels.captureWindow(r.candidate.windowID, 1, 1); }));
  }
}
BENCHMARK(BM_ScreenshotWithoutResampling)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The conversion alone: a 1280 × 800 window's 32-bit pixels to the 2560 × 1600 gray image.
void BM_OurShare_ConversionOnly(benchmark::State& state) {
  std::vector<std::uint8_t> pixels(1280u * 800u * 4u);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(grayFromPixels(pixels.data(), 1280, 800, 1280 * 4, 0xFF0000u, 0xFF00u, 0xFFu, 2560, 1600));
  }
}

// The recognized text of that image saved as one encrypted, expiring record and its reference.
void BM_OurShare_EncryptedSave(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  ScreenBenchRig& r = rig();
  // The window's 27 lines, as recognition gives them back.
  std::string text;
  for (int block = 0; block < 9; ++block) text += "Quarterly invoice summary\nThe shipment arrives on Tuesday\n屏幕上下文测试\n";
  text = std::string(text::trimmed(text));
  ScreenContextItem item;
  item.untrustedText = text;
  item.receipt.capturedAt = SystemClock::shared().wallNow();
  item.receipt.expiresAt = item.receipt.capturedAt.adding(300);
  item.receipt.bundleIdentifier = "ScreenProbe";
  item.receipt.applicationName = "ScreenProbe";
  item.receipt.textDigest = ScreenContextRepository::digest(text);
  item.receipt.characterCount = static_cast<std::int64_t>(text::graphemeCount(text));
  std::int64_t saved = 0;
  for (auto _ : state) {
    item.receipt.receiptID = "screen_bench_" + std::to_string(++saved);
    benchmark::DoNotOptimize(r.repository.saveRef(item));
  }
  state.counters["characters"] = static_cast<double>(item.receipt.characterCount);
  (void)r.repository.clear();
}

// Tesseract's own time on the same image (English and simplified Chinese), on the recognition worker's thread.
void BM_TesseractRecognition(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  ScreenBenchRig& r = rig();
  const GrayImage image = r.screenshot();
  std::atomic<bool> cancelled = false;
  SerialQueue worker("bench-ocr");
  for (auto _ : state) {
    benchmark::DoNotOptimize(worker.sync(
        [&] { return r.engine.recognizeLines(image, cancelled, std::chrono::steady_clock::time_point::max(), {}); }));
  }
}

// A whole capture as the application makes it (candidate, policy, screenshot, recognition under the 1.5-second
// deadline, budget, digest, receipt, encrypted save). Meanwhile a job is posted to the main executor every millisecond; the longest any of
// them waited shows that the main thread never waits on recognition.
void BM_WholeCaptureMainThreadWait(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  ScreenBenchRig& r = rig();
  double longestWaitMs = 0;
  int timedOut = 0;
  for (auto _ : state) {
    std::atomic<bool> done = false;
    std::thread prober([&] {
      while (!done.load()) {
        const auto posted = std::chrono::steady_clock::now();
        std::atomic<bool> ran = false;
        r.main.post([&ran] { ran = true; });
        while (!ran.load()) std::this_thread::yield();
        const double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count();
        longestWaitMs = std::max(longestWaitMs, waited);
        std::this_thread::sleep_for(1ms);
      }
    });
    if (!r.captureOnce()) ++timedOut;
    done = true;
    prober.join();
  }
  state.counters["main_longest_wait_ms"] = longestWaitMs;
  state.counters["failed_captures"] = timedOut;
}

// The main thread's time in one whole capture as the application makes it: the sum of the main executor's jobs it
// ran, reported as the benchmark's time. Everything else (the desktop, the screenshot and its resampling, the three
// looks at the window, the recognition, the encryption and the store's write) runs on threads of its own.
void BM_MainThreadPerCapture(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  ScreenBenchRig& r = rig();
  int failed = 0;
  int partial = 0;
  double longestMs = 0;
  for (auto _ : state) {
    const double before = r.main.heldMs();
    const auto saved = r.captureOnce();
    const double heldMs = r.main.heldMs() - before;
    state.SetIterationTime(heldMs / 1000);
    longestMs = std::max(longestMs, heldMs);
    if (!saved) {
      ++failed;
    } else if (!r.receipts.back().wholeWindowRead) {
      ++partial;
    }
  }
  state.counters["longest_ms"] = longestMs;
  state.counters["failed_captures"] = failed;
  state.counters["partial_reads"] = partial;
}

// The same for a process's first capture: a rig of its own each time, whose display connections, shared memory and
// queues are all new.
void BM_MainThreadFirstCapture(benchmark::State& state) {
  if (skipUnlessReady(state)) return;
  int failed = 0;
  for (auto _ : state) {
    auto fresh = std::make_unique<ScreenBenchRig>(false);
    const double before = fresh->main.heldMs();
    if (!fresh->captureOnce()) ++failed;
    state.SetIterationTime((fresh->main.heldMs() - before) / 1000);
  }
  state.counters["failed_captures"] = failed;
}

// What of the text the service does on the main thread, for a whole 2560 × 1600 window of dense text (24,000
// characters): the budget's cut to 12,000, its digest and its count.
void BM_MainThreadTextWork(benchmark::State& state) {
  std::string text;
  for (const std::string& line : roridud::testing::denseScreenLines(318, 102)) text += line + "\n";
  for (auto _ : state) {
    const std::string bounded = ScreenContextTextBudget::bounded(text, ScreenContextPolicy::kApplicationMaximumCharacters);
    benchmark::DoNotOptimize(ScreenContextService::digest(bounded));
    benchmark::DoNotOptimize(text::graphemeCount(bounded));
  }
  state.counters["characters"] = static_cast<double>(text::graphemeCount(text));
}

BENCHMARK(BM_OurShare_CandidateAndPolicy)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OurShare_ScreenshotAndConversion)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OurShare_ConversionOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_OurShare_EncryptedSave)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TesseractRecognition)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_WholeCaptureMainThreadWait)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_MainThreadPerCapture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_MainThreadFirstCapture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MainThreadTextWork)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  screenBenchDesktopSlot().reset();
  return 0;
}
