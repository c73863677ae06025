#pragma once

// The real `roridud` program on the shared desktop, as its road tests drive it: its microphone hears the null
// sink pacat plays a voice into, the dictation key is Right Control pressed through XTest, the gateway
// and the speech service are the doubles of tools/ over TLS with the run's CA.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "EndToEndDesktop.hpp"
#include "StatusNotifierHost.hpp"
#include "app/RoridudApp.hpp"
#include "speech/SignedCatalogTestSupport.hpp"
#include "support/AtspiFind.hpp"
#include "support/LeakSuppressions.hpp"
#include "support/MonitorRecording.hpp"

namespace roridud::e2e {

// The search outputs agent requests carried back as their prior rounds' tool results, in the order the gateway
// got them (one for each request that carried one).
inline std::vector<json::Value> contextSearchOutputs(const fixtures::FakeGatewayProcess& gateway) {
  std::vector<json::Value> outputs;
  for (const json::Value& record : gateway.records()) {
    if (record.value("kind", "") != "text") continue;
    const json::Value frame = json::parse(record["text"].get<std::string>());
    if (frame.value("type", "") != "agent.request") continue;
    std::optional<json::Value> output;
    std::function<void(const json::Value&)> find = [&](const json::Value& value) {
      if (value.is_object()) {
        if (const auto found = value.find("output_json"); found != value.end() && found->is_string()) {
          output = json::parse(found->get<std::string>());
        }
        for (const auto& [key, child] : value.items()) find(child);
      } else if (value.is_array()) {
        for (const auto& child : value) find(child);
      }
    };
    find(frame);
    if (output) outputs.push_back(std::move(*output));
  }
  return outputs;
}

// The last of them.
inline std::optional<json::Value> contextSearchOutput(const fixtures::FakeGatewayProcess& gateway) {
  std::vector<json::Value> outputs = contextSearchOutputs(gateway);
  if (outputs.empty()) return std::nullopt;
  return std::move(outputs.back());
}

// What the privacy pill of the program `pid` says now (its accessible description) while it shows a session of
// `kind` ("Recording" or "Conversation"), or "".
inline std::string pillSays(pid_t pid, std::string_view kind = "Recording") {
  const std::string prefix = std::string(kind) + ". ";
  std::string said;
  (void)testing::atspiFindInApplication(pid, [&](AtspiAccessible* node) {
    const std::string description = testing::atspiText(atspi_accessible_get_description(node, nullptr));
    if (description.starts_with(prefix)) said = description;
    return !said.empty();
  });
  return said;
}

// The evidence texts of the `search`th context search (counted from 1), as the agent request after it carried them;
// nothing while no request carried that search.
inline std::optional<std::vector<std::string>> evidenceOfSearch(const fixtures::FakeGatewayProcess& gateway, std::size_t search) {
  std::size_t seen = 0;
  for (const json::Value& record : gateway.records()) {
    if (record.value("kind", "") != "text") continue;
    const json::Value frame = json::parse(record["text"].get<std::string>());
    if (frame.value("type", "") != "agent.request") continue;
    std::vector<std::string> texts;
    bool found = false;
    const std::function<void(const json::Value&)> find = [&](const json::Value& value) {
      if (value.is_object()) {
        if (const auto output = value.find("output_json"); output != value.end() && output->is_string()) {
          found = true;
          for (const auto& evidence : json::parse(output->get<std::string>()).value("evidence", json::Value::array())) {
            texts.push_back(evidence.value("untrusted_text", ""));
          }
        }
        for (const auto& [key, child] : value.items()) find(child);
      } else if (value.is_array()) {
        for (const auto& child : value) find(child);
      }
    };
    find(frame);
    if (found && ++seen == search) return texts;
  }
  return std::nullopt;
}

// Files a write cut off by the exit would leave under the program's own folders: an atomic write's temporary, a
// database journal. The agents' and the doubles' folders are theirs.
inline std::vector<fs::path> halfWrittenUnder(const fs::path& home) {
  std::vector<fs::path> found;
  for (const fs::path& root : {home / ".local/share/roridud", home / ".local/state/agent-voice",
                               home / ".config/roridud", home / ".cache/roridud"}) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(".tmp") || name.ends_with("-journal") || name.ends_with("-wal")) found.push_back(it->path());
    }
  }
  return found;
}

