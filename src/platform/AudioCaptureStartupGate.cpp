#include "platform/AudioCaptureStartupGate.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "platform/AudioSafety.hpp"

namespace roridud {

// One pool of copied callbacks: a 2 MiB block and fixed tables, allocated once and reused.
class AudioCaptureStartupGate::RingPool {
 public:
  RingPool() : storage_(static_cast<std::uint8_t*>(::operator new(kPoolBytes, std::align_val_t(64)))) {}
  ~RingPool() { ::operator delete(storage_, std::align_val_t(64)); }
  RingPool(const RingPool&) = delete;
  RingPool& operator=(const RingPool&) = delete;

  [[nodiscard]] std::size_t slotCount() const noexcept { return slotCount_; }
  void empty() noexcept {
    slotCount_ = 0;
    writeOffset_ = 0;
  }

  // Returns whether any plane held a non-zero byte, whether or not the callback fit.
  bool store(const TimedAudioCaptureBuffer& timed) noexcept {
    const AudioPCMBuffer* buffer = timed.buffer.get();
    if (buffer == nullptr) return false;
    bool nonzero = false;
    std::size_t total = 0;
    const std::size_t planes = buffer->planeCount();
    for (std::size_t p = 0; p < planes; ++p) {
      auto plane = buffer->plane(p);
      total += plane.size();
      if (!nonzero && !plane.empty()) {
        nonzero = std::any_of(plane.begin(), plane.end(), [](std::uint8_t byte) { return byte != 0; });
      }
    }
    if (slotCount_ >= kPoolSlots || planes > kMaximumPlanes || writeOffset_ + total > kPoolBytes) return nonzero;
    const std::size_t slot = slotCount_;
    formats_[slot] = buffer->format();
    frameLengths_[slot] = buffer->frameLength();
    planeCounts_[slot] = planes;
    sampleIntervals_[slot] = timed.sampleInterval;
    for (std::size_t p = 0; p < planes; ++p) {
      auto plane = buffer->plane(p);
      planeOffsets_[slot * kMaximumPlanes + p] = writeOffset_;
      planeSizes_[slot * kMaximumPlanes + p] = plane.size();
      if (!plane.empty()) std::memcpy(storage_ + writeOffset_, plane.data(), plane.size());
      writeOffset_ += plane.size();
    }
    ++slotCount_;
    return nonzero;
  }

  // Runs without the gate's lock; the caller empties the pool afterwards in every case.
  bool drain(const std::function<bool()>& admit, const Prepare& prepare, const Delivery& deliver) const {
    for (std::size_t slot = 0; slot < slotCount_; ++slot) {
      if (!admit()) return false;
      auto rebuilt = AudioPCMBuffer::make(formats_[slot], std::max<std::uint32_t>(frameLengths_[slot], 1));
      if (!rebuilt || !rebuilt->setFrameLength(frameLengths_[slot])) return false;
      if (rebuilt->planeCount() != planeCounts_[slot]) return false;
      for (std::size_t p = 0; p < planeCounts_[slot]; ++p) {
        const std::size_t offset = planeOffsets_[slot * kMaximumPlanes + p];
        const std::size_t size = planeSizes_[slot * kMaximumPlanes + p];
        auto target = rebuilt->mutablePlane(p);
        if (target.size() < size) return false;
        if (size > 0) std::memcpy(target.data(), storage_ + offset, size);
        if (!rebuilt->setPlaneByteSize(p, size)) return false;
      }
      bool prepared = false;
      if (AudioSafety::perform([&] { prepared = prepare && prepare(*rebuilt); })) return false;
      if (!prepared) return false;
      if (!admit()) return false;
      TimedAudioCaptureBuffer timed{std::move(rebuilt), sampleIntervals_[slot]};
      (void)AudioSafety::perform([&] {
        if (deliver) deliver(timed);
      });
    }
    return true;
  }

