// A bounded conversation's three moments the user waits on, over the real bridge and runtime on their own lane,
// the conversation's controller on the application's main queue, and the real speech coordinator playing each
// reply from the text-to-speech double (loopback TLS) into a null sink of a private PulseAudio daemon, the voice
// engine capturing that sink's monitor (a quiet room plays into it); the rest of the application is scripted
// (tests/bounded_app's host double), and the detector is fed the turn's speech and quiet as chunks on main.
// - endOfSpeechToTurnCommitted: the chunk in which the detector hears the end of speech (0.7 s of quiet after
//   speech) consumed on main, to the turn's audio handed to the stream with its "turn.commit": the commit request,
//   the bridge's commit on its lane, the runtime's commit effect hopping to main, the engine's proven capture stop,
//   the hand-off.
//   Our own time, end to end of the application (goal: under 100 ms).
// - answerFinalToFirstAudibleSample: the answer's final text bound to the conversation's turn and queued as its
//   reply, to the play time of the reply's first audible sample as the player reports it (render over TLS, the
//   player's start; goal: under 200 ms); beside it, to the bridge told of the playback (the turn completed).
// - bargeInToSilence: the key's barge-in while the reply is heard, to the speech coordinator's proven mute (the
//   player's mute receipt on main): the bridge's barge-in on its lane, the runtime's exact playback mute hopping
//   to main, the coordinator's physical stop (goal: under 100 ms); beside it, to the next turn listening.
// One conversation for all iterations, each one turn: commit, reply, barge-in. Manual time; median, 90th and 95th
// percentiles and worst case as counters. Skipped when no PulseAudio daemon can start.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/bounded_app/ConversationHostDouble.hpp"
#include "../tests/speechout/RealSpeechOutput.hpp"
#include "../tests/support/XvfbDisplay.hpp"
#include "LatencyDistribution.hpp"
#include "agentloop/model/AgentLoopPlan.hpp"
#include "bounded/app/BoundedConversationAppController.hpp"
#include "bounded/bridge/BoundedConversationAppBridge.hpp"
#include "bounded/core/BoundedSessionArbiterClock.hpp"
#include "voiceturn/VoiceTurnTerminalOutcome.hpp"

namespace {

using namespace roridud;
using roridud::bench::reportDistribution;
using Phase = BoundedConversationBridgePhase;

std::uint64_t uptimeNow() { return static_cast<std::uint64_t>(SystemClock::shared().uptime().count()); }

double millisecondsBetween(std::uint64_t from, std::uint64_t to) {
  return static_cast<double>(static_cast<std::int64_t>(to - from)) / 1e6;
}

Bytes pcmChunk(std::int16_t amplitude) {
  Bytes chunk(2'400 * 2);
  for (std::size_t i = 0; i < 2'400; ++i) {
    const auto sample = static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude);
    chunk[2 * i] = static_cast<std::uint8_t>(sample & 0xff);
    chunk[2 * i + 1] = static_cast<std::uint8_t>((sample >> 8) & 0xff);
  }
  return chunk;
}

// The scripted application, answering on the speech's main queue (the conversation's main), with the barge-in's
// stop asked of the real coordinator and the hand-off of a committed turn stamped.
struct BenchHost : testing::ConversationHostDouble {
  BenchHost(ManualExecutor& unused, testing::RealSpeech& speech) : ConversationHostDouble(unused), speech(speech) {}

  testing::RealSpeech& speech;
  std::atomic<std::uint64_t> handedOffAt{0};
  std::atomic<std::uint64_t> silencedAt{0};

