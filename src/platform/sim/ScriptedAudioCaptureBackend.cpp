/*
 * Plays a capture device by script: a start takes one script, then either fails early or builds a
 * candidate around a real startup gate and opens its graph at once, after a delay or on release.
 * An opened graph waits for its gate to settle, and the admission decision made then goes to the
 * completion. Test controls reach the device side through the current candidate; retirement moves
 * a candidate to the quarantined or the cleanly retired list. One mutex guards the shared lists
 * and counters, and it is let go before a gate, a completion or a handler is called.
 */
#include "platform/sim/ScriptedAudioCaptureBackend.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "platform/AudioCaptureCandidateAdmission.hpp"
#include "platform/AudioSafety.hpp"
#include "platform/GatedAudioCaptureCandidate.hpp"

namespace roridud {

// One attempt's device side: the base class takes the gate, the authorization and the buffer
// handler, and this class adds the script and whether the pretended graph still runs. Lane methods
// receive it as a base pointer and get it back by a dynamic cast.
class ScriptedAudioCaptureBackend::Candidate final : public GatedAudioCaptureCandidate {
 public:
  Candidate(std::shared_ptr<AudioCaptureStartupGate> gate, std::shared_ptr<AudioCaptureStartupAuthorization> auth,
            BufferHandler buffers, AttemptScript attemptScript)
      : GatedAudioCaptureCandidate(std::move(gate), std::move(auth), std::move(buffers)),
        script(std::move(attemptScript)) {}

