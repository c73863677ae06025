#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/CancellationToken.hpp"
#include "base/async/Executor.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/TimerHandle.hpp"
#include "base/async/UniqueFunction.hpp"
#include "platform/AudioCaptureBackend.hpp"

namespace roridud {

class Clock;

// The single serial lane through which the voice engine starts and stops physical microphone capture. A start asks
// the backend for a fresh candidate on the lane's queue, retries an unstable start or one that failed for a passing
// reason at most twice (after 0.2 s and 0.35 s) and is bounded by a hard timeout; a stop retires the candidate and reports whether its stop was proven.
// Every result is tied to its start's token and reported at most once through the callback scheduler; a stop is
// always answered. A candidate that cannot be proven stopped poisons the lane: every later start is refused with
// `restartRequired` until the backend proves, at such a start, that the kept candidates ended. The lane also turns on delivery after the engine admitted the
// capture, and carries the capture through audio-graph configuration changes.
//
// Threading: `lock_` guards the phase, the counters, the timers and the configuration callbacks; it is never held
// while the backend, a callback or the scheduler runs. Public calls may come from any thread and only take the lock
// and post work. Every backend operation runs on `queue` (the engine gives the lane its serial queue
// "com.internal.roridud.audio-control"); the backend answers a start on that queue too, so the lane's steps never
// race each other. Timeouts run on `timeoutExecutor` and only take locks. Completions, stop results and
// configuration notifications go through `callbackScheduler` (the engine's: post to the main executor).
// Lifetime: made shared; posted and delayed work holds the lane weakly, and the destructor cancels the lane's
// timers and tells the backend it is gone, which ends a start still waiting on the backend's side while `queue`
// still runs. `queue`, `timeoutExecutor` and `clock` must outlive the lane.
class AudioCaptureControlLane : public std::enable_shared_from_this<AudioCaptureControlLane> {
 public:
  struct Token {
    std::uint64_t rawValue = 0;
    friend auto operator<=>(const Token&, const Token&) = default;
  };

  struct StartFailure {
    // The lane reports backend, busy, restartRequired and timedOut; no path of the lane reports cancelled.
    enum class Kind : std::uint8_t { backend, busy, restartRequired, timedOut, cancelled };
    Kind kind = Kind::backend;
    std::string backendDescription;  // for `backend`: the backend error's description
    std::string reason;              // for `backend`: the code of the step that failed (`kCaptureStartFailureCodes`)
    friend bool operator==(const StartFailure&, const StartFailure&) = default;
  };

  // `started` with a token, or `failed` with the token (absent when the lane refused the start at once).
  struct StartResult {
    std::optional<Token> token;
    std::optional<StartFailure> failure;
    [[nodiscard]] bool started() const noexcept { return !failure.has_value(); }
    friend bool operator==(const StartResult&, const StartResult&) = default;
  };

  enum class StopResult : std::uint8_t { stopped, stopUnproved, nothingToStop };

  struct ConfigurationChangeReceipt {
    Token token;
    std::uint64_t configurationGeneration = 0;  // the backend's generation of the change
    std::uint64_t continuityGeneration = 0;     // the lane's count of changes handled, this one included
    bool serverGone = false;                    // a failure because the sound server went away
    friend bool operator==(const ConfigurationChangeReceipt&, const ConfigurationChangeReceipt&) = default;
  };

  using CallbackScheduler = std::function<void(Job)>;
  using StartCompletion = UniqueFunction<void(StartResult)>;
  using StopCompletion = UniqueFunction<void(StopResult)>;
  using ActivationCompletion = UniqueFunction<void(bool)>;

  static constexpr std::chrono::seconds kEngineHardTimeout{5};
  static constexpr std::chrono::milliseconds kEngineActivationTimeout{1500};
  static constexpr std::chrono::milliseconds kMinimumHardTimeout{50};
  static constexpr std::chrono::milliseconds kUnstableStartupRetryDelays[2] = {std::chrono::milliseconds(200),
                                                                               std::chrono::milliseconds(350)};
  static constexpr int kMaximumAttempts = 3;
  // Backends release a retired candidate 5 s after its retirement; the reap runs just after that.
  static constexpr std::chrono::milliseconds kRetiredCandidateReapDelay{5100};

  [[nodiscard]] static std::shared_ptr<AudioCaptureControlLane> make(std::shared_ptr<AudioCaptureBackend> backend,
                                                                     Executor& queue, Executor& timeoutExecutor,
                                                                     Clock& clock,
                                                                     CallbackScheduler callbackScheduler);
  ~AudioCaptureControlLane();
  AudioCaptureControlLane(const AudioCaptureControlLane&) = delete;
  AudioCaptureControlLane& operator=(const AudioCaptureControlLane&) = delete;

