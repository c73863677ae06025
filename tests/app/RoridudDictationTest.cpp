// The real `roridud` program doing its main job on a private desktop (Xvfb, openbox, the AT-SPI bus, an unlocked
// keyring, a private PulseAudio whose default source is the monitor of a null sink): the user taps the dictation key
// (XTest), speaks (pacat plays into the null sink), taps again, the loopback gateway answers with a final, and the
// text lands in the Qt test editor's field exactly once. When the focus moved to another field first, nothing is
// written: the text is kept for the result slip among the owner's sealed recent results, never in plain.

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/RoridudApp.hpp"
#include "base/Json.hpp"
#include "gateway/TurnAudioFrame.hpp"
#include "gateway/support/FakeGatewayProcess.hpp"
#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "speech/SignedCatalogTestSupport.hpp"
#include "speech/catalog/KeychainVoiceCatalogFreshnessStore.hpp"
#include "speech/model/VoiceProfileCatalog.hpp"
#include "speech/support/FakeTtsProcess.hpp"
#include "statusmenu/StatusMenuState.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/CheckoutPaths.hpp"
#include "support/KeyringSessionScript.hpp"
#include "support/LeakSuppressions.hpp"
#include "support/MarkdownShellBlocks.hpp"
#include "support/MockLogind.hpp"
#include "support/MonitorRecording.hpp"
#include "support/ProcessBudget.hpp"
#include "support/PulseAudioTestDaemon.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XTestTyping.hpp"
#include "../e2e/StatusNotifierHost.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

const std::string dictatedText = "你好，Roridud 上屏测试";
constexpr const char* kGatewayToken = "q7Rz-Kp2_Vx9.Lm4~Tn8";

// Control_R, the default dictation key, tapped through XTest: held 0.2 s, longer than a bouncing key's chatter
// (0.08 s, whose release is ignored) and shorter than a tap's limit (0.35 s). The X server itself holds the
// release back (XTest's delay), so a loaded test process cannot stretch the tap into a hold.
void tapDictationKey(const std::string& display) {
  constexpr std::uint32_t holdMilliseconds = 200;
  ASSERT_TRUE(sendKeyEvents(display.c_str(), kControlRKeysym,
                            {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, holdMilliseconds}}));
}

// Whether any file under `root` holds `needle` byte for byte.
bool anyFileHolds(const fs::path& root, const std::string& needle) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error || !it->is_regular_file(error)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The gateway: credits the audio and answers the commit with a clean, confident final of `dictatedText`.
json::Value dictationScenario() {
  json::Value scenario = fixtures::FakeGatewayProcess::creditingScenario(96'000, 48'000);
  const json::Value final{{"type", "transcript.final"},       {"turn_id", "$turn_id"},
                          {"generation", "$generation"},      {"result_id", "result-smoke"},
                          {"raw_text", dictatedText},         {"final_text", dictatedText},
                          {"authoritative", true},            {"complete", true},
                          {"degraded", false},                {"requires_confirmation", false},
                          {"retryable", false},               {"risk_flags", json::Value::array()},
                          {"transcript_source", "streaming"}, {"transcript_confidence", 0.97}};
  scenario["connections"][0]["rules"].push_back(
      json::Value{{"on", "turn.commit"}, {"do", json::Value::array({json::Value{{"send", final}}})}});
  return scenario;
}

class RoridudDictationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#if !defined(__SANITIZE_THREAD__)
    // As on a user's desktop: accessibility starts off and the program switches it on; the editor, started after
    // the program, reads that switch as Qt applications do.
    desktop = std::make_unique<AccessibilitySession>(AccessibilitySession::QtAccessibility::asTheDesktopSays);
    if (desktop->error().empty()) reader = std::make_unique<AtspiAccessibilityBackend>(std::string(), processBudget);
#endif
  }
  static void TearDownTestSuite() {
    reader.reset();
    desktop.reset();
  }

  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // Qt and GLib are not instrumented; the program runs under the other builds.
    GTEST_SKIP() << "the program runs under the other builds";
