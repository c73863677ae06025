#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/async/SequencedExecutor.hpp"
#include "dictation/DictationSpeechOutput.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"
#include "speechout/SpeechCoordinator.hpp"
#include "speechout/VoiceOwnershipLease.hpp"

namespace roridud {

class Clock;
class Executor;
class ThreadPool;
class PCMPlaying;

// Dictation's side of the speech coordinator: the microphone opens only once the coordinator's physical stop has
// proven the output silent, an idle player included, and held speech resumes when the capture ends.
// Threading: main executor, as the coordinator.
class CoordinatorDictationSpeechOutput final : public DictationSpeechOutput {
 public:
  explicit CoordinatorDictationSpeechOutput(SpeechCoordinator& coordinator) : coordinator_(coordinator) {}

  void suspendForCapture(std::uint64_t atNanoseconds,
                         std::function<void(std::optional<std::uint64_t>)> completion) override {
    coordinator_.suspendForCapture(atNanoseconds, std::move(completion));
  }
  void resumeAfterCapture() override;
  [[nodiscard]] bool hasActiveAnnouncement() const override { return coordinator_.active().has_value(); }
  [[nodiscard]] bool actualSpeechOutputActive() const override { return coordinator_.actualSpeechOutputActive(); }
  [[nodiscard]] bool physicalStopPending() const override { return coordinator_.physicalStopPending(); }

 private:
  SpeechCoordinator& coordinator_;
};

// Speech output as the application has it so far: the one speech coordinator over the voice engine, and the voice
// ownership lease that holds it: speech is suspended from the start of the lease until its first confirmed
// renewal, and whenever ownership is lost. No text-to-speech service or voice runtime is composed yet, so no voice
// resolves and the renderer fails every render; what the coordinator does today is prove the output silent before
// the microphone opens, and stop speech when the audio policy asks.
// Threading: built, started, stopped and destroyed on `main`; the lease's file work runs on a sequence of
// `workers`. `main`, `clock`, `player` and `workers` outlive it.
class AppSpeechOutput {
 public:
  struct Dependencies {
    Executor& main;
    Clock& clock;
    PCMPlaying& player;
    ThreadPool& workers;
    // Where "voice-lease.json" lives (VoiceOwnershipLease::stateDirectory() in the application).
    std::filesystem::path leaseDirectory;
    // The product audio policy and the voices; unset: nothing is allowed and no voice resolves.
    SpeechAuthorizationGate::SnapshotProvider audioPolicy;
    SpeechCoordinator::VoiceSnapshotResolver voiceSnapshotResolver;
  };

  explicit AppSpeechOutput(Dependencies dependencies);
  ~AppSpeechOutput();
  AppSpeechOutput(const AppSpeechOutput&) = delete;
  AppSpeechOutput& operator=(const AppSpeechOutput&) = delete;

  // The lease: held from the launch to the teardown.
  void start();
  void stop();

  [[nodiscard]] SpeechCoordinator& coordinator() { return *coordinator_; }
  [[nodiscard]] VoiceOwnershipLease& lease() { return lease_; }
  [[nodiscard]] DictationSpeechOutput& dictation() { return *dictation_; }

 private:
  // The renderer while no text-to-speech service is configured: every render fails, on main, after it started.
  class NoSpeechService final : public SpeechStreaming {
   public:
    explicit NoSpeechService(Executor& main) : main_(main) {}
    void startSpeech(const SpeechRenderSpec& spec, OnPCM onPCM, Completion completion) override;
    void cancel() override { ++generation_; }

   private:
    Executor& main_;
    std::shared_ptr<std::uint64_t> alive_ = std::make_shared<std::uint64_t>(0);
    std::uint64_t generation_ = 0;
  };

  SequencedExecutor leaseFileWork_;
  NoSpeechService renderer_;
  SpeechLanguagePolicy languages_{[](std::string_view) { return std::optional<std::string>(); }};
  std::unique_ptr<SpeechCoordinator> coordinator_;
  std::unique_ptr<CoordinatorDictationSpeechOutput> dictation_;
  VoiceOwnershipLease lease_;
};

}  // namespace roridud
