/*
 * Drives microphone capture as a phase machine whose phase and token decide which step may act. A
 * start travels from start through runAttempt and attemptFinished, perhaps around a retry timer,
 * to finishStart, which settles the phase. Public calls and timeouts only change the phase under
 * the lock; the step on the queue notices the change when it next takes the lock. Backend calls
 * therefore sit between two phase checks, and a result that comes too late is retired instead of
 * installed. Completions are moved out under a lock and scheduled after it is released.
 */
#include "audio/AudioCaptureControlLane.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/async/Clock.hpp"
#include "foundation/Log.hpp"
#include "platform/AudioSafety.hpp"

namespace roridud {

// One accepted start, shared by the attempts, the retry timer, the backend's answer and
// startInFlight_. Expiry reaches the completion through startInFlight_, while the queue steps hold
// the request directly; an empty completion means the start was already reported.
struct AudioCaptureControlLane::StartRequest {
  Token token;
  // Checked before each backend start and again when a candidate arrives, because it can be
  // revoked in between.
  std::shared_ptr<AudioCaptureStartupAuthorization> authorization;
  AudioCaptureBackend::BufferHandler onBuffer;
  StartCompletion completion;  // taken, under the lane's lock, by whoever reports
  bool afterPoison = false;     // the lane was poisoned: the backend must first prove the kept candidates ended
};

namespace {

using LaneStartError = AudioCaptureBackendStartError;

// One of the two answers (timeout or queue result) of a delivery activation wins; the other finds it claimed.
struct LaneActivationCompletionGate {
  std::mutex lock;
  bool claimed = false;
  AudioCaptureControlLane::ActivationCompletion completion;
  TimerHandle timeout;

  // The caller that gets the completion must report it. Later callers get an empty one and must do
  // nothing more, so a timeout and a queue result that meet cannot both answer.
  AudioCaptureControlLane::ActivationCompletion claim() {
    std::lock_guard guard(lock);
    if (claimed) return nullptr;
    claimed = true;
    return std::move(completion);
  }
};

// Null means that the outcome holds a candidate, not an error.
const AudioCaptureBackendStartError* laneStartError(const AudioCaptureStartOutcome& outcome) {
  return std::get_if<AudioCaptureBackendStartError>(&outcome);
}

}  // namespace

std::shared_ptr<AudioCaptureControlLane> AudioCaptureControlLane::make(std::shared_ptr<AudioCaptureBackend> backend,
                                                                       Executor& queue, Executor& timeoutExecutor,
                                                                       Clock& clock,
                                                                       CallbackScheduler callbackScheduler) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required:
  // without it weak_from_this would be empty and the posted steps would find no lane.
  return std::shared_ptr<AudioCaptureControlLane>(
      new AudioCaptureControlLane(std::move(backend), queue, timeoutExecutor, clock, std::move(callbackScheduler)));
}

AudioCaptureControlLane::AudioCaptureControlLane(std::shared_ptr<AudioCaptureBackend> backend, Executor& queue,
                                                 Executor& timeoutExecutor, Clock& clock,
                                                 CallbackScheduler callbackScheduler)
    : backend_(std::move(backend)),
      queue_(queue),
      timeoutExecutor_(timeoutExecutor),
      clock_(clock),
      callbackScheduler_(std::move(callbackScheduler)),
      queueSequence_(queue) {}

AudioCaptureControlLane::~AudioCaptureControlLane() {
  hardTimeoutWork_.cancel();
  for (const auto& timer : timers_) timer.cancel();
  // The backend's candidates may outlive the lane, and their gates post to `queue_`, which need not outlive it.
  gone_.cancel();
}

// With an empty scheduler the job is dropped, and the completions it carries never run.
void AudioCaptureControlLane::schedule(Job job) {
  if (callbackScheduler_) callbackScheduler_(std::move(job));
}

// Needs lock_ held. Inactive handles are dropped on each insertion, so the list does not grow with
// every start and reap; what remains is what the destructor has to cancel.
void AudioCaptureControlLane::keepTimerLocked(TimerHandle timer) {
  std::erase_if(timers_, [](const TimerHandle& kept) { return !kept.isActive(); });
  timers_.push_back(std::move(timer));
}

