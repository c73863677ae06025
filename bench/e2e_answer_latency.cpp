// Road B end to end on the desktop of tests/e2e (Xvfb with openbox, the AT-SPI bus, an unlocked keyring,
// PulseAudio with its null sinks, the gateway and speech doubles over loopback TLS, the Qt test editor focused): the
// application composed in process over the real adapters, the dictation key held and released through XTest, the
// question synthetic, the fake answering at once. Measured from the composition's runtime trace:
//  - keyReleaseToFirstAudibleSample: the key's release (stamped just before XTest sends it) to the trace's
//    "tts_first_sample" of the answer, the first sample above the audible threshold at the sink's play time;
//    beside it, the release to "asr_final" and to "tts_request", and the main thread's processor time per turn
//    (press to idle, the whole turn).
//  - keyPressWhileSpeakingToMuteReceipt: a press of the key while a 20 s answer plays (its first sample marked)
//    to the speech coordinator's proven mute (its speaking turns off when the player's mute receipt arrives on
//    the main thread); beside it, the press to the new capture's "capture_start".
// One application for all runs, after one question that warms it; 20 runs each; median, 95th percentile and worst
// case as counters. The desktop ends at exit (it is the tests' shared one).
#include <sys/syscall.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <thread>

#include "../tests/e2e/ComposedApplication.hpp"
#include "app/AppSpeechOutput.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "response/store/ResponseModeStore.hpp"

namespace {

using namespace roridud;
using namespace roridud::e2e;
using Milliseconds = std::chrono::duration<double, std::milli>;

std::uint64_t monotonicNow() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

double millisecondsBetween(std::uint64_t from, std::uint64_t to) {
  return static_cast<double>(static_cast<std::int64_t>(to - from)) / 1e6;
}

// Median, 95th percentile (nearest rank) and worst case in milliseconds under `prefix`.
void report(benchmark::State& state, const std::string& prefix, std::vector<double> samples) {
  if (samples.empty()) return;
  std::ranges::sort(samples);
  const auto rank95 = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(samples.size()))) - 1;
  state.counters[prefix + "median_ms"] = samples[samples.size() / 2];
  state.counters[prefix + "p95_ms"] = samples[rank95];
  state.counters[prefix + "max_ms"] = samples.back();
}

// The processor time of one thread of this process, in nanoseconds (the scheduler's account).
double threadProcessorNanoseconds(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double onCpu = 0;
  in >> onCpu;
  return onCpu;
}


