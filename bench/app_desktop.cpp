// The application on a full private desktop: PulseAudio (a private daemon with something playing), Xvfb with
// openbox, AT-SPI on its own bus with the Qt test editor focused, an unlocked gnome-keyring and a mock logind with
// this user's session in front, all on a private session bus.
//
// The main thread at a press of the dictation key, on the real adapters: the application's composition is built in
// this process; the key is pressed and held through XTest; every job and timer the main loop runs is timed, and
// the benchmark reports the longest single step from the press until the hold is released and the dictation is
// back to rest. A step longer than a frame (16 ms) is a press the desktop sees stall.
//
// Key press to microphone ready: the same composition, the key pressed through XTest and held until the dictation's
// turn exists (the microphone started for it), on a quiet machine and beside a program that keeps every processor
// busy; reported as a distribution, since a busy machine's tail is what users meet.
//
// Idle cost: the real executable with a configuration, started as a user would, and the focused editor side by
// side: processor time over 60 s of each, and the editor's own over 60 s before the application started.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ColdStart.hpp"
#include "LatencyDistribution.hpp"
#include "ProcessUsage.hpp"
#include "app/AppComposition.hpp"
#include "app/RoridudApp.hpp"
#include "app/LinuxAppPorts.hpp"
#include "app/MainExecutor.hpp"
#include "base/async/SystemClock.hpp"
#include "dictation/DictationController.hpp"
#include "shell/AppConfig.hpp"
#include "shell/InterfaceState.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/CpuHogProcess.hpp"
#include "support/PulseAudioTestDaemon.hpp"
#include "support/ScopedEnvironment.hpp"

namespace {

using namespace roridud;
using namespace roridud::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint8_t kRightControlOnTheDefaultMap = 105;

// Runs the Qt loop of this thread for `duration`.
void pumpFor(std::chrono::milliseconds duration) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(duration.count()), &loop, &QEventLoop::quit);
  loop.exec();
}

template <class Predicate>
bool pumpUntil(Predicate done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pumpFor(10ms);
  }
  return true;
}

bool nameOwned(const std::string& bus, const std::string& name) {
  const std::string command = "/usr/bin/dbus-send --" + bus +
                              " --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                              "org.freedesktop.DBus.NameHasOwner string:" +
                              name + " 2>/dev/null | grep -q 'boolean true'";
  return std::system(command.c_str()) == 0;
}

bool waitForName(const std::string& bus, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!nameOwned(bus, name)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The desktop, the sound server, the keyring and a focused editor; built once for the program.
struct PressDesktop {
  TemporaryHome home;
  AccessibilitySession session;
  PulseAudioTestDaemon pulse;
  std::unique_ptr<ChildProgram> keyring;
  std::unique_ptr<ChildProgram> logind;
  std::unique_ptr<ChildProgram> sound;
  std::unique_ptr<ChildProgram> editor;
  std::string error;

  PressDesktop() {
    if (!session.error().empty()) {
      error = session.error();
      return;
    }
    if (pulse.server().empty()) {
      error = "PulseAudio did not start";
      return;
    }
    home.environment().set("PULSE_SERVER", pulse.server());
    // A silent monitor never proves a capture stable: something plays into the sink, as a room would. At a low
    // latency, as a microphone delivers: a null sink playing only a client of the default latency renders in
    // blocks of up to 2 s, and its monitor then gives a new recording nothing until the block ends (a microphone
    // start measured so would time the sink, not the application).
    sound = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/pacat", "--server=" + pulse.server(), "--playback", "--raw",
                                 "--format=s16le", "--rate=24000", "--channels=1", "--volume=3000",
                                 "--latency-msec=20", "/dev/urandom"},
        std::map<std::string, std::optional<std::string>>{});
    home.environment().set("XDG_RUNTIME_DIR", home.path().string());
    auto environment = session.childEnvironment();
    environment["HOME"] = home.path().string();
    environment["XDG_RUNTIME_DIR"] = home.path().string();
    keyring = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        environment, "roridud-bench");
    if (!waitForName("session", "org.freedesktop.secrets")) {
      error = "gnome-keyring-daemon did not start";
      return;
    }
    // A logind of our own on the session bus, standing in for the system's, with this user's session in front.
    const std::string busAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    home.environment().set("DBUS_SYSTEM_BUS_ADDRESS", busAddress);
    home.environment().set("XDG_SESSION_ID", "bench");
    logind = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
        std::map<std::string, std::optional<std::string>>{{"DBUS_SYSTEM_BUS_ADDRESS", busAddress}});
    if (!waitForName("system", "org.freedesktop.login1") ||
        std::system(("/usr/bin/dbus-send --system --print-reply --dest=org.freedesktop.login1 /org/freedesktop/login1 "
                     "org.freedesktop.DBus.Mock.AddSession string:bench string:seat0 uint32:" +
                     std::to_string(::getuid()) + " string:someone boolean:true >/dev/null")
                        .c_str()) != 0) {
      error = "the mock logind did not start";
      return;
    }
    editor = std::make_unique<ChildProgram>(std::vector<std::string>{RORIDUD_TEST_EDITOR, "area", "", "0"},
                                            session.childEnvironment());
    if (!editor->waitForLine("ready", 30s)) error = "the test editor did not start";
    const fs::path directory = home.path() / ".config/roridud";
    fs::create_directories(directory);
    std::ofstream(directory / "config.json") << R"({"gateway_url":"http://127.0.0.1:9","token":"q7Rz-Kp2_Vx9.Lm4~Tn8"})";
    ::chmod((directory / "config.json").c_str(), 0600);
  }
};

