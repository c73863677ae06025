#pragma once

// The desktop both roads run on, started once per test program: an X server with openbox and the AT-SPI bus on a
// private session bus (Qt programs expose their accessible trees), an unlocked gnome-keyring on that bus,
// PulseAudio with two null sinks ("nul", which the default source, the test microphone "mic", hears: the
// microphone hears what is played into it; "heard", the default output, whose monitor a test records), a mock logind with the user's
// active session, and the text-to-speech double on loopback TLS with a CA made for the run. Each test adds a fake
// gateway with its own scenario (same CA), a home of its own and the Qt test editor.
//
// A facility that cannot start fails the test: these suites are what proves that the parts work together, and a
// run that could not start them proves nothing.

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/Json.hpp"
#include "gateway/TurnAudioFrame.hpp"
#include "gateway/support/FakeGatewayProcess.hpp"
#include "platform/linux/atspi/AtspiAccessibilityBackend.hpp"
#include "speech/support/FakeTtsProcess.hpp"
#include "support/AccessibilitySession.hpp"
#include "support/Eventually.hpp"
#include "support/KeyringSessionScript.hpp"
#include "support/MockLogind.hpp"
#include "support/ProcessBudget.hpp"
#include "support/PulseAudioTestDaemon.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/XTestTyping.hpp"

