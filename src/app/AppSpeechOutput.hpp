#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Bytes.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/TimerHandle.hpp"
#include "dictation/DictationSpeechOutput.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"
#include "speech/tts/FishAudioStreamer.hpp"
#include "speechout/FishSpeechStreaming.hpp"
#include "speechout/FixedSpeechPrewarmer.hpp"
#include "speechout/SpeechCoordinator.hpp"
#include "speechout/VoiceOwnershipLease.hpp"

namespace roridud {

class AgentVoiceEventMonitor;
class Clock;
class Executor;
class HttpClient;
class LanguageRecognizer;
class PCMPlaying;
class RuntimeTrace;

class AppSpeechOutput;

// Dictation's side of the speech coordinator: the microphone opens only once the coordinator's physical stop has
// proven the output silent, an idle player included, and held speech resumes when the capture ends; a capture
// puts the delegated request being spoken back in its queue, and its end lets the queue go on.
// Threading: main executor, as the coordinator.
class CoordinatorDictationSpeechOutput final : public DictationSpeechOutput {
 public:
  CoordinatorDictationSpeechOutput(SpeechCoordinator& coordinator, AppSpeechOutput& output)
      : coordinator_(coordinator), output_(output) {}

  void suspendForCapture(std::uint64_t atNanoseconds,
                         std::function<void(std::optional<std::uint64_t>)> completion) override {
    coordinator_.suspendForCapture(atNanoseconds, std::move(completion));
  }
  void resumeAfterCapture() override;
  [[nodiscard]] bool hasActiveAnnouncement() const override { return coordinator_.active().has_value(); }
  [[nodiscard]] bool actualSpeechOutputActive() const override { return coordinator_.actualSpeechOutputActive(); }
  [[nodiscard]] bool physicalStopPending() const override { return coordinator_.physicalStopPending(); }
  void resumeAgentVoiceMonitor() override;
  void cancelAgentVoiceCurrent(bool consuming) override;
  [[nodiscard]] bool responseModeFullySilent() const override;
  void playSystemSound(const std::string& name) override;

 private:
  SpeechCoordinator& coordinator_;
  AppSpeechOutput& output_;
};

// Speech output as the application has it: the one speech coordinator over the voice engine, rendering through the
// text-to-speech service when one is configured; the fixed phrases (the confirmation and the lead-ins), kept for
// the fixed voice in the cache folder and rendered through a client of their own; and the voice ownership lease
// that holds it all: speech is suspended from the start of the lease until its first confirmed renewal, and
// whenever ownership is lost. Without a service every render fails, so answers are shown and never heard.
// Threading: built, started, stopped and destroyed on `main`; the lease's file work runs on a thread of its own,
// since a renewal held up behind other jobs for the lease's few seconds silences speech (and settles what waits
// to be spoken); the text-to-speech exchanges run on the HTTP client's thread (reporting on `main`). `main`,
// `clock`, `player` and `http` outlive it.
class AppSpeechOutput {
 public:
  struct Dependencies {
    Executor& main;
    Clock& clock;
    PCMPlaying& player;
    // Where each spoken delivery's queueing, attempts and outcome are recorded; must outlive the output.
    SpeechDeliveryTracking& deliveries;
    // Where "voice-lease.json" lives (VoiceOwnershipLease::stateDirectory() in the application).
    std::filesystem::path leaseDirectory;
    // The product audio policy and the voices; unset: nothing is allowed and no voice resolves.
    SpeechAuthorizationGate::SnapshotProvider audioPolicy;
    SpeechCoordinator::VoiceSnapshotResolver voiceSnapshotResolver;
    // The text-to-speech service's "host[:port]", its client's transport and the service's key; without a host
    // nothing is rendered.
    std::optional<std::string> speechServiceHost;
    std::shared_ptr<HttpClient> http;
    FishAudioStreamer::KeyReader speechServiceKey;
    // Where the fixed phrases are kept; none: in memory only.
    FixedSpeechPrewarmer::Locations fixedPhraseFiles;
    // The latency trace the coordinator marks each render's request in; none: unmarked.
    RuntimeTrace* trace = nullptr;
    // Names the language of Latin text, for the voice and the sentences about it; none: such text is English.
    const LanguageRecognizer* languageRecognizer = nullptr;
    // Whether the response mode is fully silent now, when no system sound may play either; none: it never is.
    std::function<bool()> fullySilent = {};
    // The live-performance recorder the coordinator completes samples on and reports barge-ins to; may be null.
    SpeechPerformanceRecording* performance = nullptr;
  };

  explicit AppSpeechOutput(Dependencies dependencies);
  ~AppSpeechOutput();
  AppSpeechOutput(const AppSpeechOutput&) = delete;
  AppSpeechOutput& operator=(const AppSpeechOutput&) = delete;

  // The lease: held from the launch to the teardown.
  void start();
  // The voices can be resolved now: the fixed voice's phrases come from their files, and what is missing is
  // rendered when the audio policy allows speech.
  void voicesReady();
  // After the owner's voice preference was stored: the phrases of the new fixed voice.
  void voiceSelectionDidChange();
  // All eight phrases of the fixed voice, when the audio policy allows speech (a committed "auto").
  void prewarmFixedPhrases() { fixedPhrases_->prewarmTruthfulConfirmation(false); }
  // Every announcement ends and the fixed phrases stop rendering; then the lease is let go.
  void stop();