PressDesktop& pressDesktop() {
  static auto* desktop = new PressDesktop();
  return *desktop;
}

class KeyPresser {
 public:
  KeyPresser() : connection_(xcb_connect(nullptr, nullptr)) {}
  ~KeyPresser() { xcb_disconnect(connection_); }
  void key(bool down) {
    xcb_test_fake_input(connection_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, kRightControlOnTheDefaultMap,
                        XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_flush(connection_);
  }

 private:
  xcb_connection_t* connection_;
};

// The desktop and the configuration its home holds; nothing (the benchmark skipped) when either is missing.
// The calling thread's processor time so far.
std::chrono::nanoseconds mainThreadProcessorTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::optional<AppConfig> desktopConfiguration(benchmark::State& state) {
  PressDesktop& desktop = pressDesktop();
  if (!desktop.error.empty()) {
    state.SkipWithError(desktop.error.c_str());
    return std::nullopt;
  }
  auto config = AppConfig::load(AppConfig::defaultFileURL(), AppConfig::kMaximumBytes);
  if (!config) state.SkipWithError("the configuration did not load");
  return config;
}

// The application's composition over the desktop's adapters, not yet launched.
// Lets the key go and waits until the dictation it started has ended, so that the next press starts afresh.
void releaseAndSettle(KeyPresser& presser, AppComposition& composition) {
  presser.key(false);
  (void)pumpUntil(
      [&] {
        return composition.dictation().captureMode() == VoiceCaptureMode::none &&
               !composition.dictation().activeSessionTurn();
      },
      10s);
  pumpFor(300ms);
}

std::unique_ptr<AppComposition> composeOnTheDesktop(MainExecutor& main, InterfaceState& interfaceState,
                                                    const AppConfig& config, LinuxAppPorts& ports) {
  return std::make_unique<AppComposition>(
      AppComposition::Environment{main, SystemClock::shared(), interfaceState, &config,
                                  [](std::string_view line) {
                                    if (std::getenv("RORIDUD_BENCH_LOG") != nullptr) {
                                      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
                                    }
                                  },
                                  true, {}, nullptr, {}, {}, {}, {}, {}, {}},
      ports.ports());
}

// Arg 0: a quiet machine; arg 1: beside a program that keeps every processor busy.
void BM_KeyPressOnTheRealAdapters(benchmark::State& state) {
  auto config = desktopConfiguration(state);
  if (!config) return;
  std::optional<CpuHog> hog;
  if (state.range(0) != 0) hog.emplace();
  MainExecutor main;
  Clock& clock = SystemClock::shared();
  InterfaceState interfaceState(main, clock);
  // Where a launch's time goes: the desktop's adapters, the composition over them, and its launch steps.
  const auto portsStarted = std::chrono::steady_clock::now();
  auto ports = std::make_unique<LinuxAppPorts>(clock, main, std::string());
  const auto compositionStarted = std::chrono::steady_clock::now();
  auto composition = composeOnTheDesktop(main, interfaceState, *config, *ports);
  const auto launchStarted = std::chrono::steady_clock::now();
  composition->launch();
  const auto launched = std::chrono::steady_clock::now();
  // The store and the keyring open off the main loop; nothing can be dictated before they are.
  if (!pumpUntil([&] { return composition->isReady(); }, 30s)) {
    state.SkipWithError("the store never opened");
    return;
  }
  state.counters["launch_store_ready_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - launchStarted).count();
  state.counters["launch_ports_ms"] = std::chrono::duration<double, std::milli>(compositionStarted - portsStarted).count();
  state.counters["launch_composition_ms"] =
      std::chrono::duration<double, std::milli>(launchStarted - compositionStarted).count();
  state.counters["launch_steps_ms"] = std::chrono::duration<double, std::milli>(launched - launchStarted).count();
  pumpFor(1s);  // the launch's own work (connections, the first looks) is not a press

  // The longest step from the press until the microphone is open, and from the release until the dictation is
  // back to rest: the starting press and the ending tap, as the desktop meets them.
  // Beside the hog a step's wall time is mostly time spent runnable, waiting for a processor: the main thread's
  // own processor time since the previous step's end (an upper bound of the step's own, since the loop's handling
  // of X and Qt events between steps counts too) says how much of it is the program's work.
  std::chrono::nanoseconds longest{0};
  std::chrono::nanoseconds longestProcessor{0};
  std::chrono::nanoseconds processorBefore = mainThreadProcessorTime();
  bool measuring = false;
  main.setStepObserver([&](std::chrono::nanoseconds step) {
    const std::chrono::nanoseconds processor = mainThreadProcessorTime();
    if (measuring) {
      longest = std::max(longest, step);
      longestProcessor = std::max(longestProcessor, processor - processorBefore);
    }
    processorBefore = processor;
  });
  KeyPresser presser;
  std::vector<double> atPress;
  std::vector<double> atRelease;
  std::vector<double> processorAtPress;
  std::vector<double> processorAtRelease;
  int started = 0;
  const auto longestSoFar = [&](std::vector<double>& processorSteps) {
    const double step = std::chrono::duration<double, std::milli>(longest).count();
    processorSteps.push_back(std::chrono::duration<double, std::milli>(longestProcessor).count());
    longest = std::chrono::nanoseconds{0};
    longestProcessor = std::chrono::nanoseconds{0};
    return step;
  };
  for (auto _ : state) {
    longest = std::chrono::nanoseconds{0};
    longestProcessor = std::chrono::nanoseconds{0};
    processorBefore = mainThreadProcessorTime();
    measuring = true;
    presser.key(true);
    const bool capturing = pumpUntil([&] { return composition->dictation().activeSessionTurn().has_value(); }, 3s);
    if (capturing) ++started;
    pumpFor(200ms);  // a hold: longer than a tap
    atPress.push_back(longestSoFar(processorAtPress));
    releaseAndSettle(presser, *composition);
    atRelease.push_back(longestSoFar(processorAtRelease));
    measuring = false;
  }
  main.setStepObserver(nullptr);
  composition.reset();
  ports.reset();
  const auto report = [&](const std::string& name, std::vector<double> steps) {
    std::sort(steps.begin(), steps.end());
    if (steps.empty()) return;
    state.counters[name + "_median_ms"] = steps[steps.size() / 2];
    state.counters[name + "_max_ms"] = steps.back();
  };
  report("press_longest_step", atPress);
  report("release_longest_step", atRelease);
  report("press_longest_step_processor", processorAtPress);
  report("release_longest_step_processor", processorAtRelease);
  state.counters["captures_started"] = started;
}
BENCHMARK(BM_KeyPressOnTheRealAdapters)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// Arg 0: a quiet machine; arg 1: beside the hog. The first press of the composition is one of the samples: a
// session's first tap is the one users lose when it is slow.
void BM_KeyPressToMicrophoneReady(benchmark::State& state) {
  auto config = desktopConfiguration(state);
  if (!config) return;
  std::optional<CpuHog> hog;
  if (state.range(0) != 0) hog.emplace();
  MainExecutor main;
  InterfaceState interfaceState(main, SystemClock::shared());
  auto ports = std::make_unique<LinuxAppPorts>(SystemClock::shared(), main, std::string());
  auto composition = composeOnTheDesktop(main, interfaceState, *config, *ports);
  composition->launch();
  if (!pumpUntil([&] { return composition->isReady(); }, 60s)) {
    state.SkipWithError("the store never opened");
    return;
  }
  pumpFor(1s);
  KeyPresser presser;
  std::vector<double> samples;
  int missed = 0;
  for (auto _ : state) {
    const auto pressed = std::chrono::steady_clock::now();
    presser.key(true);
    // Polled finely: the turn is made on main, by the microphone's start completion.
    const auto deadline = pressed + 10s;
    while (!composition->dictation().activeSessionTurn() && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
      std::this_thread::sleep_for(1ms);
    }
    if (composition->dictation().activeSessionTurn()) {
      samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count());
    } else {
      ++missed;
    }
    pumpFor(200ms);
    releaseAndSettle(presser, *composition);
  }
  composition.reset();
  ports.reset();
  roridud::bench::reportDistribution(state, samples);
  state.counters["missed"] = missed;
}
BENCHMARK(BM_KeyPressToMicrophoneReady)->Arg(0)->Arg(1)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

// The executable measured idle; `--roridud=PATH` measures another build of it (an earlier one, say) on the same
// desktop.
std::string& idleExecutable() {
  static std::string path = RORIDUD_EXECUTABLE;
  return path;
}

// One run: the editor alone for a while, then the application started and idle for as long.
void BM_IdleBesideTheFocusedEditor(benchmark::State& state) {
  PressDesktop& desktop = pressDesktop();
  if (!desktop.error.empty()) {
    state.SkipWithError(desktop.error.c_str());
    return;
  }
  const auto window = std::chrono::seconds(state.range(0));
  const pid_t editor = desktop.editor->pid();
  for (auto _ : state) {
    double before = roridud::bench::processorNanoseconds(editor);
    std::this_thread::sleep_for(window);
    const double editorAlone = roridud::bench::processorNanoseconds(editor) - before;

    // As a user starts it: no accessibility switch forced from outside.
    ChildProgram program({idleExecutable()}, {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", std::nullopt}});
    if (!program.waitForLine(roridud::bench::kReadyMark, 30s)) {
      state.SkipWithError("roridud did not report its loop idle");
      break;
    }
    std::this_thread::sleep_for(2s);  // its launch's own work is not idling
    before = roridud::bench::processorNanoseconds(editor);
    const double ourBefore = roridud::bench::processorNanoseconds(program.pid());
    std::this_thread::sleep_for(window);
    const double ours = roridud::bench::processorNanoseconds(program.pid()) - ourBefore;
    const double editorBeside = roridud::bench::processorNanoseconds(editor) - before;
    const double windowNanoseconds = std::chrono::duration<double, std::nano>(window).count();
    state.counters["roridud_idle_cpu_percent"] = 100.0 * ours / windowNanoseconds;
    state.counters["editor_cpu_percent_alone"] = 100.0 * editorAlone / windowNanoseconds;
    state.counters["editor_cpu_percent_beside"] = 100.0 * editorBeside / windowNanoseconds;
    state.counters["rss_MB"] = static_cast<double>(roridud::bench::statusKilobytes(program.pid(), "VmRSS")) / 1024.0;
    program.signal(SIGTERM);
    (void)program.waitForExit(10s);
  }
}
BENCHMARK(BM_IdleBesideTheFocusedEditor)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Cold start on the full desktop, as a ratio to a minimal Qt program started in turn; the application's home
// (with its keyring, store and configuration) is the desktop's, as for a user starting it again. The references:
// the bare Qt loop, and the minimal editor users compare with (ready once its window is painted).
void coldStartRatioOnTheDesktop(benchmark::State& state, const char* reference) {
  PressDesktop& desktop = pressDesktop();
  if (!desktop.error.empty()) {
    state.SkipWithError(desktop.error.c_str());
    return;
  }
  roridud::bench::coldStartRatio(state, idleExecutable(), reference, [] {
    return std::map<std::string, std::optional<std::string>>{{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", std::nullopt}};
  });
}
void BM_ColdStartRatioToMinimalQtOnTheDesktop(benchmark::State& state) {
  coldStartRatioOnTheDesktop(state, RORIDUD_MINIMAL_QT);
}
void BM_ColdStartRatioToMinimalQtEditorOnTheDesktop(benchmark::State& state) {
  coldStartRatioOnTheDesktop(state, RORIDUD_MINIMAL_QT_EDITOR);
}
BENCHMARK(BM_ColdStartRatioToMinimalQtEditorOnTheDesktop)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdStartRatioToMinimalQtOnTheDesktop)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// A start and a quit as a user meets them on the full desktop, the application beside a bare Qt tray program (its
// icon and menu, nothing else) started in turn: milliseconds from the start to the ready line, and the processor
// time of the whole run, start to exit after SIGTERM at the ready line (the children the kernel reaped meanwhile:
// the program and whatever it waited for). Medians of each, and the ratios.
struct StartAndQuit {
  double readyMilliseconds = 0;
  double processorSeconds = 0;
};
std::optional<StartAndQuit> startAndQuit(const std::string& program) {
  const auto reaped = [] {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double before = reaped();
  const auto started = std::chrono::steady_clock::now();
  ChildProgram child({program}, {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", std::nullopt}});
  const bool ready = child.waitForLine(roridud::bench::kReadyMark, 30s);
  const double readyMilliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  child.signal(SIGTERM);
  if (!child.waitForExit(10s) || !ready) return std::nullopt;
  return StartAndQuit{readyMilliseconds, reaped() - before};
}
void BM_StartAndQuitBesideABareTrayOnTheDesktop(benchmark::State& state) {
  PressDesktop& desktop = pressDesktop();
  if (!desktop.error.empty()) {
    state.SkipWithError(desktop.error.c_str());
    return;
  }
  std::vector<double> ready, tray, processor, trayProcessor;
  for (auto _ : state) {
    const auto ours = startAndQuit(idleExecutable());
    const auto bare = startAndQuit(RORIDUD_MINIMAL_TRAY);
    if (!ours || !bare) {
      state.SkipWithError("a program did not report its loop idle or did not quit");
      return;
    }
    ready.push_back(ours->readyMilliseconds);
    processor.push_back(ours->processorSeconds);
    tray.push_back(bare->readyMilliseconds);
    trayProcessor.push_back(bare->processorSeconds);
  }
  const auto median = [](std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
  };
  state.counters["roridud_ready_ms"] = median(ready);
  state.counters["tray_ready_ms"] = median(tray);
  state.counters["ready_ratio"] = median(ready) / median(tray);
  state.counters["roridud_cpu_s"] = median(processor);
  state.counters["tray_cpu_s"] = median(trayProcessor);
}
BENCHMARK(BM_StartAndQuitBesideABareTrayOnTheDesktop)->Iterations(15)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int index = 1; index < argc; ++index) {
    const std::string_view argument(argv[index]);
    if (argument.rfind("--roridud=", 0) != 0) continue;
    idleExecutable() = std::string(argument.substr(10));
    for (int later = index; later + 1 < argc; ++later) argv[later] = argv[later + 1];
    --argc;
    break;
  }
  (void)pressDesktop();  // the desktop's environment must exist before Qt and libatspi read it
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
