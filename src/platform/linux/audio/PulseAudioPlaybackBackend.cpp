#include "platform/linux/audio/PulseAudioPlaybackBackend.hpp"


#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async/SerialQueue.hpp"
#include "platform/PlaybackConfigurationChangePolicy.hpp"
#include "platform/linux/audio/PulseConnection.hpp"
#include "platform/linux/audio/PulseLibrary.hpp"

namespace roridud {

namespace {

constexpr std::uint32_t kPulsePlaybackRate = 24'000;
constexpr std::uint64_t kPulsePlaybackFrameBytes = 4;  // one float sample
constexpr std::chrono::milliseconds kPulsePlaybackProofBound{500};
constexpr std::chrono::seconds kPulsePlaybackConnectBound{2};
constexpr std::chrono::seconds kPulsePlaybackRetiredGrace{5};
constexpr std::chrono::milliseconds kPulsePlaybackTimingRetry{5};
// How often the server is asked where playback stands while something is still to be reported.
constexpr std::chrono::milliseconds kPulsePlaybackTimingPoll{10};
constexpr std::uint64_t kPulsePlaybackMaximumBytes = 8'589'934'591ull;
constexpr float kPulsePlaybackAudibleThreshold = 1e-5f;

AudioPlaybackBackendError pulsePlaybackError(std::int64_t code, std::string operation) {
  return AudioPlaybackBackendError{code, std::move(operation), PulseAudioPlaybackBackend::kErrorDescription};
}

std::uint64_t pulsePlaybackBytesToMicros(std::uint64_t bytes) {
  return bytes / kPulsePlaybackFrameBytes * 1'000'000ull / kPulsePlaybackRate;
}

// Where every graph is counted, and where quarantined graphs stay until the process exits. At most
// kMaximumLiveGraphs exist at a time (current, awaiting reap and quarantined together).
class PulsePlaybackGraphHoldingArea {
 public:
  static PulsePlaybackGraphHoldingArea& shared() {
    static PulsePlaybackGraphHoldingArea* area = new PulsePlaybackGraphHoldingArea();
    return *area;
  }
  bool reserve() {
    std::lock_guard guard(lock_);
    if (reservations_ >= PulseAudioPlaybackBackend::kMaximumLiveGraphs) return false;
    ++reservations_;
    return true;
  }
  void release() {
    std::lock_guard guard(lock_);
    if (reservations_ > 0) --reservations_;
  }
  void retain(std::shared_ptr<void> graph) {
    std::lock_guard guard(lock_);
    graphs_.push_back(std::move(graph));
  }
  // A quarantined graph proven silent after all goes; its reservation is released when its last holder lets go.
  void forget(const std::shared_ptr<void>& graph) {
    std::shared_ptr<void> dropped;  // released after the lock: the graph's release takes it again
    std::lock_guard guard(lock_);
    if (const auto found = std::find(graphs_.begin(), graphs_.end(), graph); found != graphs_.end()) {
      dropped = std::move(*found);
      graphs_.erase(found);
    }
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<void>> graphs_;
  std::size_t reservations_ = 0;
};

}  // namespace

// One playback stream and what it still has to report. Every field below `stream` is guarded by the loop lock.
struct PulsePlaybackGraph {
  struct Audible {
    std::uint64_t byteOffset = 0;
    std::optional<std::uint64_t> playsAt;
    PlaybackRenderIdentity identity;
    AudioPlaybackBackend::FirstAudibleSample report;
  };
  struct Completion {
    std::uint64_t endOffset = 0;
    std::optional<std::uint64_t> playsAt;
    AudioPlaybackBackend::PlayedBack report;
  };

  PulsePlaybackGraph() = default;
  PulsePlaybackGraph(const PulsePlaybackGraph&) = delete;
  PulsePlaybackGraph& operator=(const PulsePlaybackGraph&) = delete;
  ~PulsePlaybackGraph() {
    if (stream != nullptr) {
      // The stream may outlive this graph inside the context: nothing of it may call back here any more.
      PulseConnection::Lock lock(*connection);
      if (progressEvent != nullptr) pulse().threaded_mainloop_get_api(connection->loop())->time_free(progressEvent);
      if (timingOperation != nullptr) {
        pulse().operation_cancel(timingOperation);
        pulse().operation_unref(timingOperation);
      }
      pulse().stream_set_state_callback(stream, nullptr, nullptr);
      pulse().stream_set_write_callback(stream, nullptr, nullptr);
      pulse().stream_set_moved_callback(stream, nullptr, nullptr);
      pulse().stream_set_suspended_callback(stream, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pulse().stream_get_state(stream))) pulse().stream_disconnect(stream);
      pulse().stream_unref(stream);
    }
    if (!reservationConsumed) PulsePlaybackGraphHoldingArea::shared().release();
  }