namespace roridud::e2e {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::optional<std::string>>;

// Road A's words (Chinese and Latin), what the clipboard held before, and road B's question and answer.
inline const std::string kDictated = "你好，Roridud 端到端 test 2026";
inline const std::string kClipboard = "剪贴板里原有的 text";
inline const std::string kQuestion = "What is two plus two?";
inline const std::string kAnswer = "Two plus two is four.";

inline constexpr const char* kGatewayToken = "q7Rz-Kp2_Vx9.Lm4~Tn8";
inline constexpr const char* kKeyringPassword = "roridud-e2e";
// The speech service's key as the user stores it, under the program's own kind of item.
inline constexpr const char* kSpeechServiceKey = "fish-key-0001";

// What the roads wait for belongs to other processes: polled.
using testing::eventually;

// The user's keyring on the session bus of `environment`, unlocked, in the foreground (so it ends with this
// program), its files in `home` (a home of its own); and the speech service's key stored in it as the user
// would. The daemon makes its login collection after it claims the bus name, so the store is retried until the
// collection is there. Returns what could not start; empty when the keyring runs.
inline std::string startUserKeyring(const Environment& environment, const fs::path& home,
                                    std::unique_ptr<testing::ChildProgram>& keyring) {
  Environment daemon = environment;
  daemon["HOME"] = home.string();
  daemon["XDG_DATA_HOME"] = (home / "data").string();
  keyring = std::make_unique<testing::ChildProgram>(
      std::vector<std::string>{"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
      daemon, kKeyringPassword);
  const std::string bus = environment.at("DBUS_SESSION_BUS_ADDRESS").value_or("");
  // Asked before the daemon owns its name, the bus would start another one by activation, locked, whose prompt
  // nobody answers.
  if (!eventually([&] { return !keyring->running() || testing::secretServiceOwner(bus) == keyring->pid(); })) {
    return "gnome-keyring-daemon never owned the secret service's name";
  }
  std::string refusal;
  const bool stored = eventually(
      [&] {
        if (!keyring->running()) return true;
        testing::ChildProgram store({"/usr/bin/secret-tool", "store", "--label=Roridud speech service", "xdg:schema",
                                     "org.roridud.GenericPassword", "service", "agent-voice-fish", "account",
                                     ::getpwuid(::geteuid())->pw_name},
                                    environment, kSpeechServiceKey);
        const auto status = store.waitForExit(testing::processBudget);
        refusal = store.errorOutput();
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
      },
      {.every = std::chrono::milliseconds(50)});
  if (!stored || !keyring->running()) return "gnome-keyring-daemon: " + keyring->errorOutput() + refusal;
  return {};
}

class EndToEndDesktop {
 public:
  using QtAccessibility = testing::AccessibilitySession::QtAccessibility;

  // The one desktop of this test program, started by the first test that asks for it (Qt programs' accessibility
  // as the first caller says); it ends with the program.
  static EndToEndDesktop& shared(QtAccessibility qtAccessibility = QtAccessibility::forcedOn) {
    static auto* desktop = new EndToEndDesktop(qtAccessibility);
    static const bool endsAtExit = [] {
      std::atexit([] { delete desktop; });
      return true;
    }();
    (void)endsAtExit;
    return *desktop;
  }

  // Empty when every facility runs; otherwise what could not start.
  [[nodiscard]] const std::string& error() const { return error_; }

  [[nodiscard]] std::string display() const { return desktop_.childEnvironment().at("DISPLAY").value_or(""); }
  [[nodiscard]] const testing::PulseAudioTestDaemon& pulse() const { return pulse_; }
  [[nodiscard]] AtspiAccessibilityBackend& reader() { return *reader_; }
  [[nodiscard]] const fixtures::FakeTtsProcess& tts() const { return *tts_; }
  [[nodiscard]] const std::string& logindAddress() const { return logind_.address(); }
  // The launcher that answers the desktop's accessibility switch stops or goes on (SIGSTOP, SIGCONT).
  void signalAccessibilityLauncher(int signal) { desktop_.signalBusLauncher(signal); }
  // The user's login session "c1", locked or unlocked as a screen locker does.
  void lockSession(bool locked) { logind_.setLockedHint("c1", locked); }
  [[nodiscard]] const fs::path& certificates() const { return files_.path(); }

  // The environment of a program on this desktop with `home` as its home (the XDG folders under it).
  [[nodiscard]] Environment programEnvironment(const fs::path& home, const fs::path& runtime) const {
    Environment environment = desktop_.childEnvironment();
    environment["HOME"] = home.string();
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      environment[variable] = std::nullopt;
    }
    environment["XDG_RUNTIME_DIR"] = runtime.string();
    environment["PULSE_SERVER"] = pulse_.server();
    environment["DBUS_SYSTEM_BUS_ADDRESS"] = logind_.address();
    environment["XDG_SESSION_ID"] = "c1";
    environment["SSL_CERT_FILE"] = tts_->authority().string();
    return environment;
  }

  // A fake gateway over TLS with the run's CA, answering agent-loop rounds through the oracle.
  [[nodiscard]] std::unique_ptr<fixtures::FakeGatewayProcess> startGateway(const fs::path& directory,
                                                                           const json::Value& scenario) const {
    const std::string dir = files_.path().string();
    return std::make_unique<fixtures::FakeGatewayProcess>(
        RORIDUD_FAKE_GATEWAY, directory, scenario,
        fixtures::FakeGatewayProcess::Tls{dir + "/chain.pem", dir + "/key.pem"},
        std::vector<std::string>{"--oracle", RORIDUD_AGENT_LOOP_ORACLE});
  }

  // A speech double of a test's own (`fault` as tools/fake-tts names them, `seconds` of tone) under the run's CA,
  // recording into `directory`.
  [[nodiscard]] std::unique_ptr<fixtures::FakeTtsProcess> startSpeechDouble(const fs::path& directory,
                                                                            const std::string& fault,
                                                                            double seconds = 1) const {
    return std::make_unique<fixtures::FakeTtsProcess>(RORIDUD_FAKE_TTS, directory, fault, seconds, files_.path());
  }

  // The text of the field `pid` has focused, read through AT-SPI, once it equals `expected` (or the last read).
  std::optional<std::string> focusedText(std::int32_t pid, const std::string& expected) {
    std::optional<std::string> text;
    eventually(
        [&] {
          if (const auto element = reader_->focusedElement(pid)) text = textOf(*element);
          return text == expected;
        },
        {.every = std::chrono::milliseconds(5)});
    return text;
  }

  // The text of what `pid` has focused, read through AT-SPI as soon as something of it holds the focus (empty for
  // an element without text; nothing when none holds the focus within the bound): for a target that must not have
  // changed, where no text is awaited.
  std::optional<std::string> focusedTextNow(std::int32_t pid) {
    std::optional<std::string> text;
    eventually(
        [&] {
          const auto element = reader_->focusedElement(pid);
          if (!element) return false;
          text = textOf(*element).value_or("");
          return true;
        },
        {.every = std::chrono::milliseconds(5)});
    return text;
  }

  // The whole text of `element` through AT-SPI; nothing for an element without text.
  std::optional<std::string> textOf(const AccessibilityElement& element) {
    const auto count = reader_->characterCount(element);
    return count ? reader_->stringForRange(element, {0, *count}) : std::nullopt;
  }

  // Locks the user's login collection, as a user's keyring is after a restart before the first unlock: a
  // program asking for an item is refused at once (no unlock prompt is shown, so none waits for an answer).
  bool lockKeyring() {
    testing::ChildProgram lock({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                "array:objpath:/org/freedesktop/secrets/collection/login"},
                               desktop_.childEnvironment());
    const auto status = lock.waitForExit(testing::processBudget);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // The login collection unlocked again with its password, as the user's session does at login; the daemon and
  // the sessions its clients hold (this process's libsecret among them) stay as they were.
  bool unlockKeyring() {
    static constexpr const char* kUnlock = R"(
import sys, dbus
bus = dbus.SessionBus()
service = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                         "org.freedesktop.Secret.Service")
_, session = service.OpenSession("plain", dbus.String("", variant_level=1))
internal = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets"),
                          "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface")
secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(sys.argv[1].encode()), "text/plain"))
internal.UnlockWithMasterPassword(dbus.ObjectPath("/org/freedesktop/secrets/collection/login"), secret)
locked = dbus.Interface(bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login"),
                        "org.freedesktop.DBus.Properties").Get("org.freedesktop.Secret.Collection", "Locked")
