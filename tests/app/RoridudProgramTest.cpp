#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <iterator>
#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include "app/AppAudioPolicy.hpp"
#include "app/RoridudApp.hpp"
#include "base/Json.hpp"
#include "gateway/support/FakeGatewayProcess.hpp"
#include "shell/AppConfig.hpp"
#include "foundation/SingleInstanceLease.hpp"
#include "support/MockLogind.hpp"
#include "support/ProcessBudget.hpp"
#include "support/PulseAudioTestDaemon.hpp"
#include "support/RealProgramOnXvfb.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XTestTyping.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStartBound = processBudget;
constexpr auto kExitBound = processBudget;

class RoridudProgramTest : public RealProgramOnXvfbTest {
 protected:
  [[nodiscard]] fs::path applicationSupport() const { return home.path() / ".local/share/roridud"; }

  std::map<std::string, std::optional<std::string>> environment(
      std::map<std::string, std::optional<std::string>> extra = {}) const {
    std::map<std::string, std::optional<std::string>> all{
        {"HOME", home.path().string()}, {"DISPLAY", xvfb->display()}, {"XDG_DATA_HOME", std::nullopt},
        {"XDG_STATE_HOME", std::nullopt}, {"XDG_CACHE_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt},
        {"XDG_RUNTIME_DIR", runtime.path().string()}, {"QT_QPA_PLATFORM", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt}};
    withoutQAModeVariables(all);
    for (auto& [name, value] : extra) all[name] = value;
    return all;
  }

  std::unique_ptr<ChildProgram> start(std::vector<std::string> arguments = {},
                                      std::map<std::string, std::optional<std::string>> extra = {},
                                      const std::string& program = RORIDUD_EXECUTABLE) {
    arguments.insert(arguments.begin(), program);
    return std::make_unique<ChildProgram>(arguments, environment(std::move(extra)));
  }

  void writeConfig(std::string_view content) {
    const fs::path directory = home.path() / ".config/roridud";
    fs::create_directories(directory);
    std::ofstream(directory / "config.json") << content;
    ::chmod((directory / "config.json").c_str(), 0600);
  }

  // scripts/install-config with the URL as its argument and the token on standard input; its exit status.
  int runInstaller(const std::string& url, const std::string& token) {
    ChildProgram installer({"/bin/bash", roridud::testing::checkoutPath("scripts/install-config"), "--gateway-url", url,
                            "--token-stdin"},
                           environment({{"RORIDUD_BIN", RORIDUD_EXECUTABLE}}), token + "\n");
    const auto status = installer.waitForExit(kExitBound);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  TemporaryDirectory home;
  TemporaryDirectory runtime;
};

constexpr const char* kValidConfig =
    R"({"gateway_url":"http://127.0.0.1:9","token":"q7Rz-Kp2_Vx9.Lm4~Tn8"})";

TEST_F(RoridudProgramTest, RunsHoldsTheLeaseAndQuitsCleanlyOnSIGTERM) {
  auto first = start();
  ASSERT_TRUE(first->waitForLine(RoridudApp::kReadyLine, kStartBound)) << first->errorOutput();
  EXPECT_TRUE(first->running());
  EXPECT_NE(first->errorOutput().find("Roridud: 配置缺失，请运行 make install"), std::string::npos);
  EXPECT_EQ(SingleInstanceLease::acquire(applicationSupport()), nullptr) << "the running instance holds the lease";

  // A second instance is refused by the lease before it builds anything, and the first stays up.
  auto second = start();
  const auto secondStatus = second->waitForExit(kExitBound);
  ASSERT_TRUE(secondStatus.has_value());
  EXPECT_TRUE(WIFEXITED(*secondStatus));
  const std::string secondOutput = second->errorOutput();
  EXPECT_NE(secondOutput.find("Roridud: 已有实例在运行，本实例退出"), std::string::npos) << secondOutput;
  EXPECT_EQ(secondOutput.find("客户端启动"), std::string::npos) << secondOutput;
  EXPECT_EQ(secondOutput.find(RoridudApp::kReadyLine), std::string::npos) << secondOutput;
  EXPECT_TRUE(first->running());

  // Another data folder does not make another owner of the user's voice: the lock beside the voice lease,
  // which follows HOME, refuses it too.
  EXPECT_EQ(SingleInstanceLease::acquire(home.path() / ".local/state/agent-voice"), nullptr);
  TemporaryDirectory otherData;
  auto third = start({}, {{"XDG_DATA_HOME", otherData.path().string()}});
  const auto thirdStatus = third->waitForExit(kExitBound);
  ASSERT_TRUE(thirdStatus.has_value());
  EXPECT_TRUE(WIFEXITED(*thirdStatus));
  EXPECT_NE(third->errorOutput().find("Roridud: 已有实例在运行，本实例退出"), std::string::npos)
      << third->errorOutput();
  EXPECT_TRUE(fs::exists(otherData.path() / "roridud" / SingleInstanceLease::kFileName));
  EXPECT_TRUE(first->running());

  first->signal(SIGTERM);
  const auto status = first->waitForExit(kExitBound);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(SingleInstanceLease::acquire(applicationSupport()), nullptr) << "the lease was released";
}

// Ended by a fault, the program says why at its next start; a clean quit after that leaves nothing to say.
TEST_F(RoridudProgramTest, AFaultIsToldAtTheNextStartAndACleanQuitLeavesNothing) {
  const std::string told = "Roridud: 检测到上次异常退出：";
  auto faulted = start();
  ASSERT_TRUE(faulted->waitForLine(RoridudApp::kReadyLine, kStartBound)) << faulted->errorOutput();
  EXPECT_EQ(faulted->errorOutput().find(told), std::string::npos) << faulted->errorOutput();
  faulted->signal(SIGABRT);
  const auto ending = faulted->waitForExit(kExitBound);
  ASSERT_TRUE(ending.has_value());
  ASSERT_TRUE(WIFSIGNALED(*ending)) << "it ended without the fault's signal";
  EXPECT_EQ(WTERMSIG(*ending), SIGABRT);

  auto next = start();
  ASSERT_TRUE(next->waitForLine(RoridudApp::kReadyLine, kStartBound)) << next->errorOutput();
  EXPECT_NE(next->errorOutput().find(told + "signal:006\n"), std::string::npos) << next->errorOutput();
  next->signal(SIGTERM);
  const auto quit = next->waitForExit(kExitBound);
  ASSERT_TRUE(quit.has_value() && WIFEXITED(*quit));

  auto after = start();
  ASSERT_TRUE(after->waitForLine(RoridudApp::kReadyLine, kStartBound)) << after->errorOutput();
  EXPECT_EQ(after->errorOutput().find(told), std::string::npos) << after->errorOutput();
  after->signal(SIGTERM);
  EXPECT_TRUE(after->waitForExit(kExitBound).has_value());
}

TEST_F(RoridudProgramTest, ValidConfigurationStartsIdleAndSIGINTQuits) {
  writeConfig(kValidConfig);
  auto program = start();
  ASSERT_TRUE(program->waitForLine(RoridudApp::kReadyLine, kStartBound)) << program->errorOutput();
  EXPECT_EQ(program->errorOutput().find("配置缺失"), std::string::npos) << program->errorOutput();
  program->signal(SIGINT);
  const auto status = program->waitForExit(kExitBound);
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// No sound server: speech is off until one appears (it is said), and the rest of the program starts as usual.
TEST_F(RoridudProgramTest, WithoutPulseAudioSpeechWaitsAndTheProgramStillStarts) {
  writeConfig(kValidConfig);
  auto program = start({}, {{"PULSE_SERVER", "unix:" + (runtime.path() / "no-pulse").string()}});
  ASSERT_TRUE(program->waitForLine(RoridudApp::kReadyLine, kStartBound)) << program->errorOutput();
  // The sound server is looked for beside the launch: its absence may be told after the loop first idles.
  EXPECT_TRUE(program->waitForLine(std::string("Roridud: ") + AppAudioPolicy::kNoOutputLine, kStartBound))
      << program->errorOutput();
  const std::string output = program->errorOutput();
  EXPECT_EQ(output.find("配置缺失"), std::string::npos) << output;
  program->signal(SIGTERM);
  const auto status = program->waitForExit(kExitBound);
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// The user's keyring is locked and nothing can unlock it (the unlock prompt has no display): the owner identity
// fails with the keyring's status, and dictation still starts without its encrypted side.
TEST_F(RoridudProgramTest, ALockedKeyringIsNamedByItsStatusAndTheProgramRunsOn) {
  if (std::system("command -v dbus-run-session >/dev/null 2>&1") != 0 ||
      std::system("command -v gnome-keyring-daemon >/dev/null 2>&1") != 0) {
    RORIDUD_SKIP_UNLESS_STARTED("dbus-run-session or gnome-keyring-daemon (scripts/install-deps installs them)");
  }
  writeConfig(kValidConfig);
  // The bus, the keyring and its prompter see no display; only the program does. The keyring is made, then locked.
  const std::string script =
      "printf roridud-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; "
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null "
      "|| exit 77; DISPLAY=\"$1\" \"$0\"; status=$?; "
      "keyring=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null | "
      "sed -n \"s/.*uint32 //p\"); [ -n \"$keyring\" ] && kill $keyring; exit $status";
  ChildProgram session({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, RORIDUD_EXECUTABLE,
                        xvfb->display()},
                       environment({{"DISPLAY", std::nullopt},
                                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                    {"PULSE_SERVER", "unix:" + (runtime.path() / "no-pulse").string()}}));
  const bool failed = session.waitForLine("本机加密身份或存储不可用", kStartBound);
  const std::string output = session.errorOutput();
  const auto started = output.find("客户端启动（pid ");
  if (!failed && started == std::string::npos) {
    const auto status = session.waitForExit(kExitBound);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 77) {
      RORIDUD_SKIP_UNLESS_STARTED("the keyring could not be made and locked here:\n" << output);
    }
  }
  ASSERT_TRUE(failed) << output;
  EXPECT_NE(output.find("Roridud: 本机加密身份或存储不可用；自动上屏失败关闭，Agent Prompt 已禁用（identity_keychain_-"),
            std::string::npos)
      << output;
  ASSERT_NE(started, std::string::npos) << output;
  const pid_t program = std::stoi(output.substr(started + std::string("客户端启动（pid ").size()));
  EXPECT_TRUE(session.waitForLine(RoridudApp::kReadyLine, kStartBound)) << output;
  EXPECT_EQ(::kill(program, 0), 0) << "the program runs on";
  ::kill(program, SIGTERM);
  const auto status = session.waitForExit(kExitBound);
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status)) << session.errorOutput();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << session.errorOutput();
}

// The keyring on the session bus takes every request and answers none, as one waiting on an unlock prompt nobody
// answers: the program, asked to quit while its store is still being opened, ends anyway, and cleanly.
TEST_F(RoridudProgramTest, QuittingWhileTheKeyringNeverAnswersEndsTheProgram) {
  if (std::system("command -v dbus-run-session >/dev/null 2>&1") != 0) {
    RORIDUD_SKIP_UNLESS_STARTED("dbus-run-session (scripts/install-deps installs it)");
  }
  writeConfig(kValidConfig);
  static constexpr const char* kSilentKeyring = R"(
import sys, dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
class Silent(dbus.service.Object):
    def _message_cb(self, connection, message):
        print("secret service asked:", message.get_member(), file=sys.stderr, flush=True)
Silent(bus, "/org/freedesktop/secrets")
name = dbus.service.BusName("org.freedesktop.secrets", bus)
print("secret service ready", file=sys.stderr, flush=True)
GLib.MainLoop().run()
)";
  const std::string script =
      "/usr/bin/python3 -c \"$2\" & keyring=$!; "
      "for i in $(seq 600); do dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break; "
      "sleep 0.05; done; DISPLAY=\"$1\" \"$0\"; status=$?; kill $keyring; exit $status";
  ChildProgram session({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, RORIDUD_EXECUTABLE,
                        xvfb->display(), kSilentKeyring},
                       environment({{"DISPLAY", std::nullopt},
                                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                    {"PULSE_SERVER", "unix:" + (runtime.path() / "no-pulse").string()}}));
  ASSERT_TRUE(session.waitForLine("secret service asked:", kStartBound)) << session.errorOutput();
  ASSERT_TRUE(session.waitForLine(RoridudApp::kReadyLine, kStartBound)) << session.errorOutput();
  const std::string output = session.errorOutput();
  const auto started = output.find("客户端启动（pid ");
  ASSERT_NE(started, std::string::npos) << output;
  const pid_t program = std::stoi(output.substr(started + std::string("客户端启动（pid ").size()));

