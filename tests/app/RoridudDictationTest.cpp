// The real `roridud` program doing its main job on a private desktop (Xvfb, openbox, the AT-SPI bus, an unlocked
// keyring, a private PulseAudio whose default source is the monitor of a null sink): the user taps the dictation key
// (XTest), speaks (pacat plays into the null sink), taps again, the loopback gateway answers with a final, and the
// text lands in the Qt test editor's field exactly once. When the focus moved to another field first, nothing is
// written: the text is kept for the result slip among the owner's sealed recent results, never in plain.

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/RoridudApp.hpp"
#include "base/Json.hpp"
#include "gateway/support/FakeGatewayProcess.hpp"
#include "platform/linux/AtspiAccessibilityBackend.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/MockLogind.hpp"
#include "support/ProcessBudget.hpp"
#include "support/PulseAudioTestDaemon.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/XTestTyping.hpp"

namespace roridud {
namespace {

using namespace roridud::testing;
namespace fs = std::filesystem;

const std::string dictatedText = "你好，Roridud 上屏测试";

// Control_R, the default dictation key, tapped through XTest: held 0.2 s, longer than a bouncing key's chatter
// (0.08 s, whose release is ignored) and shorter than a tap's limit (0.35 s). The X server itself holds the
// release back (XTest's delay), so a loaded test process cannot stretch the tap into a hold.
void tapDictationKey(const std::string& display) {
  constexpr std::uint32_t holdMilliseconds = 200;
  ASSERT_TRUE(sendKeyEvents(display.c_str(), kControlRKeysym,
                            {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, holdMilliseconds}}));
}

// The owner's kept answers: sealed files in the data folder's "LastResponses".
std::vector<fs::path> keptAnswerFiles(const fs::path& home) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(home / ".local/share/roridud/LastResponses", error)) {
    if (entry.is_regular_file(error)) files.push_back(entry.path());
  }
  return files;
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
    // The user's keyring, unlocked, on the desktop's session bus; its files under this test's home.
    ChildProgram keyring({"/usr/bin/gnome-keyring-daemon", "--unlock", "--components=secrets"},
                         programEnvironment(), "roridud-test");
    const auto started = keyring.waitForExit(processBudget);
    if (!started || !WIFEXITED(*started) || WEXITSTATUS(*started) != 0) {
      RORIDUD_SKIP_UNLESS_STARTED("gnome-keyring-daemon: " << keyring.errorOutput());
    }
    const fs::path directory = home.path() / ".config/roridud";
    fs::create_directories(directory);
    std::ofstream(directory / "config.json")
        << R"({"gateway_url":")" + gateway.httpURL() + R"(","token":"q7Rz-Kp2_Vx9.Lm4~Tn8"})";
    fs::permissions(directory / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  void TearDown() override {
    if (program) {
      program->signal(SIGTERM);
      (void)program->waitForExit(processBudget);
    }
    // The keyring daemon left its starter behind: the bus names its process.
    if (FILE* pipe = ::popen("dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                             "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets "
                             "2>/dev/null",
                             "r")) {
      char line[256] = {};
      std::string reply;
      while (std::fgets(line, sizeof line, pipe) != nullptr) reply += line;
      ::pclose(pipe);
      if (const auto at = reply.find("uint32 "); at != std::string::npos) ::kill(std::stoi(reply.substr(at + 7)), SIGTERM);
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

  // The program, started and ready for a dictation.
  void startProgram() {
    program = std::make_unique<ChildProgram>(std::vector<std::string>{RORIDUD_EXECUTABLE}, programEnvironment());
    ASSERT_TRUE(program->waitForLine(RoridudApp::kReadyLine, processBudget)) << program->errorOutput();
    ASSERT_TRUE(gateway.waitForRecords([](const auto& records) {
      return std::ranges::any_of(records, [](const json::Value& r) { return r.value("kind", "") == "text"; });
    })) << "the stream never connected: " << program->errorOutput();
  }

  [[nodiscard]] std::size_t gatewayCount(std::string_view kind, std::string_view type = {}) const {
    return static_cast<std::size_t>(std::ranges::count_if(gateway.records(), [&](const json::Value& record) {
      if (record.value("kind", "") != kind) return false;
      return type.empty() || json::parse(record["text"].get<std::string>()).value("type", "") == type;
    }));
  }

  // Tap, speak into the null sink, tap again: the turn is committed. A tap before the store has opened is refused
  // and said; it is tapped again then. The voice plays for two minutes: an idle null sink is suspended, and its
  // monitor then gives the microphone nothing at all.
  void dictate(const std::function<void()>& beforeSecondTap = {}) {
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
    bool started = false;
    for (auto bound = std::chrono::steady_clock::now() + processBudget; !started && std::chrono::steady_clock::now() < bound;) {
      tapDictationKey(desktop->childEnvironment().at("DISPLAY").value());
      started = gateway.waitForRecords([this](const auto&) { return gatewayCount("text", "turn.start") > 0; },
                                       std::chrono::seconds(3));
    }
    ASSERT_TRUE(started) << "no dictation started: " << program->errorOutput();
    ASSERT_TRUE(gateway.waitForRecords([this](const auto&) { return gatewayCount("binary") >= 3; }))
        << "no audio reached the gateway: " << program->errorOutput();
    if (beforeSecondTap) beforeSecondTap();
    tapDictationKey(desktop->childEnvironment().at("DISPLAY").value());
    ASSERT_TRUE(gateway.waitForRecords([this](const auto&) { return gatewayCount("text", "turn.commit") == 1; }))
        << "the turn was never committed: " << program->errorOutput();
  }

  static inline std::unique_ptr<AccessibilitySession> desktop;
  static inline std::unique_ptr<AtspiAccessibilityBackend> reader;
  TemporaryDirectory home;
  TemporaryDirectory runtime;
  TemporaryDirectory gatewayFiles;
  PulseAudioTestDaemon pulse;
  MockLogind logind;
  fixtures::FakeGatewayProcess gateway{RORIDUD_FAKE_GATEWAY, gatewayFiles.path(), dictationScenario()};
  std::unique_ptr<ChildProgram> speaker;
  std::unique_ptr<ChildProgram> program;
};

TEST_F(RoridudDictationTest, ATappedDictationLandsInTheFocusedFieldExactlyOnce) {
  startProgram();
  auto editor = startEditor("line");
  dictate();
  ASSERT_TRUE(program->waitForLine("已上屏 ", processBudget)) << program->errorOutput();
  EXPECT_EQ(focusedText(editor->pid(), dictatedText), dictatedText) << program->errorOutput();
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

}  // namespace
}  // namespace roridud
