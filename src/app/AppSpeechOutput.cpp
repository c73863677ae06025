#include "app/AppSpeechOutput.hpp"

#include "platform/LanguageRecognizer.hpp"

namespace roridud {

void CoordinatorDictationSpeechOutput::resumeAfterCapture() {
  coordinator_.setOutputSuspendedForCapture(false);
  coordinator_.startNextIfNeeded();
}

void AppSpeechOutput::NoSpeechService::startSpeech(const SpeechRenderSpec&, OnPCM, Completion completion) {
  std::weak_ptr<std::uint64_t> alive = alive_;
  main_.post([this, alive, generation = generation_, completion = std::move(completion)] {
    // Gone, or cancelled since: no callback of that render arrives.
    if (alive.expired() || generation != generation_) return;
    completion(false);
  });
}

namespace {

SpeechCoordinator::VoiceSnapshotResolver resolverOrNone(SpeechCoordinator::VoiceSnapshotResolver resolver) {
  if (resolver) return resolver;
  return [](const std::string&, const std::optional<ResolvedVoiceSnapshot>&) {
    return std::optional<ResolvedVoiceSnapshot>();
  };
}

SpeechLanguagePolicy::DominantLanguage recognizerOrNone(const LanguageRecognizer* recognizer) {
  if (recognizer == nullptr) return [](std::string_view) { return std::optional<std::string>(); };
  return [recognizer](std::string_view text) { return recognizer->dominantLanguage(text); };
}

SpeechAuthorizationGate::SnapshotProvider policyOrDenied(SpeechAuthorizationGate::SnapshotProvider policy) {
  if (policy) return policy;
  return [] { return SpeechAuthorizationGate::deniedSnapshot(); };
}

}  // namespace

AppSpeechOutput::AppSpeechOutput(Dependencies dependencies)
    : leaseFileWork_(dependencies.workers, "com.internal.roridud.voice-lease"),
      noService_(dependencies.main),
      languages_(recognizerOrNone(dependencies.languageRecognizer)),
      lease_(std::move(dependencies.leaseDirectory), 6, 2, dependencies.main, leaseFileWork_, dependencies.clock) {
  const auto voices = resolverOrNone(std::move(dependencies.voiceSnapshotResolver));
  const auto policy = policyOrDenied(std::move(dependencies.audioPolicy));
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
      phraseRenderer_.get(), voices, policy, dependencies.clock, dependencies.main,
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
  coordinator_ = std::make_unique<SpeechCoordinator>(std::move(coordinated));
  dictation_ = std::make_unique<CoordinatorDictationSpeechOutput>(*coordinator_);
  lease_.onOwnershipChange = [this](bool owned) {
    if (owned) {
      coordinator_->resumeAfterOwnershipRegained();
    } else {
      coordinator_->suspendForOwnershipLoss();
    }
  };
}

AppSpeechOutput::~AppSpeechOutput() {
  lease_.onOwnershipChange = nullptr;
  lease_.stop();
}

void AppSpeechOutput::start() { lease_.start(); }

void AppSpeechOutput::voicesReady() {
  // Without the policy's consent nothing renders, but the phrases already on disk are in memory from now on.
  fixedPhrases_->synchronizeActiveFixedVoice();
  prewarmFixedPhrases();
}

void AppSpeechOutput::voiceSelectionDidChange() { fixedPhrases_->voiceSelectionDidChange(); }

void AppSpeechOutput::stop() {
  coordinator_->cancelAll();
  lease_.stop();
}

}  // namespace roridud