  std::shared_ptr<PulseConnection> connection;
  std::uint64_t graphEpoch = 0;
  bool reservationConsumed = false;
  SerialQueue* routeReader = nullptr;
  std::function<void(const std::string&)> log;
  pa_stream* stream = nullptr;

  std::optional<PlaybackRenderIdentity> renderIdentity;
  AudioPlaybackBackend::RouteChanged routeChanged;
  AudioPlaybackBackend::RenderProgress renderProgress;
  std::uint64_t generationStartOffset = 0;  // stream offset of the current generation's first byte
  std::optional<std::uint64_t> lastReadIndex;  // as the last timing answer gave it
  bool reportersInstalled = false;
  bool admission = false;
  bool corked = false;
  std::deque<std::vector<float>> queued;
  std::size_t queuedFrontOffset = 0;  // bytes of the front buffer already written
  std::uint64_t enqueuedBytes = 0;    // stream offset after everything scheduled
  std::uint64_t writtenBytes = 0;     // stream offset after everything written to the server
  std::deque<Audible> audible;
  std::deque<Completion> completions;
  pa_time_event* progressEvent = nullptr;
  bool timingRequested = false;
  pa_operation* timingOperation = nullptr;  // cancelled when the graph stops reporting, so it never answers late
  std::uint64_t configurationEventSequence = 0;
  std::uint64_t committedConfigurationEventSequence = 0;
  std::optional<PlaybackHardwareRouteFingerprint> hardwareRoute;
  bool loggedGraphLocalConfiguration = false;
  // A stop could not prove this graph silent (the server did not confirm the flush in time).
  bool muteUnproven = false;
  bool disconnectRequested = false;
  // In quarantine and watched: told once the stream's end proves it silent, and when that was seen.
  std::function<void()> lateMuteProof;
  std::optional<std::uint64_t> provenSilentAt;
  std::weak_ptr<PulsePlaybackGraph> self;
};

namespace {

void pulsePlaybackProgress(PulsePlaybackGraph& graph);

void pulsePlaybackFeed(PulsePlaybackGraph& graph) {
  if (graph.stream == nullptr || pulse().stream_get_state(graph.stream) != PA_STREAM_READY) return;
  std::size_t writable = pulse().stream_writable_size(graph.stream);
  while (writable > 0 && !graph.queued.empty()) {
    const auto& front = graph.queued.front();
    const std::size_t frontBytes = front.size() * sizeof(float);
    const std::size_t chunk = std::min(writable, frontBytes - graph.queuedFrontOffset);
    const auto* data = reinterpret_cast<const std::uint8_t*>(front.data()) + graph.queuedFrontOffset;
    if (pulse().stream_write(graph.stream, data, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    writable -= chunk;
    graph.writtenBytes += chunk;
    graph.queuedFrontOffset += chunk;
    if (graph.queuedFrontOffset == frontBytes) {
      graph.queued.pop_front();
      graph.queuedFrontOffset = 0;
    }
  }
}

void pulsePlaybackWritable(pa_stream*, std::size_t, void* userdata) {
  pulsePlaybackFeed(*static_cast<PulsePlaybackGraph*>(userdata));
}

void pulsePlaybackProgressDue(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata) {
  auto& graph = *static_cast<PulsePlaybackGraph*>(userdata);
  if (graph.progressEvent == event) graph.progressEvent = nullptr;
  api->time_free(event);
  pulsePlaybackProgress(graph);
}

void pulsePlaybackArmProgress(PulsePlaybackGraph& graph, std::uint64_t inMicros) {
  if (graph.progressEvent != nullptr) {
    pulse().context_rttime_restart(graph.connection->context(), graph.progressEvent, pulse().rtclock_now() + inMicros);
    return;
  }
  graph.progressEvent =
      pulse().context_rttime_new(graph.connection->context(), pulse().rtclock_now() + inMicros, pulsePlaybackProgressDue, &graph);
}

void pulsePlaybackCancelProgress(PulsePlaybackGraph& graph) {
  if (graph.progressEvent == nullptr) return;
  pa_mainloop_api* api = pulse().threaded_mainloop_get_api(graph.connection->loop());
  api->time_free(graph.progressEvent);
  graph.progressEvent = nullptr;
}

// When the sample at stream offset `bytes` plays, from a timing snapshot: the server had read `readIndex` bytes
// at `snapshotNanos`, and what it had read then plays `sinkUsec` later. Only offsets the server already read can
// be placed this way; later ones wait for the next snapshot.
std::uint64_t pulsePlaybackPlayTime(const pa_timing_info& info, std::uint64_t snapshotNanos, std::uint64_t bytes) {
  const auto readIndex = static_cast<std::uint64_t>(std::max<std::int64_t>(info.read_index, 0));
  const std::uint64_t behind = pulsePlaybackBytesToMicros(readIndex - bytes) * 1000ull;
  const std::uint64_t atReadPosition = snapshotNanos + static_cast<std::uint64_t>(info.sink_usec) * 1000ull;
  return atReadPosition > behind ? atReadPosition - behind : 0;
}

void pulsePlaybackTimingUpdated(pa_stream* stream, int success, void* userdata);

// Asks the server where playback stands; the answer reports what has played and arms the next question.
// Runs with the loop lock held.
void pulsePlaybackProgress(PulsePlaybackGraph& graph) {
  if (graph.audible.empty() && graph.completions.empty()) return;
  if (graph.timingRequested || graph.stream == nullptr) return;
  if (pa_operation* operation = pulse().stream_update_timing_info(graph.stream, pulsePlaybackTimingUpdated, &graph)) {
    graph.timingRequested = true;
    graph.timingOperation = operation;
  } else {
    pulsePlaybackArmProgress(graph, std::chrono::microseconds(kPulsePlaybackTimingRetry).count());
  }
}

void pulsePlaybackTimingUpdated(pa_stream* stream, int success, void* userdata) {
  auto& graph = *static_cast<PulsePlaybackGraph*>(userdata);
  graph.timingRequested = false;
  const pa_timing_info* info = success != 0 ? pulse().stream_get_timing_info(stream) : nullptr;
  if (info == nullptr || info->read_index_corrupt != 0) {
    if (graph.timingOperation != nullptr) {
      pulse().operation_unref(graph.timingOperation);
      graph.timingOperation = nullptr;
    }
    pulsePlaybackArmProgress(graph, std::chrono::microseconds(kPulsePlaybackTimingRetry).count());
    return;
  }
  if (graph.timingOperation != nullptr) {
    pulse().operation_unref(graph.timingOperation);
    graph.timingOperation = nullptr;
  }
  // The server measured just before answering over the local socket: the answer's arrival stands for it.
  const std::uint64_t now = pulseMonotonicNanoseconds();
  const std::uint64_t snapshot = now;
  const auto readIndex = static_cast<std::uint64_t>(std::max<std::int64_t>(info->read_index, 0));
  // Signs of life for the lane's watchdog: the server consumed more, or answered while it rightly waits (the
  // generation not yet started, as on a sink that is resuming, or the stream suspended). A server that froze
  // answers nothing and gives none.
  const bool consumed = graph.lastReadIndex && readIndex > *graph.lastReadIndex;
  const bool waiting = readIndex <= graph.generationStartOffset || pulse().stream_is_suspended(stream) == 1;
  graph.lastReadIndex = readIndex;
  if ((consumed || waiting) && graph.admission && graph.renderIdentity && graph.renderProgress) {
    graph.renderProgress(*graph.renderIdentity);
  }
  // An offset is placed once, by the first snapshot in which the server had read it: later snapshots measure the
  // sink's render-ahead again and would push the time of an underrun's last sample ever further.
  for (auto& entry : graph.audible) {
    if (entry.byteOffset >= readIndex) break;
    if (!entry.playsAt) entry.playsAt = pulsePlaybackPlayTime(*info, snapshot, entry.byteOffset);
  }
  for (auto& entry : graph.completions) {
    if (entry.endOffset > readIndex) break;
    if (!entry.playsAt) entry.playsAt = pulsePlaybackPlayTime(*info, snapshot, entry.endOffset);
  }
  std::optional<std::uint64_t> nextDue;
  while (!graph.audible.empty() && graph.audible.front().playsAt) {
    const std::uint64_t at = *graph.audible.front().playsAt;
    if (at > now) {
      nextDue = at;
      break;
    }
    auto entry = std::move(graph.audible.front());
    graph.audible.pop_front();
    if (graph.admission && graph.renderIdentity == entry.identity && entry.report) entry.report(entry.identity, at);
  }
  std::vector<AudioPlaybackBackend::PlayedBack> done;
  while (!graph.completions.empty() && graph.completions.front().playsAt) {
    const std::uint64_t at = *graph.completions.front().playsAt;
    if (at > now) {
      nextDue = nextDue ? std::min(*nextDue, at) : at;
      break;
    }
    done.push_back(std::move(graph.completions.front().report));
    graph.completions.pop_front();
  }
  // The lane's callbacks only post to its queue, so they may run under the loop lock.
  for (auto& report : done) {
    if (report) report();
  }
  if (graph.audible.empty() && graph.completions.empty()) return;
  std::uint64_t waitMicros = std::chrono::microseconds(kPulsePlaybackTimingPoll).count();
  if (nextDue) waitMicros = std::min<std::uint64_t>(waitMicros, std::max<std::uint64_t>((*nextDue - now) / 1000, 500));
  pulsePlaybackArmProgress(graph, waitMicros);
}

std::optional<PlaybackHardwareRouteFingerprint> pulsePlaybackReadHardwareRoute(const PulseConnection& connection) {
  const auto defaults = connection.serverDefaultsLocked(kPulsePlaybackProofBound);
  if (!defaults || !defaults->sink || !defaults->source) return std::nullopt;
  const auto sink = connection.sinkInfoLocked(*defaults->sink, kPulsePlaybackProofBound);
  const auto source = connection.sourceInfoLocked(*defaults->source, kPulsePlaybackProofBound);
  if (!sink || !source || sink->channels == 0 || source->channels == 0) return std::nullopt;
  if (!(sink->sampleRate > 0) || !(source->sampleRate > 0)) return std::nullopt;
  return PlaybackHardwareRouteFingerprint{source->index,      sink->index,    source->sampleRate,
                                          sink->sampleRate,   source->channels, sink->channels};
}

// The stream moved to another sink or was suspended: freeze what the graph renders now and read the hardware on
// the reader queue (reading waits for the server, which the loop thread must not do).
void pulsePlaybackConfigurationChanged(pa_stream* stream, void* userdata) {
  auto& graph = *static_cast<PulsePlaybackGraph*>(userdata);
  const std::uint64_t sequence = ++graph.configurationEventSequence;
  auto callback = graph.routeChanged;
  const auto identity = graph.renderIdentity;
  const auto baseline = graph.hardwareRoute;
  const bool running =
      pulse().stream_get_state(stream) == PA_STREAM_READY && !graph.corked && pulse().stream_is_suspended(stream) == 0;
  if (!callback || !identity || graph.routeReader == nullptr) return;
  graph.routeReader->post([weak = graph.self, callback = std::move(callback), identity = *identity, sequence, baseline,
                           running] {
    auto strong = weak.lock();
    if (!strong) return;
    std::optional<PlaybackHardwareRouteFingerprint> current;
    {
      PulseConnection::Lock lock(*strong->connection);
      current = pulsePlaybackReadHardwareRoute(*strong->connection);
    }
    callback(PlaybackConfigurationChangeEvent{identity, sequence, baseline, current, running});
  });
}

bool pulsePlaybackStreamEnded(const PulsePlaybackGraph& graph) {
  return !PA_STREAM_IS_GOOD(pulse().stream_get_state(graph.stream));
}

// Whether the stream's end proves it silent: the server confirmed its removal or killed it, or our connection was
// closed from the server's side (it died, or dropped us and our streams with us). A request that merely timed out
// proves nothing: a frozen server keeps what it had, and plays it should it wake.
bool pulsePlaybackEndProvesSilence(const PulsePlaybackGraph& graph) {
  switch (pulse().stream_get_state(graph.stream)) {
    case PA_STREAM_TERMINATED:
      return true;
    case PA_STREAM_FAILED: {
      const int error = pulse().context_errno(graph.connection->context());
      return error == PA_ERR_CONNECTIONTERMINATED || error == PA_ERR_KILLED;
    }
    default:
      return false;
  }
}

// A watched quarantined graph whose stream ended for good tells the lane, once.
void pulsePlaybackNoteLateMuteProof(PulsePlaybackGraph& graph) {
  if (!graph.lateMuteProof || graph.provenSilentAt || !pulsePlaybackEndProvesSilence(graph)) return;
  graph.provenSilentAt = pulseMonotonicNanoseconds();
  graph.lateMuteProof();
}

void pulsePlaybackStateChanged(pa_stream* stream, void* userdata) {
  auto& graph = *static_cast<PulsePlaybackGraph*>(userdata);
  graph.connection->signal();
  // The server ended the stream (its sink input was killed, or the server went away): nothing will report this
  // generation as played, so it ends as a configuration change of a graph that no longer runs.
  if (graph.admission && pulsePlaybackStreamEnded(graph)) pulsePlaybackConfigurationChanged(stream, userdata);
  pulsePlaybackNoteLateMuteProof(graph);
}

struct PulsePlaybackSuccess {
  const PulseConnection* connection = nullptr;
  bool finished = false;
  bool succeeded = false;
};

void pulsePlaybackOperationDone(pa_stream*, int success, void* userdata) {
  auto* result = static_cast<PulsePlaybackSuccess*>(userdata);
  result->finished = true;
  result->succeeded = success != 0;
  result->connection->signal();
}

void pulsePlaybackCancelTiming(PulsePlaybackGraph& graph) {
  if (graph.timingOperation == nullptr) return;
  pulse().operation_cancel(graph.timingOperation);
  pulse().operation_unref(graph.timingOperation);
  graph.timingOperation = nullptr;
  graph.timingRequested = false;
}

void pulsePlaybackDetachCallbacks(PulsePlaybackGraph& graph) {
  pulsePlaybackCancelProgress(graph);
  pulsePlaybackCancelTiming(graph);
  graph.admission = false;
  graph.routeChanged = nullptr;
  graph.renderProgress = nullptr;
  if (graph.stream == nullptr) return;
  pulse().stream_set_write_callback(graph.stream, nullptr, nullptr);
  pulse().stream_set_moved_callback(graph.stream, nullptr, nullptr);
  pulse().stream_set_suspended_callback(graph.stream, nullptr, nullptr);
}

}  // namespace

struct PulseAudioPlaybackBackend::Impl {
  explicit Impl(Options given) : options(std::move(given)) {}

  PlaybackScheduleOutcome ensureGraph(std::shared_ptr<PulsePlaybackGraph>& out);
  // Keeps the graph until the process exits and builds no graph again. One whose silence is merely unproven
  // (`watch`) is asked to end and watched: once its end proves it silent, the quarantine can be lifted.
  void quarantine(const std::shared_ptr<PulsePlaybackGraph>& graph, bool watch) {
    if (!poisonReason) poisonReason = "graph_quarantined";
    graph->reservationConsumed = true;
    PulsePlaybackGraphHoldingArea::shared().retain(graph);
    if (!watch || graph->stream == nullptr || !lateMuteProof) {
      quarantinedForGood = true;
      return;
    }
    watched.push_back(graph);
    PulseConnection::Lock lock(*graph->connection);  // recursive: some callers hold it already
    graph->lateMuteProof = lateMuteProof;
    if (PA_STREAM_IS_GOOD(pulse().stream_get_state(graph->stream)) && !graph->disconnectRequested) {
      graph->disconnectRequested = true;
      (void)pulse().stream_disconnect(graph->stream);
    }
    pulsePlaybackNoteLateMuteProof(*graph);
  }
  std::optional<std::uint64_t> liftQuarantineIfProven() {
    if (!poisonReason || quarantinedForGood || watched.empty()) return std::nullopt;
    std::uint64_t last = 0;
    for (const auto& graph : watched) {
      PulseConnection::Lock lock(*graph->connection);
      if (!graph->provenSilentAt) return std::nullopt;
      last = std::max(last, *graph->provenSilentAt);
    }
    for (const auto& graph : watched) {
      {
        PulseConnection::Lock lock(*graph->connection);
        graph->lateMuteProof = nullptr;
      }
      graph->reservationConsumed = false;
      PulsePlaybackGraphHoldingArea::shared().forget(graph);
    }
    watched.clear();
    poisonReason.reset();
    return last;
  }
  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  const Options options;
  // Lane-queue state.
  std::shared_ptr<PulseConnection> connection;
  std::shared_ptr<PulsePlaybackGraph> graph;
  std::vector<std::pair<std::chrono::nanoseconds, std::shared_ptr<PulsePlaybackGraph>>> cleanRetired;
  std::uint64_t graphEpochSequence = 0;
  std::optional<std::string> poisonReason;
  std::function<void()> lateMuteProof;  // set before the first schedule
  std::vector<std::shared_ptr<PulsePlaybackGraph>> watched;  // quarantined, awaiting a late proof of silence
  bool quarantinedForGood = false;  // a quarantine no later proof lifts
  mutable std::mutex diagnosticsLock;  // guards `graph` against diagnostic reads from other threads
  // Declared last: destroyed first, so no reader job outlives the graphs it may touch.
  SerialQueue routeReader{"pulse-route-read"};
};

namespace {

std::chrono::nanoseconds pulsePlaybackUptime() {
  return std::chrono::nanoseconds(pulseMonotonicNanoseconds());
}

}  // namespace

PlaybackScheduleOutcome PulseAudioPlaybackBackend::Impl::ensureGraph(std::shared_ptr<PulsePlaybackGraph>& out) {
  if (graph) {
    out = graph;
    return PlaybackRenderIdentity{};
  }
  if (poisonReason) return pulsePlaybackError(18, "backend_poisoned_" + *poisonReason);
  if (!PulsePlaybackGraphHoldingArea::shared().reserve()) return pulsePlaybackError(17, "quarantine_capacity_exhausted");
  auto built = std::make_shared<PulsePlaybackGraph>();  // releases the reservation if it goes away unused
  built->self = built;
  std::string error;
  if (!PulseConnection::reuseOrConnect(connection, "roridud-playback", options.server, kPulsePlaybackConnectBound,
                                       &error)) {
    return pulsePlaybackError(7, "prepare_" + error);
  }
  built->connection = connection;
  built->graphEpoch = ++graphEpochSequence;
  built->routeReader = &routeReader;
  built->log = options.log;

  PulseConnection::Lock lock(*connection);
  built->hardwareRoute = pulsePlaybackReadHardwareRoute(*connection);
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kPulsePlaybackRate, 1};
  built->stream = pulse().stream_new(connection->context(), "Roridud speech", &spec, nullptr);
  if (built->stream == nullptr) {
    quarantine(built, false);
    return pulsePlaybackError(4, "invalid_playback_format");
  }
  pulse().stream_set_state_callback(built->stream, pulsePlaybackStateChanged, built.get());
  pulse().stream_set_write_callback(built->stream, pulsePlaybackWritable, built.get());
  pulse().stream_set_moved_callback(built->stream, pulsePlaybackConfigurationChanged, built.get());
  pulse().stream_set_suspended_callback(built->stream, pulsePlaybackConfigurationChanged, built.get());
  const auto targetBytes = static_cast<std::uint32_t>(
      options.targetLatency.count() * kPulsePlaybackRate / 1000 * kPulsePlaybackFrameBytes);
  pa_buffer_attr attributes{};
  attributes.maxlength = std::numeric_limits<std::uint32_t>::max();
  attributes.tlength = targetBytes;
  // One frame: playback starts as soon as anything is there, and an underrun pauses the read position until more
  // comes (with no pre-buffering at all the server would run ahead over the gap and drop what is written later).
  attributes.prebuf = static_cast<std::uint32_t>(kPulsePlaybackFrameBytes);
  attributes.minreq = std::numeric_limits<std::uint32_t>::max();
  attributes.fragsize = std::numeric_limits<std::uint32_t>::max();
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
  if (pulse().stream_connect_playback(built->stream, nullptr, &attributes, flags, nullptr, nullptr) < 0) {
    // Nothing ever played through a stream that did not connect: it is released, not quarantined.
    return pulsePlaybackError(8, "start_" + connection->lastErrorLocked());
  }
  const bool ready = connection->waitStreamSettledLocked(built->stream, kPulsePlaybackConnectBound);
  if (!ready || pulse().stream_get_state(built->stream) != PA_STREAM_READY) {
    pulsePlaybackDetachCallbacks(*built);
    built->disconnectRequested = true;
    pulse().stream_disconnect(built->stream);
    const bool ended = connection->waitLocked(
        [&] { return !PA_STREAM_IS_GOOD(pulse().stream_get_state(built->stream)); }, kPulsePlaybackProofBound);
    if (!ended) quarantine(built, true);
    return pulsePlaybackError(9, "engine_not_running");
  }
  {
    std::lock_guard guard(diagnosticsLock);
    graph = built;
  }
  out = built;
  return PlaybackRenderIdentity{};
}

PulseAudioPlaybackBackend::PulseAudioPlaybackBackend(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

PulseAudioPlaybackBackend::~PulseAudioPlaybackBackend() {
  if (impl_->graph) {
    PulseConnection::Lock lock(*impl_->connection);
    pulsePlaybackDetachCallbacks(*impl_->graph);
  }
  for (auto& entry : impl_->cleanRetired) {
    PulseConnection::Lock lock(*entry.second->connection);
    pulsePlaybackDetachCallbacks(*entry.second);
  }
}

PlaybackScheduleOutcome PulseAudioPlaybackBackend::schedule(ByteView pcm16, bool beginsGeneration,
                                                            std::uint64_t renderEpoch,
                                                            FirstAudibleSample onFirstAudibleSample,
                                                            PlayedBack onPlayedBack, RouteChanged onRouteChanged,
                                                            RenderProgress onRenderProgress) {
  std::shared_ptr<PulsePlaybackGraph> graph;
  if (auto built = impl_->ensureGraph(graph); std::holds_alternative<AudioPlaybackBackendError>(built)) return built;
  const PlaybackRenderIdentity identity{graph->graphEpoch, renderEpoch};

  if (beginsGeneration) {
    bool renderingStill = false;
    bool streamEnded = false;
    {
      PulseConnection::Lock lock(*graph->connection);
      renderingStill = graph->reportersInstalled || !graph->audible.empty() || !graph->completions.empty();
      streamEnded = pulsePlaybackStreamEnded(*graph);
    }
    if (renderingStill) {
      (void)retire(true);
      return pulsePlaybackError(13, "render_callback_drain_unproved");
    }
    // A stream the server ended while idle is retired like any other; the generation starts on a new one.
    if (streamEnded) {
      if (const auto retirement = retire(false); retirement.quarantined) {
        return pulsePlaybackError(18, "backend_poisoned_" + retirement.reason);
      }
      if (auto built = impl_->ensureGraph(graph); std::holds_alternative<AudioPlaybackBackendError>(built)) return built;
    }
  }
  PulseConnection::Lock lock(*graph->connection);
  if (beginsGeneration) {
    graph->renderIdentity = identity;
    graph->admission = true;
    graph->reportersInstalled = true;
    graph->generationStartOffset = graph->enqueuedBytes;
  } else if (graph->renderIdentity != identity || !graph->reportersInstalled || !graph->admission) {
    return pulsePlaybackError(14, "render_epoch_mismatch");
  }
  graph->routeChanged = std::move(onRouteChanged);
  graph->renderProgress = std::move(onRenderProgress);
  if (pcm16.size() < 2 || pcm16.size() > kPulsePlaybackMaximumBytes) {
    return pulsePlaybackError(5, "frame_count_out_of_range");
  }
  const std::size_t frames = pcm16.size() / 2;
  std::vector<float> samples(frames);
  std::optional<std::size_t> firstAudible;
  for (std::size_t i = 0; i < frames; ++i) {
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm16[2 * i]) |
                                                 static_cast<std::uint16_t>(pcm16[2 * i + 1]) << 8);
    samples[i] = static_cast<float>(value) / 32768.0f;
    if (!firstAudible && std::fabs(samples[i]) > kPulsePlaybackAudibleThreshold) firstAudible = i;
  }
  if (graph->stream == nullptr || pulse().stream_get_state(graph->stream) != PA_STREAM_READY) {
    // A buffer that comes before the news that the server ended the stream finds it gone: nothing of it sounds.
    auto error = pulsePlaybackError(9, "engine_not_running");
    error.graphEnded = graph->stream != nullptr && pulsePlaybackStreamEnded(*graph);
    return error;
  }
  if (graph->corked) {
    if (pa_operation* operation = pulse().stream_cork(graph->stream, 0, nullptr, nullptr)) pulse().operation_unref(operation);
    graph->corked = false;
  }
  const std::uint64_t offset = graph->enqueuedBytes;
  graph->enqueuedBytes += frames * kPulsePlaybackFrameBytes;
  if (firstAudible) {
    graph->audible.push_back(
        {offset + *firstAudible * kPulsePlaybackFrameBytes, std::nullopt, identity, std::move(onFirstAudibleSample)});
  }
  graph->completions.push_back({graph->enqueuedBytes, std::nullopt, std::move(onPlayedBack)});
  graph->queued.push_back(std::move(samples));
  pulsePlaybackFeed(*graph);
  pulsePlaybackProgress(*graph);
  return identity;
}

PlaybackStopOutcome PulseAudioPlaybackBackend::stop() {
  auto graph = impl_->graph;
  if (!graph) return pulseMonotonicNanoseconds();
  std::vector<PlayedBack> flushed;
  PulsePlaybackSuccess flush{graph->connection.get(), false, false};
  bool proven = false;
  std::string failure;
  {
    PulseConnection::Lock lock(*graph->connection);
    graph->admission = false;
    graph->reportersInstalled = false;
    pulsePlaybackCancelProgress(*graph);
    pulsePlaybackCancelTiming(*graph);
    for (auto& completion : graph->completions) flushed.push_back(std::move(completion.report));
    graph->completions.clear();
    graph->audible.clear();
    graph->queued.clear();
    graph->queuedFrontOffset = 0;
    if (pulsePlaybackStreamEnded(*graph)) {
      proven = true;  // the server ended the stream: nothing of it sounds any more
    } else if (pa_operation* operation = pulse().stream_flush(graph->stream, pulsePlaybackOperationDone, &flush)) {
      proven = graph->connection->waitLocked([&] { return flush.finished; }, kPulsePlaybackProofBound);
      if (!proven) pulse().operation_cancel(operation);
      pulse().operation_unref(operation);
      if (proven && !flush.succeeded) {
        proven = false;
        failure = "stop_" + graph->connection->lastErrorLocked();
      }
    } else {
      failure = "stop_" + graph->connection->lastErrorLocked();
    }
    // The flush pulled the write position back to the read position: learn where it is, so that the next buffers
    // are placed right.
    if (proven) {
      PulsePlaybackSuccess update{graph->connection.get(), false, false};
      if (pa_operation* operation = pulse().stream_update_timing_info(graph->stream, pulsePlaybackOperationDone, &update)) {
        const bool answered = graph->connection->waitLocked([&] { return update.finished; }, kPulsePlaybackProofBound);
        if (!answered) pulse().operation_cancel(operation);
        pulse().operation_unref(operation);
        const pa_timing_info* info = pulse().stream_get_timing_info(graph->stream);
        if (answered && update.succeeded && info != nullptr && info->write_index_corrupt == 0) {
          graph->writtenBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(info->write_index, 0));
        }
      }
    }
    graph->enqueuedBytes = graph->writtenBytes;
  }
  for (auto& report : flushed) {
    if (report) report();
  }
  if (!proven) {
    PulseConnection::Lock lock(*graph->connection);
    graph->muteUnproven = true;
  }
  if (!proven) return failure.empty() ? pulsePlaybackError(16, "callback_drain_timeout") : pulsePlaybackError(12, failure);
  return pulseMonotonicNanoseconds();
}