  // The token of an accepted start, nothing when refused (the completion then reports busy or restartRequired).
  // The completion runs at most once, never when the start was abandoned by `cancel` or `stop`.
  std::optional<Token> start(std::chrono::nanoseconds hardTimeout,
                             std::shared_ptr<AudioCaptureStartupAuthorization> authorization,
                             AudioCaptureBackend::BufferHandler onBuffer, StartCompletion completion);
  // Abandons a start or retires an active capture of that token; true when it did either.
  bool cancel(Token token);
  // Has the backend make ready, on the lane's queue, what a first start would otherwise wait for.
  void prepare();
  // Stops whatever runs; the completion runs exactly once.
  void stop(StopCompletion completion);
  // Turns on delivery for an active capture; the completion runs exactly once: true when delivery runs, false when
  // the capture was cancelled (a dead authorization, another token, a refusal, or the timeout).
  void activateDelivery(Token token, std::shared_ptr<AudioCaptureStartupAuthorization> authorization,
                        AudioCaptureBackend::PrepareStep prepare, std::chrono::nanoseconds timeout,
                        ActivationCompletion completion);

  // Asked on the lane's queue whether capture may continue through a configuration change.
  void setOnConfigurationChange(std::function<bool(ConfigurationChangeReceipt)> callback);
  void setOnConfigurationChangeResumed(std::function<void(ConfigurationChangeReceipt)> callback);
  void setOnConfigurationChangeFailed(std::function<void(ConfigurationChangeReceipt)> callback);

  [[nodiscard]] bool hasStartInFlight() const;  // starting or abandoning
  [[nodiscard]] bool hasActiveCapture() const;
  [[nodiscard]] bool isIdle() const;  // a stopping or poisoned lane is not idle
  [[nodiscard]] bool isPoisoned() const;

 private:
  enum class PhaseKind : std::uint8_t { idle, starting, active, abandoning, stopping, poisoned };
  struct Phase {
    PhaseKind kind = PhaseKind::idle;
    Token token;
    std::shared_ptr<AudioCaptureCandidate> candidate;
    std::vector<StopCompletion> waiters;
  };
  struct StartRequest;
  using StartOutcome = AudioCaptureStartOutcome;

  AudioCaptureControlLane(std::shared_ptr<AudioCaptureBackend> backend, Executor& queue, Executor& timeoutExecutor,
                          Clock& clock, CallbackScheduler callbackScheduler);

  [[nodiscard]] bool isPhaseLocked(PhaseKind kind, Token token) const noexcept {
    return phase_.kind == kind && phase_.token == token;
  }
  void keepTimerLocked(TimerHandle timer);
  void expire(Token token);
  void runAttempt(std::shared_ptr<StartRequest> request, int attempt);
  void attemptFinished(std::shared_ptr<StartRequest> request, int attempt, StartOutcome outcome);
  void finishStart(std::shared_ptr<StartRequest> request, StartOutcome outcome);
  void installConfigurationHandler(Token token, const std::shared_ptr<AudioCaptureCandidate>& candidate);
  void scheduleRetirement(Token token, std::shared_ptr<AudioCaptureCandidate> candidate);
  bool retireOnControlLane(const std::shared_ptr<AudioCaptureCandidate>& candidate);
  void scheduleRetiredCandidateReap();
  void publishStopped(std::vector<StopCompletion> waiters, StopResult result);
  void handleConfigurationChange(Token token, const std::shared_ptr<AudioCaptureCandidate>& candidate,
                                 AudioCaptureConfigurationChange change);
  void failConfigurationChange(Token token, const std::shared_ptr<AudioCaptureCandidate>& candidate,
                               ConfigurationChangeReceipt receipt);
  // Schedules the resumed or failed notification (read when it runs, as the owner may set it late).
  void notifyConfigurationChange(std::function<void(ConfigurationChangeReceipt)> AudioCaptureControlLane::*callback,
                                 ConfigurationChangeReceipt receipt);
  void schedule(Job job);

  const std::shared_ptr<AudioCaptureBackend> backend_;
  Executor& queue_;
  Executor& timeoutExecutor_;
  Clock& clock_;
  const CallbackScheduler callbackScheduler_;

  mutable std::mutex lock_;
  std::uint64_t sequence_ = 0;
  std::uint64_t continuitySequence_ = 0;
  Phase phase_;
  TimerHandle hardTimeoutWork_;
  std::shared_ptr<StartRequest> startInFlight_;
  std::vector<TimerHandle> timers_;
  CancellationSource gone_;  // cancelled by the destructor
  std::function<bool(ConfigurationChangeReceipt)> onConfigurationChange_;
  std::function<void(ConfigurationChangeReceipt)> onConfigurationChangeResumed_;
  std::function<void(ConfigurationChangeReceipt)> onConfigurationChangeFailed_;
  // The steps that call the backend run only on the lane's queue.
  [[no_unique_address]] SequenceChecker queueSequence_;
};

}  // namespace roridud