std::optional<AudioCaptureControlLane::Token> AudioCaptureControlLane::start(
    std::chrono::nanoseconds hardTimeout, std::shared_ptr<AudioCaptureStartupAuthorization> authorization,
    AudioCaptureBackend::BufferHandler onBuffer, StartCompletion completion) {
  auto request = std::make_shared<StartRequest>();
  std::optional<StartFailure::Kind> refusal;
  {
    std::lock_guard guard(lock_);
    // A poisoned lane accepts the start provisionally, and the proof is asked for later on the
    // queue. Starting, active, abandoning and stopping all refuse as busy, since each still has a
    // candidate or a backend answer outstanding.
    if (phase_.kind != PhaseKind::idle && phase_.kind != PhaseKind::poisoned) {
      refusal = StartFailure::Kind::busy;
    } else {
      request->afterPoison = phase_.kind == PhaseKind::poisoned;
      // Incrementing first gives the first start token 1, apart from the 0 of a default Token that
      // the idle and poisoned phases carry.
      ++sequence_;  // wraps
      request->token = Token{sequence_};
      request->authorization = std::move(authorization);
      request->onBuffer = std::move(onBuffer);
      request->completion = std::move(completion);
      // The phase is set before the attempt is posted, so a cancel or stop that follows at once
      // finds a start to abandon, and a second start finds the lane busy.
      phase_ = Phase{PhaseKind::starting, request->token, nullptr, {}};
      startInFlight_ = request;
      hardTimeoutWork_.cancel();
      // Timeouts below the minimum are raised: 10 ms, zero or a negative value all become 50 ms.
      // The timer covers all attempts and the waits between them, not each attempt alone.
      hardTimeoutWork_ = clock_.scheduleAfter(std::max<std::chrono::nanoseconds>(hardTimeout, kMinimumHardTimeout),
                                              timeoutExecutor_, [weak = weak_from_this(), token = request->token] {
                                                if (auto lane = weak.lock()) lane->expire(token);
                                              });
    }
  }
  // The completion was not moved into the request on this path, so it is still here to report the
  // refusal. It goes through the scheduler, not inline, so the caller is not re-entered from its
  // own start call.
  if (refusal) {
    schedule([completion = std::move(completion), kind = *refusal]() mutable {
      if (completion) completion(StartResult{std::nullopt, StartFailure{kind, {}, {}}});
    });
    return std::nullopt;
  }
  queue_.post([weak = weak_from_this(), request] {
    if (auto lane = weak.lock()) lane->runAttempt(request, 1);
  });
  return request->token;
}

void AudioCaptureControlLane::prepare() {
  queue_.post([weak = weak_from_this()] {
    // Whatever the backend throws here is discarded, and no phase changes: a failed preparation
    // leaves a later start to do the work itself.
    if (auto lane = weak.lock()) (void)AudioSafety::perform([&] { lane->backend_->prepare(); });
  });
}

// Reports the timeout while the backend may still be starting. The lane becomes abandoning, not
// idle, so a new start made from the timedOut completion can still be refused as busy until the
// backend answers and finishStart settles the phase.
void AudioCaptureControlLane::expire(Token token) {
  StartCompletion completion;
  {
    std::lock_guard guard(lock_);
    // A start that finished, was cancelled or was stopped just before the timer ran no longer
    // matches, and the expiry does nothing.
    if (!isPhaseLocked(PhaseKind::starting, token)) return;
    phase_ = Phase{PhaseKind::abandoning, token, nullptr, {}};
    hardTimeoutWork_ = TimerHandle();
    // Taking the completion out of the request keeps finishStart from reporting the same start
    // again.
    if (startInFlight_ && startInFlight_->token == token) completion = std::move(startInFlight_->completion);
  }
  schedule([completion = std::move(completion), token]() mutable {
    if (completion) completion(StartResult{token, StartFailure{StartFailure::Kind::timedOut, {}, {}}});
  });
}

