// Road A's latency on the end-to-end desktop (Xvfb with openbox, AT-SPI, gnome-keyring, PulseAudio, the gateway
// double over TLS answering the commit at once, the Qt test editor): from the second tap, as the application
// sees it, to the text in the editor's field, in twenty turns. Each turn is split at the runtime trace's asrFinal
// mark, the orchestrator's grant of the write ("写入目标已授权", on the process log), and the status line the
// projection shows once the write port took the text ("正在复验原输入目标并写入…"); the editor stamps the change
// of its text itself. All stamps are CLOCK_MONOTONIC. Also the main loop's processor time per turn, from the
// first tap until the turn has settled.
//
// The process log goes to standard error, which this program reads through a pipe and stamps line by line as it
// arrives; the benchmark's own report goes to standard output.

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ComposedApplication.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "support/XTestTyping.hpp"

namespace roridud::e2e {
namespace {

std::uint64_t monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t threadProcessorNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// This process's standard error, read on a thread of its own: each line with the moment it arrived.
class StampedStandardError {
 public:
  StampedStandardError() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
    // Polled, so that a child that kept the pipe's other end cannot hold the reader past the end.
    reader_ = std::thread([this, fd = ends[0]] {
      std::string partial;
      char buffer[4096];
      for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) == 0) {
          if (stopping_) break;
          continue;
        }
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) break;
        const std::uint64_t at = monotonicNow();
        partial.append(buffer, static_cast<std::size_t>(count));
        std::lock_guard guard(mutex_);
        for (std::size_t newline; (newline = partial.find('\n')) != std::string::npos;) {
          lines_.emplace_back(at, partial.substr(0, newline));
          partial.erase(0, newline + 1);
        }
      }
      ::close(fd);
    });
  }
  ~StampedStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    stopping_ = true;
    reader_.join();
    ::close(saved_);
  }

  [[nodiscard]] std::optional<std::uint64_t> lineAt(std::string_view text, std::uint64_t since) {
    std::lock_guard guard(mutex_);
    for (const auto& [at, line] : lines_) {
      if (at >= since && line.find(text) != std::string::npos) return at;
    }
    return std::nullopt;
  }
  // Everything read so far, to the terminal, for a run that failed.
  void replay() {
    std::lock_guard guard(mutex_);
    for (const auto& [at, line] : lines_) (void)!::write(saved_, (line + "\n").data(), line.size() + 1);
  }

 private:
  int saved_ = -1;
  std::atomic<bool> stopping_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::string>> lines_;
};

// When the editor's text became `text`: its own stamp on the "now [TEXT] at NS" line.
std::optional<std::uint64_t> editorChangedAt(testing::ChildProgram& editor, const std::string& text) {
  const std::string head = "now [" + text + "] at ";
  if (!editor.waitForLine(head, testing::processBudget)) return std::nullopt;
  const std::string all = editor.errorOutput();
  const auto at = all.find(head);
  return std::stoull(all.substr(at + head.size()));
}

void reportMilliseconds(benchmark::State& state, const std::string& name, std::vector<double> samples) {
  if (samples.empty()) return;
  std::ranges::sort(samples);
  state.counters[name + "_median_ms"] = samples[samples.size() / 2];
  // The 95th percentile by the nearest rank: the 19th of 20.
  state.counters[name + "_p95_ms"] = samples[(samples.size() * 95 + 99) / 100 - 1];
}

