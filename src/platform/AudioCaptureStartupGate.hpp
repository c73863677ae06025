#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/async/TimerHandle.hpp"
#include "base/async/UniqueFunction.hpp"
#include "platform/AudioCaptureStartupAuthorization.hpp"
#include "platform/TimedAudioCaptureBuffer.hpp"

namespace roridud {

class Clock;
class Executor;

// Sits between a capture candidate's input tap and the voice engine. Until the capture is proven stable and
// admitted it keeps every callback, copied byte for byte, in two preallocated ring pools and counts callbacks and
// non-silent bytes; the backend's start waits on it for stability; after admission it flushes the kept callbacks
// in order through the engine's preparation step and then forwards live callbacks directly. After a configuration
// change it buffers again until the change is resumed. One gate belongs to one candidate and is never reused.
//
// Threading: `mutex_` guards every field. handleCallback and permitsNativeCallback run on the tap thread and hold it
// only to count and copy (the delivery function and the live probe run outside it, and storing allocates
// nothing). The stability wait is asynchronous: its evaluation and its completion run on the executor given at
// creation (the capture lane's queue), woken by clock timers and by every change a waiter needs (a counted
// callback, a configuration change, an invalidation, a revocation). Flushes run on the caller's thread (the lane's
// queue) without the lock: new callbacks go to the other pool meanwhile, and the switch to forwarding happens under
// the lock only once the active pool is found empty, so order is kept and nothing is delivered twice.
// Delivery and preparation functions are the capture's consumers: an exception from one of them is caught here
// (a refused buffer for `prepare`, a dropped buffer for `deliver`), never unwound into the tap thread or the lane.
class AudioCaptureStartupGate : public std::enable_shared_from_this<AudioCaptureStartupGate> {
 public:
  using Delivery = std::function<void(const TimedAudioCaptureBuffer&)>;
  using Prepare = std::function<bool(const AudioPCMBuffer&)>;

  static constexpr std::size_t kPoolBytes = 2'097'152;
  static constexpr std::size_t kPoolSlots = 64;
  static constexpr std::size_t kMaximumPlanes = 8;

  struct WaitResult {
    enum class Kind : std::uint8_t { stable, timedOut, invalidated, revoked };
    Kind kind = Kind::timedOut;
    std::uint64_t configurationGeneration = 0;  // for `stable`

    friend bool operator==(const WaitResult&, const WaitResult&) = default;
  };
  using WaitCompletion = UniqueFunction<void(WaitResult)>;

  // `clock` must outlive the gate. The gate may outlive `waitExecutor` (a backend keeps retired candidates), but
  // only once invalidated and with that executor still running the one evaluation invalidate() posts: from then
  // on nothing of the gate posts there.
  [[nodiscard]] static std::shared_ptr<AudioCaptureStartupGate> make(Clock& clock, Executor& waitExecutor);
  ~AudioCaptureStartupGate();
  AudioCaptureStartupGate(const AudioCaptureStartupGate&) = delete;
  AudioCaptureStartupGate& operator=(const AudioCaptureStartupGate&) = delete;

  // Tap thread, for every callback the tap permitted.
  void handleCallback(const TimedAudioCaptureBuffer& buffer, const Delivery& delivery);
  // Tap thread, before handleCallback: admitted gates pass; otherwise the startup authorization decides.
  [[nodiscard]] bool permitsNativeCallback(const AudioCaptureStartupAuthorization& authorization);

  // A configuration change of the graph; a change is returned only after admission (before it, the gate starts
  // collecting again).
  std::optional<AudioCaptureConfigurationChange> noteConfigurationChange();
  void invalidate();
  void revokeStartupAuthorization();

  // Completes once, on the wait executor (possibly before this returns, when called there): `stable` once, since
  // the last configuration change, `minimumCallbacks` callbacks arrived with some non-zero byte and `quietPeriod`
  // then passed without a further change; `timedOut` at `timeout`; `invalidated` or `revoked` when the gate ends.
  // One wait at a time; a second wait while one runs completes `invalidated` at once.
  void waitForStability(int minimumCallbacks, std::chrono::nanoseconds quietPeriod, std::chrono::nanoseconds timeout,
                        WaitCompletion completion);
  [[nodiscard]] bool commitStableCandidate(std::uint64_t configurationGeneration);

  [[nodiscard]] bool activateForwarding(const AudioCaptureStartupAuthorization& authorization, const Prepare& prepare,
                                        const Delivery& deliver);
  [[nodiscard]] bool finalizeAdmission();
  [[nodiscard]] AudioCaptureConfigurationResumeResult resumeAfterConfigurationChange(
      AudioCaptureConfigurationChange change, const Prepare& prepare, const Delivery& deliver);

  // For tests and diagnostics.
  [[nodiscard]] bool isForwarding() const;
  [[nodiscard]] bool isAdmitted() const;
  [[nodiscard]] bool isInvalidated() const;
  [[nodiscard]] std::size_t storedCallbackCount() const;

 private:
  class RingPool;
  struct StabilityWait;

  AudioCaptureStartupGate(Clock& clock, Executor& waitExecutor);

  void emptyPoolsForChangeLocked();
  void wakeWaiterLocked();
  void evaluateWait();
  // Swaps the active pool out and drains it without the lock; the caller holds `lock` on entry and exit.
  bool drainActivePool(std::unique_lock<std::mutex>& lock, const std::function<bool()>& admit,
                       const Prepare& prepare, const Delivery& deliver);

  Clock& clock_;
  Executor& waitExecutor_;
  mutable std::mutex mutex_;
  std::array<std::unique_ptr<RingPool>, 2> pools_;
  std::size_t activePoolIndex_ = 0;
  int callbackCount_ = 0;
  bool sawNonzeroPhysicalBytes_ = false;
  std::uint64_t configurationGeneration_ = 0;
  bool stableCandidateCommitted_ = false;
  std::optional<std::uint64_t> forwardingConfigurationGeneration_;
  std::optional<std::uint64_t> runtimeConfigurationPending_;
  bool admitted_ = false;
  bool forwarding_ = false;
  bool flushing_ = false;
  bool invalidated_ = false;
  bool startupAuthorizationRevoked_ = false;
  std::unique_ptr<StabilityWait> wait_;
};

}  // namespace roridud