sys.exit(1 if locked else 0)
)";
    testing::ChildProgram unlock({"/usr/bin/python3", "-c", kUnlock, kKeyringPassword}, desktop_.childEnvironment());
    const auto status = unlock.waitForExit(testing::processBudget);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // The keyring's daemon stopped (true), as a hung one is: it still owns its name on the bus, which queues every
  // call to it unanswered; or let go on (false), when it answers what is still waiting.
  void holdKeyring(bool held) { keyring_->signal(held ? SIGSTOP : SIGCONT); }

  // Whether `pid`'s window is the active one and has a focused accessible element.
  bool waitUntilFocused(std::int32_t pid) {
    return eventually([&] {
      const auto application = reader_->frontmostApplication();
      return application && application->pid == pid && reader_->focusedElement(pid) != nullptr;
    });
  }

 private:
  explicit EndToEndDesktop(QtAccessibility qtAccessibility) : desktop_(qtAccessibility) {
    if (!desktop_.error().empty()) {
      error_ = desktop_.error();
      return;
    }
    if (pulse_.server().empty()) {
      error_ = "pulseaudio did not start: " + pulse_.log();
      return;
    }
    if (!pulse_.pactl({"load-module", "module-null-sink", "sink_name=heard", "rate=24000", "channels=1"}) ||
        !pulse_.pactl({"set-default-sink", "heard"}) ||
        !pulse_.pactl({"set-default-source", testing::PulseAudioTestDaemon::kMicrophone})) {
      error_ = "the second null sink could not be made the default output";
      return;
    }
    if (!logind_.error().empty()) {
      error_ = "a mock logind (python3-dbusmock): " + logind_.error();
      return;
    }
    logind_.addSession("c1", static_cast<std::uint32_t>(::getuid()), true);
    if (!startKeyring()) return;
    tts_ = std::make_unique<fixtures::FakeTtsProcess>(RORIDUD_FAKE_TTS, files_.path(), "none");
    reader_ = std::make_unique<AtspiAccessibilityBackend>(std::string(), testing::processBudget);
  }

  ~EndToEndDesktop() {
    reader_.reset();
    tts_.reset();
    if (keyring_) {
      keyring_->signal(SIGTERM);
      (void)keyring_->waitForExit(testing::processBudget);
    }
  }

  bool startKeyring() {
    error_ = startUserKeyring(desktop_.childEnvironment(), keyringHome_.path(), keyring_);
    return error_.empty();
  }

  testing::AccessibilitySession desktop_;
  testing::PulseAudioTestDaemon pulse_;
  testing::MockLogind logind_;
  testing::TemporaryDirectory keyringHome_;
  testing::TemporaryDirectory files_;
  std::unique_ptr<testing::ChildProgram> keyring_;
  std::unique_ptr<fixtures::FakeTtsProcess> tts_;
  std::unique_ptr<AtspiAccessibilityBackend> reader_;
  std::string error_;
};

