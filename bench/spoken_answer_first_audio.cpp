// A held question to the first audible sample of its spoken answer on the null sink's monitor: the key's release
// (the committed transcript handed to the unified voice turn), the agent round against tools/fake-gateway, the
// answer's admission, sealing, planning and delivery, the sealed speech port, the text-to-speech double over
// loopback TLS and the PulseAudio player, the fake and the double answering at once. Baseline: the same sentence
// handed straight to the speech coordinator (render and play only). With early speech, the answer streams as three
// clauses 50 ms apart and its first clause is spoken before the fake sends "response.final": the key's release to
// the first audible sample, beside the key's release to the moment the fake sent the final (its CLOCK_MONOTONIC
// record, the clock steady_clock reads here). A short arithmetic question answered from the speculative first round
// (below). A fresh rig per iteration, made outside the measured time; median,
// 90th percentile and worst case as counters. Skipped when no PulseAudio daemon can start.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "../tests/spokenanswer_real/SpokenAnswerRig.hpp"
#include "LatencyDistribution.hpp"
#include "qa/LivePerformanceRecorder.hpp"
#include "support/ScopedEnvironment.hpp"

namespace {

using namespace roridud;
using roridud::bench::reportDistribution;
using namespace roridud::spoken_answer_test;
using Milliseconds = std::chrono::duration<double, std::milli>;

const std::string kQuestion = "What is two plus two?";
const std::string kAnswer = "Two plus two is four.";

// Milliseconds from `from` until the monitor holds a sample that is not zero; nothing within the budget.
std::optional<double> firstAudible(const roridud::testing::MonitorRecording& recording,
                                   std::chrono::steady_clock::time_point from) {
  while (std::chrono::steady_clock::now() - from < roridud::testing::processBudget) {
    if (heardSamples(recording.samples()) > 0) return Milliseconds(std::chrono::steady_clock::now() - from).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// Records the monitor once the idle sink's silence is arriving.
std::unique_ptr<roridud::testing::MonitorRecording> recordSink(SpokenAnswerRig& rig) {
  auto recording = std::make_unique<roridud::testing::MonitorRecording>(roridud::testing::sinkDaemon().server(),
                                                               rig.speech.directory.path() / "monitor.raw");
  while (recording->samples().size() < 2'400) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return recording;
}

void keyReleaseToFirstAudibleAnswer(benchmark::State& state) {
  if (roridud::testing::sinkDaemon().server().empty()) return state.SkipWithError("no PulseAudio daemon could start");
  std::vector<double> samples;
  for (auto _ : state) {
    SpokenAnswerRig rig;
    if (!rig.start(kQuestion, kAnswer)) return state.SkipWithError("the gateway stream did not connect");
    const auto recording = recordSink(rig);
    const auto from = std::chrono::steady_clock::now();
    if (!rig.ask(kQuestion)) return state.SkipWithError("the turn never ended");
    const auto heard = firstAudible(*recording, from);
    if (!heard) return state.SkipWithError("the answer was never heard");
    state.SetIterationTime(*heard / 1000);
    samples.push_back(*heard);
  }
  reportDistribution(state, std::move(samples));
}
BENCHMARK(keyReleaseToFirstAudibleAnswer)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// When the fake sent the round's final, in milliseconds after `from`; nothing within the budget.
std::optional<double> finalSent(SpokenAnswerRig& rig, std::chrono::steady_clock::time_point from) {
  std::optional<double> sent;
  (void)rig.agentLoop.gateway().waitForRecords([&](const std::vector<roridud::json::Value>& records) {
    for (const auto& record : records) {
      if (record.value("kind", "") != "agent_final_sent") continue;
      const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(record.at("sent_ns").get<std::int64_t>()));
      sent = Milliseconds(at - from).count();
      return true;
    }
    return false;
  });
  return sent;
}

void keyReleaseToFirstAudibleEarlySpeech(benchmark::State& state) {
  if (roridud::testing::sinkDaemon().server().empty()) return state.SkipWithError("no PulseAudio daemon could start");
  const roridud::json::Value script{{"kind", "answer"},
                                    {"deltas", {"Two plus two is four. ", "Four is an even number. ", "It is a square."}},
                                    {"ws", {{"pause_ms", 50}}}};
  std::vector<double> heardAt;
  std::vector<double> finalAt;
  for (auto _ : state) {
    SpokenAnswerRig rig;
    if (!rig.start(kQuestion, script, true)) return state.SkipWithError("the gateway stream did not connect");
    const auto recording = recordSink(rig);
    const auto from = std::chrono::steady_clock::now();
    rig.release(kQuestion);
    const auto heard = firstAudible(*recording, from);
    if (!heard) return state.SkipWithError("the answer was never heard");
    const auto sent = finalSent(rig, from);
    if (!sent) return state.SkipWithError("the fake never sent the final");
    if (!rig.projectAnswer()) return state.SkipWithError("the turn never ended");
    state.SetIterationTime(*heard / 1000);
    heardAt.push_back(*heard);
    finalAt.push_back(*sent);
  }
  std::ranges::sort(finalAt);
  state.counters["final_sent_median_ms"] = finalAt[finalAt.size() / 2];
  state.counters["final_sent_min_ms"] = finalAt.front();
  reportDistribution(state, std::move(heardAt));
}
BENCHMARK(keyReleaseToFirstAudibleEarlySpeech)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// A short arithmetic question answered from the round prepared on the speculative transcript: the key's release,
// the shadow round against the fake (started by the speculative transcript that arrives after the release), the
// final transcript as soon as that round has finished (the best case: a later final only waits longer), the claim,
// the local check of the answer, and the same projection and speech as above. No primary round is sent; the
// release to the finished shadow round is a counter beside the distribution.
void keyReleaseToFirstAudiblePreparedAnswer(benchmark::State& state) {
  if (roridud::testing::sinkDaemon().server().empty()) return state.SkipWithError("no PulseAudio daemon could start");
  const std::string question = "what is two plus three";
  const roridud::json::Value script{{"kind", "answer"},
                                    {"text", "Two plus three is five."},
                                    {"shadow", {{"text", "5"}, {"language", "en"}}}};
  std::vector<double> heardAt;
  std::vector<double> preparedAt;
  for (auto _ : state) {
    SpokenAnswerRig rig;
    if (!rig.start(question, script, false)) return state.SkipWithError("the gateway stream did not connect");
    const auto recording = recordSink(rig);
    const auto from = std::chrono::steady_clock::now();
    rig.speculate(question);
    if (!rig.waitForPreparedRound()) return state.SkipWithError("the prepared round never finished");
    preparedAt.push_back(Milliseconds(std::chrono::steady_clock::now() - from).count());
    if (!rig.ask(question)) return state.SkipWithError("the turn never ended");
    const auto heard = firstAudible(*recording, from);
    if (!heard) return state.SkipWithError("the answer was never heard");
    const auto records = rig.agentLoop.gateway().records();
    if (std::ranges::count_if(records, [](const roridud::json::Value& r) { return r.value("kind", "") == "agent_round"; }) != 1) {
      return state.SkipWithError("a primary round was sent");
    }
    state.SetIterationTime(*heard / 1000);
    heardAt.push_back(*heard);
  }
  std::ranges::sort(preparedAt);
  state.counters["prepared_median_ms"] = preparedAt[preparedAt.size() / 2];
  reportDistribution(state, std::move(heardAt));
}
BENCHMARK(keyReleaseToFirstAudiblePreparedAnswer)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void baselineSentenceToFirstAudibleSample(benchmark::State& state) {
  if (roridud::testing::sinkDaemon().server().empty()) return state.SkipWithError("no PulseAudio daemon could start");
  std::vector<double> samples;
  for (auto _ : state) {
    roridud::testing::RealSpeech speech("none");
    auto recording = std::make_unique<roridud::testing::MonitorRecording>(roridud::testing::sinkDaemon().server(),
                                                                 speech.directory.path() / "monitor.raw");
    while (recording->samples().size() < 2'400) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto from = std::chrono::steady_clock::now();
    speech.start(kAnswer);
    const auto heard = firstAudible(*recording, from);
    if (!heard) return state.SkipWithError("the sentence was never heard");
    state.SetIterationTime(*heard / 1000);
    samples.push_back(*heard);
  }
  reportDistribution(state, std::move(samples));
}
BENCHMARK(baselineSentenceToFirstAudibleSample)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// The same sentence with the live-performance recorder behind the coordinator: without a destination (every call
// returns at its first load) and with one (the sample registered before the sentence, its row appended, flushed
// to disk, when the first sample plays). The recorder must add nothing audible to the first sample.
void sentenceToFirstAudibleSampleRecorded(benchmark::State& state) {
  if (roridud::testing::sinkDaemon().server().empty()) return state.SkipWithError("no PulseAudio daemon could start");
  const bool destination = state.range(0) != 0;
  roridud::testing::TemporaryDirectory folder;
  auto& recorder = LivePerformanceRecorder::shared();
  recorder.configure(destination ? std::optional(folder.path() / "qa" / "played-samples.csv") : std::nullopt);
  std::vector<double> samples;
  for (auto _ : state) {
    roridud::testing::RealSpeech speech("none", 1, {}, std::nullopt, {}, &recorder);
    auto recording = std::make_unique<roridud::testing::MonitorRecording>(roridud::testing::sinkDaemon().server(),
                                                                 speech.directory.path() / "monitor.raw");
    while (recording->samples().size() < 2'400) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto from = std::chrono::steady_clock::now();
    recorder.registerSample("u", {LivePerformanceSampleKind::event, LivePerformanceRecorder::nowNanoseconds(), true, true});
    speech.start(kAnswer);
    const auto heard = firstAudible(*recording, from);
    if (!heard) return state.SkipWithError("the sentence was never heard");
    state.SetIterationTime(*heard / 1000);
    samples.push_back(*heard);
  }
  recorder.configure(std::nullopt);
  reportDistribution(state, std::move(samples));
}
BENCHMARK(sentenceToFirstAudibleSampleRecorded)->Arg(0)->Arg(1)->ArgName("destination")->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