PlaybackGraphRetirementResult PulseAudioPlaybackBackend::retire(bool quarantine) {
  std::shared_ptr<PulsePlaybackGraph> graph;
  {
    std::lock_guard guard(impl_->diagnosticsLock);
    graph = std::move(impl_->graph);
    impl_->graph.reset();
  }
  if (!graph) {
    if (impl_->poisonReason) return PlaybackGraphRetirementResult::quarantine(*impl_->poisonReason);
    return PlaybackGraphRetirementResult::retired(0, pulseMonotonicNanoseconds());
  }
  bool ended = false;
  bool muteUnproven = false;
  {
    PulseConnection::Lock lock(*graph->connection);
    pulsePlaybackDetachCallbacks(*graph);
    graph->completions.clear();
    graph->audible.clear();
    graph->queued.clear();
    muteUnproven = graph->muteUnproven;
    if (!quarantine) {
      graph->disconnectRequested = true;
      pulse().stream_disconnect(graph->stream);
      ended = graph->connection->waitLocked(
          [&] {
            const auto state = pulse().stream_get_state(graph->stream);
            return state == PA_STREAM_TERMINATED || state == PA_STREAM_FAILED;
          },
          kPulsePlaybackProofBound);
    }
  }
  if (quarantine) {
    // Quarantined because its stop could not be proven: watched for a late proof. For any other reason: for good.
    impl_->quarantine(graph, muteUnproven);
    return PlaybackGraphRetirementResult::quarantine("forced_quarantine");
  }
  if (!ended) {
    impl_->quarantine(graph, true);
    return PlaybackGraphRetirementResult::quarantine("retirement_receipt_unproved");
  }
  impl_->cleanRetired.emplace_back(pulsePlaybackUptime() + kPulsePlaybackRetiredGrace, graph);
  return PlaybackGraphRetirementResult::retired(graph->graphEpoch, pulseMonotonicNanoseconds());
}

