#include "platform/linux/audio/PulseAudioCaptureBackend.hpp"


#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/async/Clock.hpp"
#include "platform/AudioCaptureCandidateAdmission.hpp"
#include "platform/GatedAudioCaptureCandidate.hpp"
#include "platform/linux/audio/PulseConnection.hpp"
#include "platform/linux/audio/PulseLibrary.hpp"

namespace roridud {

namespace {

constexpr std::chrono::milliseconds kPulseCaptureProofBound{500};
// Each round trip of a start (the connection, the default source, its format, the stream) may take this long: a
// server starved by a busy machine answers late, and the lane's own timeout bounds the start as a whole.
constexpr std::chrono::milliseconds kPulseCaptureStepBound{4'000};
constexpr std::chrono::seconds kPulseCaptureRetiredGrace{5};
constexpr std::chrono::milliseconds kPulseCaptureQuietPeriod{120};
constexpr std::chrono::milliseconds kPulseCaptureStabilityTimeout{900};

namespace code = capture_start_code;

// A connection that could not be made: a server slow to answer is asked again, one that refused or a library
// that is missing is not.
AudioCaptureBackendStartError pulseConnectionFailure(const std::string& error) {
  if (error == PulseConnection::kConnectTimedOut) {
    return AudioCaptureBackendStartError::transientFailure(PulseAudioCaptureBackend::kGraphDescription,
                                                           std::string(code::serverConnectTimedOut));
  }
  const bool library = error == PulseConnection::kLibraryMissing;
  return AudioCaptureBackendStartError::graphFailure(
      PulseAudioCaptureBackend::kGraphDescription,
      std::string(library ? code::soundLibraryUnavailable : code::serverUnreachable));
}

// A stream step the server refused (lock held): a lost connection passes with a new one at the next attempt, and a
// stream the server failed as it still closed the one before may run at the next; a source that is gone stays gone.
AudioCaptureBackendStartError pulseStreamFailure(const PulseConnection& connection, std::string_view step) {
  using StartError = AudioCaptureBackendStartError;
  const char* description = PulseAudioCaptureBackend::kGraphDescription;
  if (!connection.isReadyLocked()) return StartError::transientFailure(description, std::string(code::serverConnectionLost));
  if (connection.lastErrorIsLocked(PA_ERR_NOENTITY)) return StartError::graphFailure(description, std::string(code::sourceMissing));
  if (step == code::streamFailed) return StartError::transientFailure(description, std::string(step));
  return StartError::graphFailure(description, std::string(step));
}

}  // namespace

// One record stream built for one start attempt. `stream` and `format` are set before the stream connects and
// then only read; the stream is touched under the loop lock.
class PulseCaptureCandidate final : public GatedAudioCaptureCandidate {
 public:
  using GatedAudioCaptureCandidate::GatedAudioCaptureCandidate;
  PulseCaptureCandidate(const PulseCaptureCandidate&) = delete;
  PulseCaptureCandidate& operator=(const PulseCaptureCandidate&) = delete;
  ~PulseCaptureCandidate() override {
    if (stream != nullptr) {
      // The stream may outlive this candidate inside the context: nothing of it may call back here any more.
      PulseConnection::Lock lock(*connection);
      pulse().stream_set_state_callback(stream, nullptr, nullptr);
      pulse().stream_set_read_callback(stream, nullptr, nullptr);
      pulse().stream_set_moved_callback(stream, nullptr, nullptr);
      pulse().stream_set_suspended_callback(stream, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pulse().stream_get_state(stream))) pulse().stream_disconnect(stream);
      pulse().stream_unref(stream);
    }
  }

  // Ready, not suspended and not failed.
  [[nodiscard]] bool isRunning() const {
    PulseConnection::Lock lock(*connection);
    return stream != nullptr && pulse().stream_get_state(stream) == PA_STREAM_READY && pulse().stream_is_suspended(stream) == 0;
  }

