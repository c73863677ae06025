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
#include "SpeechOutputTestSupport.hpp"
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
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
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

// The fake service's sweep ("chirp"), sample n: no stretch of it repeats.
std::int16_t fakeChirp(std::size_t n) {
  const double t = static_cast<double>(n) / 24'000;
  return static_cast<std::int16_t>(std::lround(12'000 * std::sin(2 * M_PI * (200 * t + 400 * t * t))));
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
          main,
          &ledger});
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
      announcement.delivery = testing::deliveryRecord("d");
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
  testing::RecordingLedger ledger;  // on main
};

#define REQUIRE_SINK()                                                                          \
  do {                                                                                          \
    if (sinkDaemon().server().empty()) {                                                        \
      RORIDUD_SKIP_UNLESS_STARTED("no PulseAudio daemon could start: " << sinkDaemon().log()); \
    }                                                                                           \
  } while (false)

TEST(SpeechOutputRealPartsTest, TheRenderedSpeechIsHeardCompleteAndInOrder) {
  REQUIRE_SINK();
  RealSpeech speech("chirp");
  MonitorRecording recording(sinkDaemon().server(), speech.directory.path() / "monitor.raw");
  ASSERT_TRUE(recording.started());
  // The idle sink's monitor records silence: once some has arrived, the recording is running.
  const auto recordingFrom = std::chrono::steady_clock::now() + kRealBound;
  while (recording.samples().size() < 2'400 && std::chrono::steady_clock::now() < recordingFrom) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(recording.samples().size(), 2'400u);
  ASSERT_EQ(speech.speak("The build finished."), Said::spoken)
      << ::testing::PrintToString(speech.main.sync([&] { return speech.ledger.calls; })) << sinkDaemon().log();
  // The drain receipt came after the last sample was played; give the monitor's last buffers time to reach the
  // file (a bounded wait for 100 ms of silence after the sound).
  const auto silentTail = [&] {
    const auto samples = recording.samples();
    const auto last = std::find_if(samples.rbegin(), samples.rend(), [](std::int16_t s) { return s != 0; });
    return last != samples.rend() && last - samples.rbegin() >= 2'400;
  };
  const auto deadline = std::chrono::steady_clock::now() + kRealBound;
  while (!silentTail() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  recording.stop();
  const auto samples = recording.samples();
  const auto first = std::find_if(samples.begin(), samples.end(), [](std::int16_t s) { return s != 0; });
  const auto last = std::find_if(samples.rbegin(), samples.rend(), [](std::int16_t s) { return s != 0; });
  ASSERT_NE(first, samples.end());
  const std::vector<std::int16_t> heard(first, last.base());
  // Each heard stretch is located in the sweep (no stretch of it repeats): the stretches must follow each other
  // in the sweep's order, the first begin within its first 100 ms and the last end at its last sample. A monitor
  // loses a few milliseconds wherever the sink rewinds (a stream starting on an idle sink, or refilled after
  // running dry when the machine is loaded), so only three quarters must be there; the spoken outcome already
  // rests on the player's own drain receipt. Nothing may be out of order or foreign.
  constexpr std::size_t total = 24'000;
  std::vector<std::int16_t> sweep(total);
  for (std::size_t n = 0; n < total; ++n) sweep[n] = fakeChirp(n);
  std::vector<std::pair<std::size_t, std::size_t>> stretches;  // (index in the sweep, length)
  std::size_t unmatched = 0;
  for (std::size_t p = 0; p < heard.size();) {
    std::optional<std::size_t> at;
    const std::size_t searchFrom = stretches.empty() ? 0 : stretches.back().first + stretches.back().second;
    for (std::size_t i = searchFrom; i + 8 <= total && !at; ++i) {
      if (p + 8 <= heard.size() && std::equal(heard.begin() + p, heard.begin() + p + 8, sweep.begin() + i)) at = i;
    }
    if (!at) {
      if (heard[p] != 0) ++unmatched;
      ++p;
      continue;
    }
    std::size_t length = 0;
    while (p + length < heard.size() && *at + length < total && heard[p + length] == sweep[*at + length]) ++length;
    stretches.emplace_back(*at, length);
    p += length;
  }
  ASSERT_FALSE(stretches.empty());
  std::size_t covered = 0;
  for (const auto& [at, length] : stretches) covered += length;
  // Where the monitor's stream is stitched after a rewind a few samples may be neither side's; a chunk out of
  // order or foreign audio leaves thousands unmatched.
  EXPECT_LE(unmatched, 8 * stretches.size()) << "samples that are not the sweep in order";
  EXPECT_LE(stretches.front().first, 2'400u);
  EXPECT_EQ(stretches.back().first + stretches.back().second, total) << "the sweep's end was not heard";
  EXPECT_GE(covered, total * 3 / 4) << stretches.size() << " stretches, " << heard.size() << " samples heard";
}

// What the service answers decides the outcome; the answer is never taken for speech unless it was heard.
TEST(SpeechOutputRealPartsTest, EveryServiceAnswer) {
  REQUIRE_SINK();
  struct Case {
    const char* fault;
    SpeechCoordinatorOutcome outcome;
    const char* lastLedgerCall;
  } const cases[] = {
      {"slow-first-byte", Said::spoken, "spoken d"},
      // Pieces of a few bytes: the player runs dry between them and the utterance still plays to its end.
      {"odd-splits", Said::spoken, "spoken d"},
      // The client takes a 200 without audio for a failed render, so the stream fails rather than ends empty.
      {"empty", Said::failed, "fail d tts_stream_failed"},
      {"silent", Said::failed, "fail d tts_silent_stream"},
      {"status-500", Said::failed, "fail d tts_stream_failed"},
      // An odd byte at the end fails the stream even though the rest was already heard.
      {"odd-total", Said::failed, "fail d tts_stream_failed"},
  };
  for (const auto& c : cases) {
    RealSpeech speech(c.fault);
    EXPECT_EQ(speech.speak("The build finished."), c.outcome) << c.fault;
    const auto calls = speech.main.sync([&] { return speech.ledger.calls; });
    ASSERT_FALSE(calls.empty()) << c.fault;
    EXPECT_EQ(calls.back(), c.lastLedgerCall) << c.fault;
  }
}

}  // namespace
}  // namespace roridud