  ::kill(program, SIGTERM);
  // Far below the 25 s the bus gives a call before it times out: a program that waits for the keyring is still
  // there.
  const auto status = session.waitForExit(10s);
  ASSERT_TRUE(status.has_value()) << "the program still waits for the keyring: " << session.errorOutput();
  ASSERT_TRUE(WIFEXITED(*status)) << session.errorOutput();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << session.errorOutput();
}

// Files a write cut off by the exit would leave: an atomic write's temporary, a database journal.
std::vector<fs::path> halfWrittenFiles(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (name.ends_with(".tmp") || name.ends_with("-journal") || name.ends_with("-wal")) found.push_back(it->path());
  }
  return found;
}

// The keyring shows its unlock prompt, which nobody answers: asked to quit, the program ends and leaves nothing half
// written, whether the prompt ignores being dismissed (libsecret then waits for ever for its completion) or the
// keyring has gone away meanwhile, and whether the store is being opened beside the loop or the speech service's key
// is asked for (read on the secret store's thread for the phrases the program renders once it is ready).
TEST_F(RoridudProgramTest, QuittingWhileTheKeyringPromptNeverCompletesEndsTheProgram) {
  if (std::system("command -v dbus-run-session >/dev/null 2>&1") != 0) {
    RORIDUD_SKIP_UNLESS_STARTED("dbus-run-session (scripts/install-deps installs it)");
  }
  PulseAudioTestDaemon pulse;
  if (pulse.server().empty()) RORIDUD_SKIP_UNLESS_STARTED("pulseaudio (scripts/install-deps installs it)");
  const std::string script =
      "/usr/bin/python3 \"$2\" $3 & keyring=$!; "
      "for i in $(seq 600); do dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true && break; "
      "sleep 0.05; done; DISPLAY=\"$1\" \"$0\"; status=$?; kill $keyring 2>/dev/null; exit $status";
  struct Case {
    const char* name;
    // What the double keeps behind its prompt: every item, or the speech service's key alone.
    const char* locked;
    // What the keyring is sent once the prompt shows: nothing, an end (it goes away), or a stop (it answers nothing
    // more, its name still held).
    int keyringSignal;
    // The last line before the quit: the prompt shown for the item the program asked for.
    const char* asked;
  };
  const Case cases[] = {
      {"the store opens, the prompt ignores Dismiss", "", 0, "secret service asked: Unlock"},
      {"the store opens, the keyring goes away", "", SIGTERM, "secret service asked: Unlock"},
      {"the speech key is asked for, the prompt ignores Dismiss", "--locked agent-voice-fish", 0,
       "secret service asked: SearchItems agent-voice-fish"},
      {"the speech key is asked for, the keyring is stopped", "--locked agent-voice-fish", SIGSTOP,
       "secret service asked: SearchItems agent-voice-fish"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A speech service nobody serves: the key is asked for before any connection.
    writeConfig(R"({"gateway_url":"http://127.0.0.1:9","token":"q7Rz-Kp2_Vx9.Lm4~Tn8","tts_url":"https://127.0.0.1:9"})");
    ChildProgram session({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, RORIDUD_EXECUTABLE,
                          xvfb->display(), roridud::testing::checkoutPath("tools/keyring-double/keyring_double.py"),
                          c.locked},
                         environment({{"DISPLAY", std::nullopt},
                                      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                      {"PULSE_SERVER", pulse.server()}}));
    ASSERT_TRUE(session.waitForLine(c.asked, kStartBound)) << session.errorOutput();
    ASSERT_TRUE(session.waitForLine("prompt asked: Prompt", kStartBound)) << session.errorOutput();
    ASSERT_TRUE(session.waitForLine(RoridudApp::kReadyLine, kStartBound)) << session.errorOutput();
    const std::string output = session.errorOutput();
    const auto started = output.find("客户端启动（pid ");
    const auto keyring = output.find("secret service ready (pid ");
    ASSERT_NE(started, std::string::npos) << output;
    ASSERT_NE(keyring, std::string::npos) << output;
    const pid_t program = std::stoi(output.substr(started + std::string("客户端启动（pid ").size()));
    const pid_t keyringPid = std::stoi(output.substr(keyring + std::string("secret service ready (pid ").size()));
    if (c.keyringSignal != 0) ::kill(keyringPid, c.keyringSignal);

    ::kill(program, SIGTERM);
    const auto status = session.waitForExit(kExitBound);
    if (!status) ::kill(program, SIGKILL);
    // A stopped keyring takes the session's end only once it runs again.
    if (c.keyringSignal == SIGSTOP) ::kill(keyringPid, SIGCONT);
    ASSERT_TRUE(status.has_value()) << "the program still waits for the keyring: " << session.errorOutput();
    ASSERT_TRUE(WIFEXITED(*status)) << session.errorOutput();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << session.errorOutput();
    EXPECT_EQ(halfWrittenFiles(home.path()), std::vector<fs::path>{});
    EXPECT_NE(SingleInstanceLease::acquire(applicationSupport()), nullptr) << "the lease was released";
  }
}

// The dictation key (Control_R) pressed or released through XTest on `display`, as the user's keyboard would.
void setDictationKey(const std::string& display, bool down) {
  ASSERT_TRUE(sendKeyEvents(display.c_str(), kControlRKeysym,
                            {{down ? std::uint8_t{XCB_KEY_PRESS} : std::uint8_t{XCB_KEY_RELEASE}}}));
}

// Twenty seconds of 24 kHz mono noise, no stretch of which repeats: what the user says.
std::string spokenPattern() {
  std::string pcm(960'000, '\0');
  std::uint32_t state = 0x1357'9bdf;
  for (auto& byte : pcm) {
    state = state * 1'103'515'245u + 12'345u;
    byte = static_cast<char>(state >> 16);
  }
  return pcm;
}

// Every file under `root` that holds one of `needles` byte for byte.
std::vector<fs::path> filesHolding(const fs::path& root, const std::vector<std::string>& needles) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error || !it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& needle : needles) {
      if (content.find(needle) != std::string::npos) {
        found.push_back(it->path());
        break;
      }
    }
  }
  return found;
}