// Makes one try, counted from 1, after three checks: the old candidates are proven ended, the
// start is still wanted, and its authorization is live. Each check that fails goes through
// finishStart, because only that step takes the lane out of starting or abandoning.
void AudioCaptureControlLane::runAttempt(std::shared_ptr<StartRequest> request, int attempt) {
  RORIDUD_CHECK_SEQUENCE(queueSequence_);
  if (request->afterPoison) {
    // A sound server that froze kept the last capture unproven; once it answers again (or was replaced) the old
    // stream's end proves the stop late, and the microphone is usable without a restart.
    bool lifted = false;
    (void)AudioSafety::perform([&] { lifted = backend_->liftQuarantineIfProven(); });
    // No proof, or an exception while asking, sends the lane back to poisoned, and the caller gets
    // restartRequired.
    if (!lifted) {
      finishStart(std::move(request), LaneStartError::retirementUnproved("quarantine_unproven"));
      return;
    }
    // The proof holds for the whole start, so retries skip this question.
    request->afterPoison = false;
  }
  bool moved = false;
  {
    std::lock_guard guard(lock_);
    moved = !isPhaseLocked(PhaseKind::starting, request->token);
  }
  if (moved) {
    // The start was abandoned before this try, so the error reaches no start completion. It serves
    // to bring the lane from abandoning back to idle and to answer waiting stops with stopped.
    finishStart(std::move(request), LaneStartError::unstableStartup(std::string(capture_start_code::startCancelled)));
    return;
  }
  // A missing authorization counts as a revoked one. The later steps rely on this check when they
  // use the pointer without testing it.
  if (!request->authorization || !request->authorization->isLive()) {
    finishStart(std::move(request),
                LaneStartError::admissionRevoked(std::string(capture_start_code::outputStartedBeforeBackendStart)));
    return;
  }
  // The answer owns the request but holds the lane weakly, so a backend that answers late does not
  // keep the lane alive.
  auto answer = [weak = weak_from_this(), request, attempt](AudioCaptureStartOutcome outcome) mutable {
    if (auto lane = weak.lock()) lane->attemptFinished(std::move(request), attempt, std::move(outcome));
  };
  // The backend answers on this queue. One that throws broke its contract; its failure is reported like any
  // other plain graph failure, with the exception's name as the text.
  auto thrown = AudioSafety::perform(
      [&] { backend_->startCandidate(request->authorization, request->onBuffer, queue_, gone_.token(), std::move(answer)); });
  if (thrown) {
    attemptFinished(request, attempt,
                    LaneStartError::graphFailure(*thrown, std::string(capture_start_code::backendThrew)));
  }
}

// Sorts one backend answer into three ways on: a candidate goes to finishStart or is retired, a
// lasting error ends the start, and a passing error arms a timer for the next try.
void AudioCaptureControlLane::attemptFinished(std::shared_ptr<StartRequest> request, int attempt,
                                              StartOutcome outcome) {
  RORIDUD_CHECK_SEQUENCE(queueSequence_);
  if (auto* candidate = std::get_if<std::shared_ptr<AudioCaptureCandidate>>(&outcome)) {
    // Output may have begun while the backend was opening the microphone, so a candidate whose
    // authorization died meanwhile is not handed over.
    if (request->authorization->isLive()) {
      finishStart(std::move(request), std::move(outcome));
      return;
    }
    bool proved = false;
    (void)AudioSafety::perform([&] { proved = backend_->retireCandidateProvingStop(*candidate); });
    // The revocation is reported only when the stop was proven. Otherwise the unproved error
    // poisons the lane, since the candidate may still be capturing.
    finishStart(std::move(request),
                proved ? LaneStartError::admissionRevoked(
                             std::string(capture_start_code::outputStartedDuringCandidateStart))
                       : LaneStartError::retirementUnproved("acoustic_revocation_retirement_unproved"));
    return;
  }
  // Armed for every failed try, whether or not another one follows.
  scheduleRetiredCandidateReap();
  // The candidate case returned above, so the outcome holds an error and the pointer is not null.
  const AudioCaptureBackendStartError& error = *laneStartError(outcome);
  using ErrorKind = AudioCaptureBackendStartError::Kind;
  if (error.kind != ErrorKind::unstableStartup && error.kind != ErrorKind::transient) {
    finishStart(std::move(request), std::move(outcome));
    return;
  }
  // A step that failed for a passing reason (a server that answered too late, a stream failed as the one before
  // it closed) is tried again like an unstable start: the press that asked for the microphone still waits.
  const std::string tried = "（attempt=" + std::to_string(attempt) + ", reason=" + error.reason + "）";
  Log::write(error.kind == ErrorKind::transient ? "麦克风启动步骤暂未成功" + tried + "；稍后再试"
                                                : "麦克风候选启动未稳定" + tried + "；已串行退役");
  // With three attempts allowed, a failure of attempt 1 waits 200 ms, one of attempt 2 waits 350
  // ms, and one of attempt 3 ends the start. The delay index, attempt - 1, therefore stays at 0 or
  // 1.
  bool ends = attempt >= kMaximumAttempts;
  if (!ends) {
    std::lock_guard guard(lock_);
    ends = !isPhaseLocked(PhaseKind::starting, request->token);
  }
  if (ends) {
    finishStart(std::move(request), std::move(outcome));
    return;
  }
  std::lock_guard guard(lock_);
  const auto delay = kUnstableStartupRetryDelays[attempt - 1];
  // The timer fires on the lane's queue, where runAttempt must run. It keeps this try's error so
  // that a start abandoned during the wait can still be finished.
  keepTimerLocked(clock_.scheduleAfter(
      delay, queue_, [weak = weak_from_this(), request, attempt, outcome = std::move(outcome)]() mutable {
        auto lane = weak.lock();
        if (!lane) return;
        bool moved = false;
        {
          std::lock_guard guard(lane->lock_);
          // The phase is read again because a cancel, stop or timeout may have come during the
          // delay. Simply returning then would leave the lane abandoning, with each later start
          // refused as busy and waiting stops unanswered.
          moved = !lane->isPhaseLocked(PhaseKind::starting, request->token);
        }
        if (moved) {
          lane->finishStart(std::move(request), std::move(outcome));
        } else {
          lane->runAttempt(std::move(request), attempt + 1);
        }
      }));
}