// What every end-to-end test has of its own: a home and runtime folder, the folder of its gateway's files, and
// the Qt test editor with one field focused.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop().error().empty()) GTEST_FAIL() << "the desktop could not start: " << desktop().error();
  }

  static EndToEndDesktop& desktop() { return EndToEndDesktop::shared(); }

  // The test editor with `field` focused, once this process sees it focused in the frontmost application.
  std::unique_ptr<testing::ChildProgram> startEditor(const std::string& field) {
    auto editor = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{RORIDUD_TEST_EDITOR, field, "", "0"},
        desktop().programEnvironment(editorHome_.path(), editorHome_.path()));
    EXPECT_TRUE(editor->waitForLine("ready", testing::processBudget)) << editor->errorOutput();
    EXPECT_TRUE(desktop().waitUntilFocused(editor->pid()));
    return editor;
  }

  // The focused field's text as the editor's widget holds it, once it is `expected` (or within the budget).
  static bool widgetHolds(testing::ChildProgram& editor, const std::string& expected) {
    return eventually([&] {
      editor.signal(SIGUSR2);
      return editor.waitForLine("text [" + expected + "]", std::chrono::milliseconds(200));
    });
  }

  // Whether the program's window titled `title` is on screen, as the X server has it mapped.
  [[nodiscard]] static bool windowOnScreen(const std::string& title) {
    testing::ChildProgram query(
        {"/bin/sh", "-c", "exec /usr/bin/xwininfo -display \"$0\" -name \"$1\" 1>&2", desktop().display(), title},
        Environment{});
    (void)query.waitForExit(testing::processBudget);
    return query.errorOutput().find("IsViewable") != std::string::npos;
  }
  // Whether the program's result slip is on screen.
  [[nodiscard]] static bool slipOnScreen() { return windowOnScreen("Roridud result"); }

  // The gateway's records of `kind` ("text" with a frame `type`, "binary", "http" with a target that holds
  // `type`).
  [[nodiscard]] static std::size_t count(const fixtures::FakeGatewayProcess& gateway, std::string_view kind,
                                         std::string_view type = {}) {
    if (!type.empty() && kind != "http") return gateway.textFrames(std::string(kind), std::string(type));
    std::size_t found = 0;
    gateway.forEachRecord([&](const json::Value& record) {
      if (record.value("kind", "") != kind) return;
      if (type.empty() || (kind == "http" ? record.value("target", "").find(type) != std::string::npos
                                          : json::parse(record["text"].get<std::string>()).value("type", "") == type)) {
        ++found;
      }
    });
    return found;
  }

  testing::TemporaryDirectory home_;
  testing::TemporaryDirectory runtime_;
  testing::TemporaryDirectory gatewayFiles_;
  testing::TemporaryDirectory editorHome_;
};

// `text` as one word of a POSIX shell command line.
inline std::string shellWord(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The final a gateway answers "turn.commit" with.
inline json::Value transcriptFinal(const std::string& text, double confidence) {
  return json::Value{{"type", "transcript.final"},       {"turn_id", "$turn_id"},
                     {"generation", "$generation"},      {"result_id", "result-e2e"},
                     {"raw_text", text},                 {"final_text", text},
                     {"authoritative", true},            {"complete", true},
                     {"degraded", false},                {"requires_confirmation", false},
                     {"retryable", false},               {"risk_flags", json::Value::array()},
                     {"transcript_source", "streaming"}, {"transcript_confidence", confidence}};
}

// A gateway that credits the audio, answers the commit with `final`, and (for a held question) runs the agent
// loop on the stream with `agent`'s scripts.
inline json::Value gatewayScenario(const json::Value& final, const std::optional<json::Value>& agent = std::nullopt) {
  json::Value scenario = fixtures::FakeGatewayProcess::creditingScenario(96'000, 48'000);
  if (agent) {
    scenario["agent"] = *agent;
    for (auto& rule : scenario["connections"][0]["rules"]) {
      if (rule.value("on", "") == "protocol.hello") {
        rule["do"][0]["send"]["features"] = json::Value::array({"agent_loop_v2"});
      }
    }
  }
  scenario["connections"][0]["rules"].push_back(
      json::Value{{"on", "turn.commit"}, {"do", json::Value::array({json::Value{{"send", final}}})}});
  return scenario;
}

// The audio the gateway received, in bytes of PCM (24 kHz, 16-bit mono: 48,000 a second), frame headers left out.
inline std::size_t receivedAudioBytes(const fixtures::FakeGatewayProcess& gateway) {
  return gateway.audioPayloadBytes();
}
inline constexpr std::size_t kOneSecondOfAudio = 48'000;

// Whether every audio frame the gateway received carried a valid checksum (and there was at least one).
inline bool audioFramesIntact(const fixtures::FakeGatewayProcess& gateway) {
  std::size_t frames = 0;
  for (const json::Value& record : gateway.records()) {
    if (record.value("kind", "") != "binary") continue;
    ++frames;
    if (!record.value("crc_ok", false)) return false;
  }
  return frames > 0;
}

// How much of a recording is sound, in samples: the 10 ms windows that hold a sample louder than noise (the
// double's 440 Hz tone peaks in every one), so a playback that pauses under load counts what was played, not the
// stretch from its first sample to its last. Each end may add up to one window.
inline std::size_t audibleSamples(const std::vector<std::int16_t>& samples) {
  constexpr std::size_t kWindow = 240;
  const auto loud = [](std::int16_t sample) { return sample > 1'000 || sample < -1'000; };
  std::size_t windows = 0;
  for (std::size_t start = 0; start < samples.size(); start += kWindow) {
    const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(start);
    const auto end = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), start + kWindow));
    if (std::any_of(begin, end, loud)) ++windows;
  }
  return windows * kWindow;
}

}  // namespace roridud::e2e
