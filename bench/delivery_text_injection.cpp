// Final text to verified insertion in the Qt test editor on a private X server and AT-SPI bus: by direct
// insertion (anchor, write, read-back proof) and by paste (snapshot, write, keystroke, the text seen in the
// field), against a bare XTest Ctrl+V of the same text already on the clipboard as the paste's baseline. One
// insertion per repetition, so the median and p95 are per insertion. The paste's restore wait (half a second
// after the keystroke) is reported apart as "paste_returned_ms": it runs after the text arrived.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <future>
#include <thread>

#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "delivery/AXDirectTextInserter.hpp"
#include "delivery/InProcessPasteboardSnapshotCapturer.hpp"
#include "delivery/SystemAXDirectTextMutationDriver.hpp"
#include "delivery/SystemTextPasteEventPoster.hpp"
#include "delivery/TargetFingerprint.hpp"
#include "delivery/TextInjector.hpp"
#include "delivery/TextInsertionAnchorDescriptor.hpp"
#include "platform/CodeIdentityInspector.hpp"
#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "platform/linux/x11/X11Pasteboard.hpp"
#include "platform/linux/x11/XTestKeyInjector.hpp"
#include "support/AccessibilitySession.hpp"

namespace {

using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

// Holds 26 characters in 29 UTF-8 bytes (one of two bytes, one of three), so a path that mixed up
// byte and character counts or lost non-ASCII text would fail the exact comparison in waitForText.
constexpr const char* kInjectionBenchText = "dictated text with \xC3\xA9 and \xE2\x9C\x93";

// Answers the same for every application and pid, so two captures of the same target cannot differ
// in code identity.
class InjectionBenchTrustedEditor final : public roridud::CodeIdentityInspector {
 public:
  bool isTrustedApplication(const std::optional<std::string>&) const override { return true; }
  std::optional<std::string> identityDigest(std::int32_t) const override { return std::string(64, 'a'); }
};

// Member order matters, since destruction runs backwards: the poster is built on *injector and so
// goes before it, and the session, which the editor and the accessibility clients run on, goes
// last.
struct InjectionBenchDesktop {
  roridud::testing::AccessibilitySession session;
  std::unique_ptr<roridud::testing::ChildProgram> editor;
  std::unique_ptr<roridud::AtspiAccessibilityBackend> backend;
  std::unique_ptr<roridud::X11Pasteboard> pasteboard;
  std::unique_ptr<roridud::XTestKeyInjector> injector;
  std::unique_ptr<roridud::SystemTextPasteEventPoster> poster;
  roridud::InProcessPasteboardSnapshotCapturer capturer;
  InjectionBenchTrustedEditor trusted;
  roridud::SerialQueue timers{"bench.paste-timers"};
  bool ready = false;

  // An early return leaves ready false and the later pointers null, so nothing may be dereferenced
  // until ready has been checked; injectionBenchPrepare does that for the benchmarks.
  InjectionBenchDesktop() {
    if (!session.error().empty()) return;
    editor = std::make_unique<roridud::testing::ChildProgram>(
        std::vector<std::string>{RORIDUD_TEST_EDITOR, "area", "", "0", "copy"}, session.childEnvironment());
    if (!editor->waitForLine("ready", 30s)) return;
    backend = std::make_unique<roridud::AtspiAccessibilityBackend>();
    pasteboard = std::make_unique<roridud::X11Pasteboard>();
    injector = std::make_unique<roridud::XTestKeyInjector>();
    poster = std::make_unique<roridud::SystemTextPasteEventPoster>(*injector);
    // The editor's "ready" line does not show that its window is already active and its field
    // focused as seen through the backend, so both are polled for up to 30 seconds. The pid
    // comparison keeps another window from passing for the editor.
    for (auto bound = BenchClock::now() + 30s; !ready && BenchClock::now() < bound;) {
      const auto application = backend->frontmostApplication();
      ready = application && application->pid == editor->pid() && backend->focusedElement(application->pid);
      if (!ready) std::this_thread::yield();
    }
  }

  // Looks the focused element up afresh on each call. A failed query gives nullopt, which stays
  // distinct from the empty string of an empty field.
  std::optional<std::string> fieldText() {
    const auto element = backend->focusedElement(editor->pid());
    if (!element) return std::nullopt;
    const auto count = backend->characterCount(*element);
    return count ? backend->stringForRange(*element, {0, *count}) : std::nullopt;
  }