// Settles a start once the backend has nothing more outstanding for it. A lane still starting gets
// the result and reports it; an abandoning lane gets only its end, with the answer for the stops
// that waited.
void AudioCaptureControlLane::finishStart(std::shared_ptr<StartRequest> request, StartOutcome outcome) {
  RORIDUD_CHECK_SEQUENCE(queueSequence_);
  const Token token = request->token;
  if (const auto* error = laneStartError(outcome)) {
    const bool unproved = error->kind == AudioCaptureBackendStartError::Kind::retirementUnproved;
    // Only an unproven retirement poisons the lane; after any other error it is idle and can start
    // again.
    const PhaseKind after = unproved ? PhaseKind::poisoned : PhaseKind::idle;
    std::vector<StopCompletion> waiters;
    StartCompletion completion;
    bool tookWaiters = false;
    {
      std::lock_guard guard(lock_);
      if (isPhaseLocked(PhaseKind::starting, token)) {
        phase_ = Phase{after, {}, nullptr, {}};
        hardTimeoutWork_.cancel();
        hardTimeoutWork_ = TimerHandle();
        // Taken under the same lock as the phase change, so the timeout either came first and took
        // it, or finds the phase changed and returns.
        completion = std::move(request->completion);
      } else if (isPhaseLocked(PhaseKind::abandoning, token)) {
        // A cancel or timeout leaves this list empty unless a stop came too; the start's own
        // completion is not run on this branch.
        waiters = std::move(phase_.waiters);
        tookWaiters = true;
        phase_ = Phase{after, {}, nullptr, {}};
      }
      if (startInFlight_ == request) startInFlight_.reset();
    }
    if (tookWaiters && !waiters.empty()) {
      publishStopped(std::move(waiters), unproved ? StopResult::stopUnproved : StopResult::stopped);
    }
    if (completion) {
      // For an unproven stop the caller learns only that a restart is required; the backend's
      // description and reason are passed on for the other errors.
      StartFailure failure = unproved ? StartFailure{StartFailure::Kind::restartRequired, {}, {}}
                                      : StartFailure{StartFailure::Kind::backend, error->errorDescription(), error->reason};
      schedule([completion = std::move(completion), token, failure = std::move(failure)]() mutable {
        completion(StartResult{token, std::move(failure)});
      });
    }
    return;
  }

  auto candidate = std::get<std::shared_ptr<AudioCaptureCandidate>>(std::move(outcome));
  StartCompletion completion;
  bool accepted = false;
  {
    std::lock_guard guard(lock_);
    // The decision and the installation share one lock, so a stop comes either before them and
    // abandons the start, or after them and finds an active candidate to retire.
    if (isPhaseLocked(PhaseKind::starting, token)) {
      phase_ = Phase{PhaseKind::active, token, candidate, {}};
      hardTimeoutWork_.cancel();
      hardTimeoutWork_ = TimerHandle();
      completion = std::move(request->completion);
      accepted = true;
    }
    if (startInFlight_ == request) startInFlight_.reset();
  }
  if (!accepted) {
    // Abandoned (timed out, cancelled or stopped) while the backend was starting: retire the late candidate; its
    // retirement decides whether the lane may start again.
    const bool proved = retireOnControlLane(candidate);
    // Waiters are collected after the retirement, not before it, so a stop that arrives while the
    // backend is working is answered too.
    std::vector<StopCompletion> waiters;
    {
      std::lock_guard guard(lock_);
      if (isPhaseLocked(PhaseKind::abandoning, token)) {
        waiters = std::move(phase_.waiters);
        phase_ = Phase{proved ? PhaseKind::idle : PhaseKind::poisoned, {}, nullptr, {}};
      }
    }
    if (!waiters.empty()) publishStopped(std::move(waiters), proved ? StopResult::stopped : StopResult::stopUnproved);
    return;
  }
  // Installed once the phase is active, since changes reported in any other phase are ignored. It
  // also comes before the success is scheduled, so the owner hears of the capture only after the
  // backend was given the handler.
  installConfigurationHandler(token, candidate);
  schedule([completion = std::move(completion), token]() mutable {
    if (completion) completion(StartResult{token, std::nullopt});
  });
}

