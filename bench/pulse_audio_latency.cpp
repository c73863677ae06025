// Latency of our PulseAudio paths against the raw tools on a private daemon's null sink (24 kHz mono), each
// iteration's time set by hand (seconds of latency, reported in ms):
// - Playback: from `enqueue` of a 20 ms tone on the playback lane (our PulseAudio backend) to the moment an
//   observer recording the sink's monitor receives the tone's first sample, against writing the same 20 ms to a
//   running pacat's standard input (same 40 ms target latency). The same observer (parec, 5 ms latency) times
//   both. Our own "first audible sample" report (from the server's timing snapshots) is given as a counter.
// - Capture: from `startCandidate` to the first device callback of the fresh record stream (our tap), against
//   spawning parec on the same source until its first bytes arrive. The full start, which by design also waits
//   for two non-silent callbacks and 120 ms of quiet before the stability commit, is a separate row.
// A silent low-latency pacat keeps the null sink at low latency throughout (an idle null sink renders up to 2 s
// ahead, which would time the sink, not the clients).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>

#include "audio/AudioPlaybackControlLane.hpp"
#include "base/Uuid.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/SystemClock.hpp"
#include "platform/linux/audio/PulseAudioCaptureBackend.hpp"
#include "platform/linux/audio/PulseAudioPlaybackBackend.hpp"
#include "support/PulseAudioTestDaemon.hpp"

