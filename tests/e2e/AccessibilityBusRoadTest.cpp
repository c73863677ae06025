// The real program writing a dictation over an accessibility bus that does not answer: AT-SPI's own bus, a
// dbus-daemon of its own beside the session bus, wedged or slow while the session bus is well. Whatever that bus
// does (among it answering the program's watch of it and then holding every later connection, or taking them only
// 8 s on), and whatever the launcher that answers the desktop's accessibility switch holds, the main loop goes on
// answering the tray, the words the user said are kept where the program keeps a write it cannot prove, the log
// says why once, and SIGTERM ends the program within its bound with status 0, also while the write waits on the bus.
// The same while the bus answers and its registry, a process on it, does not.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "ProgramRoad.hpp"
#include "support/BusDouble.hpp"

namespace roridud::e2e {
namespace {

using namespace std::chrono_literals;

// The quit's bound, whatever the bus holds: a program still waiting on the accessibility bus is still there.
constexpr auto kQuitBound = 2s;
// How long the main loop may take to answer the tray, whatever the bus holds.
constexpr auto kLoopBound = 100ms;

enum class AccessibilityBus {
  neverAnswers,
  stopsAtTheWrite,
  stopsAtTheWriteAndTheQuitComes,
  answersAfter8s,
  holdsLaterConnections,  // carries the watch's first connection, then none
  takesLaterConnectionsAfter8s,
  registryAnswersLate,  // the bus answers; its registry is stopped until the program has said the bus is silent
};

struct BusCase {
  AccessibilityBus bus;
  const char* name;
  int delaySeconds;
  const char* outcome;  // what the program says once the dictation has ended
  int laterSeconds = 0;  // the double's `later`
  // The launcher that answers the desktop's accessibility switch on the session bus is stopped before the bus
  // answers, when the program asks for the switch again.
  bool switchHeld = false;
};

class AccessibilityBusRoadTest : public ProgramRoadsTest, public ::testing::WithParamInterface<BusCase> {
 protected:
  // The desktop's own accessibility bus, as its launcher names it on the session bus; "" when it is not a socket
  // path the double can carry to.
  static std::string desktopAccessibilityBus() {
    testing::ChildProgram ask({"/bin/sh", "-c", "exec \"$@\" 1>&2", "sh", "/usr/bin/dbus-send", "--session",
                               "--print-reply=literal", "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"},
                              desktop().programEnvironment(fs::path("/nonexistent"), fs::path("/nonexistent")));
    (void)ask.waitForExit(testing::processBudget);
    std::string address = ask.errorOutput();
    const auto path = address.find("unix:path=");
    if (path == std::string::npos) return "";
    address = address.substr(path + std::strlen("unix:path="));
    return address.substr(0, address.find_first_of(",\n "));
  }