  // Runs `then` on main once this process owns the voice (at once when it does): until then every announcement is
  // settled unheard. Waiters still waiting when this object goes are dropped.
  void whenVoiceOwned(std::function<void()> then);

  // The delegated agent voice's queue follows the lease as speech does: set once it is built, unset before it goes.
  void setAgentVoiceMonitor(AgentVoiceEventMonitor* monitor) { agentVoice_ = monitor; }
  [[nodiscard]] AgentVoiceEventMonitor* agentVoiceMonitor() const { return agentVoice_; }
  // The monitor's wish to run: it activates now when this process owns the voice, and later when it gains it.
  void startAgentVoice();
  // When the queue was started: lets it go on after a capture or a privacy boundary no longer blocks it.
  void resumeAgentVoice();

  // A system sound by name ("Basso", the recording's interruption alarm) on the speech player, after whatever
  // the caller does next on main (a capture's stop first, which the player waits for); nothing in the fully silent
  // mode or for a name this program has no sound for. A sound the player refuses (a stop not yet proven) is
  // offered again every 100 ms, for at most 5 s; one refused for that long is logged and given up.
  void playSystemSound(const std::string& name);
  [[nodiscard]] bool fullySilent() const { return fullySilent_ && fullySilent_(); }
  // The sound of `name`: 24 kHz mono 16-bit PCM, empty for a name without one.
  [[nodiscard]] static Bytes systemSoundPCM(std::string_view name);

  // Whether a text-to-speech service renders (a configured host).
  [[nodiscard]] bool rendersSpeech() const { return answerStreamer_ != nullptr; }

  [[nodiscard]] SpeechCoordinator& coordinator() { return *coordinator_; }
  // The speech language policy the coordinator speaks under.
  [[nodiscard]] const SpeechLanguagePolicy& languages() const { return languages_; }
  [[nodiscard]] VoiceOwnershipLease& lease() { return lease_; }
  [[nodiscard]] DictationSpeechOutput& dictation() { return *dictation_; }
  [[nodiscard]] FixedSpeechPrewarmer& fixedPhrases() { return *fixedPhrases_; }
  // The request counters of the answers' client and of the fixed phrases' client; zero without a service.
  [[nodiscard]] FishProviderRequestLifecycle::Counts answerRequests() const {
    return answerStreamer_ ? answerStreamer_->providerRequestLifecycle().counts() : FishProviderRequestLifecycle::Counts{};
  }
  [[nodiscard]] FishProviderRequestLifecycle::Counts phraseRequests() const {
    return phraseStreamer_ ? phraseStreamer_->providerRequestLifecycle().counts() : FishProviderRequestLifecycle::Counts{};
  }

 private:
  // The renderer while no text-to-speech service is configured: every render fails, on main, after it started.
  class NoSpeechService final : public SpeechStreaming {
   public:
    explicit NoSpeechService(Executor& main) : main_(main) {}
    void startSpeech(const SpeechRenderSpec& spec, OnPCM onPCM, Completion completion) override;
    void cancel() override { ++generation_; }
    [[nodiscard]] bool hasService() const override { return false; }

   private:
    Executor& main_;
    std::shared_ptr<std::uint64_t> alive_ = std::make_shared<std::uint64_t>(0);
    std::uint64_t generation_ = 0;
  };

  void offerSystemSound(std::shared_ptr<const Bytes> pcm, std::string receipt, int attempt);

  Executor& main_;
  Clock& clock_;
  PCMPlaying& player_;
  std::function<bool()> fullySilent_;
  std::uint64_t systemSounds_ = 0;
  // The refused sounds' next offers: cancelled with this object, since `main` may go before the clock does.
  std::vector<TimerHandle> systemSoundOffers_;
  AgentVoiceEventMonitor* agentVoice_ = nullptr;
  std::vector<std::function<void()>> ownedWaiters_;
  SerialQueue leaseFileWork_{"roridud-voice-lease"};
  SerialQueue fixedPhraseFileWork_{"roridud-fixed-tts"};
  NoSpeechService noService_;
  // Two clients, each with its own request in flight: a fixed phrase rendering never cancels an answer's.
  std::unique_ptr<FishAudioStreamer> answerStreamer_;
  std::unique_ptr<FishAudioStreamer> phraseStreamer_;
  std::unique_ptr<FishSpeechStreaming> answerRenderer_;
  std::unique_ptr<FishSpeechStreaming> phraseRenderer_;
  SpeechLanguagePolicy languages_;
  std::unique_ptr<FixedSpeechPrewarmer> fixedPhrases_;
  std::unique_ptr<SpeechCoordinator> coordinator_;
  std::unique_ptr<CoordinatorDictationSpeechOutput> dictation_;
  VoiceOwnershipLease lease_;
  // Gone with this object: a system sound still posted then plays no more.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace roridud