  // A copy taken at the start, so a later setDefaultScript does not change an attempt already
  // under way.
  const AttemptScript script;
  // Atomic because a test thread may clear it while the lane's queue asks whether the graph runs.
  // Once false it is never set again, so a stopped graph cannot come back.
  std::atomic<bool> running{true};
  std::atomic<bool> retired{false};
};

// What a start needs to go on later, both for one held until its release and for one waiting out
// its open delay.
struct ScriptedAudioCaptureBackend::HeldStart {
  std::shared_ptr<Candidate> candidate;
  // Not owned: the queue must outlive the wait.
  Executor* laneQueue = nullptr;
  StartCompletion completion;
};

namespace {

constexpr const char* kScriptedGraphDescription = "麦克风直采图启动失败";

}  // namespace

ScriptedAudioCaptureBackend::ScriptedAudioCaptureBackend(Clock& clock) : clock_(clock) {}

// The open-delay callback holds a bare `this`, so a timer left armed would call into a destroyed
// backend.
ScriptedAudioCaptureBackend::~ScriptedAudioCaptureBackend() {
  for (const auto& timer : timers_) timer.cancel();
}

void ScriptedAudioCaptureBackend::scriptAttempt(AttemptScript script) {
  std::lock_guard guard(mutex_);
  scripts_.push_back(std::move(script));
}

// Until the first attempt this also decides the format makeCallback uses.
void ScriptedAudioCaptureBackend::setDefaultScript(AttemptScript script) {
  std::lock_guard guard(mutex_);
  defaultScript_ = std::move(script);
}

// Returns shared ownership, so a caller can go on using the candidate without the lock even if
// another thread retires it meanwhile.
std::shared_ptr<ScriptedAudioCaptureBackend::Candidate> ScriptedAudioCaptureBackend::currentCandidate() const {
  std::lock_guard guard(mutex_);
  return current_;
}

bool ScriptedAudioCaptureBackend::deliverCallback(const TimedAudioCaptureBuffer& buffer) {
  auto candidate = currentCandidate();
  // A candidate whose graph has stopped may still be the current one, so both conditions are
  // tested.
  if (!candidate || !candidate->running.load()) return false;
  return candidate->tap(buffer);
}

TimedAudioCaptureBuffer ScriptedAudioCaptureBackend::makeCallback(
    std::uint32_t frames, float sample, std::optional<MonotonicPCMSampleInterval> interval) const {
  AudioStreamFormat format;
  {
    std::lock_guard guard(mutex_);
    // Both formats are guarded by the mutex, so the choice is copied out here and the buffer is
    // filled without the lock.
    format = currentFormat_.value_or(defaultScript_.format);
  }
  // Zero frames still ask for room for one; the frame length set below then marks the buffer as
  // empty.
  auto buffer = AudioPCMBuffer::make(format, frames == 0 ? 1 : frames);
  if (!buffer) return {};
  buffer->setFrameLength(frames);
  for (std::size_t p = 0; p < buffer->planeCount(); ++p) {
    auto plane = buffer->mutablePlane(p);
    // Counted from the plane's bytes, not from `frames`, so a plane that interleaves channels is
    // filled whole: 1920 bytes are 480 float samples or 960 of 16 bits.
    const std::size_t samples = buffer->plane(p).size() / format.bytesPerSample();
    for (std::size_t i = 0; i < samples; ++i) {
      if (format.sampleFormat == AudioSampleFormat::float32) {
        std::memcpy(plane.data() + i * 4, &sample, 4);
      } else {
        // The cast cuts toward zero: 0.5 gives 16383 and -1.0 gives -32767. For this format
        // `sample` must stay within -1 to 1, or the product leaves the 16-bit range.
        const auto value = static_cast<std::int16_t>(sample * 32767.0f);
        std::memcpy(plane.data() + i * 2, &value, 2);
      }
    }
  }
  return TimedAudioCaptureBuffer{std::move(buffer), interval};
}

void ScriptedAudioCaptureBackend::raiseConfigurationChange() {
  auto candidate = currentCandidate();
  if (!candidate || !candidate->running.load()) return;
  candidate->publishConfigurationChange();
}

// Only the flag changes. The candidate stays current, so currentGate still finds it, but callbacks
// and configuration changes no longer reach it.
void ScriptedAudioCaptureBackend::stopRunningGraph() {
  if (auto candidate = currentCandidate()) candidate->running.store(false);
}

void ScriptedAudioCaptureBackend::releaseHeldStart() {
  std::unique_ptr<HeldStart> held;
  {
    std::lock_guard guard(mutex_);
    // Moving the start out empties the slot, so a second release finds nothing and the completion
    // cannot be run twice.
    held = std::move(heldStart_);
  }
  if (!held) return;
  // Taken while `held` still owns the start, because the next statement moves it into the posted
  // closure.
  Executor& queue = *held->laneQueue;
  queue.post([this, held = std::shared_ptr<HeldStart>(std::move(held))]() mutable {
    openGraph(held->candidate, *held->laneQueue, std::move(held->completion));
  });
}

void ScriptedAudioCaptureBackend::keepTimer(TimerHandle timer) {
  std::lock_guard guard(mutex_);
  // Timers that fired or were cancelled are dropped at each addition, so the list does not grow
  // with the number of attempts.
  std::erase_if(timers_, [](const TimerHandle& kept) { return !kept.isActive(); });
  timers_.push_back(std::move(timer));
}

int ScriptedAudioCaptureBackend::attemptCount() const {
  std::lock_guard guard(mutex_);
  return attempts_;
}

bool ScriptedAudioCaptureBackend::hasHeldStart() const {
  std::lock_guard guard(mutex_);
  return heldStart_ != nullptr;
}

void ScriptedAudioCaptureBackend::proveQuarantinedEnded() {
  std::lock_guard guard(mutex_);
  quarantineEndProven_ = true;
}

// The proof flag stays set, so candidates quarantined after it are cleared by the next call too.
// With nothing in quarantine the answer is true even without proof.
bool ScriptedAudioCaptureBackend::liftQuarantineIfProven() {
  std::lock_guard guard(mutex_);
  if (quarantineEndProven_) quarantined_.clear();
  return quarantined_.empty();
}

std::size_t ScriptedAudioCaptureBackend::quarantinedCount() const {
  std::lock_guard guard(mutex_);
  return quarantined_.size();
}

std::size_t ScriptedAudioCaptureBackend::cleanRetiredCount() const {
  std::lock_guard guard(mutex_);
  return cleanRetired_.size();
}

int ScriptedAudioCaptureBackend::retirementCount() const {
  std::lock_guard guard(mutex_);
  return retirements_;
}

// Null before the first candidate is built and again once the newest one is retired.
std::shared_ptr<AudioCaptureStartupGate> ScriptedAudioCaptureBackend::currentGate() const {
  auto candidate = currentCandidate();
  return candidate ? candidate->startupGate : nullptr;
}

void ScriptedAudioCaptureBackend::startCandidate(std::shared_ptr<AudioCaptureStartupAuthorization> authorization,
                                                 BufferHandler onBuffer, Executor& laneQueue,
                                                 const CancellationToken& laneGone, StartCompletion completion) {
  AttemptScript script;
  {
    std::lock_guard guard(mutex_);
    // Counted, and the script used up, before any check, so an attempt that throws or is refused
    // still takes its turn in the queue.
    ++attempts_;
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    } else {
      script = defaultScript_;
    }
    currentFormat_ = script.format;
  }
  if (script.throwsOnStart) throw std::runtime_error("scripted adapter failure");
  if (!authorization || !authorization->isLive()) {
    completion(AudioCaptureBackendStartError::admissionRevoked("acoustic_output_not_exactly_idle"));
    return;
  }
  // Nothing is built before the failing step, as before a real server's late answer.
  if (script.transientFailureCode) {
    completion(AudioCaptureBackendStartError::transientFailure(kScriptedGraphDescription, *script.transientFailureCode));
    return;
  }
  auto gate = AudioCaptureStartupGate::make(clock_, laneQueue);
  // The handler holds the gate weakly, so the authorization does not keep the gate of a finished
  // attempt alive.
  const auto seen = authorization->addRevocationHandler([weak = std::weak_ptr(gate)] {
    if (auto strong = weak.lock()) strong->revokeStartupAuthorization();
  });
  // The authorization may be revoked between the isLive check and the registration. The state
  // returned by the registration shows that case, and the gate is then told directly.
  if (seen == AudioCaptureStartupAuthorization::State::revoked) gate->revokeStartupAuthorization();