void BM_SecondTapToTextInTheEditor(benchmark::State& state) {
  // The desktop's daemons outlive this run: they keep the terminal as their standard error, not the pipe.
  auto& desktop = EndToEndDesktop::shared();
  StampedStandardError stderrLines;
  const auto fail = [&](const std::string& why) {
    stderrLines.replay();
    state.SkipWithError(why.c_str());
  };
  if (!desktop.error().empty()) return fail("the desktop could not start: " + desktop.error());
  testing::TemporaryDirectory home;
  testing::TemporaryDirectory runtime;
  testing::TemporaryDirectory gatewayFiles;
  testing::TemporaryDirectory editorHome;
  const auto gateway = desktop.startGateway(gatewayFiles.path(), gatewayScenario(transcriptFinal(kDictated, 0.92)));
  testing::ChildProgram editor({RORIDUD_TEST_EDITOR, "line", "", "0"},
                               desktop.programEnvironment(editorHome.path(), editorHome.path()));
  if (!editor.waitForLine("ready", testing::processBudget) || !desktop.waitUntilFocused(editor.pid())) {
    return fail("the editor did not take the focus: " + editor.errorOutput());
  }
  auto app = std::make_unique<ComposedApplication>(desktop, *gateway, home.path(), runtime.path());
  if (!app->waitUntilReady()) return fail("the application did not become ready:\n" + app->logLines());

  const auto tap = [&] {
    return testing::sendKeyEvents(desktop.display().c_str(), testing::kControlRKeysym,
                                  {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}});
  };
  std::vector<double> total, finalWait, orchestrator, projection, lane, processor;
  std::string expected;
  for (auto _ : state) {
    const std::uint64_t turnStart = monotonicNow();
    const std::uint64_t processorBefore = app->main.sync(threadProcessorNanoseconds);
    app->armVoice(syntheticVoice());
    if (!tap() || !app->waitOnMain([&] { return app->composition->dictation().wsStartSent(); }) ||
        !app->waitUntilFed()) {
      return fail("the turn did not start:\n" + app->logLines());
    }
    if (!tap()) return fail("the second tap could not be sent");
    expected += kDictated;
    const auto visible = editorChangedAt(editor, expected);
    if (!visible) return fail("the text never reached the editor:\n" + app->logLines());
    if (!app->waitOnMain([&] {
          return !app->composition->dictation().activeSessionTurn() &&
                 app->interfaceState->state() == AppState::idle;
        })) {
      return fail("the turn never settled:\n" + app->logLines());
    }
    const std::uint64_t processorAfter = app->main.sync(threadProcessorNanoseconds);

    const auto secondTap = app->loggedAt("fn 再次轻点：提交持续录音", turnStart);
    std::optional<std::uint64_t> asrFinal;
    for (const auto& mark : app->composition->runtimeTrace().marks()) {
      if (mark.stage == RuntimeTraceStage::asrFinal && mark.monotonicNanoseconds >= turnStart) {
        asrFinal = mark.monotonicNanoseconds;
      }
    }
    const auto granted = stderrLines.lineAt("写入目标已授权", turnStart);
    const auto handedToPort = app->main.sync([&]() -> std::optional<std::uint64_t> {
      for (std::size_t i = 0; i < app->status.titles.size(); ++i) {
        if (app->status.shownAt[i] >= turnStart && app->status.titles[i] == "正在复验原输入目标并写入…") {
          return app->status.shownAt[i];
        }
      }
      return std::nullopt;
    });
    if (!secondTap || !asrFinal || !granted || !handedToPort) {
      return fail("a milestone of the turn is missing:\n" + app->logLines());
    }
    const auto ms = [](std::uint64_t from, std::uint64_t to) {
      return (static_cast<double>(to) - static_cast<double>(from)) / 1e6;
    };
    total.push_back(ms(*secondTap, *visible));
    finalWait.push_back(ms(*secondTap, *asrFinal));
    orchestrator.push_back(ms(*asrFinal, *granted));
    projection.push_back(ms(*granted, *handedToPort));
    lane.push_back(ms(*handedToPort, *visible));
    processor.push_back(static_cast<double>(processorAfter - processorBefore) / 1e6);
  }
  reportMilliseconds(state, "total", total);
  reportMilliseconds(state, "final_wait", finalWait);
  reportMilliseconds(state, "orchestrator", orchestrator);
  reportMilliseconds(state, "projection", projection);
  reportMilliseconds(state, "lane", lane);
  reportMilliseconds(state, "main_cpu", processor);
  app.reset();
}
BENCHMARK(BM_SecondTapToTextInTheEditor)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace roridud::e2e

BENCHMARK_MAIN();