void AudioCaptureControlLane::installConfigurationHandler(Token token,
                                                          const std::shared_ptr<AudioCaptureCandidate>& candidate) {
  AudioCaptureBackend::ConfigurationHandler handler =
      [weak = weak_from_this(), weakCandidate = std::weak_ptr(candidate), token](
          AudioCaptureConfigurationChange change) {
        auto lane = weak.lock();
        if (!lane) return;
        // The backend reports from a thread of its own, which it joins when it is destroyed: the reference taken
        // here is let go on the lane's queue, so that it is never the last one dropped on that thread.
        Executor& queue = lane->queue_;
        queue.post([keep = std::move(lane), weak, weakCandidate, token, change]() mutable {
          // The reference is dropped first and the weak one locked again. If this was the last
          // reference, the lane is destroyed here on the queue, the second lock fails, and the
          // change is ignored.
          keep.reset();
          auto lane = weak.lock();
          auto candidate = weakCandidate.lock();
          if (lane && candidate) lane->handleConfigurationChange(token, candidate, change);
        });
      };
  (void)AudioSafety::perform([&] { backend_->installConfigurationHandler(std::move(handler), candidate); });
}

// Acts only on the phase that belongs to this token, so a late cancel for an old capture cannot
// touch a newer one. A lane already stopping or abandoning returns false, as its end is under way.
bool AudioCaptureControlLane::cancel(Token token) {
  std::shared_ptr<AudioCaptureCandidate> retire;
  {
    std::lock_guard guard(lock_);
    if (isPhaseLocked(PhaseKind::active, token)) {
      retire = phase_.candidate;
      phase_ = Phase{PhaseKind::stopping, token, retire, {}};
      hardTimeoutWork_.cancel();
      hardTimeoutWork_ = TimerHandle();
    } else if (isPhaseLocked(PhaseKind::starting, token)) {
      // Nothing is posted: the attempt or retry timer still outstanding reaches finishStart, which
      // retires a late candidate. The start's completion stays in the request and is never run.
      phase_ = Phase{PhaseKind::abandoning, token, nullptr, {}};
      hardTimeoutWork_.cancel();
      hardTimeoutWork_ = TimerHandle();
      return true;
    } else {
      return false;
    }
  }
  scheduleRetirement(token, std::move(retire));
  return true;
}

