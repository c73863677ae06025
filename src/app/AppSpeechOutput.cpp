#include "app/AppSpeechOutput.hpp"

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

AppSpeechOutput::AppSpeechOutput(Dependencies dependencies)
    : leaseFileWork_(dependencies.workers, "com.internal.roridud.voice-lease"),
      renderer_(dependencies.main),
      coordinator_(std::make_unique<SpeechCoordinator>(SpeechCoordinator::Dependencies{
          renderer_,
          dependencies.voiceSnapshotResolver
              ? std::move(dependencies.voiceSnapshotResolver)
              : [](const std::string&, const std::optional<ResolvedVoiceSnapshot>&) {
                  return std::optional<ResolvedVoiceSnapshot>();
                },
          dependencies.audioPolicy ? std::move(dependencies.audioPolicy)
                                   : [] { return SpeechAuthorizationGate::deniedSnapshot(); },
          dependencies.player,
          languages_,
          dependencies.clock,
          dependencies.main})),
      dictation_(std::make_unique<CoordinatorDictationSpeechOutput>(*coordinator_)),
      lease_(std::move(dependencies.leaseDirectory), 6, 2, dependencies.main, leaseFileWork_, dependencies.clock) {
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

void AppSpeechOutput::stop() { lease_.stop(); }

}  // namespace roridud