bool PulseAudioPlaybackBackend::commitConfigurationChange(const PlaybackConfigurationChangeEvent& event) {
  auto graph = impl_->graph;
  if (!graph) return false;
  bool logGraphLocal = false;
  {
    PulseConnection::Lock lock(*graph->connection);
    if (event.identity.graphEpoch != graph->graphEpoch || graph->renderIdentity != event.identity ||
        event.eventSequence <= graph->committedConfigurationEventSequence) {
      return false;
    }
    graph->committedConfigurationEventSequence = event.eventSequence;
    if (event.current) graph->hardwareRoute = event.current;
    if (PlaybackConfigurationChangePolicy::disposition(event.baseline, event.current, event.graphIsRunning) ==
            PlaybackConfigurationChangeDisposition::graphLocal &&
        !graph->loggedGraphLocalConfiguration) {
      graph->loggedGraphLocalConfiguration = true;
      logGraphLocal = true;
    }
  }
  if (logGraphLocal) impl_->log("播放图配置通知未改变硬件路由；作为图内事件消费");
  return true;
}

void PulseAudioPlaybackBackend::prepare() {
  std::string error;
  (void)PulseConnection::reuseOrConnect(impl_->connection, "roridud-playback", impl_->options.server,
                                        kPulsePlaybackConnectBound, &error);
}