// The gateway, the editor and the application, with a speech double of `speechSeconds` when not the desktop's.
class AnswerRoad {
 public:
  explicit AnswerRoad(std::optional<double> speechSeconds) {
    EndToEndDesktop& desktop = EndToEndDesktop::shared();
    const json::Value answer{{"kind", "answer"}, {"deltas", json::Value::array({"Two plus two ", "is four."})}};
    gateway_ = desktop.startGateway(gatewayFiles_.path(),
                                    gatewayScenario(transcriptFinal(kQuestion, 0.92), json::Value{{"scripts", {{"*", answer}}}}));
    if (speechSeconds) speech_ = desktop.startSpeechDouble(gatewayFiles_.path(), "none", *speechSeconds);
    editor_ = std::make_unique<roridud::testing::ChildProgram>(std::vector<std::string>{RORIDUD_TEST_EDITOR, "line", "", "0"},
                                                      desktop.programEnvironment(editorHome_.path(), editorHome_.path()));
    ready_ = editor_->waitForLine("ready", roridud::testing::processBudget) && desktop.waitUntilFocused(editor_->pid());
    app = std::make_unique<ComposedApplication>(desktop, *gateway_, home_.path(), runtime_.path(),
                                                speech_ ? std::optional(speech_->host()) : std::nullopt);
    ready_ = ready_ && app->waitUntilReady() && app->waitUntilRouteKnown();
    mainThread_ = app->main.sync([] { return static_cast<pid_t>(::syscall(SYS_gettid)); });
    app->main.sync([&] {
      SpeechCoordinator& coordinator = app->composition->speechOutput().coordinator();
      coordinator.onSpeakingChange = [this, original = coordinator.onSpeakingChange](bool speaking) {
        if (!speaking) {
          std::lock_guard guard(mutex_);
          silencedAt_.push_back(monotonicNow());
        }
        if (original) original(speaking);
      };
    });
  }
  // The application goes first: its home and its services go with the members.
  ~AnswerRoad() { app.reset(); }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] RuntimeTrace& trace() { return app->composition->runtimeTrace(); }
  [[nodiscard]] double mainProcessorNanoseconds() const { return threadProcessorNanoseconds(mainThread_); }
  [[nodiscard]] std::size_t commits() const {
    const auto records = gateway_->records();
    return static_cast<std::size_t>(std::ranges::count_if(records, [](const json::Value& record) {
      return record.value("kind", "") == "text" &&
             json::parse(record["text"].get<std::string>()).value("type", "") == "turn.commit";
    }));
  }

  // The first mark of `stage` at or after `from`, waiting for it within the budget.
  std::optional<std::uint64_t> markAfter(RuntimeTraceStage stage, std::uint64_t from) {
    std::optional<std::uint64_t> at;
    (void)eventually(
        [&] {
          for (const RuntimeTraceMark& mark : trace().marks()) {
            if (mark.stage == stage && mark.monotonicNanoseconds >= from) {
              at = mark.monotonicNanoseconds;
              return true;
            }
          }
          return false;
        },
        {.every = std::chrono::milliseconds(1)});
    return at;
  }

  // The first proven mute at or after `from`.
  std::optional<std::uint64_t> silencedAfter(std::uint64_t from) {
    std::optional<std::uint64_t> at;
    (void)eventually(
        [&] {
          std::lock_guard guard(mutex_);
          const auto found = std::ranges::find_if(silencedAt_, [&](std::uint64_t t) { return t >= from; });
          if (found != silencedAt_.end()) at = *found;
          return at.has_value();
        },
        {.every = std::chrono::milliseconds(1)});
    return at;
  }

  // Holds the key for 1.2 s while the question is heard; answers the release's stamp once the turn is committed.
  std::optional<std::uint64_t> ask() {
    const std::size_t before = commits();
    app->armVoice(syntheticVoice());
    sendKey(XCB_KEY_PRESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(1'200));
    const std::uint64_t released = monotonicNow();
    sendKey(XCB_KEY_RELEASE);
    if (!gateway_->waitForRecords([&](const auto&) { return commits() > before; })) return std::nullopt;
    return released;
  }

  // Idle with no turn open: the answer was spoken or shown and the turn settled.
  bool waitUntilSettled() {
    return app->waitOnMain([&] {
      return app->interfaceState->state() == AppState::idle && !app->composition->dictation().activeSessionTurn();
    });
  }

  void setMode(ResponseMode mode) {
    app->main.sync([&] { (void)app->composition->audioPolicy().responseModes().set(mode); });
  }

  // Presses or releases the dictation key; answers once the X server has processed the event.
  void sendKey(std::uint8_t type) { (void)key_.send({{type}}); }

  std::unique_ptr<ComposedApplication> app;

 private:
  roridud::testing::XTestKey key_{EndToEndDesktop::shared().display().c_str(), roridud::testing::kControlRKeysym};
  roridud::testing::TemporaryDirectory home_;
  roridud::testing::TemporaryDirectory runtime_;
  roridud::testing::TemporaryDirectory gatewayFiles_;
  roridud::testing::TemporaryDirectory editorHome_;
  std::unique_ptr<fixtures::FakeGatewayProcess> gateway_;
  std::unique_ptr<fixtures::FakeTtsProcess> speech_;
  std::unique_ptr<roridud::testing::ChildProgram> editor_;
  bool ready_ = false;
  pid_t mainThread_ = 0;
  std::mutex mutex_;
  std::vector<std::uint64_t> silencedAt_;
};

void keyReleaseToFirstAudibleSample(benchmark::State& state) {
  if (!EndToEndDesktop::shared().error().empty()) return state.SkipWithError(EndToEndDesktop::shared().error().c_str());
  AnswerRoad road(std::nullopt);
  if (!road.ready()) return state.SkipWithError("the application did not get ready");
  if (!road.ask() || !road.markAfter(RuntimeTraceStage::ttsFirstSample, 0) || !road.waitUntilSettled()) {
    return state.SkipWithError("the warm-up turn failed");
  }
  std::vector<double> heard, finals, requests, mainCpu;
  for (auto _ : state) {
    const double cpuBefore = road.mainProcessorNanoseconds();
    const auto released = road.ask();
    if (!released) return state.SkipWithError("the turn was never committed");
    const auto final = road.markAfter(RuntimeTraceStage::asrFinal, *released);
    const auto request = road.markAfter(RuntimeTraceStage::ttsRequest, *released);
    const auto sample = road.markAfter(RuntimeTraceStage::ttsFirstSample, *released);
    if (!final || !request || !sample) return state.SkipWithError("the answer was never heard");
    if (!road.waitUntilSettled()) return state.SkipWithError("the turn never ended");
    mainCpu.push_back((road.mainProcessorNanoseconds() - cpuBefore) / 1e6);
    heard.push_back(millisecondsBetween(*released, *sample));
    finals.push_back(millisecondsBetween(*released, *final));
    requests.push_back(millisecondsBetween(*released, *request));
    state.SetIterationTime(heard.back() / 1000);
  }
  report(state, "", std::move(heard));
  report(state, "final_", std::move(finals));
  report(state, "tts_request_", std::move(requests));
  report(state, "main_cpu_per_turn_", std::move(mainCpu));
}
BENCHMARK(keyReleaseToFirstAudibleSample)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void keyPressWhileSpeakingToMuteReceipt(benchmark::State& state) {
  if (!EndToEndDesktop::shared().error().empty()) return state.SkipWithError(EndToEndDesktop::shared().error().c_str());
  AnswerRoad road(20.0);
  if (!road.ready()) return state.SkipWithError("the application did not get ready");
  std::vector<double> muted, captures;
  for (auto _ : state) {
    road.setMode(ResponseMode::automatic);
    const auto released = road.ask();
    if (!released || !road.markAfter(RuntimeTraceStage::ttsFirstSample, *released)) {
      return state.SkipWithError("the answer was never heard");
    }
    road.app->armVoice(syntheticVoice());
    const std::uint64_t pressed = monotonicNow();
    road.sendKey(XCB_KEY_PRESS);
    const auto silenced = road.silencedAfter(pressed);
    const auto capture = road.markAfter(RuntimeTraceStage::captureStart, pressed);
    if (!silenced || !capture) return state.SkipWithError("the answer was never muted for the capture");
    // The second question's answer is only shown; the key is held long enough to be a hold, not a tap.
    road.setMode(ResponseMode::silent);
    std::this_thread::sleep_for(std::chrono::milliseconds(1'200));
    const std::size_t before = road.commits();
    road.sendKey(XCB_KEY_RELEASE);
    if (!eventually([&] { return road.commits() > before; }) || !road.waitUntilSettled()) {
      return state.SkipWithError("the second turn never ended");
    }
    muted.push_back(millisecondsBetween(pressed, *silenced));
    captures.push_back(millisecondsBetween(pressed, *capture));
    state.SetIterationTime(muted.back() / 1000);
  }
  report(state, "", std::move(muted));
  report(state, "capture_start_", std::move(captures));
}
BENCHMARK(keyPressWhileSpeakingToMuteReceipt)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