  // The real engine's capture of the daemon's default source (the sink's monitor, where the room plays).
  void startEngineCapture(std::function<void(EngineStart)> completion) override {
    speech.engine->startCaptureAsync(
        [this, completion = std::move(completion)](VoiceEngine::CaptureStartResult result) {
          capturing = result.started();
          if (!result.started()) return completion(EngineStart::failed);
          completion(result.adoptedExistingCapture ? EngineStart::adoptedExisting : EngineStart::started);
        });
  }
  void cancelCapturePreparation() override { (void)speech.engine->cancelCapturePreparation(); }
  void adoptCaptureForNewTurn() override {
    (void)speech.engine->adoptCaptureSessionForNewTurn([](CaptureGenerationReceipt) { return true; });
  }
  void stopEngineCapture(std::function<void(bool)> completion) override {
    speech.engine->stopCaptureAsync(std::nullopt, [this, completion = std::move(completion)](
                                                      VoiceEngine::CaptureStopReceipt receipt) {
      capturing = false;
      completion(receipt.readiness == VoiceEngine::CaptureSealReadiness::complete);
    });
  }
  void suspendSpeechForCapture(std::function<void(std::optional<std::uint64_t>)> completion) override {
    speech.main.post([completion = std::move(completion)] { completion(uptimeNow()); });
  }
  void stopPlaybackForBargeIn(std::function<void(std::optional<std::uint64_t>)> completion) override {
    speech.coordinator->interruptForBargeIn(uptimeNow(), [this, completion = std::move(completion)](
                                                             std::optional<std::uint64_t> at) {
      if (at) silencedAt = uptimeNow();
      completion(at);
    });
  }
  void after(std::chrono::milliseconds, std::function<void()> job) override { speech.main.post(std::move(job)); }
  void handOffCommittedAudio(CapturedAudio audio, const TurnReference& turn, std::uint64_t at) override {
    handedOffAt = uptimeNow();
    ConversationHostDouble::handOffCommittedAudio(std::move(audio), turn, at);
  }
  std::uint64_t uptimeNanoseconds() const override { return uptimeNow(); }
};

// A quiet room played into the daemon's sink for as long as the rig lives: a microphone that hears only digital
// zeros is taken for one that does not run.
class QuietRoom {
 public:
  QuietRoom() {
    std::string pcm(600 * 48'000, '\0');
    std::uint32_t state = 0x2468'ace1;
    for (std::size_t i = 0; i < pcm.size(); i += 2) {
      state = state * 1'103'515'245u + 12'345u;
      const auto sample = static_cast<std::int16_t>(static_cast<std::int32_t>((state >> 8) % 128) - 64);
      pcm[i] = static_cast<char>(sample & 0xff);
      pcm[i + 1] = static_cast<char>((sample >> 8) & 0xff);
    }
    std::ofstream(directory_.path() / "room.raw", std::ios::binary) << pcm;
    player_ = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/pacat", "--server=" + testing::sinkDaemon().server(), "--device=nul",
                                 "--raw", "--format=s16le", "--rate=24000", "--channels=1", "--latency-msec=20",
                                 (directory_.path() / "room.raw").string()},
        std::map<std::string, std::optional<std::string>>{});
  }

 private:
  testing::TemporaryDirectory directory_;
  std::unique_ptr<testing::ChildProgram> player_;
};

struct ConversationRig {
  QuietRoom room;
  testing::RealSpeech speech{"none", 20};
  ManualExecutor unused;
  BenchHost host{unused, speech};
  SerialQueue lane{"bench-bounded-conversation-lane"};
  std::shared_ptr<BoundedConversationAppController> controller;
  std::unique_ptr<BoundedConversationAppBridge> bridge;
  std::atomic<std::uint64_t> firstSampleAt{0};
  int replies = 0;

  ConversationRig() {
    speech.main.sync([&] {
      controller = BoundedConversationAppController::make(host, speech.main, lane);
      BoundedSessionArbiter::State state;
      state.ownerID = BoundedSessionArbiter::OwnerID{"owner-bench"};
      state.bootID = BoundedSessionArbiter::BootID{"boot"};
      state.authorityGeneration = controller->authority();
      state.lastObservedAt = BoundedSessionArbiterClock::instantFromUptime(SystemClock::shared().uptime());
      bridge = std::make_unique<BoundedConversationAppBridge>(std::move(state), controller->ports(),
                                                              BoundedConversationIdentitySource::random(),
                                                              BoundedSessionArbiterClock::continuous());
      controller->attachBridge(bridge.get());
      SpeechCoordinator& coordinator = *speech.coordinator;
      coordinator.onFirstPlayedSample = [this](const std::string& correlationID, std::uint64_t at) {
        firstSampleAt = at;
        controller->handleFirstSample(correlationID, at);
      };
      coordinator.onOutcome = [this](const SpeechAnnouncement& announcement, SpeechCoordinatorOutcome outcome) {
        using Heard = BoundedConversationAppController::SpeechOutcome;
        controller->handleSpeechOutcome(announcement.correlationID,
                                        outcome == SpeechCoordinatorOutcome::spoken ? Heard::spoken : Heard::dropped);
      };
    });
  }
  ~ConversationRig() {
    speech.main.sync([&] { controller->shutDown(); });
    lane.sync([] {});
    speech.main.sync([&] {
      speech.coordinator->onFirstPlayedSample = nullptr;
      speech.coordinator->onOutcome = nullptr;
    });
  }