  std::shared_ptr<PulseConnection> connection;
  pa_stream* stream = nullptr;
  AudioStreamFormat format;
  // Loop-thread state: the frames read so far, and where the stream's first frame lies in monotonic time when
  // the server gave no timing yet (set by the first read without it).
  std::uint64_t framesRead = 0;
  std::optional<double> countedStreamStartNanos;
  std::uint64_t lastIntervalEnd = 0;
};

namespace {

void pulseCaptureRead(pa_stream* stream, std::size_t, void* userdata) {
  auto& candidate = *static_cast<PulseCaptureCandidate*>(userdata);
  const AudioStreamFormat& format = candidate.format;
  const std::size_t frameBytes = format.bytesPerFramePerPlane();
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pulse().stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    if (data == nullptr) {  // a hole in the record buffer: nothing was captured there
      pulse().stream_drop(stream);
      continue;
    }
    const auto frames = static_cast<std::uint32_t>(bytes / frameBytes);
    std::optional<MonotonicPCMSampleInterval> interval;
    pa_usec_t latency = 0;
    int negative = 0;
    const double durationNanos = static_cast<double>(frames) / format.sampleRate * 1e9;
    if (frames > 0 && std::isfinite(durationNanos) && durationNanos > 0) {
      const std::uint64_t now = pulseMonotonicNanoseconds();
      std::optional<double> start;
      if (pulse().stream_get_latency(stream, &latency, &negative) >= 0) {
        // The record latency is how long ago the first sample of what we are about to read was captured.
        const std::uint64_t ago = negative != 0 ? 0 : static_cast<std::uint64_t>(latency) * 1000ull;
        start = static_cast<double>(now > ago ? now - ago : 0);
      } else {
        // No timing from the server yet (a source that hands over its backlog at once does so before the first
        // timing answer): the stream's sample count places the read. What is still readable was captured up to
        // now, so the stream's first frame lies that many frames, and those read before, back.
        if (!candidate.countedStreamStartNanos) {
          const std::size_t readable = pulse().stream_readable_size(stream);
          const std::uint64_t pending =
              readable == static_cast<std::size_t>(-1) ? frames : std::max<std::uint64_t>(readable / frameBytes, frames);
          const double back = static_cast<double>(candidate.framesRead + pending) / format.sampleRate * 1e9;
          candidate.countedStreamStartNanos = static_cast<double>(now) - back;
        }
        start = *candidate.countedStreamStartNanos +
                static_cast<double>(candidate.framesRead) / format.sampleRate * 1e9;
      }
      const auto length = static_cast<std::uint64_t>(std::ceil(durationNanos));
      if (start && *start >= 0 && *start < 1.8e19 && length > 0) {
        // A read never starts before the one it follows: a burst came faster than real time, so the server's
        // timing of later reads may place them inside it.
        const auto first = std::max(static_cast<std::uint64_t>(*start), candidate.lastIntervalEnd);
        if (first <= std::numeric_limits<std::uint64_t>::max() - length) {
          interval = MonotonicPCMSampleInterval{first, first + length};
          candidate.lastIntervalEnd = first + length;
        }
      }
    }
    candidate.framesRead += frames;
    auto buffer = frames > 0 ? AudioPCMBuffer::make(format, frames) : nullptr;
    if (buffer) {
      std::memcpy(buffer->mutablePlane(0).data(), data, static_cast<std::size_t>(frames) * frameBytes);
      buffer->setFrameLength(frames);
    }
    pulse().stream_drop(stream);
    if (buffer) candidate.tap(TimedAudioCaptureBuffer{std::move(buffer), interval});
  }
}

void pulseCaptureConfigurationChanged(pa_stream*, void* userdata) {
  static_cast<PulseCaptureCandidate*>(userdata)->publishConfigurationChange();
}

void pulseCaptureStateChanged(pa_stream* stream, void* userdata) {
  auto& candidate = *static_cast<PulseCaptureCandidate*>(userdata);
  candidate.connection->signal();
  // The server ended the stream (it went away, or killed the source output): the graph no longer runs, which
  // the lane learns as a configuration change that cannot be resumed, so the capture ends with that reason at
  // once rather than when the liveness check finds it silent.
  if (pulse().stream_get_state(stream) == PA_STREAM_FAILED) candidate.publishConfigurationChange();
}

}  // namespace