// SIGTERM while the user holds the key and speaks: the capture ends with the program, the turn is never committed
// (so nothing can be transcribed and written afterwards), and no stretch of the voice is left on disk in plain.
TEST_F(RoridudProgramTest, SIGTERMDuringADictationCommitsNothingAndLeavesNoPlainAudio) {
  PulseAudioTestDaemon pulse;
  if (pulse.server().empty()) RORIDUD_SKIP_UNLESS_STARTED("pulseaudio (scripts/install-deps installs it)");
  MockLogind logind;
  if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED("a mock logind (python3-dbusmock): " << logind.error());
  logind.addSession("c1", static_cast<std::uint32_t>(::getuid()), true);
  TemporaryDirectory gatewayFiles;
  fixtures::FakeGatewayProcess gateway(RORIDUD_FAKE_GATEWAY, gatewayFiles.path(),
                                       fixtures::FakeGatewayProcess::creditingScenario(96'000, 48'000));
  writeConfig(R"({"gateway_url":")" + gateway.httpURL() + R"(","token":"q7Rz-Kp2_Vx9.Lm4~Tn8"})");

  const std::string pattern = spokenPattern();
  const fs::path voice = gatewayFiles.path() / "voice.raw";
  std::ofstream(voice, std::ios::binary) << pattern;
  ChildProgram speaker({"/usr/bin/pacat", "--server=" + pulse.server(), "--device=nul", "--raw", "--format=s16le",
                        "--rate=24000", "--channels=1", voice.string()},
                       {});

  auto program = start({}, {{"PULSE_SERVER", pulse.server()},
                            {"DBUS_SYSTEM_BUS_ADDRESS", logind.address()},
                            {"XDG_SESSION_ID", "c1"},
                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  ASSERT_TRUE(program->waitForLine(RoridudApp::kReadyLine, kStartBound)) << program->errorOutput();
  // Without a session bus there is no keyring: once that is said, readiness is already queued on the main loop,
  // ahead of any key event, so the press below is never refused as too early.
  ASSERT_TRUE(program->waitForLine("本机加密身份或存储不可用", kStartBound)) << program->errorOutput();
  // Until the login session is known a press is refused at the privacy boundary, silently; the mock logind
  // answers late on a busy machine.
  ASSERT_TRUE(program->waitForLine("登录会话已确认", kStartBound)) << program->errorOutput();
  ASSERT_TRUE(gateway.waitForRecords([](const auto& records) {
    return std::ranges::any_of(records, [](const json::Value& r) { return r.value("kind", "") == "text"; });
  })) << "the stream never connected: " << program->errorOutput();

  setDictationKey(xvfb->display(), true);
  const bool streamed = gateway.waitForRecords([](const auto& records) {
    return std::ranges::count_if(records, [](const json::Value& r) { return r.value("kind", "") == "binary"; }) >= 3;
  });
  program->signal(SIGTERM);
  const auto status = program->waitForExit(kExitBound);
  setDictationKey(xvfb->display(), false);
  ASSERT_TRUE(streamed) << "no audio reached the gateway: " << program->errorOutput();
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status)) << program->errorOutput();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << program->errorOutput();

  for (const json::Value& record : gateway.records()) {
    if (record.value("kind", "") != "text") continue;
    EXPECT_NE(json::parse(record["text"].get<std::string>()).value("type", ""), "turn.commit")
        << "a turn ended by the exit was committed";
  }
  std::vector<std::string> needles;
  for (std::size_t at = 0; at + 64 <= pattern.size(); at += 24'000) needles.push_back(pattern.substr(at, 64));
  EXPECT_EQ(filesHolding(home.path(), needles), std::vector<fs::path>{}) << "the voice in plain under the home";
  EXPECT_EQ(filesHolding(runtime.path(), needles), std::vector<fs::path>{}) << "the voice in plain at run time";
}

TEST_F(RoridudProgramTest, HelperAndVisualQARolesBuildNothingOfTheApplication) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::map<std::string, std::optional<std::string>> environment;
    int status;
    const char* message;
    bool helper = false;  // the snapshot helper program installed beside roridud
  };
  const Case cases[] = {
      // Nobody owns the selection "foo", so its change count is 0, not the 1 asked for.
      {"snapshot helper", {"snapshot", "Zm9v", "1"}, {}, 66, "", true},
      {"helper's fixture, wrong arguments", {"clipboard-provider-fixture"}, {{"RORIDUD_AGENT_ISLAND_QA", ""}}, 64, "",
       true},
      {"visual QA without its mode variable", {}, {{"RORIDUD_AGENT_ISLAND_QA_MANIFEST", "/nonexistent"}}, 2,
       "Roridud Agent Island QA manifest or render boundary failed closed.\n"},
      {"visual QA with another family", {}, {{"RORIDUD_AGENT_ISLAND_QA", "1"}, {"RORIDUD_SYNTHETIC_QA", "1"}}, 2,
       "Roridud Agent Island QA refused an invalid combined process mode.\n"},
  };
  for (const Case& c : cases) {
    auto program =
        c.helper ? start(c.arguments, c.environment, RORIDUD_SNAPSHOT_HELPER) : start(c.arguments, c.environment);
    const auto status = program->waitForExit(kExitBound);
    ASSERT_TRUE(status.has_value() && WIFEXITED(*status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.name;
    const std::string output = program->errorOutput();
    EXPECT_NE(output.find(c.message), std::string::npos) << c.name << ": " << output;
    EXPECT_EQ(output.find("Roridud: "), std::string::npos) << c.name << ": no log line";
    EXPECT_FALSE(fs::exists(applicationSupport())) << c.name << ": no lock file";
    EXPECT_FALSE(fs::exists(home.path() / ".local/state")) << c.name << ": no log file";
  }
}

// "--help" prints every way the program starts and ends; anything the program does not take prints the same on
// standard error and ends with status 64. Neither starts the tray, and each option the usage names is one the
// program takes.
TEST_F(RoridudProgramTest, HelpAndArgumentsItDoesNotTakePrintTheUsageAndStartNothing) {
  const fs::path out = runtime.path() / "standard-output";
  const auto run = [&](const std::vector<std::string>& arguments) {
    std::vector<std::string> line = {"-c", "\"$0\" \"$@\" > \"$OUT\"", RORIDUD_EXECUTABLE};
    line.insert(line.end(), arguments.begin(), arguments.end());
    auto program = start(line, {{"OUT", out.string()}}, "/bin/sh");
    const auto status = program->waitForExit(kExitBound);
    std::ifstream printed(out);
    return std::make_tuple(status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1,
                           std::string((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>()),
                           program->errorOutput());
  };
  struct Case {
    std::vector<std::string> arguments;
    int status;
    bool onStandardOutput;
  };
  std::string usage;
  for (const Case& c : {Case{{"--help"}, 0, true}, Case{{"-h"}, 0, true}, Case{{"--verbose"}, 64, false},
                        Case{{"snapshot", "Zm9v", "1"}, 64, false}, Case{{"--help", "me"}, 64, false}}) {
    const std::string name = c.arguments.front();
    const auto [status, printed, errors] = run(c.arguments);
    EXPECT_EQ(status, c.status) << name << ": " << errors;
    const std::string& told = c.onStandardOutput ? printed : errors;
    EXPECT_NE(told.find("usage: roridud "), std::string::npos) << name << ": " << told;
    EXPECT_EQ((c.onStandardOutput ? errors : printed), "") << name;
    EXPECT_EQ(errors.find("Roridud: "), std::string::npos) << name << ": no log line";
    EXPECT_FALSE(fs::exists(applicationSupport())) << name << ": no lock file";
    if (c.onStandardOutput) usage = printed;
  }
  std::vector<std::string> named;
  for (std::size_t at = usage.find(" --"); at != std::string::npos; at = usage.find(" --", at + 1)) {
    named.push_back(usage.substr(at + 1, usage.find(' ', at + 1) - at - 1));
  }
  EXPECT_EQ(named, (std::vector<std::string>{"--check-config", "--mcp-digest", "--help"})) << usage;
  for (const std::string& option : named) {
    const auto [status, printed, errors] = run({option});
    EXPECT_EQ(errors.find("not understood"), std::string::npos) << option << ": " << errors;
  }
}

// A folder another user could swap the program's own for is named in the log with the command that closes it, as
// the user reads the log: the folder is the user's own, never "[path redacted]".
TEST_F(RoridudProgramTest, TheLogNamesAFolderOthersCouldChangeAndHowToCloseIt) {
  const fs::path h = home.path();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string line;
  };
  const Case cases[] = {
      {"a home others may write", [&] { fs::permissions(h, fs::perms(0775)); },
       "Roridud: 文件夹权限不安全：" + h.string() + " 可被其他用户写入（0775），他们可替换 Roridud 的配置与数据；请运行 chmod go-w " +
           h.string() + "\n"},
      {"a sticky home before the first start", [&] { fs::permissions(h, fs::perms(01777)); },
       "Roridud: 文件夹权限不安全：" + h.string() + " 任何用户都可在其中新建文件夹（1777），他们可抢先建好 " +
           (h / ".config").string() + " 并替换 Roridud 的配置与数据；请运行 chmod go-w " + h.string() + "\n"},
      // The tests run as root, who may hand a folder to another user.
      {"a configuration folder another user owns",
       [&] {
         fs::permissions(h, fs::perms(0700));
         fs::create_directories(h / ".config");
         ASSERT_EQ(::chown((h / ".config").c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       "Roridud: 文件夹权限不安全：" + (h / ".config").string() + " 属于另一个用户（uid " + std::to_string(::geteuid() + 1) +
           "），他们可替换 Roridud 的配置与数据；请运行 sudo chown " + ::getpwuid(::geteuid())->pw_name + " " +
           (h / ".config").string() + "\n"},
  };
  for (const Case& c : cases) {
    c.change();
    auto program = start();
    EXPECT_TRUE(program->waitForLine("文件夹权限不安全：", kStartBound)) << c.name << ": " << program->errorOutput();
    program->signal(SIGTERM);
    ASSERT_TRUE(program->waitForExit(kExitBound).has_value()) << c.name;
    EXPECT_NE(program->errorOutput().find(c.line), std::string::npos) << c.name << ": " << program->errorOutput();
  }
}

TEST_F(RoridudProgramTest, ModesWithoutTheirCampaignEndAfterTheLease) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> environment;
    int status;
    const char* line;
  };
  const Case cases[] = {
      // A campaign whose variable is not "1" is refused without a word, never launched as the application.
      {"synthetic QA", {{"RORIDUD_SYNTHETIC_QA", ""}}, 0, nullptr},
      // Without its launch manifest the observer launch is refused with its reason code.
      {"observer", {{"RORIDUD_SIGNED_APP_OBSERVER_V2", "1"}}, 0,
       "Roridud: observer-v2 启动能力拒绝（content-free）：invalid_manifest"},
      {"invalid", {{"RORIDUD_SYNTHETIC_QA", "1"}, {"RORIDUD_BOUNDED_SESSION_RESOURCE_QA", "1"}}, 0, nullptr},
  };
  for (const Case& c : cases) {
    auto program = start({}, c.environment);
    const auto status = program->waitForExit(kExitBound);
    ASSERT_TRUE(status.has_value() && WIFEXITED(*status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.name;
    const std::string output = program->errorOutput();
    if (c.line != nullptr) {
      EXPECT_NE(output.find(c.line), std::string::npos) << c.name << ": " << output;
    }
    EXPECT_EQ(output.find("客户端启动"), std::string::npos) << c.name << ": " << output;
    EXPECT_TRUE(fs::exists(applicationSupport() / SingleInstanceLease::kFileName)) << c.name << ": lease first";
  }
}

TEST_F(RoridudProgramTest, ConfigurationCheckNamesTheRuleAndNeverTheToken) {
  writeConfig(R"({"gateway_url":"https://gw.example.com","token":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab:"})");
  const fs::path file = home.path() / ".config/roridud/config.json";
  auto refused = start({"--check-config", file.string()});
  const auto refusedStatus = refused->waitForExit(kExitBound);
  ASSERT_TRUE(refusedStatus.has_value() && WIFEXITED(*refusedStatus));
  EXPECT_EQ(WEXITSTATUS(*refusedStatus), 1);
  const std::string output = refused->errorOutput();
  EXPECT_NE(output.find("token must be"), std::string::npos) << output;
  EXPECT_EQ(output.find("aaaaaaaa"), std::string::npos) << output;

  writeConfig(kValidConfig);
  auto accepted = start({"--check-config", file.string()});
  const auto acceptedStatus = accepted->waitForExit(kExitBound);
  ASSERT_TRUE(acceptedStatus.has_value() && WIFEXITED(*acceptedStatus));
  EXPECT_EQ(WEXITSTATUS(*acceptedStatus), 0) << accepted->errorOutput();
  EXPECT_FALSE(fs::exists(applicationSupport()));
}

// A file that is there but refused is said to be refused, with the line the check prints for it, never as missing
// and never with the token.
TEST_F(RoridudProgramTest, ALaunchWithARefusedFileLogsItRefusedWithTheChecksReason) {
  const fs::path file = home.path() / ".config/roridud/config.json";
  struct Case {
    const char* name;
    std::string content;
    fs::perms mode;
  };
  const Case cases[] = {
      {"readable by others", kValidConfig, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read},
      {"a token of one block", R"({"gateway_url":"https://gw.example.com","token":"aaaaaaaaaaaaaaaaaaaaaaaa"})",
       fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const Case& c : cases) {
    writeConfig(c.content);
    fs::permissions(file, c.mode);
    auto check = start({"--check-config", file.string()});
    ASSERT_TRUE(check->waitForExit(kExitBound).has_value()) << c.name;
    const std::string checked = check->errorOutput();
    const std::string prefix = "roridud: configuration refused: ";
    ASSERT_EQ(checked.rfind(prefix, 0), 0u) << c.name << ": " << checked;
    const std::string reason = checked.substr(prefix.size(), checked.find('\n') - prefix.size());

    auto program = start();
    ASSERT_TRUE(program->waitForLine(RoridudApp::kReadyLine, kStartBound)) << program->errorOutput();
    const std::string output = program->errorOutput();
    EXPECT_NE(output.find("Roridud: 配置被拒绝，听写未启动：" + reason + "\n"), std::string::npos)
        << c.name << ": " << output;
    EXPECT_EQ(output.find("配置缺失"), std::string::npos) << c.name << ": " << output;
    EXPECT_EQ(output.find("aaaaaaaa"), std::string::npos) << c.name << ": " << output;
    EXPECT_EQ(output.find("q7Rz-Kp2"), std::string::npos) << c.name << ": " << output;
    program->signal(SIGTERM);
    ASSERT_TRUE(program->waitForExit(kExitBound).has_value()) << c.name;
  }
}

TEST_F(RoridudProgramTest, InstallerWritesOnlyWhatTheApplicationWouldLoad) {
  const fs::path file = home.path() / ".config/roridud/config.json";
  const auto install = [&](const std::string& url, const std::string& token) { return runInstaller(url, token); };

  EXPECT_EQ(install("http://gw.example.com", "q7Rz-Kp2_Vx9.Lm4~Tn8"), 1) << "plain http to another host";
  EXPECT_EQ(install("https://gw.example.com", "ABCDEFGHIJKLMABC"), 1) << "59 bits";
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(file.parent_path())) << "no candidate left behind";

  ASSERT_EQ(install("https://gw.example.com/base", R"(q7Rz"Kp2\Vx9.Lm4~Tn8)"), 0);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto config = AppConfig::load(file, AppConfig::kMaximumBytes);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->gatewayURL, "https://gw.example.com/base");
  EXPECT_TRUE(config->token == R"(q7Rz"Kp2\Vx9.Lm4~Tn8)");

  EXPECT_EQ(install("https://gw.example.com/?q=1", "q7Rz-Kp2_Vx9.Lm4~Tn8"), 1);
  EXPECT_EQ(AppConfig::load(file, AppConfig::kMaximumBytes)->gatewayURL, "https://gw.example.com/base")
      << "a refused value leaves the previous file in place";
}

// A relative name is the working directory's, as the shell that started the check sees it.
TEST_F(RoridudProgramTest, ConfigurationCheckResolvesARelativePath) {
  writeConfig(kValidConfig);
  const fs::path folder = home.path() / ".config/roridud";
  const fs::path fromHere = fs::relative(folder / "config.json");
  ASSERT_TRUE(fromHere.is_relative()) << fromHere;
  const std::pair<fs::path, std::string> cases[] = {
      {folder, "config.json"},
      {folder, "./config.json"},
      {folder, "../roridud/config.json"},
      {home.path(), ".config/roridud/config.json"},
      {fs::current_path(), fromHere.string()},
  };
  for (const auto& [directory, name] : cases) {
    auto check = start({"-c", "cd \"$0\" && exec \"$1\" --check-config \"$2\"", directory.string(),
                        RORIDUD_EXECUTABLE, name},
                       {}, "/bin/sh");
    const auto status = check->waitForExit(kExitBound);
    ASSERT_TRUE(status.has_value() && WIFEXITED(*status)) << name;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << directory << " " << name << ": " << check->errorOutput();
  }
}

// A dictation key that cannot be watched is refused by the check and at launch, instead of a tap that fails every
// second as if a permission were missing.
TEST_F(RoridudProgramTest, AKeyThatCannotBeWatchedIsRefusedWithItsReason) {
  const fs::path file = home.path() / ".config/roridud/config.json";
  const auto withKey = [](const std::string& key) {
    return R"({"gateway_url":"http://127.0.0.1:9","token":"q7Rz-Kp2_Vx9.Lm4~Tn8","dictation_key":")" + key + R"("})";
  };
  struct Case {
    const char* key;
    int status;
    const char* reason;
  };
  const Case cases[] = {
      {"Contrl_R", 1, "is not an X keysym name"},
      {"exclam", 1, "is typed with Shift"},  // Shift+1 on the default keyboard
      {"Super_R", 0, ""},
      {"Greek_alpha", 1, "No key of this keyboard carries"},
  };
  for (const Case& c : cases) {
    writeConfig(withKey(c.key));
    // Without an X server the system's layout answers as the server built from it does.
    auto headless = start({"--check-config", file.string()}, {{"DISPLAY", std::nullopt}});
    const auto headlessStatus = headless->waitForExit(kExitBound);
    ASSERT_TRUE(headlessStatus.has_value() && WIFEXITED(*headlessStatus)) << c.key;
    EXPECT_EQ(WEXITSTATUS(*headlessStatus), c.status) << c.key << " without a display: " << headless->errorOutput();
    EXPECT_NE(headless->errorOutput().find(c.reason), std::string::npos) << c.key << ": " << headless->errorOutput();
    auto check = start({"--check-config", file.string()});
    const auto status = check->waitForExit(kExitBound);
    ASSERT_TRUE(status.has_value() && WIFEXITED(*status)) << c.key;
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.key << ": " << check->errorOutput();
    EXPECT_NE(check->errorOutput().find(c.reason), std::string::npos) << c.key << ": " << check->errorOutput();
    // Every key the refusal suggests is one the same check accepts.
    const std::string output = check->errorOutput();
    const auto examples = output.find("(for example ");
    if (c.status == 0) continue;
    ASSERT_NE(examples, std::string::npos) << c.key << ": " << output;
    std::string list = output.substr(examples + 13, output.find(')', examples) - examples - 13);
    for (const char* separator : {", ", " or "}) {
      for (auto at = list.find(separator); at != std::string::npos; at = list.find(separator)) {
        list.replace(at, std::string_view(separator).size(), " ");
      }
    }
    std::istringstream suggested(list);
    for (std::string key; suggested >> key;) {
      writeConfig(withKey(key));
      auto again = start({"--check-config", file.string()});
      const auto accepted = again->waitForExit(kExitBound);
      ASSERT_TRUE(accepted.has_value() && WIFEXITED(*accepted)) << key;
      EXPECT_EQ(WEXITSTATUS(*accepted), 0) << c.key << " suggests " << key << ": " << again->errorOutput();
    }
  }

  writeConfig(withKey("exclam"));
  auto program = start();
  ASSERT_TRUE(program->waitForLine(RoridudApp::kReadyLine, kStartBound)) << program->errorOutput();
  const std::string output = program->errorOutput();
  EXPECT_NE(output.find("Roridud: 配置被拒绝，听写未启动：The dictation key \"exclam\" is typed with Shift"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("event tap"), std::string::npos) << "no tap is tried for a key that cannot be watched";
  program->signal(SIGTERM);
  ASSERT_TRUE(program->waitForExit(kExitBound).has_value());
}

TEST_F(RoridudProgramTest, InstallerKeepsEverySettingItDoesNotWrite) {
  const fs::path file = home.path() / ".config/roridud/config.json";
  writeConfig(R"({"gateway_url":"https://old.example.com","token":"q7Rz-Kp2_Vx9.Lm4~Tn8","language":"zh",)"
              R"("dictionary":["Roridud","词典"],"dictation_key":"Super_R","allow_remote_personal_context_egress":true,)"
              R"("note":{"kept":[1,2]}})");
  ASSERT_EQ(runInstaller("https://new.example.com/gw", "Zx8-Qw3_Ly7.Nk2~Pb5"), 0);
  const auto config = AppConfig::load(file, AppConfig::kMaximumBytes);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->gatewayURL, "https://new.example.com/gw");
  EXPECT_TRUE(config->token == "Zx8-Qw3_Ly7.Nk2~Pb5");
  EXPECT_EQ(config->language, "zh");
  EXPECT_EQ(config->dictionary, (std::vector<std::string>{"Roridud", "词典"}));
  EXPECT_EQ(config->dictationKey, "Super_R");
  EXPECT_EQ(config->allowRemotePersonalContextEgress, true);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_NE(text.str().find(R"("note": {"kept": [1, 2]})"), std::string::npos) << text.str();

  // A file that is not a JSON object is never replaced by one that would lose its settings.
  writeConfig(R"({"gateway_url":"https://old.example.com",)");
  EXPECT_EQ(runInstaller("https://new.example.com", "Zx8-Qw3_Ly7.Nk2~Pb5"), 1);
  std::stringstream after;
  after << std::ifstream(file).rdbuf();
  EXPECT_EQ(after.str(), R"({"gateway_url":"https://old.example.com",)");
}

}  // namespace
}  // namespace roridud