// Files the completion with the phase, or answers at once when there is nothing to wait for. Only
// an active capture needs a retirement posted from here.
void AudioCaptureControlLane::stop(StopCompletion completion) {
  std::shared_ptr<AudioCaptureCandidate> retire;
  Token token;
  std::optional<StopResult> answerNow;
  {
    std::lock_guard guard(lock_);
    hardTimeoutWork_.cancel();
    hardTimeoutWork_ = TimerHandle();
    switch (phase_.kind) {
      case PhaseKind::active:
        token = phase_.token;
        retire = phase_.candidate;
        phase_.kind = PhaseKind::stopping;
        phase_.waiters.push_back(std::move(completion));
        break;
      case PhaseKind::starting:
        // Changing only the kind keeps the token, by which finishStart recognises its own start
        // when it comes to answer the waiters.
        phase_.kind = PhaseKind::abandoning;
        phase_.waiters.push_back(std::move(completion));
        break;
      case PhaseKind::abandoning:
      case PhaseKind::stopping:
        // Several stops share one retirement and get the same answer; the candidate is not retired
        // again.
        phase_.waiters.push_back(std::move(completion));
        break;
      case PhaseKind::idle:
        answerNow = StopResult::nothingToStop;
        break;
      case PhaseKind::poisoned:
        // The kept candidates are still unproven, so this answer differs from the nothingToStop of
        // an idle lane.
        answerNow = StopResult::stopUnproved;
        break;
    }
  }
  if (answerNow) {
    std::vector<StopCompletion> single;
    single.push_back(std::move(completion));
    publishStopped(std::move(single), *answerNow);
  }
  if (retire) scheduleRetirement(token, std::move(retire));
}

// The caller must already have moved the phase to stopping with this token, or the result is
// thrown away.
void AudioCaptureControlLane::scheduleRetirement(Token token, std::shared_ptr<AudioCaptureCandidate> candidate) {
  queue_.post([weak = weak_from_this(), token, candidate = std::move(candidate)] {
    auto lane = weak.lock();
    if (!lane) return;
    const bool proved = lane->retireOnControlLane(candidate);
    std::vector<StopCompletion> waiters;
    {
      std::lock_guard guard(lane->lock_);
      // The lock was free during the retirement, so the phase is checked again before it is
      // overwritten; stops that joined meanwhile are among the waiters taken next.
      if (!lane->isPhaseLocked(PhaseKind::stopping, token)) return;
      waiters = std::move(lane->phase_.waiters);
      lane->phase_ = Phase{proved ? PhaseKind::idle : PhaseKind::poisoned, {}, nullptr, {}};
    }
    if (!waiters.empty()) {
      lane->publishStopped(std::move(waiters), proved ? StopResult::stopped : StopResult::stopUnproved);
    }
  });
}

// Asks the backend to prove the stop and arms the reap whatever the answer. The caller turns the
// result into idle or poisoned.
bool AudioCaptureControlLane::retireOnControlLane(const std::shared_ptr<AudioCaptureCandidate>& candidate) {
  RORIDUD_CHECK_SEQUENCE(queueSequence_);
  bool proved = false;
  // A backend that throws here has proven nothing.
  (void)AudioSafety::perform([&] { proved = backend_->retireCandidateProvingStop(candidate); });
  scheduleRetiredCandidateReap();
  return proved;
}

void AudioCaptureControlLane::scheduleRetiredCandidateReap() {
  std::lock_guard guard(lock_);
  keepTimerLocked(clock_.scheduleAfter(kRetiredCandidateReapDelay, queue_, [weak = weak_from_this()] {
    if (auto lane = weak.lock()) (void)AudioSafety::perform([&] { lane->backend_->reapRetiredCandidates(); });
  }));
}

// All waiters run in one scheduled job, in the order in which they asked; empty completions are
// skipped.
void AudioCaptureControlLane::publishStopped(std::vector<StopCompletion> waiters, StopResult result) {
  schedule([waiters = std::move(waiters), result]() mutable {
    for (auto& waiter : waiters) {
      if (waiter) waiter(result);
    }
  });
}