// Whether `reading` stays the same over ten readings a fifth of a second apart, within the budget: a sound that
// stopped, or a stream that no longer grows, however slowly this process reads it.
inline bool settles(const std::function<std::size_t()>& reading) {
  std::size_t last = reading();
  std::size_t unchanged = 0;
  return eventually(
      [&] {
        const std::size_t now = reading();
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
        return unchanged >= 10;
      },
      {.every = std::chrono::milliseconds(200)});
}

class ProgramRoadsTest : public EndToEndTest {
 protected:
  void TearDown() override {
    // The desktop is shared by the program's tests: a session a test locked is unlocked for the next one.
    if (sessionLocked_) desktop().lockSession(false);
    if (speaker_) speaker_->signal(SIGTERM);
    if (program_) {
      program_->signal(SIGTERM);
      expectCleanExit(program_->waitForExit(testing::processBudget));
      if (HasFailure()) std::cerr << "the program's log:\n" << program_->errorOutput();
    }
  }

  // The desktop's environment for a program of the home and runtime folder the next start uses. The leak check lets
  // go of the libraries' own allocations (and aborts on any other), so that a program ended here with a report
  // shows, and the next start does not find an abnormal exit.
  Environment roadEnvironment() const {
    Environment environment = desktop().programEnvironment(programHome_, programRuntime_);
    environment["LSAN_OPTIONS"] = leakOptions_;
    return environment;
  }

  // Every road's program ends with status 0 and no sanitizer report, as a desktop session's end would end it.
  void expectCleanExit(const std::optional<int>& status) {
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << programLog();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "ended with status " << *status << "\n"
                                                                  << program_->errorOutput();
    EXPECT_EQ(program_->errorOutput().find("Sanitizer"), std::string::npos) << program_->errorOutput();
  }

  // A live-performance run whose held question is answered by `deltas`: the runner finds its one first talk.
  void expectTheSpokenAnswersFirstTalk(const json::Value& deltas);