 private:
  std::uint8_t* storage_;
  std::size_t slotCount_ = 0;
  std::size_t writeOffset_ = 0;
  std::array<AudioStreamFormat, kPoolSlots> formats_{};
  std::array<std::uint32_t, kPoolSlots> frameLengths_{};
  std::array<std::size_t, kPoolSlots> planeCounts_{};
  std::array<std::size_t, kPoolSlots * kMaximumPlanes> planeOffsets_{};
  std::array<std::size_t, kPoolSlots * kMaximumPlanes> planeSizes_{};
  std::array<std::optional<MonotonicPCMSampleInterval>, kPoolSlots> sampleIntervals_{};
};

struct AudioCaptureStartupGate::StabilityWait {
  int minimumCallbacks = 2;
  std::chrono::nanoseconds quietPeriod{0};
  std::chrono::nanoseconds deadline{0};
  std::optional<std::chrono::nanoseconds> stableSince;
  std::uint64_t seenGeneration = 0;
  WaitCompletion completion;
  TimerHandle timer;
  std::optional<std::chrono::nanoseconds> timerDeadline;
  bool evaluationPosted = false;
};

std::shared_ptr<AudioCaptureStartupGate> AudioCaptureStartupGate::make(Clock& clock, Executor& waitExecutor) {
  return std::shared_ptr<AudioCaptureStartupGate>(new AudioCaptureStartupGate(clock, waitExecutor));
}

AudioCaptureStartupGate::AudioCaptureStartupGate(Clock& clock, Executor& waitExecutor)
    : clock_(clock), waitExecutor_(waitExecutor) {
  pools_[0] = std::make_unique<RingPool>();
  pools_[1] = std::make_unique<RingPool>();
}

AudioCaptureStartupGate::~AudioCaptureStartupGate() {
  if (wait_) wait_->timer.cancel();
}

void AudioCaptureStartupGate::handleCallback(const TimedAudioCaptureBuffer& buffer, const Delivery& delivery) {
  std::unique_lock lock(mutex_);
  if (invalidated_) return;
  if (forwarding_) {
    lock.unlock();
    (void)AudioSafety::perform([&] {
      if (delivery) delivery(buffer);
    });
    return;
  }
  const bool nonzero = pools_[activePoolIndex_]->store(buffer);
  if (!admitted_) {
    ++callbackCount_;
    sawNonzeroPhysicalBytes_ = sawNonzeroPhysicalBytes_ || nonzero;
    wakeWaiterLocked();
  }
}

bool AudioCaptureStartupGate::permitsNativeCallback(const AudioCaptureStartupAuthorization& authorization) {
  {
    std::lock_guard guard(mutex_);
    if (admitted_ && !invalidated_) return true;
  }
  return authorization.permitsCallback();
}

void AudioCaptureStartupGate::emptyPoolsForChangeLocked() {
  if (flushing_) {
    pools_[activePoolIndex_]->empty();
  } else {
    pools_[0]->empty();
    pools_[1]->empty();
    activePoolIndex_ = 0;
  }
}

std::optional<AudioCaptureConfigurationChange> AudioCaptureStartupGate::noteConfigurationChange() {
  std::lock_guard guard(mutex_);
  if (invalidated_) return std::nullopt;
  const std::uint64_t generation = ++configurationGeneration_;
  if (admitted_) {
    runtimeConfigurationPending_ = generation;
    forwarding_ = false;
    forwardingConfigurationGeneration_.reset();
    emptyPoolsForChangeLocked();
    wakeWaiterLocked();
    return AudioCaptureConfigurationChange{generation};
  }
  callbackCount_ = 0;
  sawNonzeroPhysicalBytes_ = false;
  stableCandidateCommitted_ = false;
  forwardingConfigurationGeneration_.reset();
  forwarding_ = false;
  emptyPoolsForChangeLocked();
  wakeWaiterLocked();
  return std::nullopt;
}

void AudioCaptureStartupGate::invalidate() {
  TimerHandle redundant;
  {
    std::lock_guard guard(mutex_);
    invalidated_ = true;
    forwarding_ = false;
    pools_[activePoolIndex_]->empty();
    wakeWaiterLocked();
    // The posted evaluation ends the wait: its timer would only post once more.
    if (wait_) redundant = std::exchange(wait_->timer, TimerHandle());
  }
  redundant.cancel();
}

void AudioCaptureStartupGate::revokeStartupAuthorization() {
  std::lock_guard guard(mutex_);
  invalidated_ = true;
  startupAuthorizationRevoked_ = true;
  forwarding_ = false;
  pools_[0]->empty();
  pools_[1]->empty();
  activePoolIndex_ = 0;
  wakeWaiterLocked();
}

void AudioCaptureStartupGate::wakeWaiterLocked() {
  if (!wait_ || wait_->evaluationPosted) return;
  wait_->evaluationPosted = true;
  waitExecutor_.post([weak = weak_from_this()] {
    if (auto gate = weak.lock()) gate->evaluateWait();
  });
}

void AudioCaptureStartupGate::waitForStability(int minimumCallbacks, std::chrono::nanoseconds quietPeriod,
                                               std::chrono::nanoseconds timeout, WaitCompletion completion) {
  {
    std::lock_guard guard(mutex_);
    if (!startupAuthorizationRevoked_ && !wait_) {
      wait_ = std::make_unique<StabilityWait>();
      wait_->minimumCallbacks = minimumCallbacks;
      wait_->quietPeriod = std::max(quietPeriod, std::chrono::nanoseconds(0));
      wait_->deadline = clock_.uptime() + std::max(timeout, std::chrono::nanoseconds(0));
      wait_->seenGeneration = configurationGeneration_;
      wait_->completion = std::move(completion);
    }
  }
  if (completion) {
    const bool revoked = [&] {
      std::lock_guard guard(mutex_);
      return startupAuthorizationRevoked_;
    }();
    completion(WaitResult{revoked ? WaitResult::Kind::revoked : WaitResult::Kind::invalidated, 0});
    return;
  }
  evaluateWait();
}

void AudioCaptureStartupGate::evaluateWait() {
  WaitCompletion completion;
  WaitResult result;
  TimerHandle staleTimer;
  {
    std::lock_guard guard(mutex_);
    if (!wait_) return;
    StabilityWait& wait = *wait_;
    wait.evaluationPosted = false;
    std::optional<WaitResult> decided;
    const auto now = clock_.uptime();
    if (startupAuthorizationRevoked_) {
      decided = WaitResult{WaitResult::Kind::revoked, 0};
    } else if (invalidated_) {
      decided = WaitResult{WaitResult::Kind::invalidated, 0};
    } else {
      if (configurationGeneration_ != wait.seenGeneration) {
        wait.seenGeneration = configurationGeneration_;
        wait.stableSince.reset();
      }
      const bool enoughCallbacks =
          wait.minimumCallbacks < 1 ? callbackCount_ > 0 : callbackCount_ >= wait.minimumCallbacks;
      if (sawNonzeroPhysicalBytes_ && enoughCallbacks) {
        if (!wait.stableSince) wait.stableSince = now;
        if (now - *wait.stableSince >= wait.quietPeriod) {
          decided = WaitResult{WaitResult::Kind::stable, configurationGeneration_};
        }
      }
      if (!decided && now >= wait.deadline) decided = WaitResult{WaitResult::Kind::timedOut, 0};
    }
    if (decided) {
      result = *decided;
      completion = std::move(wait.completion);
      staleTimer = wait.timer;
      wait_.reset();
    } else {
      const auto wake =
          wait.stableSince ? std::min(wait.deadline, *wait.stableSince + wait.quietPeriod) : wait.deadline;
      if (wait.timerDeadline != wake) {
        staleTimer = wait.timer;
        wait.timerDeadline = wake;
        wait.timer = clock_.scheduleAt(wake, waitExecutor_, [weak = weak_from_this()] {
          if (auto gate = weak.lock()) gate->evaluateWait();
        });
      }
    }
  }
  staleTimer.cancel();
  if (completion) completion(result);
}

bool AudioCaptureStartupGate::commitStableCandidate(std::uint64_t configurationGeneration) {
  std::lock_guard guard(mutex_);
  if (invalidated_ || admitted_ || configurationGeneration_ != configurationGeneration) return false;
  stableCandidateCommitted_ = true;
  return true;
}

bool AudioCaptureStartupGate::drainActivePool(std::unique_lock<std::mutex>& lock, const std::function<bool()>& admit,
                                              const Prepare& prepare, const Delivery& deliver) {
  const std::size_t draining = activePoolIndex_;
  activePoolIndex_ = 1 - draining;
  pools_[activePoolIndex_]->empty();
  lock.unlock();
  const bool drained = pools_[draining]->drain(admit, prepare, deliver);
  lock.lock();
  pools_[draining]->empty();
  return drained;
}

bool AudioCaptureStartupGate::activateForwarding(const AudioCaptureStartupAuthorization& authorization,
                                                 const Prepare& prepare, const Delivery& deliver) {
  if (!authorization.isLive()) {
    revokeStartupAuthorization();
    return false;
  }
  std::unique_lock lock(mutex_);
  if (!stableCandidateCommitted_ || admitted_ || invalidated_ || forwarding_ || flushing_) {
    return forwarding_ && !invalidated_;
  }
  const std::uint64_t generation = configurationGeneration_;
  flushing_ = true;
  const std::function<bool()> admit = [&authorization] { return authorization.isLive(); };
  for (;;) {
    lock.unlock();
    const bool live = authorization.isLive();
    lock.lock();
    if (!live) {
      flushing_ = false;
      lock.unlock();
      revokeStartupAuthorization();
      return false;
    }
    if (invalidated_ || configurationGeneration_ != generation || !stableCandidateCommitted_) {
      flushing_ = false;
      return false;
    }
    if (pools_[activePoolIndex_]->slotCount() > 0) {
      if (!drainActivePool(lock, admit, prepare, deliver)) {
        flushing_ = false;
        invalidated_ = true;
        pools_[activePoolIndex_]->empty();
        wakeWaiterLocked();
        return false;
      }
      continue;
    }
    forwardingConfigurationGeneration_ = configurationGeneration_;
    forwarding_ = true;
    flushing_ = false;
    return true;
  }
}

bool AudioCaptureStartupGate::finalizeAdmission() {
  std::lock_guard guard(mutex_);
  if (invalidated_ || admitted_ || flushing_ || !forwarding_ || !stableCandidateCommitted_ ||
      forwardingConfigurationGeneration_ != configurationGeneration_) {
    return false;
  }
  admitted_ = true;
  return true;
}

AudioCaptureConfigurationResumeResult AudioCaptureStartupGate::resumeAfterConfigurationChange(
    AudioCaptureConfigurationChange change, const Prepare& prepare, const Delivery& deliver) {
  using Result = AudioCaptureConfigurationResumeResult;
  const std::uint64_t generation = change.configurationGeneration;
  std::unique_lock lock(mutex_);
  if (!admitted_ || invalidated_) return Result::failed;
  if (runtimeConfigurationPending_ != generation || configurationGeneration_ != generation || forwarding_ ||
      flushing_) {
    return generation == configurationGeneration_ ? Result::failed : Result::superseded;
  }
  flushing_ = true;
  const std::function<bool()> admit = [this, generation] {
    std::lock_guard guard(mutex_);
    return admitted_ && !invalidated_ && runtimeConfigurationPending_ == generation &&
           configurationGeneration_ == generation;
  };
  for (;;) {
    if (invalidated_) {
      flushing_ = false;
      return Result::failed;
    }
    if (runtimeConfigurationPending_ != generation || configurationGeneration_ != generation) {
      flushing_ = false;
      return Result::superseded;
    }
    if (pools_[activePoolIndex_]->slotCount() > 0) {
      if (!drainActivePool(lock, admit, prepare, deliver)) {
        Result answer = Result::superseded;
        if (generation == configurationGeneration_) {
          invalidated_ = true;
          answer = Result::failed;
        }
        flushing_ = false;
        wakeWaiterLocked();
        return answer;
      }
      continue;
    }
    forwardingConfigurationGeneration_ = configurationGeneration_;
    runtimeConfigurationPending_.reset();
    forwarding_ = true;
    flushing_ = false;
    return Result::resumed;
  }
}

bool AudioCaptureStartupGate::isForwarding() const {
  std::lock_guard guard(mutex_);
  return forwarding_;
}

bool AudioCaptureStartupGate::isAdmitted() const {
  std::lock_guard guard(mutex_);
  return admitted_;
}

bool AudioCaptureStartupGate::isInvalidated() const {
  std::lock_guard guard(mutex_);
  return invalidated_;
}

std::size_t AudioCaptureStartupGate::storedCallbackCount() const {
  std::lock_guard guard(mutex_);
  return pools_[0]->slotCount() + pools_[1]->slotCount();
}

}  // namespace roridud