// Asks the owner whether to go on, then has the backend resume the same candidate. Refusal,
// failure and a lost server all end in failConfigurationChange.
void AudioCaptureControlLane::handleConfigurationChange(Token token,
                                                        const std::shared_ptr<AudioCaptureCandidate>& candidate,
                                                        AudioCaptureConfigurationChange change) {
  RORIDUD_CHECK_SEQUENCE(queueSequence_);
  ConfigurationChangeReceipt receipt;
  std::function<bool(ConfigurationChangeReceipt)> ask;
  {
    std::lock_guard guard(lock_);
    // The change was posted from another thread, so the capture may have ended or been replaced by
    // now. Such a change is dropped before it is counted: the first accepted change gets
    // continuity 1, and a stale one uses no number.
    if (!isPhaseLocked(PhaseKind::active, token) || phase_.candidate != candidate) return;
    ++continuitySequence_;
    receipt = ConfigurationChangeReceipt{token, change.configurationGeneration, continuitySequence_};
    // Copied so that the owner's callback runs without the lock and may itself call stop or
    // cancel.
    ask = onConfigurationChange_;
  }
  // Without a callback, capture is allowed to continue.
  if (ask && !ask(receipt)) {
    failConfigurationChange(token, candidate, receipt);
    return;
  }
  // Starting from failed makes a backend that throws count as a failed resume.
  auto result = AudioCaptureConfigurationResumeResult::failed;
  (void)AudioSafety::perform([&] { result = backend_->resumeCandidateAfterConfigurationChange(candidate, change); });
  switch (result) {
    case AudioCaptureConfigurationResumeResult::resumed:
      notifyConfigurationChange(&AudioCaptureControlLane::onConfigurationChangeResumed_, receipt);
      break;
    case AudioCaptureConfigurationResumeResult::superseded:
      break;  // the newer change is handled by its own call
    case AudioCaptureConfigurationResumeResult::failed:
      failConfigurationChange(token, candidate, receipt);
      break;
    case AudioCaptureConfigurationResumeResult::serverGone:
      receipt.serverGone = true;
      failConfigurationChange(token, candidate, receipt);
      break;
  }
}

// Ends the capture if it is still this one, then reports the failure in either case, even when a
// stop already owns the retirement.
void AudioCaptureControlLane::failConfigurationChange(Token token,
                                                      const std::shared_ptr<AudioCaptureCandidate>& candidate,
                                                      ConfigurationChangeReceipt receipt) {
  bool retires = false;
  {
    std::lock_guard guard(lock_);
    if (isPhaseLocked(PhaseKind::active, token) && phase_.candidate == candidate) {
      // The waiter list starts empty, but a stop made during the retirement below can join it.
      phase_ = Phase{PhaseKind::stopping, token, candidate, {}};
      retires = true;
    }
  }
  // A stop or cancel that came first (the engine may stop from inside its configuration callback) already owns
  // the retirement and answers its waiters; retiring the candidate twice would ask the graph to stop again.
  if (retires) {
    const bool proved = retireOnControlLane(candidate);
    std::vector<StopCompletion> waiters;
    {
      std::lock_guard guard(lock_);
      if (isPhaseLocked(PhaseKind::stopping, token) && phase_.candidate == candidate) {
        waiters = std::move(phase_.waiters);
        phase_ = Phase{proved ? PhaseKind::idle : PhaseKind::poisoned, {}, nullptr, {}};
      }
    }
    if (!waiters.empty()) {
      publishStopped(std::move(waiters), proved ? StopResult::stopped : StopResult::stopUnproved);
    }
  }
  // Scheduled after the stop answers, so the phase has already left active by the time the
  // notification is queued.
  notifyConfigurationChange(&AudioCaptureControlLane::onConfigurationChangeFailed_, receipt);
}

// Takes a pointer to the member instead of a copy of the callback, so the member is read under the
// lock when the job runs. If the lane is gone by then, nothing is notified.
void AudioCaptureControlLane::notifyConfigurationChange(
    std::function<void(ConfigurationChangeReceipt)> AudioCaptureControlLane::*callback,
    ConfigurationChangeReceipt receipt) {
  schedule([weak = weak_from_this(), callback, receipt] {
    auto lane = weak.lock();
    if (!lane) return;
    std::function<void(ConfigurationChangeReceipt)> notify;
    {
      std::lock_guard guard(lane->lock_);
      notify = (*lane).*callback;
    }
    if (notify) notify(receipt);
  });
}

