// The coordinator with its real parts: the voice engine playing into a PulseAudio null sink whose monitor is
// recorded, and the text-to-speech client over TLS against the loopback double of tools/fake-tts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>

#include "audio/VoiceEngine.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "platform/linux/BeastHttpClient.hpp"
#include "platform/linux/PulseAudioCaptureBackend.hpp"
#include "platform/linux/PulseAudioPlaybackBackend.hpp"
#include "speech/model/VoiceProfile.hpp"
#include "speech/support/FakeTtsProcess.hpp"
#include "speechout/FishSpeechStreaming.hpp"
#include "speechout/SpeechCoordinator.hpp"
#include "support/ProcessBudget.hpp"
#include "support/PulseAudioTestDaemon.hpp"
#include "support/SkipUnlessStarted.hpp"
#include "support/TlsTrustForTests.hpp"

namespace roridud {
namespace {

using testing::EventLog;
constexpr auto kRealBound = testing::processBudget;

testing::PulseAudioTestDaemon& sinkDaemon() {
  static testing::PulseAudioTestDaemon shared;
  return shared;
}

// A certified-looking voice whose binding is self-consistent, so the render descriptor accepts it.
ResolvedVoiceSnapshot renderableVoice() {
  ResolvedVoiceSnapshot voice;
  voice.profileID = VoiceProfileID::femaleOriginal;
  voice.profileRevision = 1;
  voice.catalogDigest = VoiceProfile::sha256("catalog");
  voice.certificationReceiptDigest = VoiceProfile::sha256("receipt");
  voice.provider = "fish";
  voice.providerModel = "s2-pro";
  voice.providerReferenceID = "ref-1";
  voice.providerReferenceDigest = VoiceProfile::sha256(voice.providerReferenceID);
  voice.sampleRate = 24'000;
  voice.supportedLanguages = {"en"};
  voice.language = "en";
  voice.rendererBindingDigest = VoiceProfile::rendererBindingDigest(voice.profileID, voice.profileRevision,
                                                                    voice.providerReferenceDigest,
                                                                    voice.supportedLanguages);
  return voice;
}

// parec on the null sink's monitor, raw 24 kHz mono 16-bit into a file, until stopped.
class MonitorRecording {
 public:
  MonitorRecording(const std::string& server, const std::filesystem::path& file) : file_(file) {
    std::vector<std::string> arguments{"/usr/bin/parec",    "--server=" + server, "--device=nul.monitor", "--raw",
                                       "--format=s16le",    "--rate=24000",       "--channels=1",
                                       "--latency-msec=20"};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    started_ = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~MonitorRecording() { stop(); }
  // Samples recorded so far.
  std::vector<std::int16_t> samples() const {
    std::ifstream in(file_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
  }
  void stop() {
    if (!started_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    started_ = false;
  }
  [[nodiscard]] bool started() const { return started_; }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
  bool started_ = false;
};

// The fake service's sine, sample n.
std::int16_t fakeSine(std::size_t n) {
  return static_cast<std::int16_t>(std::lround(12'000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(n) / 24'000)));
}

struct RealSpeech {
  explicit RealSpeech(const std::string& fault)
      : tts(RORIDUD_FAKE_TTS, directory.path(), fault),
        http(std::make_shared<BeastHttpClient>(
            BeastHttpClient::Options{testing::TlsTrustForTests::anchors(tts.authority().string())})) {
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
          [](const std::string&, const std::optional<ResolvedVoiceSnapshot>&) { return renderableVoice(); },
          [] { return ProductAudioPolicySnapshot{1, true, true, 1, true}; },
          *engine,
          languages,
          SystemClock::shared(),
          main});
      coordinator->onOutcome = [this](const SpeechAnnouncement&, SpeechCoordinatorOutcome outcome) {
        outcomes.add(outcome);
      };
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
  std::optional<SpeechCoordinatorOutcome> speak(const std::string& text) {
    main.post([this, text] {
      SpeechAnnouncement announcement;
      announcement.correlationID = "u";
      announcement.text = text;
      coordinator->enqueueInternal(announcement);
    });
    if (!outcomes.waitFor([](const auto& all) { return !all.empty(); }, kRealBound)) return std::nullopt;
    return outcomes.snapshot()[0];
  }

  testing::TemporaryDirectory directory;
  fixtures::FakeTtsProcess tts;
  std::shared_ptr<BeastHttpClient> http;
  SerialQueue main{"speech-main"};
  SerialQueue captureLane{"speech-capture"};
  SerialQueue timeouts{"speech-timeouts"};
  SerialQueue builds{"speech-builds"};
  SerialQueue synthetic{"speech-synthetic"};
  SerialQueue drains{"speech-drains"};
  SerialQueue playbackLane{"speech-playback"};
  SpeechLanguagePolicy languages{[](std::string_view) { return std::optional<std::string>(); }};
  std::shared_ptr<VoiceEngine> engine;
  std::unique_ptr<FishAudioStreamer> streamer;
  std::unique_ptr<FishSpeechStreaming> renderer;
  std::unique_ptr<SpeechCoordinator> coordinator;
  EventLog<SpeechCoordinatorOutcome> outcomes;
};

#define REQUIRE_SINK()                                                                          \
  do {                                                                                          \
    if (sinkDaemon().server().empty()) {                                                        \
      RORIDUD_SKIP_UNLESS_STARTED("no PulseAudio daemon could start: " << sinkDaemon().log()); \
    }                                                                                           \
  } while (false)

TEST(SpeechOutputRealPartsTest, TheRenderedSpeechIsHeardCompleteAndInOrder) {
  REQUIRE_SINK();
  RealSpeech speech("none");
  MonitorRecording recording(sinkDaemon().server(), speech.directory.path() / "monitor.raw");
  ASSERT_TRUE(recording.started());
  EXPECT_EQ(speech.speak("The build finished."), Said::spoken) << sinkDaemon().log();
  // Let the monitor's last buffers reach the file, then look for the sine: every one of its 24,000 samples, in
  // order, after the silence before it.
  const auto heard = [&] {
    const auto samples = recording.samples();
    const auto first = std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return std::abs(s) > 64; });
    if (first == samples.end() || samples.end() - first < 24'000) return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + kRealBound;
  while (!heard() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  recording.stop();
  const auto samples = recording.samples();
  // The first sine sample is 0; the recording starts to differ from silence at its second.
  const auto onset = std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return std::abs(s) > 64; });
  ASSERT_NE(onset, samples.end());
  const std::size_t start = static_cast<std::size_t>(onset - samples.begin()) - 1;
  ASSERT_GE(samples.size(), start + 24'000);
  std::size_t mismatched = 0;
  for (std::size_t n = 0; n < 24'000; ++n) {
    if (std::abs(samples[start + n] - fakeSine(n)) > 2) ++mismatched;
  }
  EXPECT_EQ(mismatched, 0u) << "of 24,000 samples";
}

// What the service answers decides the outcome; the answer is never taken for speech unless it was heard.
TEST(SpeechOutputRealPartsTest, EveryServiceAnswer) {
  REQUIRE_SINK();
  const std::pair<const char*, SpeechCoordinatorOutcome> cases[] = {
      {"slow-first-byte", Said::spoken}, {"odd-splits", Said::spoken}, {"empty", Said::failed},
      {"silent", Said::failed},          {"status-500", Said::failed}, {"odd-total", Said::failed},
  };
  for (const auto& [fault, expected] : cases) {
    RealSpeech speech(fault);
    EXPECT_EQ(speech.speak("The build finished."), expected) << fault;
  }
}

}  // namespace
}  // namespace roridud
