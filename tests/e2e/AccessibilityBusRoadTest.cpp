// The real program writing a dictation over an accessibility bus that does not answer: AT-SPI's own bus, a
// dbus-daemon of its own beside the session bus, wedged or slow while the session bus is well. Whatever that bus
// does (among it answering the program's watch of it and then holding every later connection, or taking them only
// 8 s on), and whatever the launcher that answers the desktop's accessibility switch holds, the main loop goes on
// answering the tray, the words the user said are kept where the program keeps a write it cannot prove, the log
// says why once, and SIGTERM ends the program within its bound with status 0, also while the write waits on the bus.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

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

  ASSERT_NO_FATAL_FAILURE(watchTheTray());
  // A second connection for the start after a quit.
  json::Value scenario = gatewayScenario(transcriptFinal(kDictated, 0.92));
  scenario["connections"].push_back(scenario["connections"][0]);
  scenario["concurrent"] = true;
  const auto gateway = desktop().startGateway(gatewayFiles_.path(), scenario);
  ASSERT_NO_FATAL_FAILURE(startProgram(*gateway));
  ASSERT_TRUE(accessibilityBus->waitForLine("bus double accepted", testing::processBudget))
      << "the program never connected to the accessibility bus: " << programLog();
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
                                                   8}),
                         [](const ::testing::TestParamInfo<BusCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace roridud::e2e
