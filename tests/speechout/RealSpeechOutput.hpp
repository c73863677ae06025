#pragma once

// The coordinator with its real parts, for the tests and the benchmarks: the voice engine playing into a PulseAudio
// null sink of a private daemon, whose monitor can be recorded, and the text-to-speech client over TLS against the
// loopback double of tools/fake-tts. Needs RORIDUD_FAKE_TTS.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio/VoiceEngine.hpp"
#include "base/Sha256Hex.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "platform/linux/audio/PulseAudioCaptureBackend.hpp"
#include "platform/linux/audio/PulseAudioPlaybackBackend.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "speech/support/FakeTtsProcess.hpp"
#include "speechout/FishSpeechStreaming.hpp"
#include "speechout/SpeechCoordinator.hpp"
#include "SpeechOutputTestSupport.hpp"
#include "support/MonitorRecording.hpp"
#include "support/ProcessBudget.hpp"
#include "support/PulseAudioTestDaemon.hpp"
#include "support/TlsTrustForTests.hpp"

extern char** environ;

namespace roridud::testing {

inline PulseAudioTestDaemon& sinkDaemon() {
  static PulseAudioTestDaemon shared;
  return shared;
}

// A certified-looking voice whose binding is self-consistent, so the render descriptor accepts it.
inline ResolvedVoiceSnapshot renderableVoice() {
  ResolvedVoiceSnapshot voice;
  voice.profileID = VoiceProfileID::femaleOriginal;
  voice.profileRevision = 1;
  voice.catalogDigest = crypto::sha256Hex("catalog");
  voice.certificationReceiptDigest = crypto::sha256Hex("receipt");
  voice.provider = "fish";
  voice.providerModel = "s2-pro";
  voice.providerReferenceID = "ref-1";
  voice.providerReferenceDigest = crypto::sha256Hex(voice.providerReferenceID);
  voice.sampleRate = 24'000;
  voice.supportedLanguages = {"en"};
  voice.language = "en";
  voice.rendererBindingDigest = VoiceProfile::rendererBindingDigest(voice.profileID, voice.profileRevision,
                                                                    voice.providerReferenceDigest,
                                                                    voice.supportedLanguages);
  return voice;
}

// The fake service's sweep ("chirp"), sample n: no stretch of it repeats.
inline std::int16_t fakeChirp(std::size_t n) {
  const double t = static_cast<double>(n) / 24'000;
  return static_cast<std::int16_t>(std::lround(12'000 * std::sin(2 * M_PI * (200 * t + 400 * t * t))));
}

struct RealSpeech {
  // What an application gives the coordinator in place of the rig's own: its voices and its audio policy.
  struct Application {
    SpeechCoordinator::VoiceSnapshotResolver voices;
    SpeechAuthorizationGate::SnapshotProvider audioPolicy;
  };

  // `seconds` of audio per render; `settings` for the coordinator (its watchdog and retry delay); `detected` is
  // the language the policy finds in any text; `performance` is told of each first played sample (none when null).
  explicit RealSpeech(const std::string& fault, double seconds = 1, SpeechCoordinator::Settings settings = {},
                      std::optional<std::string> detected = std::nullopt, Application application = {},
                      SpeechPerformanceRecording* performance = nullptr)
      : tts(RORIDUD_FAKE_TTS, directory.path(), fault, seconds),
        http(std::make_shared<BeastHttpClient>(
            BeastHttpClient::Options{TlsTrustForTests::anchors(tts.authority().string())})),
        languages([detected](std::string_view) { return detected; }) {
    PulseAudioPlaybackBackend::Options speaker;
    speaker.server = sinkDaemon().server();
    VoiceEngine::Options options;
    options.playbackBackend = std::make_shared<PulseAudioPlaybackBackend>(speaker);
    options.playbackLaneQueue = &playbackLane;
    PulseAudioCaptureBackend::Options microphone;
    microphone.server = sinkDaemon().server();
    main.sync([&] {
      engine = VoiceEngine::make(VoiceEngine::kApplicationCaptureByteLimit,
                                 std::make_shared<PulseAudioCaptureBackend>(microphone, SystemClock::shared()),
                                 {SystemClock::shared(), main, captureLane, timeouts, builds, synthetic, drains, nullptr},
                                 options);
      streamer = std::make_unique<FishAudioStreamer>(http, tts.host(), main,
                                                     [] { return SecretBytes(asBytes("fish-key-0001")); });
      renderer = std::make_unique<FishSpeechStreaming>(*streamer);
      coordinator = std::make_unique<SpeechCoordinator>(SpeechCoordinator::Dependencies{
          *renderer,
          application.voices ? application.voices
                             : [](const std::string&, const std::optional<ResolvedVoiceSnapshot>&) {
                                 return std::optional(renderableVoice());
                               },
          application.audioPolicy ? application.audioPolicy
                                  : [] { return ProductAudioPolicySnapshot{1, true, true, 1, true}; },
          *engine,
          languages,
          SystemClock::shared(),
          main,
          &ledger,
          nullptr,
          performance,
          nullptr},
          settings);
      coordinator->onOutcome = [this](const SpeechAnnouncement&, SpeechCoordinatorOutcome outcome) {
        outcomes.add(outcome);
      };
      coordinator->onSpeakingChange = [this](bool speaking) { speakingChanges.add(speaking); };
    });
  }
  ~RealSpeech() {
    main.sync([&] {
      coordinator.reset();
      renderer.reset();
      streamer.reset();
      engine.reset();
    });
  }
  // Enqueues "u" (delivery "d") on main.
  void start(const std::string& text, bool preserveIfInterrupted = false) {
    main.post([this, text, preserveIfInterrupted] {
      SpeechAnnouncement announcement;
      announcement.correlationID = "u";
      announcement.text = text;
      // Created now: the retry budget counts from the delivery's creation.
      announcement.delivery = deliveryRecord("d", text, SystemClock::shared().wallNow());
      announcement.preserveIfInterrupted = preserveIfInterrupted;
      coordinator->enqueueInternal(announcement);
    });
  }
  // The first outcome, within the process budget.
  std::optional<SpeechCoordinatorOutcome> outcome() {
    if (!outcomes.waitFor([](const auto& all) { return !all.empty(); }, processBudget)) return std::nullopt;
    return outcomes.snapshot()[0];
  }
  std::optional<SpeechCoordinatorOutcome> speak(const std::string& text) {
    start(text);
    return outcome();
  }
  // Until the player reported the announcement's own first sample played.
  bool waitUntilHeard() {
    const auto deadline = std::chrono::steady_clock::now() + processBudget;
    while (std::chrono::steady_clock::now() < deadline) {
      if (main.sync([&] { return coordinator->active() && coordinator->active()->dynamicFirstSamplePlayed; })) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  TemporaryDirectory directory;
  fixtures::FakeTtsProcess tts;
  std::shared_ptr<BeastHttpClient> http;
  SerialQueue main{"speech-main"};
  SerialQueue captureLane{"speech-capture"};
  SerialQueue timeouts{"speech-timeouts"};
  SerialQueue builds{"speech-builds"};
  SerialQueue synthetic{"speech-synthetic"};
  SerialQueue drains{"speech-drains"};
  SerialQueue playbackLane{"speech-playback"};
  SpeechLanguagePolicy languages;
  std::shared_ptr<VoiceEngine> engine;
  std::unique_ptr<FishAudioStreamer> streamer;
  std::unique_ptr<FishSpeechStreaming> renderer;
  std::unique_ptr<SpeechCoordinator> coordinator;
  EventLog<SpeechCoordinatorOutcome> outcomes;
  EventLog<bool> speakingChanges;
  RecordingLedger ledger;  // on main
};

}  // namespace roridud::testing
