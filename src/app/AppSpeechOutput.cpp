/*
 * Wires the program's speech: a coordinator that speaks queued answers, a prewarmer for fixed
 * phrases, the agent voice monitor, and a lease that decides whether this process may speak. The
 * constructor builds the renderers, then the prewarmer, then the coordinator that uses both, and
 * last hooks the lease's ownership changes to the coordinator and monitor. Gaining the lease
 * resumes speech and releases the waiters; losing it suspends both. System sounds go straight to
 * the player, outside the coordinator's queue and with their own retries.
 */
#include "app/AppSpeechOutput.hpp"

#include <cmath>
#include <numbers>
#include <utility>

#include "agentvoice/AgentVoiceEventMonitor.hpp"
#include "audio/PCMPlaying.hpp"
#include "base/async/Clock.hpp"
#include "foundation/Log.hpp"
#include "platform/LanguageRecognizer.hpp"

namespace roridud {

// The suspension is lifted before the queue is asked to go on, so the next item is requested with
// output already allowed.
void CoordinatorDictationSpeechOutput::resumeAfterCapture() {
  coordinator_.setOutputSuspendedForCapture(false);
  coordinator_.startNextIfNeeded();
}

void CoordinatorDictationSpeechOutput::resumeAgentVoiceMonitor() { output_.resumeAgentVoice(); }

// Does nothing while there is no agent voice monitor.
void CoordinatorDictationSpeechOutput::cancelAgentVoiceCurrent(bool consuming) {
  if (AgentVoiceEventMonitor* monitor = output_.agentVoiceMonitor()) monitor->cancelCurrent(consuming);
}

bool CoordinatorDictationSpeechOutput::responseModeFullySilent() const { return output_.fullySilent(); }

void CoordinatorDictationSpeechOutput::playSystemSound(const std::string& name) { output_.playSystemSound(name); }

// Stands in for a renderer when no speech service is configured: it yields no audio and reports
// failure. The completion is posted, not called inline, so the caller is never re-entered from its
// own startSpeech call.
void AppSpeechOutput::NoSpeechService::startSpeech(const SpeechRenderSpec&, OnPCM, Completion completion) {
  std::weak_ptr<std::uint64_t> alive = alive_;
  // The weak token is tested first, because generation_ may be read through this only while the
  // service still exists.
  main_.post([this, alive, generation = generation_, completion = std::move(completion)] {
    // Gone, or cancelled since: no callback of that render arrives.
    if (alive.expired() || generation != generation_) return;
    completion(false);
  });
}

namespace {

// Calling an empty std::function throws, so a missing resolver is replaced by one that finds no
// voice.
SpeechCoordinator::VoiceSnapshotResolver resolverOrNone(SpeechCoordinator::VoiceSnapshotResolver resolver) {
  if (resolver) return resolver;
  return [](const std::string&, const std::optional<ResolvedVoiceSnapshot>&) {
    return std::optional<ResolvedVoiceSnapshot>();
  };
}

// The returned function keeps the raw pointer, so a recognizer that is given must outlive it.
SpeechLanguagePolicy::DominantLanguage recognizerOrNone(const LanguageRecognizer* recognizer) {
  if (recognizer == nullptr) return [](std::string_view) { return std::optional<std::string>(); };
  return [recognizer](std::string_view text) { return recognizer->dominantLanguage(text); };
}

// A missing policy means denial, never permission.
SpeechAuthorizationGate::SnapshotProvider policyOrDenied(SpeechAuthorizationGate::SnapshotProvider policy) {
  if (policy) return policy;
  return [] { return SpeechAuthorizationGate::deniedSnapshot(); };
}

}  // namespace

AppSpeechOutput::AppSpeechOutput(Dependencies dependencies)
    : main_(dependencies.main),
      clock_(dependencies.clock),
      player_(dependencies.player),
      fullySilent_(std::move(dependencies.fullySilent)),
      noService_(dependencies.main),
      languages_(recognizerOrNone(dependencies.languageRecognizer)),
      lease_(std::move(dependencies.leaseDirectory), 6, 2, dependencies.main, leaseFileWork_, dependencies.clock) {
  // Both are copied into the prewarmer and the coordinator, so phrases and answers follow the same
  // voice choice and the same policy.
  const auto voices = resolverOrNone(std::move(dependencies.voiceSnapshotResolver));
  const auto policy = policyOrDenied(std::move(dependencies.audioPolicy));
  // Both the host and the HTTP client are needed. With either absent the renderers stay null: the
  // prewarmer gets a null renderer and the coordinator falls back to noService_. Answers and
  // phrases each have a streamer of their own.
  if (dependencies.speechServiceHost && dependencies.http) {
    for (auto* streamer : {&answerStreamer_, &phraseStreamer_}) {
      *streamer = std::make_unique<FishAudioStreamer>(dependencies.http, *dependencies.speechServiceHost,
                                                      dependencies.main, dependencies.speechServiceKey,
                                                      FishAudioStreamerSettings{}, dependencies.clock);
    }
    answerRenderer_ = std::make_unique<FishSpeechStreaming>(*answerStreamer_);
    phraseRenderer_ = std::make_unique<FishSpeechStreaming>(*phraseStreamer_);
  }
  fixedPhrases_ = std::make_unique<FixedSpeechPrewarmer>(FixedSpeechPrewarmer::Dependencies{
      phraseRenderer_.get(), voices, policy, dependencies.clock, dependencies.main, fixedPhraseFileWork_,
      std::move(dependencies.fixedPhraseFiles)});
  SpeechCoordinator::Dependencies coordinated{
      answerRenderer_ ? static_cast<SpeechStreaming&>(*answerRenderer_) : noService_,
      voices,
      policy,
      dependencies.player,
      languages_,
      dependencies.clock,
      dependencies.main};
  coordinated.fixedPhrases = fixedPhrases_.get();
  coordinated.trace = dependencies.trace;
  coordinated.performance = dependencies.performance;
  coordinated.ledger = &dependencies.deliveries;
  coordinator_ = std::make_unique<SpeechCoordinator>(std::move(coordinated));
  dictation_ = std::make_unique<CoordinatorDictationSpeechOutput>(*coordinator_, *this);
  // The queue is let go before speech is held, and taken up again before speech resumes, so that a request claimed
  // under this lease is spoken under it.
  lease_.onOwnershipChange = [this](bool owned) {
    if (owned) {
      // A monitor that nobody wanted started is left alone when the lease comes back.
      if (agentVoice_ != nullptr && agentVoice_->desiredStarted()) {
        agentVoice_->activateIfOwned();
        agentVoice_->resume();
      }
      coordinator_->resumeAfterOwnershipRegained();
      // The list is emptied before the waiters run, so each runs once, and one that registers
      // another waiter adds to the fresh list, not to the one being walked.
      for (auto& waiter : std::exchange(ownedWaiters_, {})) waiter();
    } else {
      if (agentVoice_ != nullptr) agentVoice_->suspendForOwnershipLoss();
      coordinator_->suspendForOwnershipLoss();
    }
  };
}

AppSpeechOutput::~AppSpeechOutput() {
  // The retry timers capture this with no liveness check of their own, so they must be cancelled
  // here.
  for (const TimerHandle& offer : systemSoundOffers_) offer.cancel();
  // Cleared before the lease stops, so that giving it up cannot call back into members being torn
  // down.
  lease_.onOwnershipChange = nullptr;
  lease_.stop();
}

void AppSpeechOutput::start() { lease_.start(); }

// Runs the callback inline if the lease is already running; otherwise it is kept until ownership
// is next gained.
void AppSpeechOutput::whenVoiceOwned(std::function<void()> then) {
  if (lease_.isRunning()) {
    then();
    return;
  }
  ownedWaiters_.push_back(std::move(then));
}

void AppSpeechOutput::voicesReady() {
  // Without the policy's consent nothing renders, but the phrases already on disk are in memory from now on.
  fixedPhrases_->synchronizeActiveFixedVoice();
  prewarmFixedPhrases();
}

void AppSpeechOutput::voiceSelectionDidChange() { fixedPhrases_->voiceSelectionDidChange(); }

void AppSpeechOutput::startAgentVoice() {
  if (agentVoice_ != nullptr) agentVoice_->start();
}

void AppSpeechOutput::resumeAgentVoice() {
  if (agentVoice_ != nullptr) agentVoice_->resume();
}

Bytes AppSpeechOutput::systemSoundPCM(std::string_view name) {
  // An unknown name gives empty PCM, which playSystemSound takes as nothing to play.
  if (name != "Basso") return {};
  // A low, short knock: 0.3 s of 110 Hz with its third harmonic, dying away.
  constexpr int kRate = 24'000;
  // Gives 24,000 * 3 / 10 = 7,200 mono samples, or 14,400 bytes at two bytes each.
  constexpr int kSamples = kRate * 3 / 10;
  Bytes pcm(static_cast<std::size_t>(kSamples) * 2);
  for (int index = 0; index < kSamples; ++index) {
    const double t = static_cast<double>(index) / kRate;
    const double phase = 2 * std::numbers::pi * 110 * t;
    // The two sines together stay within 1.35, and 1.35 * 0.45 is about 0.61, so the scaled sample
    // fits 16 bits without clipping. The decay brings the level to about 3% by the end
    // (exp(-3.6)).
    const double value = (std::sin(phase) + 0.35 * std::sin(3 * phase)) * std::exp(-t * 12) * 0.45;
    const auto sample = static_cast<std::int16_t>(std::lround(value * 32'767));
    const auto bits = static_cast<std::uint16_t>(sample);
    // Low byte first: a sample of -2 has the bits 0xfffe and is stored as fe, ff.
    pcm[static_cast<std::size_t>(index) * 2] = static_cast<std::uint8_t>(bits & 0xff);
    pcm[static_cast<std::size_t>(index) * 2 + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
  return pcm;
}

void AppSpeechOutput::playSystemSound(const std::string& name) {
  // Silence is checked once, at the request; later retries do not ask again.
  if (fullySilent()) return;
  Bytes pcm = systemSoundPCM(name);
  if (pcm.empty()) return;
  // Its own receipt, which no announcement waits for: the coordinator passes over its first sample and its drain.
  std::string receipt = "system-sound-" + name + "-" + std::to_string(++systemSounds_);
  // Posted, so the player is not entered from the caller's stack. The bytes are shared so that
  // retries pass them on without copying the buffer, and the token guards against this object
  // being gone by then.
  main_.post([this, alive = std::weak_ptr<char>(alive_), pcm = std::make_shared<const Bytes>(std::move(pcm)),
              receipt = std::move(receipt)]() mutable {
    if (alive.expired()) return;
    offerSystemSound(std::move(pcm), std::move(receipt), 0);
  });
}

void AppSpeechOutput::offerSystemSound(std::shared_ptr<const Bytes> pcm, std::string receipt, int attempt) {
  // The player refuses while a cut-off capture's or playback's stop is still unproven; that clears within moments,
  // and an interruption alarm lost to it would leave the user unwarned.
  constexpr int kAttempts = 50;
  constexpr auto kInterval = std::chrono::milliseconds(100);
  // The player is given its own copy, since a refused offer needs the bytes again.
  if (player_.play(Bytes(*pcm), std::nullopt, receipt)) return;
  // Attempts count from 0, so the last is number 49, about 4.9 s after the first; if that is
  // refused too, the sound is dropped with a log line.
  if (attempt + 1 >= kAttempts) {
    Log::write("系统提示音被播放器持续拒绝，已放弃：" + receipt);
    return;
  }
  // Handles that have fired or been cancelled are removed first, so the list holds only pending
  // retries and does not grow with each refusal.
  std::erase_if(systemSoundOffers_, [](const TimerHandle& offer) { return !offer.isActive(); });
  systemSoundOffers_.push_back(clock_.scheduleAfter(
      kInterval, main_, [this, pcm = std::move(pcm), receipt = std::move(receipt), attempt]() mutable {
        offerSystemSound(std::move(pcm), std::move(receipt), attempt + 1);
      }));
}

// Speech is cancelled while the lease is still held, and only then is the lease given up.
void AppSpeechOutput::stop() {
  coordinator_->cancelAll();
  lease_.stop();
}

}  // namespace roridud