  // Empties the field, caret at the start.
  bool reset() {
    const auto element = backend->focusedElement(editor->pid());
    if (!element) return false;
    const auto count = backend->characterCount(*element);
    if (!count) return false;
    // Selects the whole content and replaces it with nothing; a field that is already empty is
    // left alone.
    if (*count > 0 && (!backend->setSelectedTextRange(*element, {0, *count}) ||
                       !backend->replaceSelectedText(*element, ""))) {
      return false;
    }
    // The calls' success alone is not relied on: the next insertion starts only once the field
    // reads back as empty.
    return waitForText("");
  }

  // Polls until the whole field equals the expected text, so partial or doubled text never
  // matches, and a failed read (nullopt) just counts as not yet. It yields instead of sleeping
  // because the paste benchmarks time this wait, and a sleep's length would show up in their
  // results.
  bool waitForText(const std::string& expected) {
    for (auto bound = BenchClock::now() + 10s; BenchClock::now() < bound;) {
      if (fieldText() == expected) return true;
      std::this_thread::yield();
    }
    return false;
  }

  // The result points into this desktop and its lambdas capture it, so it must not outlive the
  // desktop. Build it anew for each paste: the deadline is fixed here, two seconds from the call,
  // and a reused one would run out.
  roridud::TextInjector::PasteArguments pasteArguments(const roridud::TargetFingerprint& target) {
    roridud::TextInjector::PasteArguments a;
    a.target = target;
    a.pasteboard = pasteboard.get();
    a.eventPoster = poster.get();
    a.accessibilityTrusted = [this] { return backend->isTrusted(); };
    // Takes a new fingerprint whenever it is called and compares it with the one given, so a
    // change of focus since the capture can be noticed.
    a.targetValidator = [this](const roridud::TargetFingerprint& t) {
      return t.matches(roridud::TargetFingerprint::capture(*backend, trusted));
    };
    a.secureInputActive = [] { return false; };
    a.snapshotCapturer = &capturer;
    // Dividing by one nanosecond turns the steady clock's time into a plain count: 1.5 s becomes
    // 1,500,000,000.
    a.deadlineUptimeNanoseconds =
        static_cast<std::uint64_t>((BenchClock::now() + 2s).time_since_epoch() / std::chrono::nanoseconds(1));
    a.restoreDelay = 0.5;
    a.clock = &roridud::SystemClock::shared();
    a.timerExecutor = &timers;
    return a;
  }
};

// Made by the first benchmark that needs it and ended in main(), before the process exits, so that its server,
// buses, window manager and editor end with the run.
std::unique_ptr<InjectionBenchDesktop>& injectionBenchDesktopSlot() {
  static std::unique_ptr<InjectionBenchDesktop> desktop;
  return desktop;
}

InjectionBenchDesktop& injectionBenchDesktop() {
  auto& desktop = injectionBenchDesktopSlot();
  if (!desktop) desktop = std::make_unique<InjectionBenchDesktop>();
  return *desktop;
}

double injectionBenchMilliseconds(BenchClock::duration span) {
  return std::chrono::duration<double, std::milli>(span).count();
}

// Ready for one more insertion: an empty field and the fingerprint the dictation start would have taken.
std::optional<roridud::TargetFingerprint> injectionBenchPrepare(benchmark::State& state) {
  // On failure the state is already marked with the error and the result is empty; the caller must
  // then return, as SkipWithError does not leave the benchmark loop by itself.
  auto& desktop = injectionBenchDesktop();
  if (!desktop.ready) {
    state.SkipWithError("the private desktop or the test editor did not start");
    return std::nullopt;
  }
  if (!desktop.reset()) {
    state.SkipWithError("the field could not be emptied");
    return std::nullopt;
  }
  auto target = roridud::TargetFingerprint::capture(*desktop.backend, desktop.trusted);
  if (!target) state.SkipWithError("no target");
  return target;
}

void BM_DirectInsertionToVerified(benchmark::State& state) {
  auto& desktop = injectionBenchDesktop();
  for (auto _ : state) {
    const auto target = injectionBenchPrepare(state);
    if (!target) return;
    // Driver and inserter are made before the clock starts, so their construction is not counted.
    roridud::SystemAXDirectTextMutationDriver driver(
        *desktop.backend, desktop.trusted, roridud::SystemClock::shared(),
        [](std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); });
    roridud::AXDirectTextInserter inserter(driver, [&] { return desktop.backend->isTrusted(); }, [] { return false; });
    const auto started = BenchClock::now();
    const auto anchor = roridud::AXTextInsertionAnchorInspector(*desktop.backend, desktop.trusted).captureAnchor(*target);
    // Without an anchor nothing is written, and the default result goes through the same check
    // below.
    const auto result = anchor ? inserter.insert(kInjectionBenchText, *anchor, nullptr)
                               : roridud::AXDirectTextInsertionResult{};
    const auto elapsed = BenchClock::now() - started;
    if (result.kind != roridud::AXDirectTextInsertionResult::Kind::inserted) {
      state.SkipWithError("the direct insertion was not proven");
      return;
    }
    // UseManualTime needs this call in each iteration, in seconds: 0.012 is reported as 12 ms.
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}

void BM_PasteToVerified(benchmark::State& state) {
  auto& desktop = injectionBenchDesktop();
  double returnedMilliseconds = 0;
  for (auto _ : state) {
    const auto target = injectionBenchPrepare(state);
    if (!target) return;
    const auto arguments = desktop.pasteArguments(*target);
    const auto started = BenchClock::now();
    // paste returns only after its restore wait, so it runs on another thread while this one
    // watches the field. If the text shows after 20 ms and paste returns after 520 ms, the
    // iteration counts 20 and the counter 520.
    auto pasting = std::async(std::launch::async, [&] { return roridud::TextInjector::paste(kInjectionBenchText, arguments); });
    const bool arrived = desktop.waitForText(kInjectionBenchText);
    const auto elapsed = BenchClock::now() - started;
    // Joined before any exit, because the task refers to this iteration's locals, and before the
    // next reset, so that the clipboard restore does not overlap another insertion.
    const auto result = pasting.get();
    returnedMilliseconds += injectionBenchMilliseconds(BenchClock::now() - started);
    if (!arrived || result != roridud::TextInjectorResult::sent) {
      state.SkipWithError("the paste did not arrive");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.counters["paste_returned_ms"] = benchmark::Counter(returnedMilliseconds / static_cast<double>(state.iterations()));
}

// The baseline: the text is already on the clipboard, and only the keystroke and its arrival are timed.
void BM_BareXTestPasteToVerified(benchmark::State& state) {
  auto& desktop = injectionBenchDesktop();
  for (auto _ : state) {
    const auto target = injectionBenchPrepare(state);
    if (!target) return;
    desktop.pasteboard->clearContents();
    if (!desktop.pasteboard->setString(kInjectionBenchText, roridud::Pasteboard::kPlainTextType)) {
      state.SkipWithError("the clipboard could not be written");
      return;
    }
    const auto started = BenchClock::now();
    // A keystroke that could not be posted skips the ten-second wait and ends in the same error.
    const bool posted = desktop.injector->postPaste(target->pid);
    const bool arrived = posted && desktop.waitForText(kInjectionBenchText);
    const auto elapsed = BenchClock::now() - started;
    if (!arrived) {
      state.SkipWithError("the keystroke did not paste");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}

// Nearest rank on a sorted copy: 40 values give 0.95 * 39 + 0.5 = 37.55, so index 37, the 38th
// smallest; 25 give index 23, the second largest. The empty case returns first because size() - 1
// would wrap around.
double injectionBenchP95(const std::vector<double>& values) {
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const auto index = static_cast<std::size_t>(0.95 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

// Iterations(1) keeps the library from running more iterations and averaging them, which would
// hide the single insertions the percentile is taken over.
BENCHMARK(BM_DirectInsertionToVerified)->UseManualTime()->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", injectionBenchP95)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteToVerified)->UseManualTime()->Iterations(1)->Repetitions(25)
    ->ComputeStatistics("p95", injectionBenchP95)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareXTestPasteToVerified)->UseManualTime()->Iterations(1)->Repetitions(25)
    ->ComputeStatistics("p95", injectionBenchP95)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Does nothing when no benchmark built the desktop, as when a filter matched none.
  injectionBenchDesktopSlot().reset();
  return 0;
}