#endif
    if (!desktop->error().empty()) RORIDUD_SKIP_UNLESS_STARTED(desktop->error());
    if (pulse.server().empty()) RORIDUD_SKIP_UNLESS_STARTED("pulseaudio (scripts/install-deps installs it)");
    if (!logind.error().empty()) RORIDUD_SKIP_UNLESS_STARTED("a mock logind (python3-dbusmock): " << logind.error());
    logind.addSession("c1", static_cast<std::uint32_t>(::getuid()), true);
    startKeyring();
    if (IsSkipped() || HasFatalFailure()) return;
    gateway = startGateway();
    const fs::path directory = home.path() / ".config/roridud";
    fs::create_directories(directory);
    std::ofstream(directory / "config.json") << configuration();
    fs::permissions(directory / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  // The user's keyring, unlocked, on the desktop's session bus; its files under this test's home.
  virtual void startKeyring() {
    ChildProgram keyring({"/usr/bin/gnome-keyring-daemon", "--unlock", "--components=secrets"},
                         programEnvironment(), "roridud-test");
    const auto started = keyring.waitForExit(processBudget);
    if (!started || !WIFEXITED(*started) || WEXITSTATUS(*started) != 0) {
      RORIDUD_SKIP_UNLESS_STARTED("gnome-keyring-daemon: " << keyring.errorOutput());
    }
    // The starter may return before the daemon it left owns the secret service's name: a program asking
    // meanwhile finds no secret service (on a loaded machine, within its first second).
    bool owned = false;
    for (auto bound = std::chrono::steady_clock::now() + processBudget;
         !owned && std::chrono::steady_clock::now() < bound;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      owned = secretServiceOwner().has_value();
    }
    ASSERT_TRUE(owned) << "gnome-keyring-daemon never owned the secret service's name: " << keyring.errorOutput();
  }

  // The gateway the program is configured with, and the configuration naming it.
  virtual std::unique_ptr<fixtures::FakeGatewayProcess> startGateway() {
    return std::make_unique<fixtures::FakeGatewayProcess>(RORIDUD_FAKE_GATEWAY, gatewayFiles.path(),
                                                          dictationScenario());
  }
  [[nodiscard]] virtual std::string configuration() const {
    return R"({"gateway_url":")" + gateway->httpURL() + R"(","token":")" + kGatewayToken + R"("})";
  }

  void TearDown() override {
    if (program) {
      program->signal(SIGTERM);
      (void)program->waitForExit(processBudget);
      // Its whole log once it has ended: what it said after the test stopped reading.
      if (HasFailure()) std::cerr << "the program's log:\n" << program->errorOutput();
    }
    // The keyring daemon left its starter behind: the bus names its process. It is gone, and the name free, before
    // the next test starts its own keyring on the same bus (a dying one still owning the name would take the
    // next program's items) and before this test's home, which holds its keyrings, is removed.
    if (const auto keyring = secretServiceOwner()) {
      ::kill(*keyring, SIGTERM);
      for (auto bound = std::chrono::steady_clock::now() + processBudget;
           secretServiceOwner() == keyring && std::chrono::steady_clock::now() < bound;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }


  // The desktop's bus and display, this test's home, sound server and login session.
  [[nodiscard]] std::map<std::string, std::optional<std::string>> programEnvironment() const {
    auto environment = desktop->childEnvironment();
    environment["HOME"] = home.path().string();
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      environment[variable] = std::nullopt;
    }
    environment["XDG_RUNTIME_DIR"] = runtime.path().string();
    environment["PULSE_SERVER"] = pulse.server();
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = logind.address();
    environment["XDG_SESSION_ID"] = "c1";
    for (const auto& [name, value] : extraEnvironment) environment[name] = value;
    return environment;
  }

  // The test editor with `field` focused, once this process sees that field focused in the frontmost application.
  std::unique_ptr<ChildProgram> startEditor(const std::string& field) {
    auto editor = std::make_unique<ChildProgram>(std::vector<std::string>{RORIDUD_TEST_EDITOR, field, "", "0"},
                                                 desktop->childEnvironment());
    EXPECT_TRUE(editor->waitForLine("ready", processBudget)) << editor->errorOutput();
    for (auto bound = std::chrono::steady_clock::now() + processBudget; std::chrono::steady_clock::now() < bound;
         std::this_thread::yield()) {
      const auto application = reader->frontmostApplication();
      if (application && application->pid == editor->pid() && reader->focusedElement(application->pid)) break;
    }
    return editor;
  }

  // The text of the field `pid` has focused once it equals `expected`, or its last text when the bound passed.
  std::optional<std::string> focusedText(std::int32_t pid, const std::string& expected) {
    std::optional<std::string> text;
    for (auto bound = std::chrono::steady_clock::now() + processBudget; std::chrono::steady_clock::now() < bound;
         std::this_thread::yield()) {
      if (const auto element = reader->focusedElement(pid)) {
        const auto count = reader->characterCount(*element);
        text = count ? reader->stringForRange(*element, {0, *count}) : std::nullopt;
        if (text == expected) break;
      }
    }
    return text;
  }

  // The tray's menu as `panel` reads it, which the program answers at all, and within a few seconds (the bus itself
  // waits 25 s for an answer): a main loop held by the keyring answers it late or never.
  static std::optional<e2e::TrayMenuEntry> answeredPromptly(e2e::StatusNotifierHost& panel, const std::string& item,
                                                            const std::string& menu) {
    const auto asked = std::chrono::steady_clock::now();
    auto root = panel.layout(item, menu);
    EXPECT_TRUE(root) << panel.error();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    return root;
  }

  // The program, started and ready for a dictation.
  void startProgram() {
    program = std::make_unique<ChildProgram>(std::vector<std::string>{RORIDUD_EXECUTABLE}, programEnvironment());
    ASSERT_TRUE(program->waitForLine(RoridudApp::kReadyLine, processBudget)) << program->errorOutput();
    ASSERT_TRUE(gateway->waitForRecords([](const auto& records) {
      return std::ranges::any_of(records, [](const json::Value& r) { return r.value("kind", "") == "text"; });
    })) << "the stream never connected: " << program->errorOutput();
  }

  // Taps the dictation key until the microphone's start fails, within the bound; false when it never did. A press
  // before the store has opened is refused and said; it is pressed again.
  bool tapUntilTheMicrophoneFails() {
    bool failed = false;
    for (auto bound = std::chrono::steady_clock::now() + processBudget;
         !failed && std::chrono::steady_clock::now() < bound;) {
      const std::size_t refusedBefore = loggedTimes("听写尚未就绪");
      tapDictationKey(display());
      bool refused = false;
      for (auto wait = std::chrono::steady_clock::now() + processBudget;
           !failed && !refused && std::chrono::steady_clock::now() < wait;) {
        failed = loggedTimes("听写麦克风准备失败") > 0;
        refused = loggedTimes("听写尚未就绪") > refusedBefore;
      }
      if (refused) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // else it reads as chatter
    }
    return failed;
  }

  // How many times the program's log holds `line` so far.
  std::size_t loggedTimes(const std::string& line) {
    (void)program->waitForLine("\x01", std::chrono::milliseconds(20));  // reads what it wrote meanwhile
    const std::string log = program->errorOutput();
    std::size_t found = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    return found;
  }

  [[nodiscard]] std::size_t gatewayCount(std::string_view kind, std::string_view type = {}) const {
    return static_cast<std::size_t>(std::ranges::count_if(gateway->records(), [&](const json::Value& record) {
      if (record.value("kind", "") != kind) return false;
      return type.empty() || json::parse(record["text"].get<std::string>()).value("type", "") == type;
    }));
  }

  // The voice, played into the null sink whose monitor is the microphone. It plays for two minutes: an idle null
  // sink is suspended, and its monitor then gives the microphone nothing at all.
  void startSpeaking() {
    const fs::path voice = gatewayFiles.path() / "voice.raw";
    std::string pcm(5'760'000, '\0');
    std::uint32_t state = 0x2468'ace1;
    for (auto& byte : pcm) {
      state = state * 1'103'515'245u + 12'345u;
      byte = static_cast<char>(state >> 16);
    }
    std::ofstream(voice, std::ios::binary) << pcm;
    speaker = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/pacat", "--server=" + pulse.server(), "--device=nul", "--raw",
                                 "--format=s16le", "--rate=24000", "--channels=1", voice.string()},
        std::map<std::string, std::optional<std::string>>{});
  }

  // The PCM the gateway received, frame headers left out (48,000 bytes a second).
  [[nodiscard]] std::size_t gatewayAudioBytes() const {
    std::size_t bytes = 0;
    for (const json::Value& record : gateway->records()) {
      if (record.value("kind", "") != "binary") continue;
      const auto size = record.value("size", std::size_t{0});
      bytes += size - std::min(size, TurnAudioFrame::headerBytes);
    }
    return bytes;
  }

  // Presses with `press` until a turn starts and a second of its audio reached the gateway, far past the shortest
  // recording that is not dropped as a misfire however slowly this process runs. A press before the store has
  // opened is refused and said; `refused` then lets the key go and it is pressed again.
  void startTurn(const std::function<void()>& press, const std::function<void()>& refused = {}) {
    // Until the program says the press started nothing (the store not open yet, or the microphone that gave no
    // audio), a microphone slow to start is waited for: pressed again, a tap would end the turn it started.
    const auto refusals = [this] { return loggedTimes("听写尚未就绪") + loggedTimes("听写麦克风准备失败"); };
    bool started = false;
    for (auto bound = std::chrono::steady_clock::now() + processBudget; !started && std::chrono::steady_clock::now() < bound;) {
      const std::size_t refusedBefore = refusals();
      press();
      bool refusedNow = false;
      (void)gateway->waitForRecords([&](const auto&) {
        started = gatewayCount("text", "turn.start") > 0;
        refusedNow = !started && refusals() > refusedBefore;
        return started || refusedNow;
      });
      if (!refusedNow) continue;
      if (refused) refused();
      // Pressed again at once, the key would read as chattering and the press be dropped.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(started) << "no turn started: " << program->errorOutput();
    ASSERT_TRUE(gateway->waitForRecords([this](const auto&) { return gatewayAudioBytes() >= 48'000; }))
        << "no audio reached the gateway: " << program->errorOutput();
  }

  void awaitCommit() {
    ASSERT_TRUE(gateway->waitForRecords([this](const auto&) { return gatewayCount("text", "turn.commit") == 1; }))
        << "the turn was never committed: " << program->errorOutput();
  }

  [[nodiscard]] std::string display() const { return desktop->childEnvironment().at("DISPLAY").value(); }

  // Tap, speak, tap again: the turn is committed.
  void dictate(const std::function<void()>& beforeSecondTap = {}) {
    startSpeaking();
    startTurn([this] { tapDictationKey(display()); });
    if (HasFatalFailure()) return;
    if (beforeSecondTap) beforeSecondTap();
    tapDictationKey(display());
    awaitCommit();
  }

  // Starts the program with an empty copy of `soname` (which the loader cannot load) first on the library path.
  void startBesideAnUnloadable(const char* soname, const TemporaryDirectory& libraries) {
    std::ofstream(libraries.path() / soname).flush();
    extraEnvironment["LD_LIBRARY_PATH"] = libraries.path().string();
    program = std::make_unique<ChildProgram>(std::vector<std::string>{RORIDUD_EXECUTABLE}, programEnvironment());
  }

  static inline std::unique_ptr<AccessibilitySession> desktop;
  static inline std::unique_ptr<AtspiAccessibilityBackend> reader;
  TemporaryDirectory home;
  TemporaryDirectory runtime;
  TemporaryDirectory gatewayFiles;
  PulseAudioTestDaemon pulse;
  MockLogind logind;
  // What the program's environment has besides the desktop's, this test's and the sound server's.
  std::map<std::string, std::optional<std::string>> extraEnvironment;
  std::unique_ptr<fixtures::FakeGatewayProcess> gateway;
  std::unique_ptr<ChildProgram> speaker;
  std::unique_ptr<ChildProgram> program;
};

TEST_F(RoridudDictationTest, ATappedDictationLandsInTheFocusedFieldExactlyOnce) {
  startProgram();
  auto editor = startEditor("line");
  dictate();
  ASSERT_TRUE(program->waitForLine("已上屏 ", processBudget)) << program->errorOutput();
  EXPECT_EQ(focusedText(editor->pid(), dictatedText), dictatedText) << program->errorOutput();
  // No "tts_url": the program runs as before and says once that answers are not heard.
  const std::string output = program->errorOutput();
  const std::string unheard = "未配置语音服务（tts_url）；回答只显示和保留，不朗读";
  EXPECT_NE(output.find(unheard), std::string::npos) << output;
  EXPECT_EQ(output.find(unheard), output.rfind(unheard)) << output;
}

// docs/user/gateway.md followed as written: the test gateway started by the page's command in the folder the program
// was built in (a folder of the test's own whose build/default/tools/fake-gateway is the one built here), with the
// page's scenario saved where the page says, on the page's port; a dictation types the page's transcript.
class RoridudGatewayPageTest : public RoridudDictationTest {
 protected:
  ~RoridudGatewayPageTest() override {
    if (portHeld >= 0) ::close(portHeld);
  }

  void TearDown() override {
    RoridudDictationTest::TearDown();
    // The port is free before another suite waiting on the lock takes it.
    gateway.reset();
  }

  // The page's port is one for the whole machine: a second checkout's suite following the same page at the same
  // moment (two worktrees tested side by side) waits here for this one's gateway to end instead of failing to bind.
  void holdThePagesPort() {
    portHeld = ::open("/tmp/roridud-gateway-page-port-8765.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (portHeld < 0) throw std::runtime_error(std::string("the page port's lock: ") + std::strerror(errno));
    const auto bound = std::chrono::steady_clock::now() + processBudget;
    while (::flock(portHeld, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        throw std::runtime_error(std::string("the page port's lock: ") + std::strerror(errno));
      }
      if (std::chrono::steady_clock::now() >= bound) {
        throw std::runtime_error("another test on this machine held the page's port 8765 for the whole budget");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::unique_ptr<fixtures::FakeGatewayProcess> startGateway() override {
    holdThePagesPort();
    const std::string page = readMarkdownPage(checkoutPath("docs/user/gateway.md"));
    const std::vector<MarkdownBlock> scenarios = markdownBlocksIn(page, "json");
    const std::vector<std::string> commands = markdownShellBlocks(page);
    // The build, then the start: a page that shows other steps is not the one this test follows.
    if (scenarios.size() != 1 || commands.size() != 2 ||
        commands[0].find("--target roridud_fake_gateway") == std::string::npos ||
        !commands[1].starts_with("build/default/tools/fake-gateway ")) {
      throw std::runtime_error("docs/user/gateway.md's steps changed");
    }
    const json::Value scenario = json::parse(scenarios[0].text);
    for (const json::Value& rule : scenario.at("connections").at(0).at("rules")) {
      if (rule.at("on") == "turn.commit") pageText = rule.at("do").at(0).at("send").at("final_text");
    }
    std::ofstream(home.path() / "fake-gateway.json") << scenarios[0].text;
    fs::create_directories(checkout.path() / "build/default/tools");
    fs::create_symlink(RORIDUD_FAKE_GATEWAY, checkout.path() / "build/default/tools/fake-gateway");
    // exec: the shell becomes the gateway, which the fixture ends.
    return std::make_unique<fixtures::FakeGatewayProcess>(
        std::vector<std::string>{"/usr/bin/env", "HOME=" + home.path().string(), "/bin/bash", "-c",
                                 "cd '" + checkout.path().string() + "' && exec " + commands[1]},
        home.path() / "fake-gateway.jsonl");
  }

  TemporaryDirectory checkout;
  std::string pageText;
  int portHeld = -1;
};

TEST_F(RoridudGatewayPageTest, TheTestGatewayStartedAsThePageSaysTypesThePagesTranscript) {
  ASSERT_EQ(gateway->httpURL(), "http://127.0.0.1:8765") << "the page's gateway URL";
  ASSERT_FALSE(pageText.empty());
  startProgram();
  auto editor = startEditor("line");
  dictate();
  ASSERT_TRUE(program->waitForLine("已上屏 ", processBudget)) << program->errorOutput();
  EXPECT_EQ(focusedText(editor->pid(), pageText), pageText) << program->errorOutput();
}

// A microphone that opens and gives nothing (the sound server's source suspended): the tapped start fails while the
// user would still be talking, and the tap meant to end that utterance only acknowledges the failure: it starts no
// recording and sends the gateway nothing. The press after it, with the microphone giving sound again, records.
TEST_F(RoridudDictationTest, TheTapAfterAMicrophoneThatFailedToStartStartsNothing) {
  ASSERT_TRUE(pulse.pactl({"suspend-sink", "nul", "1"}));
  startProgram();
  auto editor = startEditor("line");
  const bool failed = tapUntilTheMicrophoneFails();
  ASSERT_TRUE(failed) << "the start never failed: " << program->errorOutput();
  const std::size_t sent = gatewayCount("text");
  const std::size_t audio = gatewayAudioBytes();

  tapDictationKey(display());  // meant as "stop"
  const char* acknowledged = "麦克风启动失败后的按键只作确认，未开始录音";
  for (auto bound = std::chrono::steady_clock::now() + processBudget;
       loggedTimes(acknowledged) == 0 && loggedTimes("听写麦克风准备失败") == 1 && gatewayCount("text") == sent &&
       std::chrono::steady_clock::now() < bound;) {
  }
  EXPECT_EQ(loggedTimes(acknowledged), 1U) << program->errorOutput();
  EXPECT_EQ(loggedTimes("听写麦克风准备失败"), 1U) << "the closing tap started a recording: " << program->errorOutput();
  EXPECT_EQ(gatewayCount("text"), sent);
  EXPECT_EQ(gatewayAudioBytes(), audio);

  ASSERT_TRUE(pulse.pactl({"suspend-sink", "nul", "0"}));
  dictate();
  ASSERT_TRUE(program->waitForLine("已上屏 ", processBudget)) << program->errorOutput();
  EXPECT_EQ(focusedText(editor->pid(), dictatedText), dictatedText) << program->errorOutput();
}

// The sound server's default source is the monitor of its output, beside the desktop's microphone. The tray's
// microphone row says so and names that microphone, instead of "已允许" or "only a monitor", and a tapped dictation
// does not start on what the computer plays: nothing reaches the gateway.
TEST_F(RoridudDictationTest, ASinksMonitorIsNeitherShownNorRecordedAsTheMicrophone) {
  ASSERT_TRUE(pulse.pactl({"set-default-source", "nul.monitor"}));
  e2e::StatusNotifierHost panel(desktop->childEnvironment().at("DBUS_SESSION_BUS_ADDRESS").value_or(""));
  ASSERT_EQ(panel.error(), "");
  startProgram();
  const auto item = panel.awaitItem(program->pid());
  ASSERT_TRUE(item) << "the program never registered a tray item: " << program->errorOutput();
  const auto menu = panel.menuPath(*item);
  ASSERT_TRUE(menu) << panel.error();
  const std::function<bool(const e2e::TrayMenuEntry&, const std::string&)> shows =
      [&](const e2e::TrayMenuEntry& entry, const std::string& text) {
        return entry.label.find(text) != std::string::npos ||
               std::ranges::any_of(entry.children, [&](const e2e::TrayMenuEntry& child) { return shows(child, text); });
      };
  // The desktop's microphone is there beside the monitor: the row names it instead of saying there is only the monitor.
  const std::string row = "麦克风 · " + microphoneOutputMonitorRow(std::string(PulseAudioTestDaemon::kMicrophone));
  bool shown = false;
  for (auto bound = std::chrono::steady_clock::now() + processBudget; !shown && std::chrono::steady_clock::now() < bound;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    const auto root = panel.layout(*item, *menu);
    shown = root && shows(*root, row);
    if (root && shows(*root, "麦克风 · 已允许")) break;
  }
  EXPECT_TRUE(shown) << "the row never said the microphone is an output's monitor: " << program->errorOutput();

  startSpeaking();
  const bool failed = tapUntilTheMicrophoneFails();
  EXPECT_TRUE(failed) << "the dictation started on the output's monitor: " << program->errorOutput();
  EXPECT_EQ(gatewayAudioBytes(), 0U);
  ASSERT_TRUE(pulse.pactl({"set-default-source", PulseAudioTestDaemon::kMicrophone}));
}

TEST_F(RoridudDictationTest, AFieldThatLostTheFocusGetsNothingAndTheTextIsKeptForTheSlip) {
  startProgram();
  auto editor = startEditor("area");
  dictate([&] {
    editor->signal(SIGUSR1);
    ASSERT_TRUE(editor->waitForLine("moved", processBudget)) << editor->errorOutput();
  });
  bool kept = false;
  for (auto bound = std::chrono::steady_clock::now() + processBudget; !kept && std::chrono::steady_clock::now() < bound;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    kept = !keptAnswerFiles(home.path()).empty();
  }
  EXPECT_TRUE(kept) << "the text was not kept for the result slip: " << program->errorOutput();
  EXPECT_FALSE(anyFileHolds(home.path(), dictatedText)) << "kept in plain";
  EXPECT_EQ(focusedText(editor->pid(), ""), "") << "the field that has the focus now got nothing";
  EXPECT_EQ(program->errorOutput().find("已上屏"), std::string::npos) << program->errorOutput();
}

// SQLite is opened at the store's first use, not with the program. A copy the loader cannot load (first on the
// library path, and empty) leaves the store closed: the program says so, with its reason, and still starts.
TEST_F(RoridudDictationTest, AnUnloadableSqliteLeavesTheStoreClosedAndTheProgramRunning) {
  const TemporaryDirectory libraries;
  startBesideAnUnloadable("libsqlite3.so.0", libraries);
  ASSERT_TRUE(program->waitForLine(RoridudApp::kReadyLine, processBudget)) << program->errorOutput();
  ASSERT_TRUE(program->waitForLine("本机加密身份或存储不可用", processBudget)) << program->errorOutput();
  EXPECT_NE(program->errorOutput().find("（store_open_"), std::string::npos) << program->errorOutput();
}

// Tesseract is opened when screen text is first recognized, not with the program: a copy the loader cannot load
// leaves the program starting (the loader would refuse the whole program before main).
TEST_F(RoridudDictationTest, AnUnloadableTesseractLeavesTheProgramStarting) {
  const TemporaryDirectory libraries;
  startBesideAnUnloadable("libtesseract.so.5", libraries);
  EXPECT_TRUE(program->waitForLine(RoridudApp::kReadyLine, processBudget)) << program->errorOutput();
}

constexpr const char* kQuestion = "What is two plus two?";
constexpr const char* kAnswer = "Two plus two is four.";

// A held question answered aloud: the gateway hears the question and its agent loop answers; the program renders
// the answer through tools/fake-tts with the key the user put in the keyring, and plays it on the default sink, a
// null sink of its own whose monitor is recorded. Both servers speak TLS with certificates of a CA made for the
// test, which the program trusts through SSL_CERT_FILE, as it would an organisation's CA.
class RoridudSpokenAnswerTest : public RoridudDictationTest {
 protected:
  void SetUp() override {
    extraEnvironment["SSL_CERT_FILE"] = tts.authority().string();
    RoridudDictationTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!speechKeyStored) return useAnswerSink();
    // As the user would, with the attribute that names the program's own kind of item. The daemon makes its login
    // keyring after it answers the unlock: until then the default collection is not there yet.
    bool stored = false;
    std::string refusal;
    for (auto bound = std::chrono::steady_clock::now() + processBudget; !stored && std::chrono::steady_clock::now() < bound;) {
      ChildProgram store({"/usr/bin/secret-tool", "store", "--label=Roridud speech service", "xdg:schema",
                          "org.roridud.GenericPassword", "service", "agent-voice-fish", "account",
                          ::getpwuid(::geteuid())->pw_name},
                         programEnvironment(), "fish-key-0001");
      const auto status = store.waitForExit(processBudget);
      stored = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
      if (!stored) {
        refusal = store.errorOutput();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_TRUE(stored) << refusal;
    useAnswerSink();
  }

  // The answer plays on a sink of its own, the microphone stays the monitor of the one the voice plays into.
  void useAnswerSink() {
    ASSERT_TRUE(pulse.pactl({"load-module", "module-null-sink", "sink_name=heard", "rate=24000", "channels=1"}))
        << pulse.pactlFailure();
    ASSERT_TRUE(pulse.pactl({"set-default-sink", "heard"})) << pulse.pactlFailure();
    ASSERT_TRUE(pulse.pactl({"set-default-source", PulseAudioTestDaemon::kMicrophone})) << pulse.pactlFailure();
  }

  std::unique_ptr<fixtures::FakeGatewayProcess> startGateway() override {
    // The speech service's certificate names 127.0.0.1 too: one authority for both servers.
    const std::string dir = ttsFiles.path().string();
    json::Value scenario = dictationScenario();
    const json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({kAnswer})}};
    scenario["agent"] = json::Value{{"scripts", json::Value{{kQuestion, answer}}}};
    for (auto& rule : scenario["connections"][0]["rules"]) {
      if (rule.value("on", "") == "protocol.hello") rule["do"][0]["send"]["features"] = json::Value::array({"agent_loop_v2"});
      if (rule.value("on", "") != "turn.commit") continue;
      rule["do"][0]["send"]["raw_text"] = kQuestion;
      rule["do"][0]["send"]["final_text"] = kQuestion;
    }
    return std::make_unique<fixtures::FakeGatewayProcess>(
        RORIDUD_FAKE_GATEWAY, gatewayFiles.path(), scenario,
        fixtures::FakeGatewayProcess::Tls{dir + "/chain.pem", dir + "/key.pem"},
        std::vector<std::string>{"--oracle", RORIDUD_AGENT_LOOP_ORACLE});
  }
  [[nodiscard]] std::string configuration() const override {
    return R"({"gateway_url":"https://127.0.0.1:)" + std::to_string(gateway->port()) + R"(","token":")" +
           kGatewayToken + R"(","tts_url":"https://)" + tts.host() + R"("})";
  }

  // Holds the key while the voice plays and lets it go once the audio reached the gateway; the X server holds
  // the release back long enough that the press is a hold whatever the pace of this process.
  void ask() {
    startSpeaking();
    const auto press = [this] { ASSERT_TRUE(sendKeyEvents(display().c_str(), kControlRKeysym, {{XCB_KEY_PRESS}})); };
    const auto letGo = [this] { ASSERT_TRUE(sendKeyEvents(display().c_str(), kControlRKeysym, {{XCB_KEY_RELEASE}})); };
    startTurn(press, letGo);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(sendKeyEvents(display().c_str(), kControlRKeysym, {{XCB_KEY_RELEASE, 500}}));
    awaitCommit();
  }

  // Whether the service's tone, a second of it, reached the loudspeaker (most of it), within the bound.
  static bool heardTheAnswer(MonitorRecording& recording) {
    for (auto bound = std::chrono::steady_clock::now() + processBudget; std::chrono::steady_clock::now() < bound;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      const auto samples = recording.samples();
      if (std::ranges::count_if(samples, [](std::int16_t sample) { return std::abs(sample) > 1'000; }) > 12'000) {
        return true;
      }
    }
    return false;
  }

  // The requests the speech service received for `text`.
  [[nodiscard]] std::size_t renders(const std::string& text) const {
    return static_cast<std::size_t>(std::ranges::count_if(tts.records(), [&](const json::Value& record) {
      return json::parse(record["body"].get<std::string>()).value("text", "") == text;
    }));
  }

  [[nodiscard]] std::string requestedTexts() const {
    std::string texts;
    for (const json::Value& record : tts.records()) {
      texts += "\n  " + json::parse(record["body"].get<std::string>()).value("text", "");
    }
    return texts;
  }

  TemporaryDirectory ttsFiles;
  fixtures::FakeTtsProcess tts{RORIDUD_FAKE_TTS, ttsFiles.path(), "none"};
  // Whether the user put the speech service's key in the keyring before the program starts.
  bool speechKeyStored = true;
};

TEST_F(RoridudSpokenAnswerTest, AHeldQuestionsAnswerIsHeard) {
  startProgram();
  MonitorRecording recording(pulse.server(), gatewayFiles.path() / "heard.raw", "heard");
  ASSERT_TRUE(recording.started());
  ask();
  EXPECT_TRUE(heardTheAnswer(recording)) << "no answer was heard: " << program->errorOutput();
  EXPECT_EQ(renders(kAnswer), 1u) << "the service was asked for: " << requestedTexts();
  EXPECT_EQ(program->errorOutput().find("未配置语音服务"), std::string::npos);
  // Everything the answer's speech did, to its end, as the program's own session state tells it.
  program->signal(SIGTERM);
  ASSERT_TRUE(program->waitForExit(processBudget).has_value());
  EXPECT_EQ(program->errorOutput().find("真相校验分歧"), std::string::npos) << program->errorOutput();
}

// Started while no sound server runs, the program says it cannot speak; once a server appears it speaks the next
// answer without a restart, as the microphone works again with it.
TEST_F(RoridudSpokenAnswerTest, StartedWithoutASoundServerItSpeaksOnceOneAppears) {
  ASSERT_TRUE(pulse.pactl({"exit"}));
  startProgram();
  EXPECT_TRUE(program->waitForLine("没有可用的声音输出", processBudget)) << program->errorOutput();

  ASSERT_TRUE(pulse.restart()) << pulse.log();
  ASSERT_TRUE(pulse.pactl({"load-module", "module-null-sink", "sink_name=heard", "rate=24000", "channels=1"}))
      << pulse.pactlFailure() << "\n" << pulse.log();
  ASSERT_TRUE(pulse.pactl({"set-default-sink", "heard"})) << pulse.pactlFailure();
  ASSERT_TRUE(pulse.pactl({"set-default-source", PulseAudioTestDaemon::kMicrophone})) << pulse.pactlFailure();
  ASSERT_TRUE(program->waitForLine("声音输出已可用", processBudget)) << program->errorOutput();
  MonitorRecording recording(pulse.server(), gatewayFiles.path() / "heard.raw", "heard");
  ASSERT_TRUE(recording.started());
  ask();
  EXPECT_TRUE(heardTheAnswer(recording)) << "no answer was heard: " << program->errorOutput();
}

// Under AddressSanitizer, a program quit while a keyring prompt is open leaves Qt's tray calls and GLib's keyring
// call in flight; only those libraries' allocations are let go.
void letQuitWithAPromptOpenLeave(const std::filesystem::path& home,
                                 std::map<std::string, std::optional<std::string>>& environment) {
  environment["LSAN_OPTIONS"] = testing::leakSuppressions(home, testing::kDesktopLibrariesThatKeepAllocations);
}

// The speech service's key is behind an unlock prompt nobody answers: tools/keyring-double keeps that one item
// locked and serves the program's others. The program asks for it as it renders its phrases once ready, and again
// for a held question's answer; a panel on the session bus reads the program's tray meanwhile.
class RoridudLockedSpeechKeyTest : public RoridudSpokenAnswerTest {
 protected:
  void SetUp() override {
    speechKeyStored = false;
    letQuitWithAPromptOpenLeave(home.path(), extraEnvironment);
    RoridudSpokenAnswerTest::SetUp();
  }

  void startKeyring() override {
    keyring = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/python3",
                                 roridud::testing::checkoutPath("tools/keyring-double/keyring_double.py"), "--locked",
                                 "agent-voice-fish"},
        programEnvironment());
    ASSERT_TRUE(keyring->waitForLine("secret service ready", processBudget)) << keyring->errorOutput();
  }

  // Whether the item or its menu has an entry whose text holds `text`.
  static bool shows(const e2e::TrayMenuEntry& entry, const std::string& text) {
    if (entry.label.find(text) != std::string::npos) return true;
    return std::ranges::any_of(entry.children, [&](const e2e::TrayMenuEntry& child) { return shows(child, text); });
  }

  std::unique_ptr<ChildProgram> keyring;
};

// The main loop never waits with the keyring: with the prompt open, the tray answers the panel, the question is
// heard, and its answer, which waits for the key, ends as a missing key would once the wait is over, said on the
// tray as the service's other failures are; then a quit ends the program. The main loop used to read the key itself
// and stopped at the prompt, the tray, the key and everything else with it.
TEST_F(RoridudLockedSpeechKeyTest, APromptNobodyAnswersForTheSpeechKeyHoldsNeitherTheTrayNorTheQuestion) {
  e2e::StatusNotifierHost panel(desktop->childEnvironment().at("DBUS_SESSION_BUS_ADDRESS").value_or(""));
  ASSERT_EQ(panel.error(), "");
  startProgram();
  ASSERT_TRUE(keyring->waitForLine("secret service asked: SearchItems agent-voice-fish", processBudget))
      << keyring->errorOutput();
  ASSERT_TRUE(keyring->waitForLine("prompt asked: Prompt", processBudget)) << keyring->errorOutput();
  const auto item = panel.awaitItem(program->pid());
  ASSERT_TRUE(item) << "the program never registered a tray item: " << program->errorOutput();
  const auto menu = panel.menuPath(*item);
  ASSERT_TRUE(menu) << panel.error();
  const auto answersThePanel = [&] { return answeredPromptly(panel, *item, *menu); };
  ASSERT_TRUE(answersThePanel());

  ask();
  if (HasFatalFailure()) return;
  bool said = false;
  for (auto bound = std::chrono::steady_clock::now() + processBudget;
       !said && std::chrono::steady_clock::now() < bound && !HasFailure();
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    const auto root = answersThePanel();
    said = root && shows(*root, "Fish Audio 暂不可用");
  }
  EXPECT_TRUE(said) << "the answer's failure was never shown: " << program->errorOutput();
  EXPECT_GT(loggedTimes("播报未播出：failed"), 0u);
  EXPECT_EQ(renders(kAnswer), 0u);
  EXPECT_EQ(keyring->errorOutput().find("prompt asked: Dismiss"), std::string::npos) << "a prompt was dismissed";

  program->signal(SIGTERM);
  const auto status = program->waitForExit(processBudget);
  ASSERT_TRUE(status.has_value()) << "the program still waits for the keyring: " << program->errorOutput();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "ended with status " << *status << "\n"
                                                                 << program->errorOutput();
}

// A signed voice catalog on file, installed with the key that signed it, and the record that guards it against
// rollback in a keyring whose unlock prompt nobody answers.
class RoridudLockedCatalogFreshnessTest : public RoridudDictationTest {
 protected:
  void SetUp() override {
    letQuitWithAPromptOpenLeave(home.path(), extraEnvironment);
    RoridudDictationTest::SetUp();
  }

  void startKeyring() override {
    keyring = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/python3",
                                 roridud::testing::checkoutPath("tools/keyring-double/keyring_double.py"), "--locked",
                                 freshnessService()},
        programEnvironment());
    ASSERT_TRUE(keyring->waitForLine("secret service ready", processBudget)) << keyring->errorOutput();
  }

  static std::string freshnessService() {
    return KeychainVoiceCatalogFreshnessStore(std::string(KeychainVoiceCatalogFreshnessStore::productionService),
                                              nullptr)
        .itemService();
  }

  std::unique_ptr<ChildProgram> keyring;
  TemporaryDirectory prefix;
};

// The catalog is verified away from the main loop: while its freshness record waits on the prompt, the tray answers
// the panel and a click on a voice, the launch becomes ready, and the voices are those of a catalog not verified
// yet (the signed male voice not offered); then a quit ends the program. The main loop used to read the record
// itself as the launch built the voices, and stopped at the prompt, the tray, the key and everything else with it.
TEST_F(RoridudLockedCatalogFreshnessTest, APromptNobodyAnswersForTheCatalogsFreshnessHoldsNeitherTheTrayNorTheLaunch) {
  const auto signer = catalog_test::TestSigningKey::numbered(3, "catalog-signing-key-3");
  catalog_test::writeSignedCatalogFile(home.path(), signer, 5);
  const fs::path executable = catalog_test::installTrustingSigner(
      prefix.path(), signer, {fs::path(RORIDUD_EXECUTABLE), fs::path(RORIDUD_SNAPSHOT_HELPER)});
  e2e::StatusNotifierHost panel(desktop->childEnvironment().at("DBUS_SESSION_BUS_ADDRESS").value_or(""));
  ASSERT_EQ(panel.error(), "");
  program = std::make_unique<ChildProgram>(std::vector<std::string>{executable.string()}, programEnvironment());
  ASSERT_TRUE(keyring->waitForLine("secret service asked: SearchItems " + freshnessService(), processBudget))
      << keyring->errorOutput() << program->errorOutput();
  ASSERT_TRUE(keyring->waitForLine("prompt asked: Prompt", processBudget)) << keyring->errorOutput();
  const auto item = panel.awaitItem(program->pid());
  ASSERT_TRUE(item) << "the program never registered a tray item: " << program->errorOutput();
  const auto menu = panel.menuPath(*item);
  ASSERT_TRUE(menu) << panel.error();
  ASSERT_TRUE(answeredPromptly(panel, *item, *menu));

  const std::string female =
      VoiceProfileCatalog::builtIn(std::nullopt, 1, 1).profile(VoiceProfileID::femaleOriginal).displayName();
  const std::string signedMale = catalog_test::maleProfile().value("display_name", "");
  std::optional<e2e::TrayMenuEntry> root;
  const auto voicesShown = [&] {
    const e2e::TrayMenuEntry* chosen = root ? root->find(female) : nullptr;
    return chosen != nullptr && chosen->toggleState == 1;
  };
  for (auto bound = std::chrono::steady_clock::now() + processBudget;
       !voicesShown() && std::chrono::steady_clock::now() < bound && !HasFailure();
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    root = answeredPromptly(panel, *item, *menu);
  }
  ASSERT_TRUE(voicesShown()) << "the voices were never shown: " << program->errorOutput();
  EXPECT_EQ(root->find(signedMale), nullptr) << "a voice of a catalog not verified is offered";
  const e2e::TrayMenuEntry* male = root->find("男声 · 尚未配置");
  ASSERT_NE(male, nullptr);
  EXPECT_FALSE(male->enabled);
  ASSERT_TRUE(panel.click(*item, *menu, root->find(female)->id)) << panel.error();
  EXPECT_TRUE(answeredPromptly(panel, *item, *menu));
  EXPECT_TRUE(program->waitForLine(RoridudApp::kReadyLine, processBudget)) << program->errorOutput();
  EXPECT_EQ(keyring->errorOutput().find("prompt asked: Dismiss"), std::string::npos) << "a prompt was dismissed";

  program->signal(SIGTERM);
  const auto status = program->waitForExit(processBudget);
  ASSERT_TRUE(status.has_value()) << "the program still waits for the keyring: " << program->errorOutput();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "ended with status " << *status << "\n"
                                                                 << program->errorOutput();
}

}  // namespace
}  // namespace roridud