struct PulseAudioCaptureBackend::Impl {
  Impl(Options given, Clock& clockToUse) : options(std::move(given)), clock(clockToUse) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }
  const Options options;
  Clock& clock;
  std::shared_ptr<PulseConnection> connection;
  mutable std::mutex listsLock;
  std::vector<std::shared_ptr<PulseCaptureCandidate>> quarantined;
  std::vector<std::pair<std::chrono::nanoseconds, std::shared_ptr<PulseCaptureCandidate>>> cleanRetired;
};

PulseAudioCaptureBackend::PulseAudioCaptureBackend(Options options, Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(options), clock)) {}

PulseAudioCaptureBackend::~PulseAudioCaptureBackend() = default;

void PulseAudioCaptureBackend::startCandidate(std::shared_ptr<AudioCaptureStartupAuthorization> authorization,
                                              BufferHandler onBuffer, Executor& laneQueue,
                                              const CancellationToken& laneGone, StartCompletion completion) {
  using StartError = AudioCaptureBackendStartError;
  if (!authorization || !authorization->isLive()) {
    completion(StartError::admissionRevoked(std::string(code::outputNotExactlyIdle)));
    return;
  }
  std::string error;
  auto connection = PulseConnection::reuseOrConnect(impl_->connection, "roridud-capture", impl_->options.server,
                                                    kPulseCaptureStepBound, &error);
  if (!connection) {
    completion(pulseConnectionFailure(error));
    return;
  }
  auto gate = AudioCaptureStartupGate::make(impl_->clock, laneQueue);
  const auto seen = authorization->addRevocationHandler([weak = std::weak_ptr(gate)] {
    if (auto strong = weak.lock()) strong->revokeStartupAuthorization();
  });
  if (seen == AudioCaptureStartupAuthorization::State::revoked) gate->revokeStartupAuthorization();
  auto candidate = std::make_shared<PulseCaptureCandidate>(gate, authorization, std::move(onBuffer));
  candidate->connection = connection;
  candidate->invalidateWhenLaneGoes(laneGone);

  // Nothing is built before the stream: a source that cannot be read leaves nothing to retire.
  PulseMicrophoneSource microphone;
  bool connectionLost = false;
  {
    PulseConnection::Lock lock(*connection);
    microphone = connection->microphoneSourceLocked(impl_->options.source, kPulseCaptureStepBound);
    connectionLost = !connection->isReadyLocked();
  }
  const std::optional<PulseDeviceInfo>& source = microphone.device;
  if (!source || source->channels == 0 || source->channels > PA_CHANNELS_MAX || !(source->sampleRate > 0)) {
    gate->invalidate();
    if (microphone.unanswered) {
      completion(StartError::transientFailure(
          kGraphDescription, std::string(connectionLost ? code::serverConnectionLost : code::sourceLookupTimedOut)));
    } else {
      completion(StartError::graphFailure(kGraphDescription, std::string(microphone.onlyOutputMonitor ? code::sourceIsOutputMonitor
                                                                 : source ? code::sourceFormatUnusable
                                                                          : code::sourceMissing)));
    }
    return;
  }
  candidate->format = AudioStreamFormat{source->sampleRate, source->channels,
                                        source->sampleFormatIsInt16 ? AudioSampleFormat::int16 : AudioSampleFormat::float32,
                                        true};
  std::optional<StartError> startFailure;
  {
    PulseConnection::Lock lock(*connection);
    const pa_sample_spec spec{source->sampleFormatIsInt16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE,
                              static_cast<std::uint32_t>(source->sampleRate),
                              static_cast<std::uint8_t>(source->channels)};
    candidate->stream = pulse().stream_new(connection->context(), "Roridud microphone", &spec, nullptr);
    if (candidate->stream == nullptr) {
      startFailure = pulseStreamFailure(*connection, code::streamCreateFailed);
    } else {
      pulse().stream_set_state_callback(candidate->stream, pulseCaptureStateChanged, candidate.get());
      pulse().stream_set_read_callback(candidate->stream, pulseCaptureRead, candidate.get());
      pulse().stream_set_moved_callback(candidate->stream, pulseCaptureConfigurationChanged, candidate.get());
      pulse().stream_set_suspended_callback(candidate->stream, pulseCaptureConfigurationChanged, candidate.get());
      pa_buffer_attr attributes{};
      attributes.maxlength = std::numeric_limits<std::uint32_t>::max();
      attributes.fragsize = static_cast<std::uint32_t>(pulse().usec_to_bytes(
          static_cast<pa_usec_t>(std::chrono::microseconds(impl_->options.fragment).count()), &spec));
      attributes.tlength = attributes.prebuf = attributes.minreq = std::numeric_limits<std::uint32_t>::max();
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                        PA_STREAM_AUTO_TIMING_UPDATE);
      if (pulse().stream_connect_record(candidate->stream, source->name.c_str(), &attributes, flags) < 0) {
        startFailure = pulseStreamFailure(*connection, code::streamConnectFailed);
      } else if (!connection->waitStreamSettledLocked(candidate->stream, kPulseCaptureStepBound)) {
        startFailure = StartError::transientFailure(kGraphDescription, std::string(code::streamNotReadyInTime));
      } else if (pulse().stream_get_state(candidate->stream) != PA_STREAM_READY) {
        startFailure = pulseStreamFailure(*connection, code::streamFailed);
      }
    }
  }
  if (startFailure) {
    if (candidate->stream == nullptr) {
      gate->invalidate();
      completion(std::move(*startFailure));
    } else if (retireCandidateProvingStop(candidate)) {
      completion(std::move(*startFailure));
    } else {
      completion(StartError::retirementUnproved(startFailure->reason));
    }
    return;
  }
  gate->waitForStability(
      2, kPulseCaptureQuietPeriod, kPulseCaptureStabilityTimeout,
      // The wait keeps the candidate (whose stream's callbacks point at it) until it decides; the wait always
      // ends, at the latest by its timeout, which breaks the cycle through the gate.
      [this, strong = candidate, completion = std::move(completion)](
          AudioCaptureStartupGate::WaitResult result) mutable {
        completion(AudioCaptureCandidateAdmission::decide(
            strong, *strong->startupGate, *strong->authorization, result, [&] { return strong->isRunning(); },
            [&] { return retireCandidateProvingStop(strong); }));
      });
}