  // Until `done` (read on main) holds, within the process budget.
  bool awaitOnMain(const std::function<bool()>& done) {
    const auto bound = std::chrono::steady_clock::now() + testing::processBudget;
    while (!speech.main.sync(done)) {
      if (std::chrono::steady_clock::now() > bound) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  bool start() {
    speech.main.sync([&] {
      const VoiceTurnSessionTransition transition{
          AgentLoopOutcome::converse, AgentLoopSessionTransition{AgentLoopSessionAction::start, std::nullopt}};
      (void)controller->projectConverseTransition(transition, testing::authoritativeFinal(host.turn, "result-bench"),
                                                  host.turn, PrivacyEffectPermit{3});
    });
    return awaitOnMain([&] { return controller->phase() == Phase::capturing; });
  }

  // Half a second of speech, then quiet chunk by chunk until the detector hears the end of speech: answers when
  // the chunk that ended it was consumed, once the turn was handed off.
  std::optional<std::uint64_t> speakUntilCommitted() {
    host.handedOffAt = 0;
    const auto ended = speech.main.sync([&]() -> std::optional<std::uint64_t> {
      host.capture(48'000);
      for (int i = 0; i < 5; ++i) controller->consumeChunk(pcmChunk(3'000));
      for (int i = 0; i < 20; ++i) {
        const std::uint64_t at = uptimeNow();
        controller->consumeChunk(pcmChunk(0));
        if (controller->commitInFlight()) return at;
      }
      return std::nullopt;
    });
    if (!ended || !awaitOnMain([&] { return host.handedOffAt != 0 && !controller->commitInFlight(); })) {
      return std::nullopt;
    }
    return ended;
  }

  // The answer bound to the turn and queued as its reply; answers when.
  std::optional<std::uint64_t> reply() {
    firstSampleAt = 0;
    return speech.main.sync([&]() -> std::optional<std::uint64_t> {
      speech.coordinator->setOutputSuspendedForCapture(false);
      const std::string correlation = "response_bench_" + std::to_string(++replies);
      const std::string text = "It is noon.";
      const std::uint64_t at = uptimeNow();
      if (!controller->beginStandardReply(*controller->turn(), "what time is it", text, correlation)) {
        return std::nullopt;
      }
      SpeechAnnouncement announcement;
      announcement.correlationID = correlation;
      announcement.text = text;
      announcement.delivery = testing::deliveryRecord("d-" + correlation, text, SystemClock::shared().wallNow());
      speech.coordinator->enqueueInternal(announcement);
      return at;
    });
  }
};

void conversationTurn(benchmark::State& state) {
  if (testing::sinkDaemon().server().empty()) return state.SkipWithError("no PulseAudio daemon could start");
  ConversationRig rig;
  if (!rig.start()) return state.SkipWithError("the conversation never listened");
  std::vector<double> committed, firstSample, turnCompleted, silenced, nextTurn;
  for (auto _ : state) {
    const auto ended = rig.speakUntilCommitted();
    if (!ended) return state.SkipWithError("the end of speech committed nothing");
    committed.push_back(millisecondsBetween(*ended, rig.host.handedOffAt));

    const auto bound = rig.reply();
    if (!bound) return state.SkipWithError("the reply was refused");
    if (!rig.awaitOnMain([&] { return rig.controller->phase() == Phase::speaking; })) {
      return state.SkipWithError("the reply was never heard");
    }
    const std::uint64_t spokenAt = uptimeNow();
    firstSample.push_back(millisecondsBetween(*bound, rig.firstSampleAt));
    turnCompleted.push_back(millisecondsBetween(*bound, spokenAt));

    // Heard for a moment, then the key.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    rig.host.silencedAt = 0;
    const std::uint64_t pressed = rig.speech.main.sync([&] {
      const std::uint64_t at = uptimeNow();
      rig.controller->beginBargeIn();
      return at;
    });
    if (!rig.awaitOnMain([&] { return rig.host.silencedAt != 0 && rig.controller->phase() == Phase::capturing; })) {
      return state.SkipWithError("the barge-in never silenced the reply");
    }
    silenced.push_back(millisecondsBetween(pressed, rig.host.silencedAt));
    nextTurn.push_back(millisecondsBetween(pressed, uptimeNow()));
    state.SetIterationTime((committed.back() + firstSample.back() + silenced.back()) / 1000);
  }
  reportDistribution(state, std::move(committed), "end_of_speech_to_commit_");
  reportDistribution(state, std::move(firstSample), "final_to_first_sample_");
  reportDistribution(state, std::move(turnCompleted), "final_to_turn_completed_");
  reportDistribution(state, std::move(silenced), "barge_in_to_silence_");
  reportDistribution(state, std::move(nextTurn), "barge_in_to_next_turn_");
}
BENCHMARK(conversationTurn)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