  auto candidate = std::make_shared<Candidate>(gate, authorization, std::move(onBuffer), script);
  candidate->invalidateWhenLaneGoes(laneGone);
  {
    // Published before the script's remaining steps, so the test can find the candidate and its
    // gate while the start is held or delayed.
    std::lock_guard guard(mutex_);
    current_ = candidate;
  }
  if (script.startFailureText) {
    // The retirement runs first, so the candidate is no longer current when the completion hears
    // of the failure. With the text "busy" the reason is "start_busy" in either outcome.
    completion(retireFailing(candidate,
                             AudioCaptureBackendStartError::graphFailure(kScriptedGraphDescription,
                                                                         "start_" + *script.startFailureText),
                             "start_" + *script.startFailureText));
    return;
  }
  // Checked before the open delay, so a script with both waits only for the release and then opens
  // without the delay.
  if (script.holdStart) {
    std::lock_guard guard(mutex_);
    heldStart_ = std::make_unique<HeldStart>(HeldStart{candidate, &laneQueue, std::move(completion)});
    return;
  }
  if (script.openDelay > std::chrono::nanoseconds(0)) {
    auto delayed = std::make_shared<HeldStart>(HeldStart{candidate, &laneQueue, std::move(completion)});
    auto timer = clock_.scheduleAfter(script.openDelay, laneQueue, [this, delayed] {
      openGraph(delayed->candidate, *delayed->laneQueue, std::move(delayed->completion));
    });
    keepTimer(std::move(timer));
    return;
  }
  openGraph(candidate, laneQueue, std::move(completion));
}

// The stop timer is set here, not in startCandidate, so its time counts from the opening: with an
// open delay of 100 ms and a stop after 50 ms, the graph stops 150 ms after the attempt began.
void ScriptedAudioCaptureBackend::openGraph(const std::shared_ptr<Candidate>& candidate, Executor& laneQueue,
                                            StartCompletion completion) {
  if (candidate->script.graphStopsAfter) {
    auto timer = clock_.scheduleAfter(*candidate->script.graphStopsAfter, laneQueue,
                                      [weak = std::weak_ptr(candidate)] {
                                        if (auto stopping = weak.lock()) stopping->running.store(false);
                                      });
    keepTimer(std::move(timer));
  }
  awaitStability(candidate, std::move(completion));
}