bool PulseAudioCaptureBackend::retireCandidateProvingStop(const std::shared_ptr<AudioCaptureCandidate>& base) {
  auto candidate = std::dynamic_pointer_cast<PulseCaptureCandidate>(base);
  if (!candidate) return true;
  candidate->invalidateForRetirement();
  bool ended = true;
  if (candidate->stream != nullptr) {
    PulseConnection::Lock lock(*candidate->connection);
    pulse().stream_set_read_callback(candidate->stream, nullptr, nullptr);
    pulse().stream_set_moved_callback(candidate->stream, nullptr, nullptr);
    pulse().stream_set_suspended_callback(candidate->stream, nullptr, nullptr);
    const auto terminated = [&] {
      const auto state = pulse().stream_get_state(candidate->stream);
      return state == PA_STREAM_TERMINATED || state == PA_STREAM_FAILED;
    };
    if (!terminated()) {
      if (pulse().stream_get_state(candidate->stream) != PA_STREAM_UNCONNECTED) pulse().stream_disconnect(candidate->stream);
      ended = pulse().stream_get_state(candidate->stream) == PA_STREAM_UNCONNECTED ||
              candidate->connection->waitLocked(terminated, kPulseCaptureProofBound);
    }
  }
  std::lock_guard guard(impl_->listsLock);
  if (!ended) {
    impl_->log("直采 graph 停止失败（stream_not_terminated）；隔离至进程退出");
    impl_->quarantined.push_back(candidate);
    return false;
  }
  impl_->cleanRetired.emplace_back(std::chrono::nanoseconds(pulseMonotonicNanoseconds()) + kPulseCaptureRetiredGrace,
                                   candidate);
  return true;
}

