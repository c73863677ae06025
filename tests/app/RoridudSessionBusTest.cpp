// Every road of the real program against the session buses a desktop can hand it: none at all, a working one, one
// that answers only after a while, and one that accepts the connection and then never answers. Each road reaches
// its main loop or its end without waiting on the bus, ends on SIGTERM with status 0, starts no bus of its own and
// leaves no process behind.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/RoridudApp.hpp"
#include "app/SessionBusNotice.hpp"
#include "qa/QARunnerProgramTest.hpp"
#include "support/BusDouble.hpp"
#include "support/Eventually.hpp"
#include "support/QtDesktopProbe.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Far below the 25 s D-Bus gives a call before it times out, far above an ordered quit on a loaded machine: a
// program still waiting on the bus is still there.
constexpr auto kQuitBound = 10s;

enum class Bus {
  none,
  working,
  answersAfter3s,
  answersAfter8s,
  neverAnswers,
  stopsAnswering,
  holdsLaterConnections,  // carries the program's first connection (its watch's), then none
  takesLaterConnectionsAfter8s,
};

std::string busName(Bus bus) {
  switch (bus) {
    case Bus::none: return "NoBus";
    case Bus::working: return "AWorkingBus";
    case Bus::answersAfter3s: return "ABusAnsweringAfter3s";
    case Bus::answersAfter8s: return "ABusAnsweringAfter8s";
    case Bus::neverAnswers: return "ABusThatNeverAnswers";
    case Bus::stopsAnswering: return "ABusThatStopsAnsweringAfterACall";
    case Bus::holdsLaterConnections: return "ABusThatAnswersItsWatchAndTakesNoNewConnection";
    case Bus::takesLaterConnectionsAfter8s: return "ABusThatAnswersItsWatchAndTakesNewConnectionsAfter8s";
  }
  return "";
}

// The live children of this process, which, as a subreaper, also inherits every process its children leave behind.
std::set<pid_t> liveChildren() {
  std::set<pid_t> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    std::string parent;
    rest >> state >> parent;
    if (parent == self && state != "Z") found.insert(std::stoi(name));
  }
  return found;
}

// Whether the X server at `display` shows a window named `name` (its _NET_WM_NAME), at any depth of its tree.
bool showsWindowNamed(const std::string& display, const std::string& name) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool shown = false;
  if (xcb_connection_has_error(connection) == 0) {
    const auto atom = [&](const char* atomName) {
      xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
          connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(atomName)), atomName), nullptr);
      const xcb_atom_t found = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
      std::free(reply);
      return found;
    };
    const xcb_atom_t netName = atom("_NET_WM_NAME");
    std::vector<xcb_window_t> pending{xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root};
    while (!pending.empty() && !shown) {
      const xcb_window_t window = pending.back();
      pending.pop_back();
      xcb_get_property_reply_t* property = xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, window, netName, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
      if (property != nullptr) {
        const auto* bytes = static_cast<const char*>(xcb_get_property_value(property));
        shown = std::string(bytes, bytes + xcb_get_property_value_length(property)) == name &&
                testing::isViewable(connection, window);
        std::free(property);
      }
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr);
      if (tree == nullptr) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree);
      pending.insert(pending.end(), children, children + xcb_query_tree_children_length(tree));
      std::free(tree);
    }
  }
  xcb_disconnect(connection);
  return shown;
}

std::string commandOf(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
  std::string command;
  std::getline(cmdline, command);
  std::replace(command.begin(), command.end(), '\0', ' ');
  return command;
}

class RoridudSessionBusTest : public QARunnerProgramTest, public ::testing::WithParamInterface<Bus> {
 protected:
  using Environment = std::map<std::string, std::optional<std::string>>;

  void SetUp() override {
    QARunnerProgramTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const fs::path real = buses.path() / "real";
    const fs::path doubled = buses.path() / "double";
    switch (GetParam()) {
      case Bus::none:
        return;
      case Bus::working:
        startDaemon(real);
        ASSERT_NO_FATAL_FAILURE(startTrayWatcher());
        address_ = "unix:path=" + real.string();
        return;
      case Bus::answersAfter3s:
      case Bus::answersAfter8s:
        startDaemon(real);
        ASSERT_NO_FATAL_FAILURE(startTrayWatcher());
        startLateDouble();
        return;
      case Bus::neverAnswers:
        startDouble(doubled, "", 0);
        return;
      case Bus::stopsAnswering:
      case Bus::holdsLaterConnections:
      case Bus::takesLaterConnectionsAfter8s:
        startDaemon(real);
        ASSERT_NO_FATAL_FAILURE(startTrayWatcher());
        return;  // each case starts the double itself
    }
  }