  // The program (`executable`) configured with `gateway` and the speech service, started and connected (the
  // gateway's `connection`th stream, counted from 1).
  void startProgram(const fixtures::FakeGatewayProcess& gateway, std::size_t connection = 1,
                    const fs::path& executable = RORIDUD_EXECUTABLE,
                    const std::string& speechService = desktop().tts().host(), const std::string& moreSettings = "") {
    const fs::path directory = reachable(programHome_) / ".config/roridud";
    fs::create_directories(directory);
    std::ofstream(directory / "config.json")
        << R"({"gateway_url":"https://127.0.0.1:)" << gateway.port() << R"(","token":")" << kGatewayToken
        << R"(","tts_url":"https://)" << speechService << R"(")" << moreSettings << "}";
    fs::permissions(directory / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    Environment environment = roadEnvironment();
    for (const auto& [name, value] : extraEnvironment_) environment[name] = value;
    std::vector<std::string> command = launchThrough_;
    command.push_back(executable.string());
    program_ = std::make_unique<testing::ChildProgram>(command, environment);
    ASSERT_TRUE(program_->waitForLine(RoridudApp::kReadyLine, testing::processBudget)) << program_->errorOutput();
    ASSERT_TRUE(gateway.waitForRecords([](const auto&) { return true; }) &&
                eventually([&] { return count(gateway, "text", "protocol.hello") >= connection; }))
        << "the stream never connected: " << program_->errorOutput();
  }

  // Where this process finds `path` as the program sees it.
  [[nodiscard]] virtual fs::path reachable(const fs::path& path) const { return path; }

  // A voice played into the sink whose monitor is the microphone, for as long as the test needs it: an idle null
  // sink is suspended, and its monitor then gives nothing at all. At a microphone's low latency: a null sink
  // playing only a client of the default latency renders in blocks of up to 2 s, and a recording started inside
  // one hears nothing until it ends. A voice file that could not be written ends the test here: the road would
  // otherwise wait for speech that never comes. `seconds` of loud noise, so that no stretch of it is silence.
  void startVoice(std::size_t seconds) {
    speaker_.reset();
    const fs::path voice = gatewayFiles_.path() / "voice.raw";
    std::string pcm(seconds * kOneSecondOfAudio, '\0');
    std::uint32_t state = 0x1357'9bdf;
    for (auto& byte : pcm) {
      state = state * 1'103'515'245u + 12'345u;
      byte = static_cast<char>(state >> 16);
    }
    std::ofstream file(voice, std::ios::binary | std::ios::trunc);
    file << pcm;
    file.close();
    ASSERT_FALSE(file.fail()) << "the voice could not be written to " << voice;
    speaker_ = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/pacat", "--server=" + desktop().pulse().server(), "--device=nul", "--raw",
                                 "--format=s16le", "--rate=24000", "--channels=1", "--latency-msec=20", voice.string()},
        Environment{});
  }
  // Two minutes of it.
  void startSpeaking() { startVoice(120); }

  // The system editor (GTK) on an empty document `name`, once its text is focused and read as empty.
  std::unique_ptr<testing::ChildProgram> startSystemEditor(const std::string& name) {
    const fs::path document = editorHome_.path() / name;
    std::ofstream(document) << "";
    auto editor = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/mousepad", document.string()},
        desktop().programEnvironment(editorHome_.path(), editorHome_.path()));
    EXPECT_TRUE(desktop().waitUntilFocused(editor->pid())) << editor->errorOutput();
    EXPECT_TRUE(desktop().focusedText(editor->pid(), ""));
    return editor;
  }

  // The program's record streams on the sound server, each as `pactl list source-outputs` lists it (what a
  // desktop's microphone-in-use mark and pavucontrol's Recording tab follow), corked or not; nothing when pactl
  // did not answer, so that a check for none never passes on a server it could not ask.
  [[nodiscard]] std::optional<std::vector<std::string>> recordStreams() const {
    const auto outputs = desktop().pulse().pactlOutput("list source-outputs");
    if (!outputs) return std::nullopt;
    const std::string process = "application.process.id = \"" + std::to_string(program_->pid()) + "\"";
    std::vector<std::string> streams;
    for (std::size_t at = outputs->find("Source Output #"); at != std::string::npos;) {
      const std::size_t next = outputs->find("Source Output #", at + 1);
      std::string block = outputs->substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (block.find(process) != std::string::npos) streams.push_back(std::move(block));
      at = next;
    }
    return streams;
  }

  // Whether the program has no record stream left within the budget (a capture's end is let go of on its own
  // lane); what the server listed last when it still has one.
  ::testing::AssertionResult awaitNoRecordStream() const {
    std::optional<std::vector<std::string>> streams;
    if (eventually([&] { return (streams = recordStreams()) && streams->empty(); })) {
      return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure() << "the program still records:";
    for (const std::string& stream : streams.value_or(std::vector<std::string>{"(pactl did not answer)"})) {
      failure << "\n" << stream;
    }
    return failure;
  }

  // The program's log so far, with what it wrote meanwhile.
  std::string programLog() {
    (void)program_->waitForLine("\x01", std::chrono::milliseconds(20));
    return program_->errorOutput();
  }

  // Ends the program as a desktop session's end does: SIGTERM, then, within the program's own bound (the test
  // waits only for a failure's sake), status 0 with no sanitizer report and no write left half done.
  void quitBySIGTERM() {
    program_->signal(SIGTERM);
    ASSERT_NO_FATAL_FAILURE(expectCleanExit(program_->waitForExit(testing::processBudget)));
    EXPECT_EQ(halfWrittenUnder(reachable(home_.path())), std::vector<fs::path>{});
  }

  // How many presses the program has said it started nothing for.
  std::size_t refusalCount() {
    const std::string log = programLog();
    std::size_t found = 0;
    // The press right after a failed microphone start only acknowledges the failure: it too started nothing.
    for (const char* refusal : {"听写尚未就绪", "听写麦克风准备失败", "麦克风启动失败后的按键只作确认"}) {
      for (auto at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++found;
    }
    return found;
  }

  // Presses with `press` until the `turn`th turn (counted from 1) starts and a second of its audio reached the
  // gateway, well past the shortest recording that is not dropped as a misfire however slowly this process runs:
  // a press before the program's store has opened is refused, and `refused` then lets the key go.
  // `pressedAfter`, when given, says that the first press was already made, after the program had logged that
  // many refusals.
  void startTurn(const fixtures::FakeGatewayProcess& gateway, const std::function<void()>& press,
                 const std::function<void()>& refused, std::size_t turn = 1,
                 std::optional<std::size_t> pressedAfter = std::nullopt) {
    const std::size_t audioBefore = receivedAudioBytes(gateway);
    // The program says when a press started nothing (the store not open yet, or a microphone that gave no
    // audio): until it does, a microphone slow to start is waited for.
    const auto refusals = [this] { return refusalCount(); };
    bool started = false;
    for (auto bound = std::chrono::steady_clock::now() + testing::processBudget;
         !started && std::chrono::steady_clock::now() < bound;) {
      const std::size_t refusedBefore = pressedAfter.value_or(refusals());
      if (!pressedAfter) press();
      pressedAfter.reset();
      bool refusedNow = false;
      eventually([&] {
        started = count(gateway, "text", "turn.start") >= turn;
        refusedNow = !started && refusals() > refusedBefore;
        return started || refusedNow;
      });
      if (!refusedNow) continue;
      refused();
      // Pressed again at once, the key would read as chattering and the press be dropped.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(started) << "no turn started";
    ASSERT_TRUE(gateway.waitForRecords(
        [&](const auto&) { return receivedAudioBytes(gateway) >= audioBefore + kOneSecondOfAudio; }))
        << "no audio reached the gateway";
  }

  void key(std::initializer_list<testing::XTestKeyEvent> events) {
    ASSERT_TRUE(testing::sendKeyEvents(desktop().display().c_str(), testing::kControlRKeysym, events));
  }

  void awaitCommit(const fixtures::FakeGatewayProcess& gateway, std::size_t commits = 1) {
    ASSERT_TRUE(gateway.waitForRecords([&](const auto&) { return count(gateway, "text", "turn.commit") == commits; }))
        << "the turn was never committed";
  }

  enum class Press { tap, hold };

  // One spoken turn, the `turn`th (counted from 1): the voice played into the microphone (from the first turn on),
  // the key pressed to start it and let go to end it, and the gateway's commit.
  void dictateOnce(const fixtures::FakeGatewayProcess& gateway, Press press = Press::tap, std::size_t turn = 1) {
    // Two minutes of voice for each turn: on a loaded machine the turns before may have used up the last ones.
    ASSERT_NO_FATAL_FAILURE(startSpeaking());
    if (press == Press::tap) {
      // Held 0.2 s each time: longer than a bouncing key's chatter, shorter than a tap's limit. The X server holds
      // the release back, so a loaded test process cannot stretch the tap into a hold.
      const auto tap = [this] { key({{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}}); };
      ASSERT_NO_FATAL_FAILURE(startTurn(gateway, tap, [] {}, turn));
      tap();
    } else {
      // Held until the audio reached the gateway, then let go half a second later (the X server holds the
      // release): a hold whatever the pace of this process.
      ASSERT_NO_FATAL_FAILURE(
          startTurn(gateway, [this] { key({{XCB_KEY_PRESS}}); }, [this] { key({{XCB_KEY_RELEASE}}); }, turn));
      key({{XCB_KEY_RELEASE, 500}});
    }
    ASSERT_NO_FATAL_FAILURE(awaitCommit(gateway, turn));
  }

  // The program as a package installs it, trusting `signer`'s key for production catalogs. Returns the executable.
  fs::path installProgram(const catalog_test::TestSigningKey& signer) {
    return catalog_test::installTrustingSigner(prefix_.path(), signer,
                                               {fs::path(RORIDUD_EXECUTABLE), fs::path(RORIDUD_SNAPSHOT_HELPER)});
  }

  // The catalog a signed release puts in the user's configuration, signed by `signer`, with the male voice
  // certified. The keyring, and the freshness record a launch keeps there, is the desktop's, so each catalog
  // written here is a newer revision.
  void writeSignedCatalog(const catalog_test::TestSigningKey& signer) {
    catalog_test::writeSignedCatalogFile(home_.path(), signer, catalog_test::nextCatalogRevision());
  }

  // The voices the speech service rendered `text` in, in order, from its `from`th render on (counted from 0): the
  // service is shared by the test program's tests.
  static std::vector<std::string> renderedVoices(const std::string& text, std::size_t from) {
    std::vector<std::string> voices;
    const auto records = desktop().tts().records();
    for (std::size_t i = from; i < records.size(); ++i) {
      const json::Value body = json::parse(records[i]["body"].get<std::string>());
      if (body.value("text", "") == text) voices.push_back(body.value("reference_id", ""));
    }
    return voices;
  }

  // Whether the privacy pill's window is on screen, as the X server has it mapped.
  [[nodiscard]] static bool pillOnScreen() {
    testing::ChildProgram query({"/bin/sh", "-c",
                                 "exec /usr/bin/xwininfo -display \"$0\" -name 'Roridud privacy session' 1>&2",
                                 desktop().display()},
                                Environment{});
    (void)query.waitForExit(testing::processBudget);
    return query.errorOutput().find("IsViewable") != std::string::npos;
  }

  // The pill's stop by its keyboard shortcut, Alt+Super+period, which the pill takes while it is up.
  static void pressPillStopChord() {
    const std::string display = desktop().display();
    for (const std::uint32_t held : {testing::kAltKeysym, testing::kSuperKeysym}) {
      ASSERT_TRUE(testing::sendKeyEvents(display.c_str(), held, {{XCB_KEY_PRESS}}));
    }
    ASSERT_TRUE(testing::sendKeyEvents(display.c_str(), testing::kPeriodKeysym, {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}}));
    for (const std::uint32_t held : {testing::kSuperKeysym, testing::kAltKeysym}) {
      ASSERT_TRUE(testing::sendKeyEvents(display.c_str(), held, {{XCB_KEY_RELEASE}}));
    }
  }

  void lockSession(bool locked) {
    desktop().lockSession(locked);
    sessionLocked_ = locked;
  }

  // A panel's tray host on the program's session bus, before the program starts.
  void watchTheTray() {
    trayHost_ = std::make_unique<StatusNotifierHost>(
        desktop().programEnvironment(home_.path(), runtime_.path()).at("DBUS_SESSION_BUS_ADDRESS").value_or(""));
    ASSERT_EQ(trayHost_->error(), "");
  }

  // The program's tray item and its menu, as a panel finds them; the host must exist before the program starts.
  std::pair<std::string, std::string> trayMenu() {
    const auto item = trayHost_->awaitItem(program_->pid());
    EXPECT_TRUE(item) << "the program never registered a tray item";
    const auto menu = item ? trayHost_->menuPath(*item) : std::nullopt;
    EXPECT_TRUE(menu) << trayHost_->error();
    return {item.value_or(""), menu.value_or("")};
  }

  // Whether any entry of the tray's tree has a label that holds `text`.
  [[nodiscard]] static bool traySays(const TrayMenuEntry& root, std::string_view text) {
    return std::ranges::any_of(root.children, [&](const TrayMenuEntry& entry) {
      return entry.label.find(text) != std::string::npos || traySays(entry, text);
    });
  }

  // The tray's tree as a panel shows it at an opening, one entry a line (its label, "(off)" after one that cannot
  // be chosen), indented by depth; nothing when the tray did not answer.
  [[nodiscard]] std::optional<std::vector<std::string>> trayLines(const std::string& item, const std::string& menu) {
    (void)trayHost_->aboutToShow(item, menu, 0);
    const auto layout = trayHost_->layout(item, menu);
    if (!layout) return std::nullopt;
    std::vector<std::string> lines;
    const std::function<void(const TrayMenuEntry&, std::size_t)> add = [&](const TrayMenuEntry& root,
                                                                          std::size_t depth) {
      for (const TrayMenuEntry& entry : root.children) {
        if (entry.type == "separator" || !entry.visible) continue;
        lines.push_back(std::string(depth * 2, ' ') + entry.label + (entry.enabled ? "" : " (off)"));
        add(entry, depth + 1);
      }
    };
    add(*layout, 0);
    return lines;
  }

  // Whether an entry of the tray says `text` within the budget, the menu opened as a panel opens it (its health
  // rows are read at each opening); what the tray showed last when none does.
  ::testing::AssertionResult awaitTraySays(const std::string& item, const std::string& menu, std::string_view text) {
    std::optional<TrayMenuEntry> layout;
    if (eventually([&] {
          (void)trayHost_->aboutToShow(item, menu, 0);
          layout = trayHost_->layout(item, menu);
          return layout && traySays(*layout, text);
        })) {
      return ::testing::AssertionSuccess();
    }
    std::string labels;
    const std::function<void(const TrayMenuEntry&, int)> dump = [&](const TrayMenuEntry& root, int depth) {
      for (const TrayMenuEntry& entry : root.children) {
        labels += std::string(static_cast<std::size_t>(depth) * 2, ' ') + entry.label + "\n";
        dump(entry, depth + 1);
      }
    };
    if (layout) dump(*layout, 0);
    return ::testing::AssertionFailure() << "the tray never says \"" << text << "\"; it shows:\n"
                                         << labels << (layout ? "" : trayHost_->error());
  }

  // Whether the tray's recent-result section offers a kept answer (its safe summary as the title).
  static bool offersAKeptResult(const TrayMenuEntry& root) {
    for (const TrayMenuEntry& entry : root.children) {
      if (entry.label.starts_with("安全摘要 · ") || offersAKeptResult(entry)) return true;
    }
    return false;
  }


  // How many times the program's log says `line` so far.
  std::size_t occurrences(std::string_view line) {
    const std::string log = programLog();
    std::size_t found = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++found;
    return found;
  }

  // The entries a panel is given without a text of their own (separators aside), by id: whether it draws
  // a hidden one is the panel's choice, and some draw them all.
  static std::vector<std::int32_t> unlabelled(const TrayMenuEntry& root) {
    std::vector<std::int32_t> found;
    for (const TrayMenuEntry& entry : root.children) {
      if (entry.type != "separator" && entry.label.empty()) found.push_back(entry.id);
      const auto below = unlabelled(entry);
      found.insert(found.end(), below.begin(), below.end());
    }
    return found;
  }

  // Whether the menu shows the owner's voices, which it does once the program's store, and with it the kept
  // answers, has opened.
  static bool showsTheVoices(const TrayMenuEntry& root) {
    // The voice submenu marks the chosen voice once the store has told it.
    return std::ranges::any_of(root.children, [](const TrayMenuEntry& entry) {
      return (entry.label.starts_with("声音 · ") &&
              std::ranges::any_of(entry.children, [](const TrayMenuEntry& voice) { return voice.toggleState == 1; })) ||
             showsTheVoices(entry);
    });
  }

  // Made before the program and ended after it, as a panel outlives the programs in its tray.
  std::unique_ptr<StatusNotifierHost> trayHost_;
  std::unique_ptr<testing::ChildProgram> program_;
  std::unique_ptr<testing::ChildProgram> speaker_;
  testing::TemporaryDirectory prefix_;
  testing::TemporaryDirectory sanitizerFiles_;
  const std::string leakOptions_ =
      testing::leakSuppressions(sanitizerFiles_.path(), testing::kDesktopLibrariesThatKeepAllocations);
  bool sessionLocked_ = false;
  // What the program gets beside the desktop's environment.
  Environment extraEnvironment_;
  // Where the program started next keeps its files (the test's home unless a test runs more than one computer).
  fs::path programHome_ = home_.path();
  fs::path programRuntime_ = runtime_.path();
  // What the program is started through (its own path follows): empty, or the entry into a namespace of mounts
  // of the test's own, where `reachable` says how this process finds a path the program sees.
  std::vector<std::string> launchThrough_;
};

}  // namespace roridud::e2e