void PulseAudioCaptureBackend::reapRetiredCandidates() {
  const auto now = std::chrono::nanoseconds(pulseMonotonicNanoseconds());
  std::vector<std::shared_ptr<PulseCaptureCandidate>> released;
  {
    std::lock_guard guard(impl_->listsLock);
    std::erase_if(impl_->cleanRetired, [&](auto& entry) {
      if (entry.first > now) return false;
      released.push_back(std::move(entry.second));
      return true;
    });
  }
}

bool PulseAudioCaptureBackend::activateCandidateDelivery(const std::shared_ptr<AudioCaptureCandidate>& base,
                                                         PrepareStep prepare) {
  auto candidate = std::dynamic_pointer_cast<PulseCaptureCandidate>(base);
  if (!candidate) return false;
  return candidate->activateDelivery(std::move(prepare), [&] { return candidate->isRunning(); });
}

AudioCaptureConfigurationResumeResult PulseAudioCaptureBackend::resumeCandidateAfterConfigurationChange(
    const std::shared_ptr<AudioCaptureCandidate>& base, AudioCaptureConfigurationChange change) {
  auto candidate = std::dynamic_pointer_cast<PulseCaptureCandidate>(base);
  if (!candidate) return AudioCaptureConfigurationResumeResult::failed;
  bool serverGone = false;
  {
    PulseConnection::Lock lock(*candidate->connection);
    serverGone = !candidate->connection->isReadyLocked();
  }
  const auto result = candidate->resume(change, candidate->isRunning());
  return result == AudioCaptureConfigurationResumeResult::failed && serverGone
             ? AudioCaptureConfigurationResumeResult::serverGone
             : result;
}

void PulseAudioCaptureBackend::installConfigurationHandler(ConfigurationHandler handler,
                                                           const std::shared_ptr<AudioCaptureCandidate>& base) {
  if (auto candidate = std::dynamic_pointer_cast<PulseCaptureCandidate>(base)) {
    candidate->installConfigurationHandler(std::move(handler));
  }
}

void PulseAudioCaptureBackend::prepare() {
  // Only the connection: a record stream kept between captures would show the program recording to anyone who
  // looks at what records (a desktop's microphone-in-use mark follows the server's record streams).
  std::string error;
  (void)PulseConnection::reuseOrConnect(impl_->connection, "roridud-capture", impl_->options.server,
                                        kPulseCaptureStepBound, &error);
}

bool PulseAudioCaptureBackend::liftQuarantineIfProven() {
  std::vector<std::shared_ptr<PulseCaptureCandidate>> kept;
  {
    std::lock_guard guard(impl_->listsLock);
    kept = impl_->quarantined;
  }
  std::vector<std::shared_ptr<PulseCaptureCandidate>> ended;
  for (const auto& candidate : kept) {
    PulseConnection::Lock lock(*candidate->connection);
    // A stream its server ended, or whose connection died with the server, records nothing any more. A server
    // that was only frozen answers the disconnect asked for at the retirement once it runs again, so it is given
    // the time a stop is given.
    const auto over = [&] {
      const auto state = pulse().stream_get_state(candidate->stream);
      return state == PA_STREAM_TERMINATED || state == PA_STREAM_FAILED || !candidate->connection->isReadyLocked();
    };
    if (candidate->connection->waitLocked(over, kPulseCaptureProofBound)) ended.push_back(candidate);
  }
  bool lifted = false;
  {
    std::lock_guard guard(impl_->listsLock);
    std::erase_if(impl_->quarantined, [&](const auto& candidate) {
      return std::find(ended.begin(), ended.end(), candidate) != ended.end();
    });
    lifted = impl_->quarantined.empty();
  }
  if (!ended.empty()) impl_->log("直采 graph 迟到停止证明（" + std::to_string(ended.size()) + "）；麦克风恢复可用");
  return lifted;
}

std::size_t PulseAudioCaptureBackend::quarantinedCount() const {
  std::lock_guard guard(impl_->listsLock);
  return impl_->quarantined.size();
}

std::size_t PulseAudioCaptureBackend::cleanRetiredCount() const {
  std::lock_guard guard(impl_->listsLock);
  return impl_->cleanRetired.size();
}

}  // namespace roridud