void PulseAudioPlaybackBackend::suspendWhileIdle() {
  auto graph = impl_->graph;
  if (!graph) return;
  std::optional<std::string> failure;
  {
    PulseConnection::Lock lock(*graph->connection);
    if (graph->corked || pulse().stream_get_state(graph->stream) != PA_STREAM_READY) return;
    if (pa_operation* operation = pulse().stream_cork(graph->stream, 1, nullptr, nullptr)) {
      pulse().operation_unref(operation);
      graph->corked = true;
    } else {
      failure = graph->connection->lastErrorLocked();
    }
  }
  if (failure) impl_->log("输出 graph 空闲停止失败（" + *failure + "）；等待下一边界整图退役");
}

void PulseAudioPlaybackBackend::setOnLateMuteProof(std::function<void()> news) {
  impl_->lateMuteProof = std::move(news);
}

std::optional<std::uint64_t> PulseAudioPlaybackBackend::liftQuarantineIfProven() {
  const auto provenAt = impl_->liftQuarantineIfProven();
  if (provenAt) impl_->log("隔离的输出 graph 已在事后证明静音；输出恢复");
  return provenAt;
}

void PulseAudioPlaybackBackend::reapRetiredGraphs() {
  const auto now = pulsePlaybackUptime();
  std::erase_if(impl_->cleanRetired, [&](const auto& entry) { return entry.first <= now; });
}

std::size_t PulseAudioPlaybackBackend::cleanRetiredCount() const { return impl_->cleanRetired.size(); }

std::uint64_t PulseAudioPlaybackBackend::currentGraphEpoch() const {
  std::lock_guard guard(impl_->diagnosticsLock);
  return impl_->graph ? impl_->graph->graphEpoch : 0;
}

bool PulseAudioPlaybackBackend::isCorked() const {
  std::shared_ptr<PulsePlaybackGraph> graph;
  {
    std::lock_guard guard(impl_->diagnosticsLock);
    graph = impl_->graph;
  }
  if (!graph) return false;
  PulseConnection::Lock lock(*graph->connection);
  return graph->corked;
}

}  // namespace roridud