  // The process that owns the registry's name on the accessibility bus at the socket `path` (started if it was not
  // yet); 0 when the bus does not say.
  static pid_t registryOn(const std::string& path) {
    const std::string script =
        "/usr/bin/python3 -c \"import dbus, sys\n"
        "bus = dbus.bus.BusConnection('unix:path=' + sys.argv[1])\n"
        "ask = lambda method, signature, *arguments: bus.call_blocking('org.freedesktop.DBus', "
        "'/org/freedesktop/DBus', 'org.freedesktop.DBus', method, signature, arguments)\n"
        "ask('StartServiceByName', 'su', 'org.a11y.atspi.Registry', 0)\n"
        "print(int(ask('GetConnectionUnixProcessID', 's', 'org.a11y.atspi.Registry')))\" '" +
        path + "'";
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(script.c_str(), "r"), ::pclose);
    char line[32] = {};
    if (!pipe || std::fgets(line, sizeof line, pipe.get()) == nullptr) return 0;
    return static_cast<pid_t>(std::atol(line));
  }
};

TEST_P(AccessibilityBusRoadTest, ADictationWrittenOverItNeverHoldsTheLoopLosesNothingAndTheQuitEndsTheProgram) {
  const BusCase& bus = GetParam();
  const std::string target = bus.bus == AccessibilityBus::neverAnswers ? "" : desktopAccessibilityBus();
  if (bus.bus != AccessibilityBus::neverAnswers) {
    ASSERT_FALSE(target.empty()) << "no accessibility bus to carry to";
  }
  const fs::path socket = runtime_.path() / "accessibility-double";
  const auto accessibilityBus = testing::startBusDouble(socket, target, bus.delaySeconds, "", bus.laterSeconds);
  ASSERT_TRUE(accessibilityBus->waitForLine("bus double listening", 0ms)) << accessibilityBus->errorOutput();
  // Named to the program alone, as every reader of the address (AT-SPI's library, Qt's bridge, the program's own
  // watch) takes this name before the X root window's and the session bus's.
  extraEnvironment_["AT_SPI_BUS_ADDRESS"] = "unix:path=" + socket.string();

  // Qt's bridge registers the program with the registry on the main thread and waits: a stopped registry must hold
  // neither the tray nor the quit.
  struct ResumedRegistry {
    pid_t process = 0;
    ~ResumedRegistry() {
      if (process > 0) ::kill(process, SIGCONT);
    }
  } registry;
  if (bus.bus == AccessibilityBus::registryAnswersLate) {
    registry.process = registryOn(target);
    ASSERT_GT(registry.process, 0) << "the desktop's accessibility bus named no registry";
    ASSERT_EQ(::kill(registry.process, SIGSTOP), 0);
  }

  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  // A second connection for the start after a quit.
  json::Value scenario = gatewayScenario(transcriptFinal(kDictated, 0.92));
  scenario["connections"].push_back(scenario["connections"][0]);
  scenario["concurrent"] = true;
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), scenario);
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  ASSERT_TRUE(accessibilityBus->waitForLine("bus double accepted", testing::processBudget))
      << "the program never connected to the accessibility bus: " << programLog();
  if (bus.bus == AccessibilityBus::registryAnswersLate) {
    // The bus counts as silent while its registry is; the tray answers meanwhile, and the registry's answer brings
    // accessibility up. The editor comes after it: its own bridge waits for the registry too.
    ASSERT_TRUE(program_->waitForLine(RoridudApp::kSilentAccessibilityBusLine, testing::processBudget)) << programLog();
    const auto [stoppedItem, stoppedMenu] = trayMenu();
    ASSERT_FALSE(stoppedMenu.empty());
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(trayHost_->layout(stoppedItem, stoppedMenu).has_value()) << trayHost_->error();
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(waited, kLoopBound) << "the tray waited "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                                  << " ms for the main thread while the registry was stopped";
    ASSERT_EQ(::kill(std::exchange(registry.process, 0), SIGCONT), 0);
    ASSERT_TRUE(program_->waitForLine(RoridudApp::kAccessibilityBusAnsweredLine, testing::processBudget)) << programLog();
  }
  const auto editor = startEditor("line");
  const auto [item, menu] = trayMenu();
  ASSERT_FALSE(menu.empty());

  // The panel asks the tray throughout, each question answered within the bound, until the dictation has ended.
  std::chrono::steady_clock::duration longest{};
  const auto askTheTray = [&] {
    const auto asked = std::chrono::steady_clock::now();
    const bool answered = trayHost_->layout(item, menu).has_value();
    longest = std::max(longest, std::chrono::steady_clock::now() - asked);
    EXPECT_TRUE(answered) << trayHost_->error();
  };
  // The late bus is waited for: what the program brings up when it answers is what writes the dictation. The
  // tray is asked at once, while the program asks for the desktop's accessibility again.
  struct ResumedLauncher {
    bool stopped = false;
    ~ResumedLauncher() {
      if (stopped) desktop().signalAccessibilityLauncher(SIGCONT);
    }
  } launcher;
  if (bus.bus == AccessibilityBus::answersAfter8s || bus.bus == AccessibilityBus::takesLaterConnectionsAfter8s) {
    if (bus.switchHeld) {
      desktop().signalAccessibilityLauncher(SIGSTOP);
      launcher.stopped = true;
    }
    ASSERT_TRUE(program_->waitForLine(RoridudApp::kAccessibilityBusAnsweredLine, testing::processBudget)) << programLog();
    askTheTray();
  }
  ASSERT_NO_FATAL_FAILURE(startSpeaking());
  const auto tap = [this] { key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}}); };
  ASSERT_NO_FATAL_FAILURE(startTurn(*gateway, tap, [] {}));
  // The target was read at the press (the turn starts after it): every call of the write meets the stopped bus.
  if (bus.bus == AccessibilityBus::stopsAtTheWrite || bus.bus == AccessibilityBus::stopsAtTheWriteAndTheQuitComes) {
    accessibilityBus->signal(SIGUSR1);
    ASSERT_TRUE(accessibilityBus->waitForLine("bus double stopped", testing::processBudget));
  }
  askTheTray();
  tap();
  ASSERT_NO_FATAL_FAILURE(awaitCommit(*gateway));
  if (bus.bus == AccessibilityBus::stopsAtTheWriteAndTheQuitComes) {
    // SIGTERM once the write waits on the bus: the program ends within its bound, and the next start offers the
    // words among the recent results.
    ASSERT_TRUE(program_->waitForLine(bus.outcome, testing::processBudget)) << programLog();
    program_->signal(SIGTERM);
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(program_->waitForExit(kQuitBound)));
    EXPECT_EQ(halfWrittenUnder(home_.path()), std::vector<fs::path>{});
    const std::string firstLog = program_->errorOutput();
    ASSERT_NO_FATAL_FAILURE(startProgram(*gateway, 2));
    const auto [again, againMenu] = trayMenu();
    ASSERT_FALSE(againMenu.empty());
    EXPECT_TRUE(offersAKeptResult(trayHost_->awaitLayout(again, againMenu, offersAKeptResult).value_or(TrayMenuEntry{})))
        << "the words were lost at the quit: " << firstLog << "\nthen:\n" << programLog();
    EXPECT_EQ(desktop().focusedText(editor->pid(), ""), "");
    return;
  }
  for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
       occurrences(bus.outcome) == 0 && std::chrono::steady_clock::now() < bound;) {
    askTheTray();
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(occurrences(bus.outcome), 1U) << "the dictation never ended: " << programLog();
  EXPECT_LT(longest, kLoopBound) << "the tray waited " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                             << " ms for the main thread";
  switch (bus.bus) {
    case AccessibilityBus::neverAnswers:
    case AccessibilityBus::holdsLaterConnections:
    case AccessibilityBus::stopsAtTheWrite: {
      // Nothing is written; the words wait among the recent results, and the log says why, once (a silent bus once
      // its patience has passed, which a quick dictation may beat).
      const std::string why =
          bus.bus == AccessibilityBus::stopsAtTheWrite ? "最近结果" : RoridudApp::kSilentAccessibilityBusLine;
      EXPECT_TRUE(program_->waitForLine(why, testing::processBudget)) << programLog();
      EXPECT_EQ(occurrences(why), 1U) << programLog();
      EXPECT_EQ(desktop().focusedText(editor->pid(), ""), "");
      EXPECT_TRUE(offersAKeptResult(trayHost_->awaitLayout(item, menu, offersAKeptResult).value_or(TrayMenuEntry{})))
          << "the dictation was not kept: " << programLog();
      break;
    }
    case AccessibilityBus::stopsAtTheWriteAndTheQuitComes:
      break;
    case AccessibilityBus::answersAfter8s:
    case AccessibilityBus::takesLaterConnectionsAfter8s:
    case AccessibilityBus::registryAnswersLate:
      EXPECT_EQ(occurrences(RoridudApp::kSilentAccessibilityBusLine), 1U) << programLog();
      EXPECT_EQ(desktop().focusedText(editor->pid(), kDictated), kDictated);
      break;
  }

  program_->signal(SIGTERM);
  const auto status = program_->waitForExit(kQuitBound);
  ASSERT_NO_FATAL_FAILURE(expectCleanExit(status));
  EXPECT_EQ(halfWrittenUnder(home_.path()), std::vector<fs::path>{});
  program_.reset();
}