  void TearDown() override {
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
    QARunnerProgramTest::TearDown();
  }

  // A session bus with no service to start on demand: what a program leaves behind is then its own, never one
  // of the desktop's services that the bus started and keeps.
  void startDaemon(const fs::path& socket) {
    const fs::path config = buses.path() / "session.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>";
    daemon_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                                 "--address=unix:path=" + socket.string()},
        Environment{});
    ASSERT_TRUE(eventually([&] { return fs::is_socket(socket) || !daemon_->running(); }) && daemon_->running())
        << "dbus-daemon: " << daemon_->errorOutput();
  }

  // `dbus-send` on the real bus with `arguments`; its reply, none when it failed.
  std::optional<std::string> send(const std::vector<std::string>& arguments) {
    // The reply goes to standard output, which a child program's is not read: it is sent to standard error.
    std::vector<std::string> call{"/bin/sh", "-c", "exec \"$@\" 1>&2", "sh", "/usr/bin/dbus-send",
                                  "--bus=unix:path=" + (buses.path() / "real").string(), "--print-reply"};
    call.insert(call.end(), arguments.begin(), arguments.end());
    ChildProgram sender(call, Environment{});
    const auto status = sender.waitForExit(processBudget);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return sender.errorOutput();
  }

  // A panel's status notifier watcher on the real bus (python3-dbusmock), which a tray item registers with.
  void startTrayWatcher() {
    watcher_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", kWatcher, "/StatusNotifierWatcher",
                                 kWatcher},
        Environment{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (buses.path() / "real").string()}});
    const auto mock = [&](std::vector<std::string> arguments) {
      arguments.insert(arguments.begin(), {"--dest=" + std::string(kWatcher), "/StatusNotifierWatcher"});
      return send(arguments).has_value();
    };
    const std::string watcher = std::string("string:") + kWatcher;
    ASSERT_TRUE(eventually([&] {
      return !watcher_->running() || mock({"org.freedesktop.DBus.Mock.AddMethod", watcher,
                                           "string:RegisterStatusNotifierItem", "string:s", "string:", "string:"});
    }) && watcher_->running())
        << "the watcher (python3-dbusmock): " << watcher_->errorOutput();
    ASSERT_TRUE(mock({"org.freedesktop.DBus.Mock.AddMethod", watcher, "string:RegisterStatusNotifierHost", "string:s",
                      "string:", "string:"}) &&
                mock({"org.freedesktop.DBus.Mock.AddProperty", watcher, "string:IsStatusNotifierHostRegistered",
                      "variant:boolean:true"}) &&
                mock({"org.freedesktop.DBus.Mock.AddProperty", watcher, "string:ProtocolVersion", "variant:int32:0"}));
  }

  // Whether a tray item registered with the watcher.
  bool trayRegistered() {
    const auto calls = send({"--dest=" + std::string(kWatcher), "/StatusNotifierWatcher",
                             "org.freedesktop.DBus.Mock.GetCalls"});
    return calls && calls->find("RegisterStatusNotifierItem") != std::string::npos;
  }

  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

  // The bus that answers late, counting its delay from now.
  void startLateDouble() {
    startDouble(buses.path() / "double", (buses.path() / "real").string(), GetParam() == Bus::answersAfter3s ? 3 : 8);
  }

  void startDouble(const fs::path& socket, const std::string& target, int delay, const std::string& stop = "",
                   int later = 0) {
    double_.reset();
    double_ = startBusDouble(socket, target, delay, stop, later);
    ASSERT_TRUE(double_->waitForLine("bus double listening", std::chrono::milliseconds(0))) << double_->errorOutput();
    address_ = "unix:path=" + socket.string();
  }

  // The program's environment: the bus under test, or none (and none in the runtime folder either).
  Environment environment(Environment extra = {}) const {
    Environment all{{"HOME", home.path().string()}, {"DISPLAY", xvfb->display()}, {"XDG_DATA_HOME", std::nullopt},
                    {"XDG_STATE_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt},
                    {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.path().string()},
                    {"QT_QPA_PLATFORM", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                    {"AT_SPI_BUS_ADDRESS", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", address_},
                    {"LSAN_OPTIONS", leakSuppressions(home.path(), kDesktopLibrariesThatKeepAllocations)}};
    withoutQAModeVariables(all);
    for (auto& [name, value] : extra) all[name] = value;
    return all;
  }

  // What this process's children left running once they ended (the bus doubles are this test's own).
  std::vector<std::string> leftBehind(const std::set<pid_t>& before) {
    std::vector<std::string> left;
    for (const pid_t pid : liveChildren()) {
      if (before.contains(pid)) continue;
      left.push_back(std::to_string(pid) + " " + commandOf(pid));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return left;
  }

  // SIGTERM ends `program` within `bound` with status 0.
  static void expectEndsOnSigterm(ChildProgram& program, std::chrono::milliseconds bound) {
    program.signal(SIGTERM);
    const auto status = program.waitForExit(bound);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM: " << program.errorOutput();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << program.errorOutput();
  }

  TemporaryDirectory buses;
  std::optional<std::string> address_;
  std::unique_ptr<ChildProgram> daemon_;
  std::unique_ptr<ChildProgram> double_;
  std::unique_ptr<ChildProgram> watcher_;
};

TEST_P(RoridudSessionBusTest, EveryRoadStartsEndsAndLeavesNothingWhateverTheBus) {
  const Bus bus = GetParam();
  // Roads that end by themselves: their exit status and a line each says.
  struct Ending {
    const char* name;
    std::vector<std::string> arguments;
    Environment environment;
    int status;
    std::string line;
  };
  const std::vector<Ending> endings{
      {"tray application without a display", {}, {{"DISPLAY", std::nullopt}}, 1, RoridudApp::kNoDisplayLine},
      {"configuration check without a display", {"--check-config", "/nonexistent"}, {{"DISPLAY", std::nullopt}}, 1,
       "configuration refused"},
      {"digests without a display", {"--mcp-digest"}, {{"DISPLAY", std::nullopt}}, 64, "usage: roridud --mcp-digest"},
      {"synthetic QA refused", {}, {{"RORIDUD_SYNTHETIC_QA", ""}}, 0, ""},
      {"observer refused", {}, {{"RORIDUD_SIGNED_APP_OBSERVER_V2", "1"}}, 0, "invalid_manifest"},
      {"observer driver refused", {}, {{"RORIDUD_SIGNED_APP_OBSERVER_V2_DRIVER", "1"}}, 0, ""},
      {"visual QA refused", {}, {{"RORIDUD_AGENT_ISLAND_QA_MANIFEST", "/nonexistent"}}, 2, "failed closed"},
  };
  for (const Ending& ending : endings) {
    const auto before = liveChildren();
    std::vector<std::string> arguments = ending.arguments;
    arguments.insert(arguments.begin(), RORIDUD_EXECUTABLE);
    ChildProgram program(arguments, environment(ending.environment));
    const auto status = program.waitForExit(processBudget);
    ASSERT_TRUE(status.has_value()) << ending.name << " still runs: " << program.errorOutput();
    ASSERT_TRUE(WIFEXITED(*status)) << ending.name << " ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), ending.status) << ending.name << ": " << program.errorOutput();
    EXPECT_NE(program.errorOutput().find(ending.line), std::string::npos) << ending.name << ": " << program.errorOutput();
    EXPECT_EQ(leftBehind(before), std::vector<std::string>{}) << ending.name;
  }

  // The tray application reaches its loop and says what waits for the bus; a late bus brings it up.
  {
    if (bus == Bus::answersAfter3s || bus == Bus::answersAfter8s) {
      ASSERT_NO_FATAL_FAILURE(startLateDouble());
    }
    const auto before = liveChildren();
    const std::string notice = SessionBusNotice::windowName(RoridudApp::kSilentSessionBusLine);
    ChildProgram program({RORIDUD_EXECUTABLE}, environment());
    ASSERT_TRUE(program.waitForLine(RoridudApp::kReadyLine, processBudget)) << program.errorOutput();
    switch (bus) {
      case Bus::none:
        EXPECT_TRUE(program.waitForLine(RoridudApp::kNoSessionBusLine, processBudget)) << program.errorOutput();
        break;
      case Bus::working:
        EXPECT_TRUE(eventually([&] { return trayRegistered(); })) << "no tray item: " << program.errorOutput();
        EXPECT_FALSE(showsWindowNamed(xvfb->display(), notice));
        break;
      case Bus::stopsAnswering:
      case Bus::holdsLaterConnections:
      case Bus::takesLaterConnectionsAfter8s:
        break;
      case Bus::answersAfter3s:
      case Bus::answersAfter8s:
        // The tray comes up once the bus answers, without a restart.
        EXPECT_TRUE(eventually([&] { return trayRegistered(); })) << "no tray item: " << program.errorOutput();
        // Said silent 2 s after the start (the 3 s bus answers 1 s later, which a starved machine may not tell
        // apart), and then said answered.
        if (bus == Bus::answersAfter8s || program.errorOutput().find(RoridudApp::kSilentSessionBusLine) != std::string::npos) {
          EXPECT_TRUE(program.waitForLine(RoridudApp::kSilentSessionBusLine, processBudget)) << program.errorOutput();
          EXPECT_TRUE(program.waitForLine(RoridudApp::kSessionBusAnsweredLine, processBudget)) << program.errorOutput();
          // The notice that said so is gone with the silence.
          EXPECT_TRUE(eventually([&] { return !showsWindowNamed(xvfb->display(), notice); })) << "the notice stayed";
        }
        break;
      case Bus::neverAnswers:
        EXPECT_TRUE(program.waitForLine(RoridudApp::kSilentSessionBusLine, processBudget)) << program.errorOutput();
        // Said on screen too, where the program draws.
        EXPECT_TRUE(eventually([&] { return showsWindowNamed(xvfb->display(), notice); })) << "no notice on screen";
        break;
    }
    ASSERT_NO_FATAL_FAILURE(expectEndsOnSigterm(program, kQuitBound));
    const std::string output = program.errorOutput();
    EXPECT_EQ(output.find(RoridudApp::kNoSessionBusLine) != std::string::npos, bus == Bus::none) << output;
    if (bus == Bus::neverAnswers) {
      EXPECT_EQ(output.find(RoridudApp::kSessionBusAnsweredLine), std::string::npos) << output;
    }
    EXPECT_EQ(leftBehind(before), std::vector<std::string>{}) << "the tray application";
  }

  // The island's pictures are drawn whatever the bus: its windows never wait on it.
  {
    const auto before = liveChildren();
    const json::Value pictures =
        runRunner("island_visual.py", "run", {"--snapshot", "working"}, {{"DBUS_SESSION_BUS_ADDRESS", address_}});
    EXPECT_EQ(pictures["faults"], json::Value::array()) << pictures.dump();
    EXPECT_EQ(pictures["exit_status"], 0) << pictures.dump();
    EXPECT_EQ(leftBehind(before), std::vector<std::string>{}) << "the island's pictures";
  }

  // The resource campaign needs neither display nor bus: refused, it ends at once; accepted, it writes every
  // receipt and ends by itself.
  const Overrides campaignEnvironment{{"DISPLAY", std::nullopt}, {"DBUS_SESSION_BUS_ADDRESS", address_}};
  {
    const auto before = liveChildren();
    const json::Value refused = runRunner("resource_qa.py", "run", {"--without-mode-variable"}, campaignEnvironment);
    ASSERT_FALSE(refused["timed_out"].get<bool>()) << refused.dump();
    EXPECT_EQ(refused["receipts"], 0) << refused.dump();
    EXPECT_EQ(refused["exit_status"], 0) << refused.dump();
    EXPECT_EQ(leftBehind(before), std::vector<std::string>{}) << "the refused campaign";
  }
  if (bus == Bus::answersAfter8s) return;
  {
    const auto before = liveChildren();
    const json::Value accepted = runRunner(
        "resource_qa.py", "run", {"--duration", "8", "--conversation", "3", "--checkpoint", "2", "--sample-seconds", "1"},
        campaignEnvironment);
    ASSERT_FALSE(accepted["timed_out"].get<bool>()) << accepted.dump();
    EXPECT_EQ(accepted["faults"], json::Value::array()) << accepted.dump();
    EXPECT_EQ(accepted["receipts"], 10) << accepted.dump();
    ASSERT_TRUE(accepted["result"].is_object()) << accepted.dump();
    EXPECT_EQ(accepted["result"]["failure_code"], "") << accepted.dump();
    EXPECT_EQ(accepted["exit_status"], 0) << accepted.dump();
    EXPECT_EQ(leftBehind(before), std::vector<std::string>{}) << "the accepted campaign";
  }
}

// No call on the bus is waited for at the quit: a bus that carried one of the program's calls and then stopped
// answering, with that call still unanswered, holds up neither the loop nor the quit. The same stopped bus is the
// session bus and the system bus, so that logind's calls meet it too.
class RoridudStoppedBusTest : public RoridudSessionBusTest {};

TEST_P(RoridudStoppedBusTest, AQuitWhileACallWaitsOnTheStoppedBusEndsTheProgram) {
  struct Stop {
    const char* caller;
    const char* member;  // the call the bus stops after
  };
  const std::vector<Stop> stops{
      {"the tray", "RegisterStatusNotifierItem"},
      {"the keyring", "org.freedesktop.secrets"},
      {"logind", "GetSession"},
      {"the accessibility bus", "GetAddress"},
      {"Qt's accessibility bridge", "NameHasOwner"},
      {"the desktop's accessibility switch", "IsEnabled"},
  };
  for (const Stop& stop : stops) {
    SCOPED_TRACE(stop.caller);
    ASSERT_NO_FATAL_FAILURE(startDouble(buses.path() / "double", (buses.path() / "real").string(), 0, stop.member));
    const auto before = liveChildren();
    ChildProgram program({RORIDUD_EXECUTABLE}, environment({{"DBUS_SYSTEM_BUS_ADDRESS", address_}}));
    ASSERT_TRUE(program.waitForLine(RoridudApp::kReadyLine, processBudget)) << program.errorOutput();
    ASSERT_TRUE(double_->waitForLine("bus double stopped", processBudget))
        << "never called " << stop.member << ": " << double_->errorOutput() << program.errorOutput();
    ASSERT_NO_FATAL_FAILURE(expectEndsOnSigterm(program, kQuitBound));
    EXPECT_EQ(leftBehind(before), std::vector<std::string>{});
  }
}

// A bus that answered the program's watch of it and then holds every later connection, or takes them only 8 s on:
// the connections Qt and the keyring wait on are held, and the program reaches its loop, says once that the bus
// does not answer, and ends on SIGTERM meanwhile within the quit's bound.
class RoridudLaterConnectionsBusTest : public RoridudSessionBusTest {};

TEST_P(RoridudLaterConnectionsBusTest, TheLoopAndTheQuitNeverWaitForTheConnectionsItHolds) {
  ASSERT_NO_FATAL_FAILURE(startDouble(buses.path() / "double", (buses.path() / "real").string(), 0, "",
                                      GetParam() == Bus::holdsLaterConnections ? kHoldsLater : 8));
  const auto before = liveChildren();
  ChildProgram program({RORIDUD_EXECUTABLE}, environment());
  ASSERT_TRUE(program.waitForLine(RoridudApp::kReadyLine, processBudget)) << program.errorOutput();
  ASSERT_TRUE(program.waitForLine(RoridudApp::kSilentSessionBusLine, processBudget)) << program.errorOutput();
  // Before the 8 s bus takes the later connections: the quit comes as they wait.
  ASSERT_NO_FATAL_FAILURE(expectEndsOnSigterm(program, 2s));
  const std::string output = program.errorOutput();
  const std::string silent = RoridudApp::kSilentSessionBusLine;
  EXPECT_EQ(output.find(silent), output.rfind(silent)) << "said more than once: " << output;
  EXPECT_EQ(leftBehind(before), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Buses, RoridudLaterConnectionsBusTest,
                         ::testing::Values(Bus::holdsLaterConnections, Bus::takesLaterConnectionsAfter8s),
                         [](const ::testing::TestParamInfo<Bus>& info) { return busName(info.param); });

INSTANTIATE_TEST_SUITE_P(Buses, RoridudStoppedBusTest, ::testing::Values(Bus::stopsAnswering),
                         [](const ::testing::TestParamInfo<Bus>& info) { return busName(info.param); });

INSTANTIATE_TEST_SUITE_P(Buses, RoridudSessionBusTest,
                         ::testing::Values(Bus::none, Bus::working, Bus::answersAfter3s, Bus::answersAfter8s,
                                           Bus::neverAnswers),
                         [](const ::testing::TestParamInfo<Bus>& info) { return busName(info.param); });

}  // namespace
}  // namespace roridud
