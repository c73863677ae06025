#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "audio/AudioCaptureControlLane.hpp"
#include "audio/AudioOutputRouteMonitor.hpp"
#include "audio/AudioPlaybackControlLane.hpp"
#include "audio/VoiceEngine.hpp"
#include "base/Uuid.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "platform/linux/audio/PulseAudioCaptureBackend.hpp"
#include "platform/linux/audio/PulseAudioPlaybackBackend.hpp"
#include "platform/linux/audio/PulseDefaultOutputRouteListener.hpp"
#include "platform/linux/audio/PulseInputDeviceIdentity.hpp"
#include "platform/linux/audio/PulseMicrophonePermissionPort.hpp"
#include "platform/linux/audio/PulseOutputRouteResolver.hpp"
#include "support/CpuHogProcess.hpp"
#include "support/ProcessBudget.hpp"
#include "support/PulseAudioTestDaemon.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/SkipUnlessStarted.hpp"

namespace roridud {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::PulseAudioTestDaemon;
using testing::TemporaryDirectory;
constexpr auto kBound = testing::processBudget;

PulseAudioTestDaemon& daemon() {
  // Started once per test program, stopped at its exit.
  static PulseAudioTestDaemon shared;
  return shared;
}

#define REQUIRE_DAEMON()                                                                   \
  do {                                                                                     \
    if (daemon().server().empty()) {                                                       \
      RORIDUD_SKIP_UNLESS_STARTED("no PulseAudio daemon could start: " << daemon().log()); \
    }                                                                                      \
  } while (false)

std::uint64_t monotonicNow() { return static_cast<std::uint64_t>(SystemClock::shared().uptime().count()); }

// A 440 Hz tone at half scale, as 24 kHz mono signed 16-bit samples and their little-endian bytes.
std::vector<std::int16_t> toneSamples(std::size_t count) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t n = 0; n < count; ++n) {
    samples[n] = static_cast<std::int16_t>(
        std::lround(16383.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(n) / 24000.0)));
  }
  return samples;
}

