#pragma once

// Dictation as a user meets it, on the production combination: the real `roridud` program started as a user
// starts it (no test-only variable, the desktop's accessibility switch left to the program, which turns it on at
// its launch as a screen reader does), its real adapters and helper processes, on the end-to-end desktop (Xvfb with
// openbox, AT-SPI on a private session bus, PulseAudio whose null sink's monitor is the microphone, an unlocked
// gnome-keyring, a mock logind), the gateway double of tools/ over TLS, the dictation key tapped through XTest,
// and an editor a user writes in: the Qt test editor, mousepad, gedit or a Chromium text area, each started after
// the program, as Qt and Chromium read the switch only when they start.
//
// Each dictation is classified from what the editor's field holds afterwards (read through AT-SPI, as the user
// sees it) and from what the program said on its log.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "EndToEndDesktop.hpp"
#include "app/RoridudApp.hpp"

namespace roridud::bench {

namespace fs = std::filesystem;
using e2e::EndToEndDesktop;
using Environment = e2e::Environment;
using namespace std::chrono_literals;

inline std::uint64_t monotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

inline EndToEndDesktop& productionDesktop() {
  return EndToEndDesktop::shared(EndToEndDesktop::QtAccessibility::asTheDesktopSays);
}

// Whether the desktop started; says why not on standard error when it did not.
inline bool productionDesktopStarted() {
  if (productionDesktop().error().empty()) return true;
  std::cerr << "the desktop could not start: " << productionDesktop().error() << "\n";
  return false;
}

// The items of a comma-separated command-line value.
inline std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) items.push_back(item);
  return items;
}

enum class Editor { qt, mousepad, gedit, chromium };

inline const char* editorName(Editor editor) {
  switch (editor) {
    case Editor::qt: return "Qt test editor";
    case Editor::mousepad: return "mousepad";
    case Editor::gedit: return "gedit";
    case Editor::chromium: return "Chromium text area";
  }
  return "";
}

// An editor on the desktop with an empty document, its text field focused.
class EditorWindow {
 public:
  EditorWindow(Editor editor, const fs::path& home) : editor_(editor), home_(home) {
    EndToEndDesktop& desktop = productionDesktop();
    const fs::path document = home / "document.txt";
    std::ofstream(document).flush();
    std::vector<std::string> arguments;
    switch (editor) {
      case Editor::qt: arguments = {RORIDUD_TEST_EDITOR, "area", "", "0"}; break;
      case Editor::mousepad: arguments = {"/usr/bin/mousepad", document.string()}; break;
      case Editor::gedit: arguments = {"/usr/bin/gedit", "--standalone", document.string()}; break;
      case Editor::chromium:
        // A page with one focused text area, in a window of its own with a profile of its own; as root, as these
        // desktops run, Chromium refuses to start with its sandbox. Its pages show AT-SPI no field unless it is
        // started with --force-renderer-accessibility, whatever the session's accessibility switch says.
        arguments = {"/usr/bin/chromium", "--no-sandbox", "--no-first-run", "--disable-gpu", "--password-store=basic",
                     "--force-renderer-accessibility",
                     "--user-data-dir=" + (home / "chromium").string(),
                     "--app=data:text/html,<title>dictation</title><textarea autofocus rows=20 cols=80></textarea>"};
        break;
    }
    process_ = std::make_unique<testing::ChildProgram>(arguments, desktop.programEnvironment(home, home));
    if (!desktop.waitUntilFocused(process_->pid())) {
      error_ = std::string(editorName(editor)) + " never had a focused field: " + process_->errorOutput();
    }
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] pid_t pid() const { return process_->pid(); }
  [[nodiscard]] Editor editor() const { return editor_; }
  testing::ChildProgram& process() { return *process_; }

  // The focused field's whole text as AT-SPI reads it; nothing when it cannot be read.
  [[nodiscard]] std::optional<std::string> text() const {
    AtspiAccessibilityBackend& reader = productionDesktop().reader();
    const auto element = reader.focusedElement(process_->pid());
    if (!element) return std::nullopt;
    const auto count = reader.characterCount(*element);
    return count ? reader.stringForRange(*element, {0, *count}) : std::nullopt;
  }

  // Whether this editor is still the frontmost application.
  [[nodiscard]] bool frontmost() const {
    const auto application = productionDesktop().reader().frontmostApplication();
    return application && application->pid == process_->pid();
  }

 private:
  Editor editor_;
  fs::path home_;
  std::unique_ptr<testing::ChildProgram> process_;
  std::string error_;
};