void ScriptedAudioCaptureBackend::awaitStability(const std::shared_ptr<Candidate>& candidate,
                                                 StartCompletion completion) {
  candidate->startupGate->waitForStability(
      2, kStabilityQuietPeriod, kStabilityTimeout,
      // The candidate owns the gate that holds this completion: capture it weakly. The backend keeps the
      // candidate as its current one until it is retired.
      [this, weak = std::weak_ptr(candidate),
       completion = std::move(completion)](AudioCaptureStartupGate::WaitResult result) mutable {
        if (auto strong = weak.lock()) finishStability(strong, result, std::move(completion));
      });
}

// Reports the original failure only when the stop is proven. Otherwise the unproven retirement
// takes its place, since the candidate now sits in quarantine.
AudioCaptureBackendStartError ScriptedAudioCaptureBackend::retireFailing(const std::shared_ptr<Candidate>& candidate,
                                                                        AudioCaptureBackendStartError proven,
                                                                        std::string unprovenReason) {
  if (retireCandidateProvingStop(candidate)) return proven;
  return AudioCaptureBackendStartError::retirementUnproved(std::move(unprovenReason));
}

void ScriptedAudioCaptureBackend::finishStability(const std::shared_ptr<Candidate>& candidate,
                                                  AudioCaptureStartupGate::WaitResult result,
                                                  StartCompletion completion) {
  completion(AudioCaptureCandidateAdmission::decide(
      candidate, *candidate->startupGate, *candidate->authorization, result,
      [&] { return candidate->running.load(); }, [&] { return retireCandidateProvingStop(candidate); }));
}

bool ScriptedAudioCaptureBackend::retireCandidateProvingStop(const std::shared_ptr<AudioCaptureCandidate>& base) {
  auto candidate = std::dynamic_pointer_cast<Candidate>(base);
  // Null, or a candidate of another backend: there is no graph of this backend to stop, so nothing
  // is counted or kept.
  if (!candidate) return true;
  // Done before the lock is taken, as the call goes into the candidate's gate side.
  candidate->invalidateForRetirement();
  candidate->running.store(false);
  candidate->retired.store(true);
  std::lock_guard guard(mutex_);
  ++retirements_;
  // Retiring an older candidate must leave a newer current one in place.
  if (current_ == candidate) current_.reset();
  if (!candidate->script.retireProven) {
    quarantined_.push_back(candidate);
    return false;
  }
  // Kept alive for a grace time: one retired at an uptime of 10 s may be released from 15 s on.
  cleanRetired_.emplace_back(clock_.uptime() + kRetiredGrace, candidate);
  return true;
}

void ScriptedAudioCaptureBackend::reapRetiredCandidates() {
  const auto now = clock_.uptime();
  // Declared before the guard, so it is destroyed after it: the last references go once the mutex
  // is free, and a candidate's destructor does not run under it.
  std::vector<std::shared_ptr<AudioCaptureCandidate>> released;
  std::lock_guard guard(mutex_);
  std::erase_if(cleanRetired_, [&](auto& entry) {
    // An entry whose time is exactly now is released.
    if (entry.first > now) return false;
    released.push_back(std::move(entry.second));
    return true;
  });
}

bool ScriptedAudioCaptureBackend::activateCandidateDelivery(const std::shared_ptr<AudioCaptureCandidate>& base,
                                                            PrepareStep prepare) {
  auto candidate = std::dynamic_pointer_cast<Candidate>(base);
  if (!candidate) return false;
  return candidate->activateDelivery(std::move(prepare), [&] { return candidate->running.load(); });
}

AudioCaptureConfigurationResumeResult ScriptedAudioCaptureBackend::resumeCandidateAfterConfigurationChange(
    const std::shared_ptr<AudioCaptureCandidate>& base, AudioCaptureConfigurationChange change) {
  auto candidate = std::dynamic_pointer_cast<Candidate>(base);
  if (!candidate) return AudioCaptureConfigurationResumeResult::failed;
  // Unlike the activation above, which passes a function to ask later, this passes the state as it
  // is at the call.
  return candidate->resume(change, candidate->running.load());
}

void ScriptedAudioCaptureBackend::installConfigurationHandler(ConfigurationHandler handler,
                                                              const std::shared_ptr<AudioCaptureCandidate>& base) {
  if (auto candidate = std::dynamic_pointer_cast<Candidate>(base)) candidate->installConfigurationHandler(std::move(handler));
}

}  // namespace roridud