namespace {

using namespace roridud;
using namespace std::chrono_literals;

std::uint64_t latencyBenchNow() { return static_cast<std::uint64_t>(SystemClock::shared().uptime().count()); }

// A tool process with one end of a pipe: its standard output to read, or its standard input to write.
class LatencyBenchTool {
 public:
  LatencyBenchTool(const std::vector<std::string>& arguments, bool readOutput) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(readOutput ? null : ends[0], STDIN_FILENO);
      ::dup2(readOutput ? ends[1] : null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      std::vector<char*> argv;
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    fd_ = readOutput ? ends[0] : ends[1];
    ::close(readOutput ? ends[1] : ends[0]);
  }
  ~LatencyBenchTool() {
    if (fd_ >= 0) ::close(fd_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] int fd() const { return fd_; }
  void closeInput() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

std::vector<std::string> latencyBenchTool(const std::string& tool, const std::string& server,
                                          std::vector<std::string> extra) {
  std::vector<std::string> command{"/usr/bin/" + tool, "--server=" + server, "--raw", "--format=s16le",
                                   "--rate=24000", "--channels=1"};
  command.insert(command.end(), extra.begin(), extra.end());
  return command;
}

// Records the monitor with parec on its own thread and notes when the first loud sample after a mark arrives.
class LatencyBenchObserver {
 public:
  explicit LatencyBenchObserver(const std::string& server)
      : parec_(latencyBenchTool("parec", server, {"--latency-msec=5", "--device=nul.monitor"}), true),
        reader_([this] { read(); }) {}
  ~LatencyBenchObserver() {
    stopping_ = true;
    reader_.join();
  }
  // Forget what was heard; the next loud sample is timed.
  void mark() {
    std::lock_guard guard(mutex_);
    heardAt_.reset();
  }
  std::optional<std::uint64_t> waitHeard(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, bound, [&] { return heardAt_.has_value(); });
    return heardAt_;
  }
  // Waits until `quiet` of silence was heard in a row.
  void waitQuiet(std::chrono::milliseconds quiet) {
    std::unique_lock lock(mutex_);
    const std::uint64_t need = static_cast<std::uint64_t>(quiet.count()) * 24;
    changed_.wait_for(lock, 5s, [&] { return quietSamples_ >= need; });
  }

 private:
  void read() {
    std::int16_t samples[256];
    while (!stopping_) {
      pollfd entry{parec_.fd(), POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const ssize_t got = ::read(parec_.fd(), samples, sizeof samples);
      if (got <= 0) return;
      const std::uint64_t now = latencyBenchNow();
      std::lock_guard guard(mutex_);
      for (ssize_t i = 0; i < got / 2; ++i) {
        if (std::abs(samples[i]) > 100) {
          quietSamples_ = 0;
          if (!heardAt_) heardAt_ = now;
        } else {
          ++quietSamples_;
        }
      }
      changed_.notify_all();
    }
  }

  LatencyBenchTool parec_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::uint64_t> heardAt_;
  std::uint64_t quietSamples_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// One private daemon for the whole program, kept at low latency by a silent client.
struct LatencyBenchRig {
  LatencyBenchRig()
      : keeper(latencyBenchTool("pacat", daemon.server(), {"--latency-msec=10", "/dev/zero"}), false),
        observer(daemon.server()) {}
  testing::PulseAudioTestDaemon daemon;
  LatencyBenchTool keeper;
  LatencyBenchObserver observer;
};

LatencyBenchRig& latencyBenchRig() {
  static LatencyBenchRig rig;
  return rig;
}

Bytes latencyBenchTone() {
  Bytes bytes(480 * 2);
  for (std::size_t n = 0; n < 480; ++n) {
    const auto sample = static_cast<std::int16_t>(std::lround(16383.0 * std::sin(2.0 * std::numbers::pi * 440.0 * n / 24000.0)));
    std::memcpy(bytes.data() + 2 * n, &sample, 2);
  }
  bytes[0] = bytes[1] = 0x40;  // the first sample is already loud, so both paths are timed from the same sample
  return bytes;
}

void BM_PlaybackLaneToHeard(benchmark::State& state) {
  auto& rig = latencyBenchRig();
  if (rig.daemon.server().empty()) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  PulseAudioPlaybackBackend::Options options;
  options.server = rig.daemon.server();
  auto backend = std::make_shared<PulseAudioPlaybackBackend>(options);
  SerialQueue laneQueue{"bench-playback"};
  SerialQueue main{"bench-main"};
  auto lane = AudioPlaybackControlLane::make(backend, 2'097'152, laneQueue, SystemClock::shared(),
                                             [&](Job job) { main.post(std::move(job)); });
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::uint64_t> reported;
  bool drained = false;
  lane->setOnFirstAudibleSample([&](auto, auto, std::uint64_t at) {
    std::lock_guard guard(mutex);
    reported = at;
    changed.notify_all();
  });
  lane->setOnDrained([&](auto, auto, bool, PlaybackMuteReceipt) {
    std::lock_guard guard(mutex);
    drained = true;
    changed.notify_all();
  });
  const Bytes tone = latencyBenchTone();
  double reportedTotal = 0;
  for (auto _ : state) {
    rig.observer.waitQuiet(100ms);
    {
      std::lock_guard guard(mutex);
      reported.reset();
      drained = false;
    }
    rig.observer.mark();
    const std::uint64_t start = latencyBenchNow();
    lane->enqueue(tone, "bench", "bench");
    const auto heard = rig.observer.waitHeard(5s);
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 5s, [&] { return drained; });
    if (!heard || !reported) {
      state.SkipWithError("tone not heard");
      break;
    }
    state.SetIterationTime(static_cast<double>(*heard - start) / 1e9);
    reportedTotal += static_cast<double>(*reported - start) / 1e6;
  }
  state.counters["reported_first_sample_ms"] =
      benchmark::Counter(reportedTotal / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1)));
}
BENCHMARK(BM_PlaybackLaneToHeard)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PacatToHeard(benchmark::State& state) {
  auto& rig = latencyBenchRig();
  if (rig.daemon.server().empty()) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  const Bytes tone = latencyBenchTone();
  for (auto _ : state) {
    // A fresh pacat per tone, given time to connect; the tone and the end of its input make it drain at once (a
    // 20 ms write alone would wait behind pacat's pre-buffering).
    LatencyBenchTool pacat(latencyBenchTool("pacat", rig.daemon.server(), {"--latency-msec=40"}), false);
    std::this_thread::sleep_for(300ms);
    rig.observer.waitQuiet(100ms);
    rig.observer.mark();
    const std::uint64_t start = latencyBenchNow();
    (void)!::write(pacat.fd(), tone.data(), tone.size());
    pacat.closeInput();
    const auto heard = rig.observer.waitHeard(5s);
    if (!heard) {
      state.SkipWithError("tone not heard");
      break;
    }
    state.SetIterationTime(static_cast<double>(*heard - start) / 1e9);
  }
}
BENCHMARK(BM_PacatToHeard)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Our capture start: `full` waits for the whole start (stability commit); otherwise only for the first callback.
void captureStartBench(benchmark::State& state, bool full) {
  auto& rig = latencyBenchRig();
  if (rig.daemon.server().empty()) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  PulseAudioCaptureBackend::Options options;
  options.server = rig.daemon.server();
  // The sink's monitor itself, as a user names it for the microphone: the figure leaves out the remapped
  // microphone's extra hop.
  ::setenv("PULSE_SOURCE", "nul.monitor", 1);
  PulseAudioCaptureBackend backend(options, SystemClock::shared());
  SerialQueue laneQueue{"bench-capture"};
  // A loud tone on the sink, so that the monitor's callbacks are not silent and a start can commit.
  LatencyBenchTool pacat(latencyBenchTool("pacat", rig.daemon.server(), {"--latency-msec=40"}), false);
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    Bytes loud(2'400 * 2);  // 100 ms of a loud square wave; pacat takes it at the sink's pace
    for (std::size_t i = 0; i < loud.size(); i += 2) loud[i + 1] = (i / 2) % 40 < 20 ? 0x20 : 0xe0;
    while (feeding) {
      if (::write(pacat.fd(), loud.data(), loud.size()) <= 0) return;
    }
  });
  rig.observer.mark();
  rig.observer.waitHeard(5s);
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint64_t> firstCallback;
    std::optional<AudioCaptureStartOutcome> outcome;
    auto authorization = std::make_shared<AudioCaptureStartupAuthorization>(Uuid::random(), [&] {
      // Before admission the tap asks the authorization on every callback: the first ask off the lane's queue is
      // the first callback.
      if (!laneQueue.isCurrent()) {
        std::lock_guard guard(mutex);
        if (!firstCallback) firstCallback = latencyBenchNow();
        changed.notify_all();
      }
      return true;
    });
    const std::uint64_t start = latencyBenchNow();
    laneQueue.post([&] {
      backend.startCandidate(authorization, [](const TimedAudioCaptureBuffer&) {}, laneQueue, {},
                             [&](AudioCaptureStartOutcome result) {
                               std::lock_guard guard(mutex);
                               outcome = std::move(result);
                               changed.notify_all();
                             });
    });
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 5s, [&] { return outcome.has_value(); });
    if (!firstCallback || !outcome || !std::holds_alternative<std::shared_ptr<AudioCaptureCandidate>>(*outcome)) {
      state.SkipWithError("capture did not start");
      break;
    }
    const std::uint64_t end = full ? latencyBenchNow() : *firstCallback;
    state.SetIterationTime(static_cast<double>(end - start) / 1e9);
    auto candidate = std::get<std::shared_ptr<AudioCaptureCandidate>>(*outcome);
    lock.unlock();
    laneQueue.sync([&] { backend.retireCandidateProvingStop(candidate); });
  }
  feeding = false;
  feeder.join();
}

void BM_CaptureStartToFirstCallback(benchmark::State& state) { captureStartBench(state, false); }
void BM_CaptureStartToStableCommit(benchmark::State& state) { captureStartBench(state, true); }
BENCHMARK(BM_CaptureStartToFirstCallback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_CaptureStartToStableCommit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ParecStartToFirstBytes(benchmark::State& state) {
  auto& rig = latencyBenchRig();
  if (rig.daemon.server().empty()) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  for (auto _ : state) {
    const std::uint64_t start = latencyBenchNow();
    LatencyBenchTool parec(latencyBenchTool("parec", rig.daemon.server(), {"--latency-msec=20", "--device=nul.monitor"}),
                           true);
    pollfd entry{parec.fd(), POLLIN, 0};
    if (::poll(&entry, 1, 5000) <= 0) {
      state.SkipWithError("parec gave nothing");
      break;
    }
    state.SetIterationTime(static_cast<double>(latencyBenchNow() - start) / 1e9);
  }
}
BENCHMARK(BM_ParecStartToFirstBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
