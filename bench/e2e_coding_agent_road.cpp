// The coding-agent road's latencies on the stack its end-to-end test runs: the real `roridud` program on the tests'
// desktop (Xvfb with openbox, AT-SPI, PulseAudio, the gateway and speech doubles over loopback TLS), the real Codex
// app server answered by the loopback model double, a task said with the key held, reviewed on the island and sent
// with an XTest click, its run followed on the island and its report spoken. One program for every round, quiet
// and beside a processor hog. The program's first task also starts the app server and resumes the thread: its
// figures are first_*; the rounds after it give the median and 95th percentile, in milliseconds:
//  - review_: the key's release until the review's Send button shows in the program's accessible tree (polled;
//    review_poll_ is one poll), less the gateway's own answer (its receipt of "agent.request", stamped as its
//    record reaches its file, until its "agent_final_sent"); review_total_ and gateway_answer_ beside it.
//  - send_: the click on Send (once the X server has processed its release) until the program's log says the
//    "turn/start" request was written to the app server's input; send_to_runtime_ until the dispatch entered the
//    conversation runtime (its "confirming" output's event), send_to_model_ until the model double's record of
//    the run's first request reached its file, and any request written before "turn/start" is named on standard
//    error.
//  - event_: each agent event of the run (its entry into the conversation runtime) until the island shows it, as
//    the program's log says; every shown output but the dispatch's own "confirming" is a sample.
//  - report_: the completed run's event until the first audible sample of its spoken report on the loudspeaker's
//    sink (the recording's bytes stamped once read: late by up to one of the sink's render blocks). The
//    speech double writes its first byte right after it records the request, so the whole span is beyond the
//    double's first byte; report_to_tts_request_ and tts_first_byte_to_audible_ split it.
//
// Arguments: whether the hog runs (1) or not (0). Rounds: the iterations.

#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CodingAgentRoad.hpp"
#include "LatencyDistribution.hpp"
#include "support/CpuHogProcess.hpp"
#include "support/XTestTyping.hpp"

namespace roridud::bench {
namespace {

using e2e::fs::path;

const std::string kTask = "让 codex 在 roridud-demo 里加一个 README";
const std::string kDraft = "在 roridud-demo 里加一个 README";
const std::string kReport = "README 已经加好了。";

std::uint64_t monotonicNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

double millisecondsBetween(std::uint64_t from, std::uint64_t to) {
  return static_cast<double>(static_cast<std::int64_t>(to - from)) / 1e6;
}

// Reads what a thread of its own sees appended to `file`, woken by inotify on its folder (the file may not exist
// yet), and hands each new piece to `consume` with the moment it had been read.
class AppendWatch {
 public:
  using Consumer = std::function<void(std::string_view appended, std::uint64_t readAt)>;