INSTANTIATE_TEST_SUITE_P(Buses, AccessibilityBusRoadTest,
                         ::testing::Values(BusCase{AccessibilityBus::neverAnswers, "ABusThatNeverAnswers", 0,
                                                   "surface=result_slip"},
                                           BusCase{AccessibilityBus::stopsAtTheWrite, "ABusThatStopsAtTheWrite", 0,
                                                   "最近结果"},
                                           BusCase{AccessibilityBus::stopsAtTheWriteAndTheQuitComes,
                                                   "ABusThatStopsAtTheWriteAndTheQuitComesAsItWaits", 0, "统一回路终态"},
                                           BusCase{AccessibilityBus::answersAfter8s, "ABusAnsweringAfter8s", 8, "已上屏"},
                                           BusCase{AccessibilityBus::answersAfter8s,
                                                   "ABusAnsweringAfter8sWhileTheAccessibilitySwitchIsHeld", 8, "已上屏",
                                                   0, true},
                                           BusCase{AccessibilityBus::holdsLaterConnections,
                                                   "ABusThatAnswersItsWatchAndTakesNoNewConnection", 0,
                                                   "surface=result_slip", testing::kHoldsLater},
                                           BusCase{AccessibilityBus::takesLaterConnectionsAfter8s,
                                                   "ABusThatAnswersItsWatchAndTakesNewConnectionsAfter8s", 0, "已上屏",
                                                   8},
                                           BusCase{AccessibilityBus::registryAnswersLate, "ABusWhoseRegistryAnswersLate",
                                                   0, "已上屏"}),
                         [](const ::testing::TestParamInfo<BusCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace roridud::e2e