Bytes littleEndian(const std::vector<std::int16_t>& samples) {
  Bytes bytes(samples.size() * 2);
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

struct PlaybackEvent {
  std::string kind;  // "first", "drained", "failed", "stopped"
  std::uint64_t generation = 0;
  std::uint64_t at = 0;
  std::string reason;
  bool audible = false;
  std::optional<PlaybackMuteReceipt> receipt;
};

// The playback lane over the PulseAudio backend, with real queues and the system clock.
struct PlaybackHarness {
  explicit PlaybackHarness(std::string server = daemon().server()) {
    PulseAudioPlaybackBackend::Options options;
    options.server = std::move(server);
    backend = std::make_shared<PulseAudioPlaybackBackend>(options);
    lane = AudioPlaybackControlLane::make(backend, 2'097'152, laneQueue, SystemClock::shared(),
                                          [this](Job job) { main.post(std::move(job)); });
    lane->setOnFirstAudibleSample([this](auto generation, auto, std::uint64_t at) {
      events.add({"first", generation.rawValue, at, {}, false, {}});
    });
    lane->setOnDrained([this](auto generation, auto, bool audible, PlaybackMuteReceipt receipt) {
      events.add({"drained", generation.rawValue, receipt.mutedAtNanoseconds, {}, audible, receipt});
    });
    lane->setOnFailed([this](auto generation, auto, std::string reason, std::optional<PlaybackMuteReceipt> receipt) {
      events.add({"failed", generation.rawValue, 0, std::move(reason), false, receipt});
    });
  }
  ~PlaybackHarness() {
    EventLog<int> stopped;
    lane->stop([&](AudioPlaybackControlLane::StopResult) { stopped.add(1); });
    stopped.waitFor([](const auto& all) { return !all.empty(); }, kBound);
  }
  bool has(const std::string& kind, std::uint64_t generation) {
    return events.waitFor(
        [&](const std::vector<PlaybackEvent>& all) {
          return std::any_of(all.begin(), all.end(),
                             [&](const auto& e) { return e.kind == kind && e.generation == generation; });
        },
        kBound);
  }
  PlaybackEvent find(const std::string& kind, std::uint64_t generation) {
    for (const auto& e : events.snapshot()) {
      if (e.kind == kind && e.generation == generation) return e;
    }
    return {};
  }

  SerialQueue laneQueue{"test-playback"};
  SerialQueue main{"test-main"};
  std::shared_ptr<PulseAudioPlaybackBackend> backend;
  std::shared_ptr<AudioPlaybackControlLane> lane;
  EventLog<PlaybackEvent> events;
};

struct CapturedChunk {
  std::optional<MonotonicPCMSampleInterval> interval;
  std::vector<std::int16_t> samples;
};

// The voice engine over the PulseAudio adapters of one server, with real queues and the system clock; what it
// reports is recorded.
struct EngineHarness {
  explicit EngineHarness(const std::string& server, std::optional<std::string> source = std::nullopt) {
    PulseAudioPlaybackBackend::Options speakerOptions;
    speakerOptions.server = server;
    VoiceEngine::Options options;
    options.playbackBackend = std::make_shared<PulseAudioPlaybackBackend>(speakerOptions);
    options.playbackLaneQueue = &playbackLane;
    PulseAudioCaptureBackend::Options microphoneOptions;
    microphoneOptions.server = server;
    microphoneOptions.source = std::move(source);
    // Built on main, whose sequence its timers belong to.
    main.sync([&] {
      engine = VoiceEngine::make(
          VoiceEngine::kApplicationCaptureByteLimit,
          std::make_shared<PulseAudioCaptureBackend>(microphoneOptions, SystemClock::shared()),
          {SystemClock::shared(), main, captureLane, timeouts, builds, synthetic, drains, nullptr}, options);
      engine->onChunkWithMetadata = [this](ByteView pcm, const CapturedPCMMetadata& metadata) {
        std::vector<std::int16_t> samples(pcm.size() / 2);
        std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
        chunks.add({MonotonicPCMSampleInterval{metadata.sampleStartMonotonicNanoseconds,
                                               metadata.sampleEndMonotonicNanoseconds},
                    std::move(samples)});
      };
      engine->onCaptureDied = [this](const std::string& reason, CaptureGenerationReceipt) {
        events.add("died " + reason);
      };
      engine->onFirstPlaybackSample = [this](std::optional<std::string> id, std::uint64_t) {
        events.add("first " + id.value_or("-"));
      };
      engine->onPlaybackDrained = [this](std::optional<std::string> id, bool audible) {
        events.add("drained " + id.value_or("-") + (audible ? " audible" : " silent"));
      };
      engine->onPlaybackRenderStalled = [this](const PlaybackStallReceipt& receipt) {
        events.add("stalled " + receipt.sampleReceiptID);
      };
    });
  }
  ~EngineHarness() {
    stop();
    main.sync([&] { engine.reset(); });
  }
  VoiceEngine::CaptureStartResult start() {
    EventLog<VoiceEngine::CaptureStartResult> results;
    main.post([&] { engine->startCaptureAsync([&](VoiceEngine::CaptureStartResult result) { results.add(result); }); });
    if (!results.waitFor([](const auto& all) { return !all.empty(); }, kBound)) {
      return VoiceEngine::CaptureStartResult::failed({VoiceEngine::CaptureStartFailure::Kind::timedOut, "test"});
    }
    return results.snapshot()[0];
  }
  std::optional<VoiceEngine::CaptureStopReceipt> stop() {
    EventLog<VoiceEngine::CaptureStopReceipt> stops;
    main.post([&] {
      engine->stopCaptureAsync(std::nullopt, [&](VoiceEngine::CaptureStopReceipt receipt) { stops.add(receipt); });
    });
    if (!stops.waitFor([](const auto& all) { return !all.empty(); }, kBound)) return std::nullopt;
    return stops.snapshot()[0];
  }
  bool saw(const std::string& event) {
    return events.waitFor([&](const auto& all) { return std::find(all.begin(), all.end(), event) != all.end(); },
                          kBound);
  }
  std::vector<std::int16_t> captured() {
    std::vector<std::int16_t> all;
    for (const auto& chunk : chunks.snapshot()) all.insert(all.end(), chunk.samples.begin(), chunk.samples.end());
    return all;
  }

  SerialQueue main{"test-engine-main"};
  SerialQueue captureLane{"test-engine-capture"};
  SerialQueue timeouts{"test-engine-timeouts"};
  SerialQueue builds{"test-engine-builds"};
  SerialQueue synthetic{"test-engine-synthetic"};
  SerialQueue drains{"test-engine-drains"};
  SerialQueue playbackLane{"test-engine-playback"};
  std::shared_ptr<VoiceEngine> engine;
  EventLog<CapturedChunk> chunks;
  EventLog<std::string> events;
};

// A source fed through a FIFO (PulseAudio's pipe source): what is written reaches the record stream at once, in
// reads as long as the writes, so it bursts. Samples are signed 16-bit little-endian, interleaved.
class PipeSourceWriter {
 public:
  explicit PipeSourceWriter(std::string path) : path_(std::move(path)) {}
  ~PipeSourceWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write(const std::vector<std::int16_t>& samples) {
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
    std::size_t left = samples.size() * 2;
    while (left > 0) {
      const ssize_t written = ::write(fd_, bytes, left);
      if (written > 0) {
        bytes += written;
        left -= static_cast<std::size_t>(written);
        continue;
      }
      if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd entry{fd_, POLLOUT, 0};
      if (::poll(&entry, 1, 10'000) <= 0) return false;  // the source stopped reading
    }
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::vector<std::int16_t> stereoTone(std::size_t first, std::size_t count);

// A server of its own with the source "device": 48 kHz stereo, fed through the FIFO at `fifo`.
struct StereoPipeSourceServer {
  StereoPipeSourceServer() {
    loaded = !own.server().empty() &&
             own.pactl({"load-module", "module-pipe-source", "source_name=device", "file=" + fifo, "format=s16le",
                        "rate=48000", "channels=2"});
  }
  // Feeds the tone through the FIFO at its own pace, 20 ms every 20 ms, while `writing` holds (at most 20 s).
  void feedTone(const std::atomic<bool>& writing) const {
    PipeSourceWriter writer(fifo);
    for (std::size_t written = 0; writing && written < 48'000 * 20; written += 960) {
      if (!writer.write(stereoTone(written, 960))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  PulseAudioTestDaemon own;
  TemporaryDirectory folder;
  std::string fifo = (folder.path() / "source").string();
  bool loaded = false;
};

// Frames [first, first + count) of a 1 kHz tone at 48 kHz, the same on both channels of a stereo stream.
std::vector<std::int16_t> stereoTone(std::size_t first, std::size_t count) {
  std::vector<std::int16_t> samples(count * 2);
  for (std::size_t n = 0; n < count; ++n) {
    const auto value = static_cast<std::int16_t>(
        std::lround(12000.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(first + n) / 48000.0)));
    samples[2 * n] = value;
    samples[2 * n + 1] = value;
  }
  return samples;
}

TEST(PulseAudioAdaptersTest, APlayedToneIsCapturedFromTheMonitorAndStopsAtTheMuteReceipt) {
  REQUIRE_DAEMON();
  PlaybackHarness playback;
  // Ten seconds, so that the tone still plays when a loaded machine has taken seconds to start the capture; the
  // stop below ends it as soon as the capture has heard enough.
  const auto tone = toneSamples(240'000);
  const std::uint64_t playedAt = monotonicNow();
  ASSERT_TRUE(std::holds_alternative<AudioPlaybackControlLane::EnqueueReceipt>(
      playback.lane->enqueue(littleEndian(tone), "tone", "tone")));
  ASSERT_TRUE(playback.has("first", 1)) << daemon().log();
  const std::uint64_t firstSampleAt = playback.find("first", 1).at;
  EXPECT_GE(firstSampleAt, playedAt);
  ::testing::Test::RecordProperty("first_sample_after_play_us", std::to_string((firstSampleAt - playedAt) / 1000));

  // Capture the monitor through the capture lane, as the voice engine does.
  PulseAudioCaptureBackend::Options captureOptions;
  captureOptions.server = daemon().server();
  auto captureBackend = std::make_shared<PulseAudioCaptureBackend>(captureOptions, SystemClock::shared());
  SerialQueue captureQueue{"test-capture"};
  SerialQueue timeouts{"test-timeouts"};
  SerialQueue main{"test-capture-main"};
  auto captureLane = AudioCaptureControlLane::make(captureBackend, captureQueue, timeouts, SystemClock::shared(),
                                                   [&](Job job) { main.post(std::move(job)); });
  auto authorization = std::make_shared<AudioCaptureStartupAuthorization>(Uuid::random(), [] { return true; });
  EventLog<CapturedChunk> captured;
  EventLog<AudioCaptureControlLane::StartResult> started;
  const auto token = captureLane->start(
      AudioCaptureControlLane::kEngineHardTimeout, authorization,
      [&](const TimedAudioCaptureBuffer& timed) {
        const auto plane = timed.buffer->plane(0);
        std::vector<std::int16_t> samples(plane.size() / 2);
        std::memcpy(samples.data(), plane.data(), samples.size() * 2);
        captured.add({timed.sampleInterval, std::move(samples)});
      },
      [&](AudioCaptureControlLane::StartResult result) { started.add(result); });
  ASSERT_TRUE(token);
  ASSERT_TRUE(started.waitFor([](const auto& all) { return !all.empty(); }, kBound));
  ASSERT_TRUE(started.snapshot()[0].started()) << started.snapshot()[0].failure->backendDescription;
  EventLog<bool> activated;
  captureLane->activateDelivery(*token, authorization, [](const AudioPCMBuffer&) { return true; },
                                AudioCaptureControlLane::kEngineActivationTimeout,
                                [&](bool ok) { activated.add(ok); });
  ASSERT_TRUE(activated.waitFor([](const auto& all) { return !all.empty(); }, kBound));
  ASSERT_TRUE(activated.snapshot()[0]);

  // Enough audio to compare: the captured stream must be an exact stretch of the tone (16-bit in, 16-bit out).
  auto flatten = [](const std::vector<CapturedChunk>& chunks) {
    std::vector<std::int16_t> all;
    for (const auto& chunk : chunks) all.insert(all.end(), chunk.samples.begin(), chunk.samples.end());
    return all;
  };
  const auto fourSamples = [](const std::int16_t* at) {
    std::uint64_t key = 0;
    for (int i = 0; i < 4; ++i) key = (key << 16) | static_cast<std::uint16_t>(at[i]);
    return key;
  };
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> toneAt;
  for (std::size_t k = 0; k + 2'400 <= tone.size(); ++k) toneAt[fourSamples(tone.data() + k)].push_back(k);
  const auto toneOffsetIn = [&](const std::vector<std::int16_t>& audio) -> std::optional<std::size_t> {
    for (std::size_t start = 0; start + 2'400 <= audio.size(); ++start) {
      if (audio[start] == 0) continue;
      const auto candidates = toneAt.find(fourSamples(audio.data() + start));
      if (candidates == toneAt.end()) continue;
      for (const std::size_t k : candidates->second) {
        if (std::equal(tone.begin() + static_cast<long>(k), tone.begin() + static_cast<long>(k + 2'400),
                       audio.begin() + static_cast<long>(start))) {
          return k;
        }
      }
    }
    return std::nullopt;
  };
  // On a loaded machine the server may run the playback dry for a moment and play silence in between, so the
  // tone is looked for as any unbroken 100 ms of it in a second of capture, wherever it stands.
  ASSERT_TRUE(captured.waitFor([&](const auto& all) { return flatten(all).size() >= 24'000; }, kBound));
  const auto audio = flatten(captured.snapshot());
  ASSERT_NE(std::find_if(audio.begin(), audio.end(), [](std::int16_t s) { return s != 0; }), audio.end());
  const std::optional<std::size_t> offset = toneOffsetIn(audio);
  ASSERT_TRUE(offset) << "no 100 ms of the captured audio is the played tone";
  // Stop: the mute receipt, then the monitor hears silence.
  EventLog<AudioPlaybackControlLane::StopResult> stops;
  playback.lane->stop([&](AudioPlaybackControlLane::StopResult result) { stops.add(result); });
  ASSERT_TRUE(stops.waitFor([](const auto& all) { return !all.empty(); }, kBound));
  const auto stopResult = stops.snapshot()[0];
  ASSERT_TRUE(stopResult.muted) << stopResult.reason;
  EXPECT_EQ(stopResult.receipt.playbackGeneration, 1u);
  const std::uint64_t mutedAt = stopResult.receipt.mutedAtNanoseconds;
  const std::uint64_t quietFrom = mutedAt + 150'000'000;  // the sink's own buffer plays out first
  ASSERT_TRUE(captured.waitFor(
      [&](const auto& all) {
        return !all.empty() && all.back().interval && all.back().interval->startNanoseconds > quietFrom + 200'000'000;
      },
      kBound));
  for (const auto& chunk : captured.snapshot()) {
    if (!chunk.interval || chunk.interval->startNanoseconds < quietFrom) continue;
    EXPECT_TRUE(std::all_of(chunk.samples.begin(), chunk.samples.end(), [](std::int16_t s) { return s == 0; }))
        << "sound captured after the mute receipt";
  }

  // A short generation drains by itself: first sample, then the drained receipt.
  ASSERT_TRUE(std::holds_alternative<AudioPlaybackControlLane::EnqueueReceipt>(
      playback.lane->enqueue(littleEndian(toneSamples(480)), "short", "short")));
  ASSERT_TRUE(playback.has("drained", 2)) << daemon().log();
  EXPECT_TRUE(playback.has("first", 2));
  const auto drained = playback.find("drained", 2);
  EXPECT_TRUE(drained.audible);
  EXPECT_GE(drained.at, playback.find("first", 2).at);

  EventLog<AudioCaptureControlLane::StopResult> captureStops;
  captureLane->stop([&](AudioCaptureControlLane::StopResult result) { captureStops.add(result); });
  ASSERT_TRUE(captureStops.waitFor([](const auto& all) { return !all.empty(); }, kBound));
  EXPECT_EQ(captureStops.snapshot()[0], AudioCaptureControlLane::StopResult::stopped);
  EXPECT_EQ(captureBackend->quarantinedCount(), 0u);
}

// A capture backend on the test daemon's default source, its lane and one live authorization.
struct CaptureStart {
  CaptureStart() : backend(options(), SystemClock::shared()) {}
  static PulseAudioCaptureBackend::Options options() {
    PulseAudioCaptureBackend::Options options;
    options.server = daemon().server();
    return options;
  }
  // Starts one candidate; false when no outcome came within the bound.
  bool once() {
    laneQueue.post([this] {
      backend.startCandidate(authorization, [](const TimedAudioCaptureBuffer&) {}, laneQueue, {},
                             [this](AudioCaptureStartOutcome outcome) { outcomes.add(std::move(outcome)); });
    });
    return outcomes.waitFor([](const auto& all) { return !all.empty(); }, kBound);
  }
  PulseAudioCaptureBackend backend;
  SerialQueue laneQueue{"test-capture"};
  std::shared_ptr<AudioCaptureStartupAuthorization> authorization =
      std::make_shared<AudioCaptureStartupAuthorization>(Uuid::random(), [] { return true; });
  EventLog<AudioCaptureStartOutcome> outcomes;
};

TEST(PulseAudioAdaptersTest, ASilentSourceNeverBecomesAStableCaptureAndIsRetiredWithProof) {
  REQUIRE_DAEMON();
  CaptureStart start;
  PulseAudioCaptureBackend& backend = start.backend;
  SerialQueue& laneQueue = start.laneQueue;
  const auto& authorization = start.authorization;
  EventLog<AudioCaptureStartOutcome>& outcomes = start.outcomes;
  ASSERT_TRUE(start.once());
  const auto outcome = outcomes.snapshot()[0];
  ASSERT_TRUE(std::holds_alternative<AudioCaptureBackendStartError>(outcome));
  EXPECT_EQ(std::get<AudioCaptureBackendStartError>(outcome),
            AudioCaptureBackendStartError::unstableStartup("no_audio_callback"));
  EXPECT_EQ(backend.cleanRetiredCount(), 1u);
  EXPECT_EQ(backend.quarantinedCount(), 0u);

  // A revoked authorization builds nothing.
  authorization->revoke();
  laneQueue.sync([&] {
    backend.startCandidate(authorization, [](const TimedAudioCaptureBuffer&) {}, laneQueue, {},
                           [&](AudioCaptureStartOutcome again) { outcomes.add(std::move(again)); });
  });
  ASSERT_EQ(outcomes.snapshot().size(), 2u);
  EXPECT_EQ(std::get<AudioCaptureBackendStartError>(outcomes.snapshot()[1]),
            AudioCaptureBackendStartError::admissionRevoked("acoustic_output_not_exactly_idle"));
}

TEST(PulseAudioAdaptersTest, ANewDefaultSinkChangesTheRouteAndFailsTheRunningGeneration) {
  REQUIRE_DAEMON();
  SerialQueue resolution{"test-route"};
  SerialQueue notifications{"test-route-main"};
  auto monitor = AudioOutputRouteMonitor::make(std::make_shared<PulseOutputRouteResolver>(daemon().server()),
                                               std::make_shared<PulseDefaultOutputRouteListener>(daemon().server()),
                                               resolution, notifications);
  EventLog<AudioOutputRouteSnapshot> snapshots;
  ASSERT_FALSE(monitor->start([&](AudioOutputRouteSnapshot snapshot) { snapshots.add(std::move(snapshot)); }));
  const AudioOutputRouteSnapshot first{1, true, AudioOutputRouteIdentity::digesting("nul")};
  EXPECT_EQ(monitor->snapshot(), first);

  PlaybackHarness playback;
  ASSERT_TRUE(std::holds_alternative<AudioPlaybackControlLane::EnqueueReceipt>(
      playback.lane->enqueue(littleEndian(toneSamples(72'000)), "long", "long")));
  ASSERT_TRUE(playback.has("first", 1)) << daemon().log();

  ASSERT_TRUE(daemon().pactl({"load-module", "module-null-sink", "sink_name=second", "rate=24000", "channels=1"}));
  ASSERT_TRUE(daemon().pactl({"set-default-sink", "second"}));
  const AudioOutputRouteSnapshot moved{3, true, AudioOutputRouteIdentity::digesting("second")};
  EXPECT_TRUE(snapshots.waitFor([&](const auto& all) { return !all.empty() && all.back() == moved; }, kBound))
      << "last snapshot generation " << (snapshots.snapshot().empty() ? 0 : snapshots.snapshot().back().generation);
  const auto published = snapshots.snapshot();
  ASSERT_GE(published.size(), 3u);
  EXPECT_EQ(published[0], first);
  EXPECT_EQ(published[1], (AudioOutputRouteSnapshot{2, false, std::nullopt})) << "the old route is dropped at once";

  // The playing stream followed the new default sink: its generation ends with a route change, proven muted.
  ASSERT_TRUE(playback.has("failed", 1));
  const auto failed = playback.find("failed", 1);
  EXPECT_EQ(failed.reason, "route_changed");
  EXPECT_TRUE(failed.receipt);
  EXPECT_FALSE(playback.lane->isPoisoned());

  ASSERT_TRUE(daemon().pactl({"set-default-sink", "nul"}));
  ASSERT_TRUE(snapshots.waitFor([&](const auto& all) { return all.back().identity == first.identity; }, kBound));
  monitor->stop();
  ASSERT_TRUE(snapshots.waitFor([&](const auto& all) { return !all.back().acceptable; }, kBound));
}

// A record stream moved to another source is a configuration change of the capture graph: the lane resumes the
// capture and audio keeps coming, now from the new source.
TEST(PulseAudioAdaptersTest, ACaptureMovedToAnotherSourceResumesThroughTheLane) {
  REQUIRE_DAEMON();
  ASSERT_TRUE(daemon().pactl({"load-module", "module-null-sink", "sink_name=other", "rate=24000", "channels=1"}));
  // Sound on the first sink, so that a capture of its monitor becomes stable and starts.
  PlaybackHarness playback;
  ASSERT_TRUE(std::holds_alternative<AudioPlaybackControlLane::EnqueueReceipt>(
      playback.lane->enqueue(littleEndian(toneSamples(96'000)), "tone", "tone")));
  ASSERT_TRUE(playback.has("first", 1)) << daemon().log();

  PulseAudioCaptureBackend::Options options;
  options.server = daemon().server();
  options.source = PulseAudioTestDaemon::kMicrophone;
  auto backend = std::make_shared<PulseAudioCaptureBackend>(options, SystemClock::shared());
  SerialQueue captureQueue{"test-capture"};
  SerialQueue timeouts{"test-timeouts"};
  SerialQueue main{"test-capture-main"};
  auto lane = AudioCaptureControlLane::make(backend, captureQueue, timeouts, SystemClock::shared(),
                                            [&](Job job) { main.post(std::move(job)); });
  EventLog<std::string> changes;
  lane->setOnConfigurationChange([&](AudioCaptureControlLane::ConfigurationChangeReceipt) {
    changes.add("changed");
    return true;
  });
  lane->setOnConfigurationChangeResumed(
      [&](AudioCaptureControlLane::ConfigurationChangeReceipt) { changes.add("resumed"); });
  lane->setOnConfigurationChangeFailed(
      [&](AudioCaptureControlLane::ConfigurationChangeReceipt) { changes.add("failed"); });
  auto authorization = std::make_shared<AudioCaptureStartupAuthorization>(Uuid::random(), [] { return true; });
  EventLog<int> chunks;
  EventLog<AudioCaptureControlLane::StartResult> started;
  const auto token = lane->start(
      AudioCaptureControlLane::kEngineHardTimeout, authorization,
      [&](const TimedAudioCaptureBuffer&) { chunks.add(1); },
      [&](AudioCaptureControlLane::StartResult result) { started.add(result); });
  ASSERT_TRUE(started.waitFor([](const auto& all) { return !all.empty(); }, kBound));
  ASSERT_TRUE(started.snapshot()[0].started());
  EventLog<bool> activated;
  lane->activateDelivery(*token, authorization, [](const AudioPCMBuffer&) { return true; },
                         AudioCaptureControlLane::kEngineActivationTimeout, [&](bool ok) { activated.add(ok); });
  ASSERT_TRUE(activated.waitFor([](const auto& all) { return !all.empty(); }, kBound));
  ASSERT_TRUE(activated.snapshot()[0]);

  // The backend's record stream, the one of a client: the daemon's microphone records the sink's monitor too.
  const auto outputs = daemon().pactlOutput("list short source-outputs");
  ASSERT_TRUE(outputs && !outputs->empty());
  std::string index;
  std::istringstream lines(*outputs);
  for (std::string line; index.empty() && std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string output, source, client;
    fields >> output >> source >> client;
    if (!client.empty() && client != "-") index = output;
  }
  ASSERT_FALSE(index.empty()) << *outputs;
  ASSERT_TRUE(daemon().pactl({"move-source-output", index, "other.monitor"}));
  ASSERT_TRUE(changes.waitFor([](const auto& all) { return !all.empty() && all.back() != "changed"; }, kBound));
  EXPECT_EQ(changes.snapshot().front(), "changed");
  EXPECT_EQ(changes.snapshot().back(), "resumed");
  const std::size_t before = chunks.snapshot().size();
  EXPECT_TRUE(chunks.waitFor([&](const auto& all) { return all.size() > before + 5; }, kBound))
      << "audio keeps coming after the move";

  EventLog<AudioCaptureControlLane::StopResult> stops;
  lane->stop([&](AudioCaptureControlLane::StopResult result) { stops.add(result); });
  ASSERT_TRUE(stops.waitFor([](const auto& all) { return !all.empty(); }, kBound));
  EXPECT_EQ(stops.snapshot()[0], AudioCaptureControlLane::StopResult::stopped);
}

// Speech through the voice engine onto the real loudspeaker: first sample, drain, then a stop's mute receipt.
TEST(PulseAudioAdaptersTest, TheVoiceEnginePlaysAnUtteranceAndProvesItsMute) {
  REQUIRE_DAEMON();
  EngineHarness harness(daemon().server());
  auto& engine = harness.engine;
  auto& events = harness.events;
  ASSERT_TRUE(engine->play(littleEndian(toneSamples(4'800)), "utterance", "utterance"));
  ASSERT_TRUE(events.waitFor([](const auto& all) { return all.size() >= 2; }, kBound)) << daemon().log();
  EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"first utterance", "drained utterance audible"}));
  EXPECT_TRUE(harness.main.sync([&] { return engine->playbackIdle(); }));

  ASSERT_TRUE(engine->play(littleEndian(toneSamples(48'000)), "long", "long"));
  ASSERT_TRUE(events.waitFor([](const auto& all) { return all.size() >= 3; }, kBound));
  EventLog<std::optional<PlaybackMuteReceipt>> muted;
  engine->stopPlayback([&](std::optional<PlaybackMuteReceipt> receipt) { muted.add(receipt); });
  ASSERT_TRUE(muted.waitFor([](const auto& all) { return !all.empty(); }, kBound));
  ASSERT_TRUE(muted.snapshot()[0]);
  EXPECT_EQ(muted.snapshot()[0]->playbackGeneration, 2u);
  EXPECT_EQ(events.snapshot().size(), 3u) << "a stopped utterance never drains";
}

// The server may go away under a stream: the generation playing on it ends, proven silent, and so does the next
// one that finds the stream gone, without poisoning the lane.
TEST(PulseAudioAdaptersTest, AServerThatGoesAwayEndsTheGenerationsWithoutPoisoningTheLane) {
  REQUIRE_DAEMON();
  const auto stopServer = [](const PulseAudioTestDaemon& own) { return own.pactl({"exit"}); };
  {
    PulseAudioTestDaemon own;
    ASSERT_FALSE(own.server().empty()) << own.log();
    PlaybackHarness playback(own.server());
    ASSERT_TRUE(std::holds_alternative<AudioPlaybackControlLane::EnqueueReceipt>(
        playback.lane->enqueue(littleEndian(toneSamples(72'000)), "playing", "playing")));
    ASSERT_TRUE(playback.has("first", 1)) << own.log();
    ASSERT_TRUE(stopServer(own));
    ASSERT_TRUE(playback.has("failed", 1)) << "nothing else would ever end this generation";
    EXPECT_TRUE(playback.find("failed", 1).receipt);
    EXPECT_FALSE(playback.lane->isPoisoned());
  }
  {
    PulseAudioTestDaemon own;
    ASSERT_FALSE(own.server().empty()) << own.log();
    PlaybackHarness playback(own.server());
    ASSERT_TRUE(std::holds_alternative<AudioPlaybackControlLane::EnqueueReceipt>(
        playback.lane->enqueue(littleEndian(toneSamples(4'800)), "before", "before")));
    ASSERT_TRUE(playback.has("drained", 1)) << own.log();
    ASSERT_TRUE(stopServer(own));
    ASSERT_TRUE(std::holds_alternative<AudioPlaybackControlLane::EnqueueReceipt>(
        playback.lane->enqueue(littleEndian(toneSamples(4'800)), "idle", "idle")));
    ASSERT_TRUE(playback.has("failed", 2));
    EXPECT_FALSE(playback.lane->isPoisoned()) << playback.find("failed", 2).reason;
  }
}

// A real device's format: a 48 kHz stereo source whose backlog arrives at once when the capture connects (before
// the server has any timing to give), then reads of every length, among them longer ones than all before and
// another burst. The engine delivers 24 kHz mono of the same tone, every frame of it: nothing lost at the start,
// none between reads, and the resampler's last 30 ms handed over at the stop.
TEST(PulseAudioAdaptersTest, TheVoiceEngineCapturesABurstingStereoSourceAtTwentyFourKilohertzWithoutAGap) {
  REQUIRE_DAEMON();
  StereoPipeSourceServer server;
  ASSERT_TRUE(server.loaded) << server.own.log();
  auto& own = server.own;
  const std::string& fifo = server.fifo;
  PipeSourceWriter writer(fifo);
  // The backlog: 300 ms waiting in the pipe before anyone records.
  std::size_t written = 14'400;
  ASSERT_TRUE(writer.write(stereoTone(0, written)));

  EngineHarness harness(own.server(), "device");
  std::atomic<bool> writing{true};
  std::thread feeder([&] {
    const std::vector<std::size_t> lengths{480, 10, 960, 37, 1'500, 240, 4'800, 441, 960, 3'000};
    for (std::size_t round = 0; writing && round < 4; ++round) {
      for (const std::size_t length : lengths) {
        if (!writer.write(stereoTone(written, length))) return;
        written += length;
        std::this_thread::sleep_for(std::chrono::microseconds(length * 1'000'000 / 48'000));
      }
    }
  });
  const auto started = harness.start();
  ASSERT_TRUE(started.started()) << started.failure->reason;
  feeder.join();
  writing = false;
  const std::size_t expected = written / 2;  // frames at 24 kHz
  // Everything but the resampler's delay arrives while the capture runs.
  ASSERT_TRUE(harness.chunks.waitFor(
      [&](const auto& all) {
        std::size_t frames = 0;
        for (const auto& chunk : all) frames += chunk.samples.size();
        return frames + 1'200 >= expected;
      },
      kBound));
  const auto stopped = harness.stop();
  ASSERT_TRUE(stopped);
  const auto audio = harness.captured();
  EXPECT_NEAR(static_cast<double>(audio.size()), static_cast<double>(expected), 24.0)
      << "every written frame, and nothing else, comes out at half the rate";
  // The tone's frequency: 1 kHz is 2,000 zero crossings a second.
  std::size_t crossings = 0;
  for (std::size_t n = 1; n < audio.size(); ++n) crossings += (audio[n - 1] < 0) != (audio[n] < 0) ? 1 : 0;
  const double seconds = static_cast<double>(audio.size()) / 24'000.0;
  EXPECT_NEAR(static_cast<double>(crossings) / seconds / 2.0, 1'000.0, 10.0);
  // Continuity: away from the first and last milliseconds, every sample is where a continuous 1 kHz tone of this
  // level puts it (a dropped or repeated stretch jumps away from the recurrence of a sine).
  const double step = 2.0 * std::cos(2.0 * std::numbers::pi * 1000.0 / 24'000.0);
  std::size_t broken = 0;
  for (std::size_t n = 48; n + 48 < audio.size(); ++n) {
    const double predicted = step * audio[n - 1] - audio[n - 2];
    if (std::abs(predicted - audio[n]) > 400.0) ++broken;
  }
  EXPECT_EQ(broken, 0u);
  // The chunks' sample intervals follow each other.
  const auto chunks = harness.chunks.snapshot();
  for (std::size_t n = 1; n < chunks.size(); ++n) {
    EXPECT_LE(chunks[n - 1].interval->startNanoseconds, chunks[n].interval->startNanoseconds);
  }
}

// A microphone whose audio keeps coming, in bursts with pauses of over a second between them (what a starved
// reading thread or sound server on a loaded machine hands over), is alive: no death is declared while it runs,
// every burst is delivered, and the stop is proven.
TEST(PulseAudioAdaptersTest, AMicrophoneThatDeliversInBurstsIsNotDeclaredDead) {
  REQUIRE_DAEMON();
  StereoPipeSourceServer server;
  ASSERT_TRUE(server.loaded) << server.own.log();
  PipeSourceWriter writer(server.fifo);
  std::size_t written = 0;
  const auto feed = [&](std::size_t frames) {
    const bool fed = writer.write(stereoTone(written, frames));
    written += frames;
    return fed;
  };
  EngineHarness harness(server.own.server(), "device");
  // Steady until the microphone has started; then a quarter of a second of voice after every 1.6 s of nothing.
  std::atomic<bool> starting{true};
  std::thread steady([&] {
    while (starting && feed(960)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  const auto started = harness.start();
  starting = false;
  steady.join();
  ASSERT_TRUE(started.started()) << started.failure->reason;
  for (int burst = 0; burst < 4; ++burst) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1'600));
    ASSERT_TRUE(feed(12'000));
  }
  const std::size_t frames = written / 2;  // at 24 kHz
  EXPECT_TRUE(harness.chunks.waitFor(
      [&](const auto& all) {
        std::size_t delivered = 0;
        for (const auto& chunk : all) delivered += chunk.samples.size();
        return delivered + 1'200 >= frames;
      },
      kBound))
      << "the last burst never arrived";
  const auto events = harness.events.snapshot();
  EXPECT_EQ(std::count(events.begin(), events.end(), "died direct_capture_no_input"), 0);
  const auto stopped = harness.stop();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stoppedAndDrainedAtMonotonicNanoseconds.has_value()) << "the stop was not proven";
}

// A sink that does not play for a while (suspended here; a real one may take seconds to resume) keeps answering:
// speech waits for it and plays once it runs, nothing is quarantined, and the microphone starts afterwards.
TEST(PulseAudioAdaptersTest, SpeechWaitsForASuspendedSinkAndTheMicrophoneStillStarts) {
  REQUIRE_DAEMON();
  StereoPipeSourceServer server;
  ASSERT_TRUE(server.loaded) << server.own.log();
  auto& own = server.own;
  const std::string& fifo = server.fifo;
  ASSERT_TRUE(own.pactl({"suspend-sink", "nul", "1"}));
  EngineHarness harness(own.server(), "device");
  ASSERT_TRUE(harness.engine->play(littleEndian(toneSamples(24'000)), "utterance", "utterance"));
  // Longer than the render-stall bound: the server answers all along, so nothing stalls.
  std::this_thread::sleep_for(AudioPlaybackControlLane::kRenderStallTimeout + 1s);
  EXPECT_TRUE(harness.events.snapshot().empty()) << harness.events.snapshot().front();
  ASSERT_TRUE(own.pactl({"suspend-sink", "nul", "0"}));
  ASSERT_TRUE(harness.saw("drained utterance audible")) << own.log();
  EXPECT_EQ(harness.events.snapshot(), (std::vector<std::string>{"first utterance", "drained utterance audible"}));

  PipeSourceWriter writer(fifo);
  std::atomic<bool> writing{true};
  std::thread feeder([&] {
    for (std::size_t written = 0; writing && written < 48'000 * 10; written += 960) {
      if (!writer.write(stereoTone(written, 960))) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto started = harness.start();
  writing = false;
  feeder.join();
  EXPECT_TRUE(started.started()) << started.failure->reason;
}

// The sound server goes away and comes back on the same socket: the route turns unacceptable at once, the running
// capture ends with its reason, speech that finds the server gone is refused or ends proven silent without
// poisoning anything, and once the server is back the route, speech and the microphone all work again.
TEST(PulseAudioAdaptersTest, AfterTheServerGoesAwayAndReturnsRouteSpeechAndCaptureWorkAgain) {
  REQUIRE_DAEMON();
  StereoPipeSourceServer server;
  ASSERT_TRUE(server.loaded) << server.own.log();
  auto& own = server.own;
  EventLog<AudioOutputRouteSnapshot> snapshots;  // outlives the queues that notify it
  SerialQueue resolution{"test-route"};
  SerialQueue notifications{"test-route-main"};
  auto monitor = AudioOutputRouteMonitor::make(std::make_shared<PulseOutputRouteResolver>(own.server()),
                                               std::make_shared<PulseDefaultOutputRouteListener>(own.server()),
                                               resolution, notifications);
  ASSERT_FALSE(monitor->start([&](AudioOutputRouteSnapshot snapshot) { snapshots.add(std::move(snapshot)); }));
  ASSERT_TRUE(monitor->snapshot().acceptable);

  EngineHarness harness(own.server(), "device");
  std::atomic<bool> writing{true};
  auto feed = [&] { server.feedTone(writing); };
  std::thread feeder(feed);
  const auto started = harness.start();
  ASSERT_TRUE(started.started()) << started.failure->reason;

  ASSERT_TRUE(own.pactl({"exit"}));
  EXPECT_TRUE(snapshots.waitFor([](const auto& all) { return !all.empty() && !all.back().acceptable; }, kBound))
      << "the route of a server that went away is not acceptable";
  ASSERT_TRUE(harness.saw("died sound_server_gone"))
      << (harness.events.snapshot().empty() ? std::string("nothing") : harness.events.snapshot().back());
  writing = false;
  feeder.join();
  // Speech that finds the server gone cannot play; it ends (reported stalled to the speaker's owner) with its
  // mute proven, and nothing is quarantined.
  ASSERT_TRUE(harness.engine->play(littleEndian(toneSamples(4'800)), "gone", "gone"));
  ASSERT_TRUE(harness.saw("stalled gone"));

  ASSERT_TRUE(own.restart()) << own.log();
  ASSERT_TRUE(own.pactl({"load-module", "module-pipe-source", "source_name=device", "file=" + server.fifo,
                         "format=s16le", "rate=48000", "channels=2"}));
  EXPECT_TRUE(snapshots.waitFor([](const auto& all) { return !all.empty() && all.back().acceptable; }, kBound))
      << "the route is back with the server";
  EXPECT_TRUE(harness.main.sync([&] { return harness.engine->playbackIdle(); }));
  ASSERT_TRUE(harness.engine->play(littleEndian(toneSamples(4'800)), "back", "back"));
  EXPECT_TRUE(harness.saw("drained back audible")) << own.log();
  writing = true;
  std::thread again(feed);
  const auto restarted = harness.start();
  writing = false;
  again.join();
  EXPECT_TRUE(restarted.started()) << restarted.failure->reason;
  monitor->stop();
}

// A server that freezes while it speaks (SIGSTOP) answers nothing: the utterance is reported stalled and, its mute
// unproven, speech and the microphone are refused. Once the server answers again, `recover` having either killed
// it and put a working one on the same socket or let it run on (SIGCONT), the old stream's end proves the mute
// late: speech and capture work again without a restart.
void freezeWhileSpeakingThenRecover(const std::function<void(StereoPipeSourceServer&)>& recover) {
  StereoPipeSourceServer server;
  ASSERT_TRUE(server.loaded) << server.own.log();
  auto& own = server.own;
  EngineHarness harness(own.server(), "device");
  std::atomic<bool> writing{false};
  auto capture = [&] {
    writing = true;
    std::thread feeder([&] { server.feedTone(writing); });
    const auto started = harness.start();
    if (started.started()) harness.stop();
    writing = false;
    feeder.join();
    return started;
  };
  // The capture side holds a connection to this server too.
  const auto before = capture();
  ASSERT_TRUE(before.started()) << before.failure->reason;

  ASSERT_TRUE(harness.engine->play(littleEndian(toneSamples(24'000 * 8)), "frozen", "frozen"));
  ASSERT_TRUE(harness.saw("first frozen")) << own.log();
  ASSERT_TRUE(own.freeze());
  ASSERT_TRUE(harness.saw("stalled frozen")) << "a frozen server is reported";
  const auto refused = harness.start();
  ASSERT_FALSE(refused.started());
  EXPECT_EQ(refused.failure->kind, VoiceEngine::CaptureStartFailure::Kind::restartRequired)
      << "while its mute is unproven the microphone stays closed";

  recover(server);
  EventLog<bool> idle;
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (harness.main.sync([&] { return harness.engine->playbackIdle(); })) return idle.add(true);
      std::this_thread::sleep_for(20ms);
    }
  });
  watcher.join();
  ASSERT_FALSE(idle.snapshot().empty()) << "the old stream's end proves the mute";
  ASSERT_TRUE(harness.engine->play(littleEndian(toneSamples(4'800)), "back", "back"));
  EXPECT_TRUE(harness.saw("drained back audible")) << own.log();
  const auto after = capture();
  EXPECT_TRUE(after.started()) << after.failure->reason;
}

// Replaces a frozen server with a new one on the same socket, with the microphone the frozen one had.
void replaceServer(StereoPipeSourceServer& server) {
  ASSERT_TRUE(server.own.replace()) << server.own.log();
  std::filesystem::remove(server.fifo);  // the killed server left its pipe behind
  ASSERT_TRUE(server.own.pactl({"load-module", "module-pipe-source", "source_name=device", "file=" + server.fifo,
                                "format=s16le", "rate=48000", "channels=2"}));
}

TEST(PulseAudioAdaptersTest, AFrozenServerIsReportedAndItsReplacementBringsSpeechAndCaptureBack) {
  REQUIRE_DAEMON();
  freezeWhileSpeakingThenRecover(replaceServer);
}

// Continued instead of replaced, the server finds our requests waiting: it ends the old stream itself.
TEST(PulseAudioAdaptersTest, AFrozenServerThatIsContinuedBringsSpeechAndCaptureBack) {
  REQUIRE_DAEMON();
  freezeWhileSpeakingThenRecover([](StereoPipeSourceServer& server) { ASSERT_TRUE(server.own.thaw()); });
}

// A sound server starved for longer than two seconds (a busy machine), here frozen just as the first press of the
// session arrives: the start waits for its answers instead of failing, so the session's first tap is not lost.
TEST(PulseAudioAdaptersTest, TheFirstStartWaitsOutAServerThatAnswersLate) {
  REQUIRE_DAEMON();
  StereoPipeSourceServer server;
  ASSERT_TRUE(server.loaded) << server.own.log();
  EngineHarness harness(server.own.server(), "device");
  std::atomic<bool> writing{true};
  std::thread feeder([&] { server.feedTone(writing); });
  std::this_thread::sleep_for(500ms);  // the engine's own preparation, as at a launch
  ASSERT_TRUE(server.own.freeze());
  std::thread thaw([&] {
    std::this_thread::sleep_for(2500ms);
    (void)server.own.thaw();
  });
  const auto started = harness.start();
  thaw.join();
  writing = false;
  feeder.join();
  EXPECT_TRUE(started.started()) << started.failure->reason;
}

// A server that freezes while the microphone records cannot prove the capture's stop, so the microphone is
// refused; once the server answers again (killed and replaced, or let run on) the old stream's end proves the stop
// late, and the next press records without a restart.
void freezeWhileCapturingThenRecover(const std::function<void(StereoPipeSourceServer&)>& recover) {
  StereoPipeSourceServer server;
  ASSERT_TRUE(server.loaded) << server.own.log();
  EngineHarness harness(server.own.server(), "device");
  std::atomic<bool> writing{true};
  auto feed = [&] { server.feedTone(writing); };
  std::thread feeder(feed);
  const auto started = harness.start();
  ASSERT_TRUE(started.started()) << started.failure->reason;
  ASSERT_TRUE(server.own.freeze());
  writing = false;
  feeder.join();
  const auto stopped = harness.stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->stoppedAndDrainedAtMonotonicNanoseconds.has_value()) << "a frozen server proves no stop";
  const auto refused = harness.start();
  ASSERT_FALSE(refused.started());
  EXPECT_EQ(refused.failure->kind, VoiceEngine::CaptureStartFailure::Kind::restartRequired);

  recover(server);
  writing = true;
  std::thread again(feed);
  const auto restarted = harness.start();
  writing = false;
  again.join();
  EXPECT_TRUE(restarted.started()) << restarted.failure->reason;
}

TEST(PulseAudioAdaptersTest, ACaptureFrozenWithItsServerRecordsAgainOnceTheServerIsReplacedOrContinued) {
  REQUIRE_DAEMON();
  freezeWhileCapturingThenRecover(replaceServer);
  freezeWhileCapturingThenRecover([](StereoPipeSourceServer& server) { ASSERT_TRUE(server.own.thaw()); });
}

// The backend alone, called on one queue as the lane calls it.
TEST(PulseAudioAdaptersTest, AnIdleStreamIsCorkedAndPlaysAgainAndAQuarantinePoisonsTheBackend) {
  REQUIRE_DAEMON();
  PulseAudioPlaybackBackend::Options options;
  options.server = daemon().server();
  PulseAudioPlaybackBackend backend(options);
  SerialQueue queue{"test-backend"};
  EventLog<std::string> events;
  auto play = [&](std::uint64_t renderEpoch) {
    return queue.sync([&] {
      return backend.schedule(
          ByteView(littleEndian(toneSamples(2'400))), true, renderEpoch,
          [&events, renderEpoch](PlaybackRenderIdentity, std::uint64_t) {
            events.add("first " + std::to_string(renderEpoch));
          },
          [&events, renderEpoch] { events.add("played " + std::to_string(renderEpoch)); },
          [](PlaybackConfigurationChangeEvent) {}, [](PlaybackRenderIdentity) {});
    });
  };
  auto saw = [&](const std::string& event) {
    return events.waitFor([&](const auto& all) { return std::find(all.begin(), all.end(), event) != all.end(); },
                          kBound);
  };

  ASSERT_EQ(std::get<PlaybackRenderIdentity>(play(1)), (PlaybackRenderIdentity{1, 1}));
  ASSERT_TRUE(saw("played 1"));
  EXPECT_TRUE(saw("first 1"));
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(queue.sync([&] { return backend.stop(); })));
  queue.sync([&] { backend.suspendWhileIdle(); });
  EXPECT_TRUE(backend.isCorked());
  // The corked stream is the same graph; scheduling uncorks it and the buffer plays.
  ASSERT_EQ(std::get<PlaybackRenderIdentity>(play(2)), (PlaybackRenderIdentity{1, 2}));
  EXPECT_FALSE(backend.isCorked());
  ASSERT_TRUE(saw("played 2"));
  EXPECT_TRUE(saw("first 2"));

  // A clean retirement proves the stream ended; the next buffer builds a new graph.
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(queue.sync([&] { return backend.stop(); })));
  const auto retired = queue.sync([&] { return backend.retire(false); });
  EXPECT_EQ(retired.quarantined, false);
  EXPECT_EQ(retired.graphEpoch, 1u);
  EXPECT_EQ(backend.cleanRetiredCount(), 1u);
  ASSERT_EQ(std::get<PlaybackRenderIdentity>(play(3)), (PlaybackRenderIdentity{2, 3}));

  // A forced quarantine keeps the stream and refuses every later graph.
  EXPECT_EQ(queue.sync([&] { return backend.retire(true); }),
            PlaybackGraphRetirementResult::quarantine("forced_quarantine"));
  const auto refused = play(4);
  ASSERT_TRUE(std::holds_alternative<AudioPlaybackBackendError>(refused));
  EXPECT_EQ(std::get<AudioPlaybackBackendError>(refused),
            (AudioPlaybackBackendError{18, "backend_poisoned_graph_quarantined",
                                       PulseAudioPlaybackBackend::kErrorDescription}));
  EXPECT_EQ(queue.sync([&] { return backend.retire(false); }),
            PlaybackGraphRetirementResult::quarantine("graph_quarantined"));
}

// The recording names its input device by the default source: another default source is another device, and a
// server that went away names none (no recording may bind to a device it cannot name).
TEST(PulseAudioAdaptersTest, TheInputDeviceIdentityFollowsTheDefaultSourceAndIsAbsentWithoutAServer) {
  REQUIRE_DAEMON();
  PulseInputDeviceIdentity identity(daemon().server());
  EXPECT_EQ(identity.currentUID(), std::optional<std::string>(PulseAudioTestDaemon::kMicrophone));
  ASSERT_TRUE(daemon().pactl({"load-module", "module-null-sink", "sink_name=mic2", "rate=24000", "channels=1"}));
  ASSERT_TRUE(daemon().pactl({"set-default-source", "mic2.monitor"}));
  EXPECT_EQ(identity.currentUID(), std::optional<std::string>("mic2.monitor"));
  ASSERT_TRUE(daemon().pactl({"set-default-source", PulseAudioTestDaemon::kMicrophone}));

  PulseInputDeviceIdentity nowhere(daemon().server() + "-gone");
  EXPECT_EQ(nowhere.currentUID(), std::nullopt);
}

// A server whose only source is a sink's monitor has no microphone: the row and the capture both refuse it, and
// dictation never records what the computer plays, unless the user named that monitor through PULSE_SOURCE.
TEST(PulseAudioAdaptersTest, ASinksMonitorIsAMicrophoneOnlyWhenPulseSourceNamesIt) {
  REQUIRE_DAEMON();
  struct Case {
    const char* pulseSource;  // null: unset
    AudioCaptureAuthorizationStatus status;
    bool opens;  // the capture builds its stream (and then waits for sound that never comes on the silent sink)
  };
  const Case cases[] = {
      {nullptr, AudioCaptureAuthorizationStatus::onlyOutputMonitor, false},
      {"mute.monitor", AudioCaptureAuthorizationStatus::authorized, true},
      {PulseAudioTestDaemon::kMicrophone, AudioCaptureAuthorizationStatus::authorized, true},
  };
  ASSERT_TRUE(daemon().pactl({"load-module", "module-null-sink", "sink_name=mute", "rate=24000", "channels=1"}));
  ASSERT_TRUE(daemon().pactl({"set-default-source", "mute.monitor"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pulseSource != nullptr ? c.pulseSource : "(unset)");
    testing::ScopedEnvironment environment;
    if (c.pulseSource != nullptr) {
      environment.set("PULSE_SOURCE", c.pulseSource);
    } else {
      environment.unset("PULSE_SOURCE");
    }
    const PulseMicrophonePermissionPort port(daemon().server());
    EXPECT_EQ(port.audioCaptureAuthorizationStatus(), c.status);
    // Refused, the monitor is named beside the desktop's one microphone, which would serve.
    EXPECT_EQ(port.microphoneBesideOutputMonitor(),
              c.status == AudioCaptureAuthorizationStatus::onlyOutputMonitor
                  ? std::optional<std::string>(PulseAudioTestDaemon::kMicrophone)
                  : std::nullopt);
    CaptureStart start;
    ASSERT_TRUE(start.once());
    const AudioCaptureStartOutcome outcome = start.outcomes.snapshot()[0];
    const auto* refused = std::get_if<AudioCaptureBackendStartError>(&outcome);
    const bool refusedAsMonitor = refused != nullptr && refused->reason.find("output_monitor") != std::string::npos;
    EXPECT_EQ(refusedAsMonitor, !c.opens) << (refused != nullptr ? refused->errorDescription() : "started");
  }
  ASSERT_TRUE(daemon().pactl({"set-default-source", PulseAudioTestDaemon::kMicrophone}));
}

// Beside a processor hog on every core, the microphone opens at the first press after the engine was made and at
// each press right after the previous dictation's stream was closed: a start the busy machine slows is waited out or
// tried again within its own budget, never refused. The microphone hears a tone played into its sink throughout.
TEST(PulseAudioAdaptersTest, EveryStartBesideAProcessorHogOnEveryCoreOpensTheMicrophone) {
  REQUIRE_DAEMON();
  testing::CpuHog hog;
  ASSERT_TRUE(hog.running());
  PlaybackHarness voice;
  ASSERT_TRUE(std::holds_alternative<AudioPlaybackControlLane::EnqueueReceipt>(
      voice.lane->enqueue(littleEndian(toneSamples(24'000 * 40)), "voice", "voice")));
  EngineHarness harness(daemon().server());
  std::vector<std::string> refused;
  for (int press = 1; press <= 12; ++press) {
    const auto started = harness.start();
    if (!started.started()) refused.push_back("press " + std::to_string(press) + ": " + started.failure->reason);
    ASSERT_TRUE(harness.stop().has_value()) << "press " << press;
  }
  EXPECT_EQ(refused, std::vector<std::string>{});
}

}  // namespace
}  // namespace roridud