  AppendWatch(const path& file, Consumer consume) : file_(file), consume_(std::move(consume)) {
    notify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (notify_ < 0 || stop_ < 0 ||
        ::inotify_add_watch(notify_, file_.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE) < 0) {
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~AppendWatch() {
    const std::uint64_t one = 1;
    if (stop_ >= 0) (void)!::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (notify_ >= 0) ::close(notify_);
    if (stop_ >= 0) ::close(stop_);
  }
  AppendWatch(const AppendWatch&) = delete;
  AppendWatch& operator=(const AppendWatch&) = delete;

  [[nodiscard]] bool started() const { return thread_.joinable(); }

 private:
  void run() {
    std::uint64_t offset = 0;
    for (;;) {
      pollfd entries[2] = {{notify_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // A change inotify folds into one already queued is still read at the next wake, at worst 20 ms on.
      (void)::poll(entries, 2, 20);
      if ((entries[1].revents & POLLIN) != 0) return;
      char events[4096];
      while (::read(notify_, events, sizeof events) > 0) {
      }
      std::ifstream in(file_, std::ios::binary);
      if (!in) continue;
      in.seekg(static_cast<std::streamoff>(offset));
      std::string appended((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Stamped once read: everything read was written by then, however long the read took.
      const std::uint64_t readAt = monotonicNow();
      if (appended.empty()) continue;
      offset += appended.size();
      consume_(appended, readAt);
    }
  }

  path file_;
  Consumer consume_;
  int notify_ = -1;
  int stop_ = -1;
  std::thread thread_;
};

// The JSON lines a double writes into its record file, each with the moment it reached the file.
class StampedRecords {
 public:
  explicit StampedRecords(const path& file)
      : watch_(file, [this](std::string_view appended, std::uint64_t at) { take(appended, at); }) {}

  [[nodiscard]] bool started() const { return watch_.started(); }

  // The `n`th record (counted from 1) that `matches` holds for, with its stamp, once it is there (within the
  // budget).
  std::optional<std::pair<std::uint64_t, json::Value>> nth(std::size_t n,
                                                           const std::function<bool(const json::Value&)>& matches) {
    std::optional<std::pair<std::uint64_t, json::Value>> found;
    (void)e2e::eventually(
        [&] {
          std::lock_guard guard(mutex_);
          std::size_t seen = 0;
          for (const auto& record : records_) {
            if (matches(record.second) && ++seen == n) {
              found = record;
              return true;
            }
          }
          return false;
        },
        {.every = std::chrono::milliseconds(5)});
    return found;
  }

  // The stamp of the first record that reached the file at or after `from`, once there is one (within the budget).
  std::optional<std::uint64_t> firstAt(std::uint64_t from) {
    std::optional<std::uint64_t> found;
    (void)e2e::eventually(
        [&] {
          std::lock_guard guard(mutex_);
          for (const auto& record : records_) {
            if (record.first >= from) {
              found = record.first;
              return true;
            }
          }
          return false;
        },
        {.every = std::chrono::milliseconds(5)});
    return found;
  }

  // Every record so far, one line each.
  [[nodiscard]] std::string dump() {
    std::lock_guard guard(mutex_);
    std::string lines;
    for (const auto& record : records_) lines += json::write(record.second) + "\n";
    return lines;
  }

 private:
  void take(std::string_view appended, std::uint64_t at) {
    std::lock_guard guard(mutex_);
    partial_.append(appended);
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
      const std::string line = partial_.substr(0, end);
      partial_.erase(0, end + 1);
      if (!line.empty()) records_.emplace_back(at, json::parse(line));
    }
  }

  std::mutex mutex_;
  std::string partial_;                                          // mutex_
  std::vector<std::pair<std::uint64_t, json::Value>> records_;  // mutex_
  AppendWatch watch_;  // last: its thread stops before the records go
};

// Where sound starts in a recording of the loudspeaker's monitor (24 kHz mono s16le): each 10 ms window loud after
// at least 100 ms of silence (or of nothing read), stamped when its bytes had been read. Later than the sound by
// up to one of the null sink's render blocks: the sink hands its monitor a whole block at once, so placing a
// sample back from the end of its read would put it before its own request.
class SoundOnsets {
 public:
  explicit SoundOnsets(const path& recording)
      : watch_(recording, [this](std::string_view appended, std::uint64_t at) { take(appended, at); }) {}

  [[nodiscard]] bool started() const { return watch_.started(); }

  // The first onset at or after `from`, once there is one (within the budget).
  std::optional<std::uint64_t> await(std::uint64_t from) {
    std::optional<std::uint64_t> found;
    (void)e2e::eventually(
        [&] {
          std::lock_guard guard(mutex_);
          for (const std::uint64_t onset : onsets_) {
            if (onset >= from) {
              found = onset;
              return true;
            }
          }
          return false;
        },
        {.every = std::chrono::milliseconds(5)});
    return found;
  }

  // What was read and where sound started, for a failure's message.
  [[nodiscard]] std::string describe() {
    std::lock_guard guard(mutex_);
    std::string said = std::to_string(bytes_.size() / 2) + " samples read, sound starting at";
    for (const std::uint64_t onset : onsets_) said += " " + std::to_string(onset);
    return said + "\n";
  }

 private:
  static constexpr std::size_t kWindow = 240;
  static constexpr std::size_t kQuietWindows = 10;

  void take(std::string_view appended, std::uint64_t at) {
    std::lock_guard guard(mutex_);
    // An idle sink is suspended and its monitor then gives nothing: a pause in the bytes is silence too.
    if (lastReadAt_ != 0 && at - lastReadAt_ > kQuietWindows * 10'000'000ULL) quiet_ = kQuietWindows;
    lastReadAt_ = at;
    bytes_.append(appended);
    const std::size_t samples = bytes_.size() / 2;
    for (; next_ + kWindow <= samples; next_ += kWindow) {
      bool loud = false;
      for (std::size_t i = next_; i < next_ + kWindow && !loud; ++i) {
        std::int16_t sample = 0;
        std::memcpy(&sample, bytes_.data() + 2 * i, 2);
        loud = sample > 1'000 || sample < -1'000;
      }
      if (loud && quiet_ >= kQuietWindows) onsets_.push_back(at);
      quiet_ = loud ? 0 : quiet_ + 1;
    }
  }

  std::mutex mutex_;
  std::string bytes_;                   // mutex_
  std::size_t next_ = 0;                // mutex_: the first sample not yet judged
  std::size_t quiet_ = kQuietWindows;   // mutex_: silent windows just before `next_`
  std::uint64_t lastReadAt_ = 0;        // mutex_
  std::vector<std::uint64_t> onsets_;  // mutex_
  AppendWatch watch_;
};

// What one road gave, in milliseconds; a figure left out could not be observed.
struct RoundFigures {
  std::optional<double> reviewBeyondGateway, reviewTotal, gatewayAnswer, reviewPoll;
  std::optional<double> sendToTurnStart, sendToRuntime, sendToModel;
  std::string requestsBeforeTurnStart;  // the app server's requests between Send and "turn/start"
  std::vector<double> eventToIsland;
  std::optional<double> reportToAudible, reportToSpeechRequest, speechFirstByteToAudible;
};

// The number right after the first `marker` in `log` from `from` on.
std::optional<std::uint64_t> numberAfter(const std::string& log, const std::string& marker, std::size_t from = 0) {
  const auto at = log.find(marker, from);
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  const char* begin = log.data() + at + marker.size();
  const auto [end, error] = std::from_chars(begin, log.data() + log.size(), value);
  if (error != std::errc() || end == begin) return std::nullopt;
  return value;
}

// The island's shown outputs the log names: (kind, microseconds after the event, the event's uptime).
struct ShownOutput {
  std::string kind;
  std::uint64_t microseconds = 0;
  std::uint64_t eventAt = 0;
};
std::vector<ShownOutput> shownOutputs(const std::string& log) {
  static const std::string marker = "Agent Island shows a ";
  std::vector<ShownOutput> shown;
  for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const auto kindEnd = log.find(' ', at + marker.size());
    if (kindEnd == std::string::npos) break;
    ShownOutput output{.kind = log.substr(at + marker.size(), kindEnd - at - marker.size())};
    const auto micro = numberAfter(log, " output ", at);
    const auto event = numberAfter(log, "(event at ", at);
    if (!micro || !event) continue;
    output.microseconds = *micro;
    output.eventAt = *event;
    shown.push_back(output);
  }
  return shown;
}

// The report of the `round`th task (counted from 1): each one its own, so that its speech is told apart.
std::string reportOf(int round) {
  static const char* const verbs[] = {"加", "写", "补", "改", "排", "修", "整", "理", "配", "调", "弄", "做"};
  return std::string("README 已经") + verbs[(round - 1) % 12] + "好了。";
}

// The road of the end-to-end test driven step by step, one program for every round: the first task of a program
// also starts the Codex app server, the ones after it find it running. gtest's assertions in the fixture record a
// failure that `failure` then tells.
class CodingAgentRoadRounds : public e2e::CodingAgentRoadTest {
 public:
  explicit CodingAgentRoadRounds(int rounds) : rounds_(rounds), partsBefore_(recordedParts().total_part_count()) {}
  ~CodingAgentRoadRounds() override { TearDown(); }

  void TestBody() override {}

  void start() {
    SetUp();
    if (!failure().empty()) return;
    // Each run works two seconds before it answers: the speech of its start has ended by then, and the report's
    // first sample follows silence.
    json::Value turns = json::Value::array();
    for (int round = 1; round <= rounds_; ++round) {
      turns.push_back(json::Value{{"text", reportOf(round)}, {"chunks", 3}, {"delay_ms", 2'000}});
    }
    ASSERT_NO_FATAL_FAILURE(prepareAgents(json::write(turns)));
    gateway_ = taskGateway(kTask, kDraft, "codex");
    speech_ = desktop().startSpeechDouble(speechFiles_.path(), "none", 1);
    gatewayRecords_ = std::make_unique<StampedRecords>(gatewayFiles_.path() / "records.jsonl");
    speechRecords_ = std::make_unique<StampedRecords>(speechFiles_.path() / "records-none.jsonl");
    modelRecords_ = std::make_unique<StampedRecords>(surroundings_->codexModelLog());
    ASSERT_TRUE(gatewayRecords_->started() && speechRecords_->started() && modelRecords_->started());
    ASSERT_NO_FATAL_FAILURE(startProgram(*gateway_, 1, RORIDUD_EXECUTABLE, speech_->host()));
    editor_ = startEditor("line");
    heard_ = std::make_unique<testing::MonitorRecording>(desktop().pulse().server(), gatewayFiles_.path() / "heard.raw",
                                                         "heard");
    sound_ = std::make_unique<SoundOnsets>(gatewayFiles_.path() / "heard.raw");
    ASSERT_TRUE(heard_->started() && sound_->started());
  }

  // The `round`th task (counted from 1) said, reviewed, sent, run and its report heard; fills in `figures` as far as
  // the road went.
  void round(int round, RoundFigures& figures) {
    const std::size_t logBefore = programLog().size();
    const auto logSince = [&] { return programLog().substr(logBefore); };
    const auto turn = static_cast<std::size_t>(round);

    // The task said with the key held; let go once the audio reached the gateway.
    startSpeaking();
    ASSERT_NO_FATAL_FAILURE(
        startTurn(*gateway_, [this] { key({{XCB_KEY_PRESS}}); }, [this] { key({{XCB_KEY_RELEASE}}); }, turn));
    key({{XCB_KEY_RELEASE}});
    const std::uint64_t released = monotonicNow();
    ASSERT_NO_FATAL_FAILURE(awaitCommit(*gateway_, turn));

    // The review on the island, polled as tightly as the accessible tree answers.
    testing::AtspiObject send;
    std::uint64_t visible = 0;
    std::uint64_t pollStarted = 0;
    ASSERT_TRUE(e2e::eventually(
        [&] {
          pollStarted = monotonicNow();
          send = testing::atspiFindInApplication(program_->pid(), [](AtspiAccessible* node) {
            return testing::atspiText(atspi_accessible_get_description(node, nullptr)) ==
                       "roridud.prompt-preview.send" &&
                   showing(node);
          });
          visible = monotonicNow();
          return send != nullptr;
        },
        {.every = std::chrono::milliseconds(2)}))
        << logSince();
    const auto isRequest = [](const json::Value& record) {
      return record.value("kind", "") == "text" &&
             json::parse(record["text"].get<std::string>()).value("type", "") == "agent.request";
    };
    const auto request = gatewayRecords_->nth(turn, isRequest);
    const auto final = gatewayRecords_->nth(
        turn, [](const json::Value& record) { return record.value("kind", "") == "agent_final_sent"; });
    if (request && final) {
      const std::uint64_t answered = final->second["sent_ns"].get<std::uint64_t>();
      figures.reviewTotal = millisecondsBetween(released, visible);
      figures.gatewayAnswer = millisecondsBetween(request->first, answered);
      figures.reviewBeyondGateway = *figures.reviewTotal - *figures.gatewayAnswer;
      figures.reviewPoll = millisecondsBetween(pollStarted, visible);
    }

    // Send, clicked once the review has settled on the island.
    // A click while the island still moves into place may miss the button: clicked again while the review shows
    // and has not been confirmed, timed from the click that sent it.
    std::uint64_t sent = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::optional<std::pair<int, int>> centre;
      ASSERT_TRUE(e2e::eventually([&] { return (centre = testing::atspiCentre(send.get())).has_value(); }));
      ASSERT_TRUE(testing::clickAt(desktop().display().c_str(), centre->first, centre->second));
      sent = monotonicNow();
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (logSince().find("Prompt review confirmed") == std::string::npos && showing(send.get()) &&
             std::chrono::steady_clock::now() < bound) {
      }
      if (logSince().find("Prompt review confirmed") != std::string::npos || !showing(send.get())) break;
    }
    const std::string turnStart = "Codex app-server request turn/start written at ";
    ASSERT_TRUE(e2e::eventually([&] { return logSince().find(turnStart) != std::string::npos; })) << logSince();
    if (const auto written = numberAfter(logSince(), turnStart)) {
      figures.sendToTurnStart = millisecondsBetween(sent, *written);
    }
    if (const auto asked = modelRecords_->firstAt(sent)) figures.sendToModel = millisecondsBetween(sent, *asked);
    // Where that time went: to the dispatch's entry into the runtime, and to the requests written before it.
    for (const ShownOutput& output : shownOutputs(logSince())) {
      if (output.kind == "confirming") figures.sendToRuntime = millisecondsBetween(sent, output.eventAt);
    }
    const std::string log = logSince();
    const std::string written = "Codex app-server request ";
    for (auto at = log.find(written); at != std::string::npos; at = log.find(written, at + 1)) {
      const std::string method = log.substr(at + written.size(), log.find(' ', at + written.size()) - at - written.size());
      if (method == "turn/start") break;
      figures.requestsBeforeTurnStart += method + " ";
    }

    // The run followed on the island until its report, which is then heard.
    const auto completed = [&] {
      for (const ShownOutput& output : shownOutputs(logSince())) {
        if (output.kind == "completed") return std::optional(output);
      }
      return std::optional<ShownOutput>();
    };
    ASSERT_TRUE(e2e::eventually([&] { return completed().has_value(); })) << logSince();
    for (const ShownOutput& output : shownOutputs(logSince())) {
      if (output.kind != "confirming") figures.eventToIsland.push_back(static_cast<double>(output.microseconds) / 1e3);
    }
    const std::uint64_t reported = completed()->eventAt;
    const std::string report = reportOf(round);
    const auto spoken = speechRecords_->nth(1, [&](const json::Value& record) {
      return json::parse(record["body"].get<std::string>()).value("text", "").find(report) != std::string::npos;
    });
    ASSERT_TRUE(spoken) << "the report was never sent to the speech service, which had\n"
                        << speechRecords_->dump() << logSince();
    // Each watcher stamps what it read when its own thread got to it, which a loaded machine delays by a few
    // milliseconds: the report's sound may be read just before its request. The start's speech ended two seconds
    // before, so a tenth of a second of leeway takes no other sound.
    const auto heard = sound_->await(spoken->first - 100'000'000ULL);
    ASSERT_TRUE(heard) << "the report, asked for at " << spoken->first << ", was never heard: " << sound_->describe()
                       << logSince();
    figures.reportToAudible = millisecondsBetween(reported, *heard);
    figures.reportToSpeechRequest = millisecondsBetween(reported, spoken->first);
    figures.speechFirstByteToAudible = millisecondsBetween(spoken->first, *heard);
    // The next task is said once the review has gone from the island and the report has been spoken.
    ASSERT_TRUE(e2e::eventually([&] { return !showing(send.get()); })) << logSince();
  }

  // What gtest recorded as failed on this road so far, or "".
  [[nodiscard]] std::string failure() const {
    const ::testing::TestResult& result = recordedParts();
    std::string said;
    for (int i = partsBefore_; i < result.total_part_count(); ++i) {
      const ::testing::TestPartResult& part = result.GetTestPartResult(i);
      if (part.failed()) said += std::string(part.file_name() ? part.file_name() : "") + ":" +
                                 std::to_string(part.line_number()) + ": " + part.message() + "\n";
    }
    return said;
  }

 private:
  // Outside a test, gtest keeps every assertion's outcome in one result for the whole program.
  static const ::testing::TestResult& recordedParts() {
    return ::testing::UnitTest::GetInstance()->ad_hoc_test_result();
  }

  int rounds_;
  int partsBefore_;
  testing::TemporaryDirectory speechFiles_;
  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  std::unique_ptr<fixtures::FakeTtsProcess> speech_;
  std::unique_ptr<StampedRecords> gatewayRecords_;
  std::unique_ptr<StampedRecords> speechRecords_;
  std::unique_ptr<StampedRecords> modelRecords_;
  std::unique_ptr<SoundOnsets> sound_;
};

void BM_CodingAgentRoad(benchmark::State& state) {
  if (!e2e::EndToEndDesktop::shared().error().empty()) {
    return state.SkipWithError(("the desktop could not start: " + e2e::EndToEndDesktop::shared().error()).c_str());
  }
  // The pinned agents where the build found them, unless the caller names another folder.
  ::setenv("RORIDUD_AGENTS_DIR", RORIDUD_AGENTS_DIR, 0);
  std::optional<testing::CpuHog> hog;
  if (state.range(0) != 0) hog.emplace();
  CodingAgentRoadRounds road(static_cast<int>(state.max_iterations));
  road.start();
  if (!road.failure().empty()) {
    std::cerr << road.failure();
    return state.SkipWithError("the road could not start (see above)");
  }
  std::vector<double> review, reviewTotal, gatewayAnswer, reviewPoll, send, sendToRuntime, sendToModel, event,
      report, reportToRequest, firstByteToAudible;
  int round = 0;
  for (auto _ : state) {
    RoundFigures figures;
    road.round(++round, figures);
    if (!road.failure().empty()) {
      std::cerr << road.failure();
      return state.SkipWithError("a round of the road failed (see above)");
    }
    if (round == 1) {
      // The program's first task: its dispatch also starts the app server and resumes the thread.
      state.counters["first_review_ms"] = figures.reviewBeyondGateway.value_or(-1);
      state.counters["first_send_ms"] = figures.sendToTurnStart.value_or(-1);
      state.counters["first_send_to_model_ms"] = figures.sendToModel.value_or(-1);
      state.counters["first_report_ms"] = figures.reportToAudible.value_or(-1);
      continue;
    }
    const auto keep = [](std::vector<double>& samples, const std::optional<double>& value) {
      if (value) samples.push_back(*value);
    };
    keep(review, figures.reviewBeyondGateway);
    keep(reviewTotal, figures.reviewTotal);
    keep(gatewayAnswer, figures.gatewayAnswer);
    keep(reviewPoll, figures.reviewPoll);
    keep(send, figures.sendToTurnStart);
    keep(sendToRuntime, figures.sendToRuntime);
    keep(sendToModel, figures.sendToModel);
    if (!figures.requestsBeforeTurnStart.empty()) {
      std::cerr << "round " << round << ": before turn/start " << figures.requestsBeforeTurnStart << "\n";
    }
    event.insert(event.end(), figures.eventToIsland.begin(), figures.eventToIsland.end());
    keep(report, figures.reportToAudible);
    keep(reportToRequest, figures.reportToSpeechRequest);
    keep(firstByteToAudible, figures.speechFirstByteToAudible);
  }
  reportDistribution(state, review, "review_");
  reportDistribution(state, reviewTotal, "review_total_");
  reportDistribution(state, gatewayAnswer, "gateway_answer_");
  reportDistribution(state, reviewPoll, "review_poll_");
  reportDistribution(state, send, "send_");
  reportDistribution(state, sendToRuntime, "send_to_runtime_");
  reportDistribution(state, sendToModel, "send_to_model_");
  reportDistribution(state, event, "event_");
  reportDistribution(state, report, "report_");
  reportDistribution(state, reportToRequest, "report_to_tts_request_");
  reportDistribution(state, firstByteToAudible, "tts_first_byte_to_audible_");
  state.counters["event_samples"] = static_cast<double>(event.size());
}
BENCHMARK(BM_CodingAgentRoad)
    ->ArgNames({"hog"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(11)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace roridud::bench

BENCHMARK_MAIN();