// Races a queue step against a timer, with the gate letting one of them answer. The timer runs on
// another executor, so the caller can be answered even while the backend blocks the queue.
void AudioCaptureControlLane::activateDelivery(Token token,
                                               std::shared_ptr<AudioCaptureStartupAuthorization> authorization,
                                               AudioCaptureBackend::PrepareStep prepare,
                                               std::chrono::nanoseconds timeout, ActivationCompletion completion) {
  auto gate = std::make_shared<LaneActivationCompletionGate>();
  gate->completion = std::move(completion);
  auto finish = [weak = weak_from_this(), gate](bool value) {
    auto claimed = gate->claim();
    if (!claimed) return;
    gate->timeout.cancel();
    if (auto lane = weak.lock()) {
      lane->schedule([claimed = std::move(claimed), value]() mutable { claimed(value); });
    }
  };
  {
    // The gate's lock is held until the handle is stored, so a timer that fires at once waits in
    // claim until the assignment is done.
    std::lock_guard guard(gate->lock);
    gate->timeout = clock_.scheduleAfter(timeout, timeoutExecutor_, [weak = weak_from_this(), gate, token] {
      auto claimed = gate->claim();
      if (!claimed) return;
      auto lane = weak.lock();
      if (!lane) return;
      // If the backend is still busy activating, this retirement queues behind it. When the
      // activation returns, the phase is no longer active, so it cannot report success, and its
      // own answer finds the gate claimed.
      lane->cancel(token);
      lane->schedule([claimed = std::move(claimed)]() mutable { claimed(false); });
    });
  }
  {
    std::lock_guard guard(lock_);
    // Kept with the lane's other timers so that the destructor cancels it too.
    keepTimerLocked(gate->timeout);
  }
  queue_.post([weak = weak_from_this(), token, authorization = std::move(authorization), prepare = std::move(prepare),
               finish = std::move(finish)]() mutable {
    auto lane = weak.lock();
    if (!lane) return;
    if (!authorization || !authorization->isLive()) {
      // A failed activation does not leave a silent capture running: the capture is cancelled
      // before false is reported.
      lane->cancel(token);
      finish(false);
      return;
    }
    std::shared_ptr<AudioCaptureCandidate> candidate;
    {
      std::lock_guard guard(lane->lock_);
      // Any other phase, or another token, leaves the candidate empty, which is handled as a
      // refusal.
      if (lane->isPhaseLocked(PhaseKind::active, token)) candidate = lane->phase_.candidate;
    }
    if (!candidate) {
      lane->cancel(token);
      finish(false);
      return;
    }
    bool ok = false;
    (void)AudioSafety::perform([&] { ok = lane->backend_->activateCandidateDelivery(candidate, std::move(prepare)); });
    bool same = false;
    {
      std::lock_guard guard(lane->lock_);
      // A stop, cancel or timeout can come while the backend activates, so its success alone is
      // not enough; the same candidate must still be active.
      same = lane->isPhaseLocked(PhaseKind::active, token) && lane->phase_.candidate == candidate;
    }
    if (ok && authorization->isLive() && same) {
      finish(true);
      return;
    }
    lane->cancel(token);
    finish(false);
  });
}

// A change already being handled keeps the callback it copied; the new one serves the next change.
void AudioCaptureControlLane::setOnConfigurationChange(std::function<bool(ConfigurationChangeReceipt)> callback) {
  std::lock_guard guard(lock_);
  onConfigurationChange_ = std::move(callback);
}

void AudioCaptureControlLane::setOnConfigurationChangeResumed(
    std::function<void(ConfigurationChangeReceipt)> callback) {
  std::lock_guard guard(lock_);
  onConfigurationChangeResumed_ = std::move(callback);
}

void AudioCaptureControlLane::setOnConfigurationChangeFailed(std::function<void(ConfigurationChangeReceipt)> callback) {
  std::lock_guard guard(lock_);
  onConfigurationChangeFailed_ = std::move(callback);
}

bool AudioCaptureControlLane::hasStartInFlight() const {
  std::lock_guard guard(lock_);
  // Abandoning counts too, because the backend's answer is still awaited and a new start would be
  // refused.
  return phase_.kind == PhaseKind::starting || phase_.kind == PhaseKind::abandoning;
}

bool AudioCaptureControlLane::hasActiveCapture() const {
  std::lock_guard guard(lock_);
  return phase_.kind == PhaseKind::active;
}

bool AudioCaptureControlLane::isIdle() const {
  std::lock_guard guard(lock_);
  return phase_.kind == PhaseKind::idle;
}

bool AudioCaptureControlLane::isPoisoned() const {
  std::lock_guard guard(lock_);
  // Turns false as soon as a new start is accepted, before the backend has proven anything, and
  // true again if the proof fails.
  return phase_.kind == PhaseKind::poisoned;
}

}  // namespace roridud