// The first text other than `before` that an editor's field (read through AT-SPI) shows, and when, watched on a
// thread of its own for up to 30 s or until stopped; the Qt test editor, which stamps its changes itself, is not
// watched.
class FieldWatch {
 public:
  FieldWatch(const EditorWindow& editor, std::string before) {
    if (editor.editor() == Editor::qt) return;
    thread_ = std::thread([this, &editor, before = std::move(before)] {
      for (const auto bound = std::chrono::steady_clock::now() + 30s;
           !stopping_.load() && std::chrono::steady_clock::now() < bound;) {
        if (const auto text = editor.text(); text && *text != before) {
          const std::uint64_t at = monotonicNow();
          std::lock_guard lock(mutex_);
          change_.emplace(*text, at);
          return;
        }
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~FieldWatch() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  FieldWatch(const FieldWatch&) = delete;
  FieldWatch& operator=(const FieldWatch&) = delete;

  // Ends the watch and returns the change it saw.
  std::optional<std::pair<std::string, std::uint64_t>> stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return change_;
  }

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::optional<std::pair<std::string, std::uint64_t>> change_;  // guarded by mutex_
  std::thread thread_;
};

// The finals the gateway answers commits with: each different, so that a text written twice or in the wrong place
// shows. Several connections, in case the program reconnects; each rule's frames are recorded with their moment.
inline json::Value distinctFinalsScenario(std::size_t dictations) {
  json::Value connections = json::Value::array();
  for (std::size_t connection = 0; connection < 4; ++connection) {
    json::Value scenario = fixtures::FakeGatewayProcess::creditingScenario(96'000, 48'000);
    json::Value rules = scenario["connections"][0]["rules"];
    for (std::size_t i = 1; i <= dictations + 20; ++i) {
      const std::string number = std::to_string(connection * 1000 + i);
      const std::string words = "第" + number + "句，Roridud 听写 test " + number + "。";
      rules.push_back(json::Value{{"on", "turn.commit"},
                                  {"times", 1},
                                  {"record", true},
                                  {"do", json::Value::array({json::Value{{"send", e2e::transcriptFinal(words, 0.93)}}})}});
    }
    connections.push_back(json::Value{{"rules", rules}});
  }
  return json::Value{{"connections", connections}};
}

// What became of one dictation.
enum class Landing {
  exactVerified,    // the field holds exactly what it held and the final after it; the program proved it
  exactUnverified,  // the field holds it, but the program did not prove it
  wrong,            // the field holds something else
  twice,            // the final is in the field more than once
  notWritten,       // nothing reached the field
  unreadable,       // the field cannot be read through AT-SPI
  notStarted,       // no press started a turn
};

struct DictationOutcome {
  Landing landing = Landing::notWritten;
  // What the program said about the write when it did not prove it: its refusal, or the fault it saw.
  std::string message;
  bool targetChanged = false;  // the program said that the target had changed
  bool focusMoved = false;     // the editor was no longer frontmost afterwards
  std::vector<std::string> pressRefusals;
  std::optional<double> finalToTextMilliseconds;
};

// The real program on the desktop with a home of its own, configured with `gateway` and connected to it.
class ProductionProgram {
 public:
  // `moreSettings`: further members of the configuration, each after a comma.
  ProductionProgram(const fixtures::FakeGatewayProcess& gateway, const fs::path& home, const fs::path& runtime,
                    const std::string& moreSettings = "")
      : gateway_(gateway) {
    const fs::path directory = home / ".config/roridud";
    fs::create_directories(directory);
    std::ofstream(directory / "config.json") << R"({"gateway_url":"https://127.0.0.1:)" << gateway.port()
                                             << R"(","token":")" << e2e::kGatewayToken << R"(")" << moreSettings
                                             << "}";
    fs::permissions(directory / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    // A voice in the room, played into the sink whose monitor is the microphone: an idle null sink is suspended
    // and gives a recording nothing. At a microphone's latency: a null sink playing only a client of the default
    // latency renders in blocks of up to 2 s, and a recording started inside one hears nothing until it ends.
    speaker_ = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/pacat", "--server=" + productionDesktop().pulse().server(), "--device=nul",
                                 "--raw", "--format=s16le", "--rate=24000", "--channels=1", "--volume=3000",
                                 "--latency-msec=20", "/dev/urandom"},
        Environment{});
    process_ = std::make_unique<testing::ChildProgram>(std::vector<std::string>{RORIDUD_EXECUTABLE},
                                                       productionDesktop().programEnvironment(home, runtime));
    if (!process_->waitForLine(RoridudApp::kReadyLine, testing::processBudget)) {
      error_ = "the program never became ready:\n" + process_->errorOutput();
    } else if (!e2e::eventually([&] { return count("text", "protocol.hello") >= 1; })) {
      error_ = "the program never connected to the gateway:\n" + process_->errorOutput();
    }
  }
  ~ProductionProgram() {
    process_->signal(SIGTERM);
    (void)process_->waitForExit(testing::processBudget);
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] pid_t pid() const { return process_->pid(); }

  // Everything the program has logged so far.
  std::string log() {
    (void)process_->waitForLine("\x01", std::chrono::milliseconds(5));  // reads what it wrote meanwhile
    return process_->errorOutput();
  }

  // The gateway's records of `kind`, text frames of `type`.
  [[nodiscard]] std::size_t count(std::string_view kind, std::string_view type) {
    const auto& frames = records().frames;
    const auto found = frames.find({std::string(kind), std::string(type)});
    return found == frames.end() ? 0 : found->second;
  }

  // What the gateway has recorded so far, read on from where the last look stopped: the records grow with every
  // audio frame, and read whole at every look they took this process seconds apiece after a few hundred
  // dictations, which the waits below then counted as the program's.
  struct RecordTally {
    std::map<std::pair<std::string, std::string>, std::size_t> frames;  // (kind, text frame type) -> how many
    std::size_t audioBytes = 0;  // PCM received, frame headers left out
    std::vector<std::pair<std::string, std::uint64_t>> finals;  // each final's text and when it was sent
  };
  const RecordTally& records() {
    std::ifstream in(gateway_.recordsPath(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(recordsRead_));
    std::string line;
    while (std::getline(in, line) && !in.eof()) {
      recordsRead_ += line.size() + 1;
      if (line.empty()) continue;
      const json::Value record = json::parse(line);
      const std::string kind = record.value("kind", "");
      if (kind == "binary") {
        const auto size = record.value("size", std::size_t{0});
        tally_.audioBytes += size - std::min(size, TurnAudioFrame::headerBytes);
        continue;
      }
      if (!record.contains("text") || !record["text"].is_string()) continue;
      const json::Value frame = json::parse(record["text"].get<std::string>());
      const std::string type = frame.value("type", "");
      ++tally_.frames[{kind, type}];
      if (kind == "sent" && type == "transcript.final") {
        tally_.finals.emplace_back(frame.value("final_text", ""), record.value("sent_ns", std::uint64_t{0}));
      }
    }
    return tally_;
  }

  // Until `done` holds for the records, within `bound`; whether it did.
  bool awaitRecords(const std::function<bool(const RecordTally&)>& done, std::chrono::milliseconds bound) {
    for (const auto until = std::chrono::steady_clock::now() + bound;; std::this_thread::sleep_for(5ms)) {
      if (done(records())) return true;
      if (std::chrono::steady_clock::now() > until) return false;
    }
  }

  // One dictation into `editor`, whose field holds `expected` before it (and afterwards what it then holds): the
  // key tapped, a second and more of the voice heard at the gateway, the key tapped again, and the outcome waited
  // for. A press the program refuses (its store not open yet, a microphone that gave no audio) is let go and
  // pressed again after a pause, as a user would.
  DictationOutcome dictate(EditorWindow& editor, std::string& expected) {
    DictationOutcome outcome;
    const std::size_t logStart = log().size();
    const std::size_t startsBefore = count("text", "turn.start");
    const std::size_t commitsBefore = count("text", "turn.commit");
    const std::size_t audioBefore = records().audioBytes;
    const auto tap = [&] {
      return testing::sendKeyEvents(productionDesktop().display().c_str(), testing::kControlRKeysym,
                                    {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE, 200}});
    };
    bool started = false;
    for (const auto bound = std::chrono::steady_clock::now() + 60s; !started && std::chrono::steady_clock::now() < bound;) {
      const std::size_t logBefore = log().size();
      (void)tap();
      std::string refusal;
      e2e::eventually([&] {
        started = count("text", "turn.start") > startsBefore;
        if (!started) refusal = lineWith(log().substr(logBefore), {"听写尚未就绪", "听写麦克风准备失败"});
        return started || !refusal.empty();
      });
      if (!refusal.empty()) {
        outcome.pressRefusals.push_back(refusal);
        // Pressed again at once, the key would read as chattering.
        std::this_thread::sleep_for(500ms);
      }
    }
    if (!started) {
      outcome.landing = Landing::notStarted;
      return outcome;
    }
    // Past the shortest recording that is not dropped as a misfire, however slowly this process runs.
    (void)awaitRecords([&](const RecordTally& seen) { return seen.audioBytes >= audioBefore + e2e::kOneSecondOfAudio; },
                       60s);
    (void)tap();
    // The field is watched from the second tap on, beside the waits below: the gateway's records grow with every
    // frame of audio, and reading them all again for the final takes this process seconds beside the hog, which
    // the moment seen last would otherwise count as the program's.
    FieldWatch watch(editor, expected);
    const bool committed =
        awaitRecords([&](const RecordTally&) { return count("text", "turn.commit") > commitsBefore; }, 60s);

    // The final the gateway answered this commit with, and when it sent it.
    std::string words;
    std::uint64_t sentAt = 0;
    if (committed) {
      (void)awaitRecords([&](const RecordTally& seen) {
        if (seen.finals.size() <= commitsBefore) return false;
        std::tie(words, sentAt) = seen.finals.back();
        return !words.empty();
      }, testing::processBudget);
    }

    // The outcome: the program's word on the write, and what the field holds; the moment the text appeared is
    // the watch's (the Qt test editor stamps it itself).
    static const std::vector<std::string> kEnds = {"已上屏",           "未发送文本",     "目标回读未确认",
                                                   "输入目标已变化",   "原输入目标权限已变化", "结果不会写入输入框",
                                                   "结果保留在 Roridud", "已保留到最近结果"};
    const std::string target = expected + words;
    std::optional<std::string> text;
    std::optional<std::uint64_t> visibleAt;
    std::optional<std::chrono::steady_clock::time_point> endedAt;
    for (const auto bound = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < bound;) {
      if (!endedAt && !lineWith(log().substr(logStart), kEnds).empty()) endedAt = std::chrono::steady_clock::now();
      // Once the program has spoken, a little longer for a second write to show.
      if (endedAt && std::chrono::steady_clock::now() > *endedAt + 1500ms) break;
      std::this_thread::sleep_for(5ms);
    }
    if (const auto changed = watch.stop(); changed && !words.empty() && changed->first == target) {
      visibleAt = changed->second;
    }
    if (!words.empty() && editor.editor() == Editor::qt) {
      const std::string head = "now [" + target + "] at ";
      if (editor.process().waitForLine(head, 10ms)) {
        const std::string all = editor.process().errorOutput();
        visibleAt = std::stoull(all.substr(all.find(head) + head.size()));
      }
    }
    if (visibleAt && sentAt != 0) {
      outcome.finalToTextMilliseconds = (static_cast<double>(*visibleAt) - static_cast<double>(sentAt)) / 1e6;
    }

    text = editor.text();
    const std::string said = log().substr(logStart);
    const bool proved = said.find("已上屏") != std::string::npos;
    outcome.targetChanged = said.find("输入目标已变化") != std::string::npos ||
                            said.find("原输入目标权限已变化") != std::string::npos;
    outcome.focusMoved = !editor.frontmost();
    if (!proved) {
      outcome.message = lineWith(said, kEnds);
      if (outcome.message.empty()) outcome.message = committed ? "(nothing said within 30 s)" : "(never committed)";
    }
    std::size_t copies = 0;
    if (text && !words.empty()) {
      for (auto at = text->find(words); at != std::string::npos; at = text->find(words, at + 1)) ++copies;
    }
    if (!text) {
      outcome.landing = Landing::unreadable;
    } else if (copies > 1) {
      outcome.landing = Landing::twice;
    } else if (text == target && !words.empty()) {
      outcome.landing = proved ? Landing::exactVerified : Landing::exactUnverified;
    } else if (text == expected) {
      outcome.landing = Landing::notWritten;
    } else {
      outcome.landing = Landing::wrong;
      if (outcome.message.empty()) outcome.message = "field holds [" + text.value_or("(unreadable)") + "]";
    }
    // The next dictation goes after whatever the field now holds.
    if (text) expected = *text;
    return outcome;
  }

 private:
  // The first line of `log` holding any of `needles`, without the program's name before it; empty when none does.
  static std::string lineWith(const std::string& log, const std::vector<std::string>& needles) {
    for (std::size_t start = 0; start < log.size();) {
      std::size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(start, end - start);
      for (const std::string& needle : needles) {
        if (const auto at = line.find(needle); at != std::string::npos) {
          constexpr std::string_view kName = "Roridud: ";
          return line.starts_with(kName) ? line.substr(kName.size()) : line;
        }
      }
      start = end + 1;
    }
    return {};
  }

  const fixtures::FakeGatewayProcess& gateway_;
  std::size_t recordsRead_ = 0;
  RecordTally tally_;
  std::unique_ptr<testing::ChildProgram> speaker_;
  std::unique_ptr<testing::ChildProgram> process_;
  std::string error_;
};

}  // namespace roridud::bench
