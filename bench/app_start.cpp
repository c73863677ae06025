// Start-up and idle cost of the tray application under an X server of its own: cold start until the main loop's
// first turn to wait for events, against starting /bin/true and as a ratio to a minimal Qt program started in
// turn; the tray icon's arrival at the panel's watcher beside a bare Qt tray's; then processor time over 10 s and
// 60 s of idling and resident memory; and how long a quit takes while the main loop waits on a keyring prompt that
// never completes.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "ColdStart.hpp"
#include "ProcessUsage.hpp"
#include "TrayIconWatch.hpp"
#include "app/RoridudApp.hpp"
#include "support/PulseAudioTestDaemon.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/XvfbDisplay.hpp"

namespace {

using namespace roridud::testing;
using roridud::bench::processorNanoseconds;
using roridud::bench::statusKilobytes;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

XvfbDisplay& benchDisplay() {
  static XvfbDisplay display;
  return display;
}

std::map<std::string, std::optional<std::string>> benchEnvironment(const fs::path& home, const fs::path& runtime) {
  return {{"HOME", home.string()},
          {"DISPLAY", benchDisplay().display()},
          {"XDG_RUNTIME_DIR", runtime.string()},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_STATE_HOME", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt},
          {"QT_QPA_PLATFORM", std::nullopt}};
}

void writeBenchConfig(const fs::path& home) {
  const fs::path directory = home / ".config/roridud";
  fs::create_directories(directory);
  std::ofstream(directory / "config.json") << R"({"gateway_url":"http://127.0.0.1:9","token":"q7Rz-Kp2_Vx9.Lm4~Tn8"})";
  ::chmod((directory / "config.json").c_str(), 0600);
}

void stopProgram(ChildProgram& program) {
  program.signal(SIGTERM);
  (void)program.waitForExit(10s);
}

void BM_ColdStartToIdleLoop(benchmark::State& state) {
  if (benchDisplay().display().empty()) {
    state.SkipWithError("Xvfb could not start");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    TemporaryDirectory home;
    TemporaryDirectory runtime;
    writeBenchConfig(home.path());
    state.ResumeTiming();
    ChildProgram program({RORIDUD_EXECUTABLE}, benchEnvironment(home.path(), runtime.path()));
    const bool ready = program.waitForLine(roridud::bench::kReadyMark, 30s);
    state.PauseTiming();
    if (!ready) state.SkipWithError("roridud did not report its loop idle");
    stopProgram(program);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ColdStartToIdleLoop)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// The application against a minimal Qt program, started in turn, each from a fresh home with a configuration:
// the bare Qt loop, and the minimal editor users compare with (ready once its window is painted).
void coldStartRatio(benchmark::State& state, const char* reference) {
  if (benchDisplay().display().empty()) {
    state.SkipWithError("Xvfb could not start");
    return;
  }
  std::vector<std::unique_ptr<TemporaryDirectory>> homes;
  roridud::bench::coldStartRatio(state, RORIDUD_EXECUTABLE, reference, [&] {
    homes.push_back(std::make_unique<TemporaryDirectory>());
    homes.push_back(std::make_unique<TemporaryDirectory>());
    writeBenchConfig(homes[homes.size() - 2]->path());
    return benchEnvironment(homes[homes.size() - 2]->path(), homes.back()->path());
  });
}
void BM_ColdStartRatioToMinimalQt(benchmark::State& state) { coldStartRatio(state, RORIDUD_MINIMAL_QT); }
void BM_ColdStartRatioToMinimalQtEditor(benchmark::State& state) { coldStartRatio(state, RORIDUD_MINIMAL_QT_EDITOR); }
BENCHMARK(BM_ColdStartRatioToMinimalQtEditor)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdStartRatioToMinimalQt)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// What a user sees of a start is the tray icon: the application and a bare Qt tray (its icon and menu, nothing
// else) started in turn on a session bus with a panel's watcher, each from a fresh home with a configuration.
// Milliseconds from the fork to the ready line and to the item's registration with the watcher, their medians,
// and the icon's ratio taken pair by pair (two starts in a row meet the same load), with the machine's load.
void BM_TrayIconBesideABareTray(benchmark::State& state) {
  if (benchDisplay().display().empty()) {
    state.SkipWithError("Xvfb could not start");
    return;
  }
  static roridud::bench::TrayIconWatch watch;
  if (!watch.error().empty()) {
    state.SkipWithError(watch.error().c_str());
    return;
  }
  std::vector<double> ready, trayReady, icon, trayIcon, iconRatio, readyRatio;
  for (auto _ : state) {
    TemporaryDirectory home;
    TemporaryDirectory runtime;
    writeBenchConfig(home.path());
    const auto environment = benchEnvironment(home.path(), runtime.path());
    const auto ours = roridud::bench::startTray(watch, RORIDUD_EXECUTABLE, environment);
    const auto bare = roridud::bench::startTray(watch, RORIDUD_MINIMAL_TRAY, environment);
    if (!ours || !bare) {
      state.SkipWithError("a program did not report its loop idle or never registered its tray item");
      return;
    }
    ready.push_back(ours->readyMilliseconds);
    trayReady.push_back(bare->readyMilliseconds);
    icon.push_back(ours->iconMilliseconds);
    trayIcon.push_back(bare->iconMilliseconds);
    iconRatio.push_back(ours->iconMilliseconds / bare->iconMilliseconds);
    readyRatio.push_back(ours->readyMilliseconds / bare->readyMilliseconds);
  }
  using roridud::bench::medianOf;
  state.counters["roridud_icon_ms"] = medianOf(icon);
  state.counters["tray_icon_ms"] = medianOf(trayIcon);
  state.counters["icon_ratio"] = medianOf(iconRatio);
  state.counters["icon_ratio_max"] = *std::max_element(iconRatio.begin(), iconRatio.end());
  state.counters["roridud_ready_ms"] = medianOf(ready);
  state.counters["tray_ready_ms"] = medianOf(trayReady);
  state.counters["ready_ratio"] = medianOf(readyRatio);
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  state.counters["load"] = load;
}
BENCHMARK(BM_TrayIconBesideABareTray)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StartTrue(benchmark::State& state) {
  for (auto _ : state) {
    ChildProgram program({"/bin/true"}, {});
    benchmark::DoNotOptimize(program.waitForExit(10s));
  }
}
BENCHMARK(BM_StartTrue)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// One run: start, wait until idle, then let it idle for the argument's seconds and read its processor time and
// memory. The first seconds still hold the start-up's tail (the sound library's loading and the route's first
// resolution, which wait for the loop, and the store's opening): the short window shows it, the long one the
// steady cost.
void BM_IdleAfterStart(benchmark::State& state) {
  if (benchDisplay().display().empty()) {
    state.SkipWithError("Xvfb could not start");
    return;
  }
  const auto window = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    TemporaryDirectory home;
    TemporaryDirectory runtime;
    writeBenchConfig(home.path());
    ChildProgram program({RORIDUD_EXECUTABLE}, benchEnvironment(home.path(), runtime.path()));
    if (!program.waitForLine(roridud::bench::kReadyMark, 30s)) {
      state.SkipWithError("roridud did not report its loop idle");
      break;
    }
    const double before = processorNanoseconds(program.pid());
    std::this_thread::sleep_for(window);
    const double after = processorNanoseconds(program.pid());
    state.counters["idle_cpu_percent"] = 100.0 * (after - before) / std::chrono::nanoseconds(window).count();
    state.counters["rss_MB"] = static_cast<double>(statusKilobytes(program.pid(), "VmRSS")) / 1024.0;
    state.counters["peak_rss_MB"] = static_cast<double>(statusKilobytes(program.pid(), "VmHWM")) / 1024.0;
    stopProgram(program);
  }
}
BENCHMARK(BM_IdleAfterStart)->Arg(10)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// SIGTERM to the program's exit while the speech service's key is being read behind an unlock prompt that ignores
// Dismiss (tools/keyring-double): the secret store's thread is inside the keyring call when the signal comes and is
// abandoned, never joined, so this is the time the quit takes whatever the keyring does (the bound is 2 s).
void BM_QuitWhileTheKeyringPromptNeverCompletes(benchmark::State& state) {
  PulseAudioTestDaemon pulse;
  if (benchDisplay().display().empty() || pulse.server().empty()) {
    state.SkipWithError("Xvfb or pulseaudio could not start");
    return;
  }
  const std::string script =
      "/usr/bin/python3 \"$2\" --locked agent-voice-fish & keyring=$!; "
      "for i in $(seq 600); do dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break; "
      "sleep 0.05; done; DISPLAY=\"$1\" \"$0\"; status=$?; kill $keyring 2>/dev/null; exit $status";
  for (auto _ : state) {
    TemporaryDirectory home;
    TemporaryDirectory runtime;
    const fs::path directory = home.path() / ".config/roridud";
    fs::create_directories(directory);
    std::ofstream(directory / "config.json")
        << R"({"gateway_url":"http://127.0.0.1:9","token":"q7Rz-Kp2_Vx9.Lm4~Tn8","tts_url":"https://127.0.0.1:9"})";
    ::chmod((directory / "config.json").c_str(), 0600);
    auto environment = benchEnvironment(home.path(), runtime.path());
    environment["DISPLAY"] = std::nullopt;
    environment["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    environment["PULSE_SERVER"] = pulse.server();
    ChildProgram session({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, RORIDUD_EXECUTABLE,
                          benchDisplay().display(),
                          roridud::testing::checkoutPath("tools/keyring-double/keyring_double.py")},
                         environment);
    if (!session.waitForLine("secret service asked: SearchItems agent-voice-fish", 60s) ||
        !session.waitForLine("prompt asked: Prompt", 60s)) {
      state.SkipWithError("the program never read the speech service's key");
      break;
    }
    const std::string output = session.errorOutput();
    const auto started = output.find("客户端启动（pid ");
    if (started == std::string::npos) {
      state.SkipWithError("the program's pid was not logged");
      break;
    }
    const pid_t program = std::stoi(output.substr(started + std::string("客户端启动（pid ").size()));
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(program, SIGTERM);
    const auto status = session.waitForExit(60s);
    const auto ended = std::chrono::steady_clock::now();
    if (!status) {
      ::kill(program, SIGKILL);
      state.SkipWithError("the program did not end");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(ended - signalled).count());
  }
}
BENCHMARK(BM_QuitWhileTheKeyringPromptNeverCompletes)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
