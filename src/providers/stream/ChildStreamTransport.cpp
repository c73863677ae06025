/*
 * Runs one child process per operation and reduces the race between its answer, its exit, the
 * deadline, a failed write and a cancellation to one result. `start` launches the child, enters it
 * in the tables, starts a detached watcher thread, queues the request line and then awaits the
 * launch's gate. The watcher passes output lines to `deliver`, where the classifier's verdict
 * settles the gate, and finishes in `terminate` once the child has exited. Failures that need the
 * child stopped claim the gate first, so one party does the stopping and reports. The watcher and
 * the claimed cleanups hold the transport weakly but the launch strongly, so a caller still gets
 * an answer after the transport is gone.
 */
#include "providers/stream/ChildStreamTransport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "agents/model/SessionProviderError.hpp"
#include "agents/process/ChildOutputPlumbing.hpp"
#include "agents/process/ProviderProcessContainment.hpp"
#include "agents/process/UTF8LineBuffer.hpp"
#include "base/Error.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/Promise.hpp"

namespace roridud {

namespace {

using TransportCase = SessionProviderError::Case;

std::exception_ptr providerError(TransportCase kind, std::string message) {
  return std::make_exception_ptr(SessionProviderError(kind, std::move(message)));
}

std::exception_ptr cancelledError() { return std::make_exception_ptr(Error<AsyncError>(AsyncError::cancelled)); }

// Settles one launch exactly once. After a claim (rejection, timeout, failed write, cancellation) only the
// claimer's `finishFailure` may settle it, so an acceptance or exit that arrives during the claimer's cleanup loses.
class AcceptanceGate {
 public:
  // Settles only while no failure is claimed; `finishFailure` is the reverse and settles only
  // after a claim.
  bool resolve(Outcome<ChildStreamHandle> outcome) { return settle(std::move(outcome), false); }
  bool finishFailure(Outcome<ChildStreamHandle> outcome) { return settle(std::move(outcome), true); }

  // Returns true to a single caller, who must then call `finishFailure`, or the caller of `start`
  // would wait forever.
  bool claimFailure() {
    const std::lock_guard guard(lock_);
    if (settled_ || failureClaimed_) return false;
    failureClaimed_ = true;
    return true;
  }

  [[nodiscard]] bool isOpen() const {
    const std::lock_guard guard(lock_);
    return !settled_ && !failureClaimed_;
  }

  // Stays empty for a launch that failed, which is how `terminate` knows whether there is an
  // accepted run whose end is worth reporting.
  [[nodiscard]] std::optional<ChildStreamHandle> accepted() const {
    const std::lock_guard guard(lock_);
    return accepted_;
  }

  [[nodiscard]] Future<ChildStreamHandle> future() { return promise_.future(); }

 private:
  bool settle(Outcome<ChildStreamHandle> outcome, bool claimed) {
    {
      const std::lock_guard guard(lock_);
      // The claim state must match the kind of settling. After a claim, `resolve` compares true
      // with false and loses, while `finishFailure` compares true with true and goes on.
      if (settled_ || failureClaimed_ != claimed) return false;
      settled_ = true;
      // Taken from a copy, because the outcome itself is moved into the promise below.
      if (outcome.hasValue()) accepted_ = Outcome<ChildStreamHandle>(outcome).value();
    }
    // The promise resumes its waiter by posting, never inline, so settling outside the lock keeps the order.
    (void)promise_.trySettle(std::move(outcome));
    return true;
  }

  mutable std::mutex lock_;
  bool settled_ = false;
  bool failureClaimed_ = false;
  std::optional<ChildStreamHandle> accepted_;
  Promise<ChildStreamHandle> promise_;
};

enum CleanupReason { timeoutReason, writeReason, cancelReason };

}  // namespace

// Shared by `start`, the watcher, the writer's callback, the cancellation handler and any cleanup
// thread, so the pipes and the gate last until the final one of them lets go.
struct ChildStreamTransport::Launch {
  Launch(std::size_t maximumLineBytes, ChildStreamMessages texts)
      : drainBound(maximumLineBytes), lineBuffer(maximumLineBytes), messages(std::move(texts)) {}

  // The launch keeps its own texts: a cleanup may still have to report after the transport is gone.
  std::size_t drainBound;
  std::string handleID;
  std::optional<ProviderDispatchProcessIdentity> dispatchIdentity;
  std::shared_ptr<ChildProcess> process;
  ChildPipe input;
  ChildPipe output;
  std::unique_ptr<BoundedChildOutputDrain> drain;
  UTF8LineBuffer lineBuffer;
  ChildStreamMessages messages;
  // Its lock and `closed` flag decide between ordinary reads and the final drain, which may come
  // from the watcher or from `failLaunch`.
  ChildOutputReadGate readGate;
  AcceptanceGate gate;
  Classifier classify;
  RecordSink onRecord;
  TerminationSink onTermination;
  // Written before the watcher thread is created and not changed afterwards, so the watcher reads
  // it without a lock.
  std::chrono::steady_clock::time_point acceptanceDeadline;
};

std::shared_ptr<ChildStreamTransport> ChildStreamTransport::make(Configuration configuration) {
  // The private constructor is out of reach of `std::make_shared`. The shared owner made here is
  // what `weak_from_this` and `shared_from_this` depend on.
  return std::shared_ptr<ChildStreamTransport>(new ChildStreamTransport(std::move(configuration)));
}

// The writer's name is read from the member, not from the parameter, which has been moved from by
// then. This relies on `configuration_` being declared before `writer_`.
ChildStreamTransport::ChildStreamTransport(Configuration configuration)
    : configuration_(std::move(configuration)), writer_(configuration_.writerName) {}

bool ChildStreamTransport::hasBlockedRetirements() const {
  const std::lock_guard guard(lock_);
  return !retirementBlockedProcesses_.empty();
}

bool ChildStreamTransport::watchesLaunches() const {
  const std::lock_guard guard(lock_);
  return watchers_ > 0;
}

void ChildStreamTransport::expectTerminationLocked(const std::string& handleID) {
  expectedTerminations_.insert(handleID);
}

void ChildStreamTransport::withdrawExpectedTerminationLocked(const std::string& handleID) {
  expectedTerminations_.erase(handleID);
}

bool ChildStreamTransport::consumeExpectedTerminationLocked(const std::string& handleID) {
  // `erase` returns 1 for a marked handle and 0 otherwise, so testing and removing the mark are
  // one step.
  return expectedTerminations_.erase(handleID) > 0;
}

// Works in three steps so that the process checks run without `lock_`: copy the table, find the
// groups that are gone, then remove those entries. It throws while any blocked entry remains.
void ChildStreamTransport::assertNoBlockedRetirements() {
  std::unordered_map<std::string, std::shared_ptr<ChildProcess>> blocked;
  {
    const std::lock_guard guard(lock_);
    blocked = retirementBlockedProcesses_;
  }
  std::vector<std::pair<std::string, std::shared_ptr<ChildProcess>>> gone;
  for (const auto& [handleID, process] : blocked) {
    if (!ProviderProcessContainment::hasLiveEffectTree(process)) gone.emplace_back(handleID, process);
  }
  const std::lock_guard guard(lock_);
  for (const auto& [handleID, process] : gone) {
    const auto entry = retirementBlockedProcesses_.find(handleID);
    // The table may have changed while the lock was free, so an entry goes only if it still holds
    // the process that was checked.
    if (entry != retirementBlockedProcesses_.end() && entry->second == process) retirementBlockedProcesses_.erase(entry);
  }
  // Tests the table and not the earlier copy, so a group blocked during the checks also refuses
  // this launch.
  if (!retirementBlockedProcesses_.empty()) {
    throw SessionProviderError(TransportCase::unavailable, configuration_.messages.retirementNotProven);
  }
}

// With the default graces the rungs add up to 0.75 + 0.75 + 0.5 = 2 seconds of blocking, so call
// it without `lock_`.
bool ChildStreamTransport::stopSequence(const std::shared_ptr<ChildProcess>& process) const {
  const ProviderProcessContainment::StopRung rungs[] = {{SIGINT, configuration_.interruptGrace},
                                                       {SIGTERM, configuration_.terminateGrace},
                                                       {SIGKILL, configuration_.killGrace}};
  return ProviderProcessContainment::climbStopLadder(process, rungs);
}

// Writing the same handle twice is harmless, and `assertNoBlockedRetirements` drops the entry once
// the group is gone.
void ChildStreamTransport::blockLaunches(const std::string& handleID, const std::shared_ptr<ChildProcess>& process) {
  const std::lock_guard guard(lock_);
  retirementBlockedProcesses_[handleID] = process;
}

Task<ChildStreamHandle> ChildStreamTransport::start(Operation operation) {
  {
    const std::lock_guard guard(lock_);
    // An early refusal only; the check that counts against a concurrent shutdown comes after the
    // launch, where the run is registered.
    if (closed_) throw SessionProviderError(TransportCase::unavailable, configuration_.messages.couldNotLaunch);
  }
  assertNoBlockedRetirements();

  auto launch = std::make_shared<Launch>(configuration_.maximumLineBytes, configuration_.messages);
  launch->handleID = Uuid::random().lowercaseString();
  launch->input = ChildPipe::make();
  launch->output = ChildPipe::make();
  launch->drain = std::make_unique<BoundedChildOutputDrain>(launch->output.read.get());
  launch->classify = std::move(operation.classify);
  launch->onRecord = std::move(operation.onRecord);
  launch->onTermination = std::move(operation.onTermination);
  launch->dispatchIdentity = operation.dispatchIdentity;

  std::string frame = operation.request.encoded();
  // Measured before the newline is added. With the default bound, a frame of 4,194,303 bytes
  // passes and is sent as 4,194,304, while one of 4,194,304 is refused.
  if (frame.size() >= configuration_.maximumInputBytes) {
    throw SessionProviderError(TransportCase::malformedResponse, configuration_.messages.requestTooLarge);
  }
  frame.push_back('\n');

  // Reserves the identity before any child exists, so two operations cannot both launch for it.
  // The entry outlives a failure further down: a retirement, a release or a confirmed rejection
  // removes it.
  if (operation.dispatchIdentity) {
    const std::lock_guard guard(lock_);
    if (pendingDispatchProcesses_.contains(*operation.dispatchIdentity)) {
      throw SessionProviderError(TransportCase::processFailed, configuration_.messages.identityInFlight);
    }
    pendingDispatchProcesses_[*operation.dispatchIdentity] = PendingDispatchProcess{launch->handleID, nullptr};
  }
  // The last point at which the operation can be refused without having a child to stop.
  operation.cancellation.throwIfCancelled();
  if (operation.checkBeforeLaunch) operation.checkBeforeLaunch();

  try {
    // Standard error shares the output pipe, so plain diagnostics can appear between the JSON
    // records; `deliver` skips what does not parse.
    launch->process = ChildProcess::launch({.executable = operation.executable,
                                            .arguments = operation.arguments,
                                            .workingDirectory = operation.cwd,
                                            .standardInput = launch->input.read.get(),
                                            .standardOutput = launch->output.write.get(),
                                            .standardError = launch->output.write.get()});
  } catch (const std::exception&) {
    // Does not return. With no process set there is nothing to stop, and the caller gets the
    // `couldNotLaunch` text.
    launchFailureCleanup(*launch);
  }
  if (operation.dispatchIdentity) {
    const std::lock_guard guard(lock_);
    const auto pending = pendingDispatchProcesses_.find(*operation.dispatchIdentity);
    // The identity may have been released, and even reserved again, while the lock was free. The
    // handle check keeps this child out of another operation's entry.
    if (pending != pendingDispatchProcesses_.end() && pending->second.handleID == launch->handleID) {
      pending->second.process = launch->process;
    }
  }
  // Stops are aimed at the child's whole process group, so a child without a group of its own
  // cannot be run under these rules and is killed at once.
  if (!ProviderProcessContainment::hasIsolatedProcessGroup(launch->process)) {
    ProviderProcessContainment::send(SIGKILL, launch->process);
    (void)ProviderProcessContainment::waitForExit(launch->process, 0.5);
    launchFailureCleanup(*launch);
  }
  // As long as the parent holds the output's write end, the pipe cannot reach end of file,
  // whatever the child does.
  ChildPipeLifecycle::closeUnusedParentEnds(launch->input, launch->output);
  if (configuration_.processLaunchObserver) {
    try {
      configuration_.processLaunchObserver(launch->process->pid(), launch->handleID);
    } catch (...) {
      launchFailureCleanup(*launch);
    }
  }
  bool quitting = false;
  {
    const std::lock_guard guard(lock_);
    // Launched while the quit began: the shutdown did not see it, so it ends here.
    quitting = closed_;
    // `shutdown` sets `closed_` and collects `active_` under this same lock, so a launch is either
    // in its list or sees the flag here. The watcher is counted before its thread exists, so a
    // shutdown cannot miss it.
    if (!quitting) {
      active_[launch->handleID] = ActiveRun{launch->process};
      ++watchers_;
    }
  }
  if (quitting) launchFailureCleanup(*launch);

  // The watcher reads the output, arms the acceptance timer and notices the end; it starts before the request is
  // written, so an early answer is never missed.
  launch->acceptanceDeadline = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(configuration_.acceptanceTimeout));
  (void)::fcntl(launch->output.read.get(), F_SETFL, ::fcntl(launch->output.read.get(), F_GETFL) | O_NONBLOCK);
  std::thread([self = weak_from_this(), launch] { watchLaunch(self, launch); }).detach();

  int duplicate = -1;
  do {
    // The writer gets a descriptor of its own, which lets `start` close the original below. The
    // child sees end of input only when both are closed, and close-on-exec keeps the duplicate out
    // of children launched later.
    duplicate = ::fcntl(launch->input.write.get(), F_DUPFD_CLOEXEC, 0);
  } while (duplicate < 0 && errno == EINTR);
  if (duplicate < 0) inputSetupFailure(*launch);
  try {
    // The callback holds the transport weakly, since a strong reference stored in the transport's
    // own writer would keep the transport alive through itself.
    writer_.enqueue(std::move(frame), duplicate, BoundedChildStdinWriter::deadline(configuration_.inputWriteTimeout),
                    [self = weak_from_this(), launch](std::optional<ChildStdinWriteError> failure) {
                      if (failure) {
                        claimAndCleanUp(self, launch, writeReason);
                      } else if (const auto transport = self.lock();
                                 transport && transport->configuration_.inputWrittenObserver) {
                        transport->configuration_.inputWrittenObserver();
                      }
                    });
  } catch (const std::exception&) {
    inputSetupFailure(*launch);
  }
  // `release` gives up ownership before the close, so the pipe object does not close the same
  // descriptor number a second time.
  if (::close(launch->input.write.release()) != 0) inputSetupFailure(*launch);

  Future<ChildStreamHandle> accepted = launch->gate.future();
  // A cancellation handler must not block: the stop runs on a thread of its own.
  CancellationRegistration registration = operation.cancellation.onCancel(
      [self = weak_from_this(), launch] { claimAndCleanUp(self, launch, cancelReason); });
  // The cancellation registration is a local of this coroutine and so stays alive for the whole
  // wait.
  co_return co_await std::move(accepted);
}

// Runs on the watcher thread, which keeps the records in order. If one batch holds an accepting
// record and then a rejecting one, the first settles the gate and the second reaches `onRecord`
// but not the classifier.
void ChildStreamTransport::deliver(const std::weak_ptr<ChildStreamTransport>& self, Launch& launch,
                                   const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    JSONValue record;
    try {
      record = JSONValue::parse(line);
    } catch (const std::exception&) {
      continue;
    }
    // Comes before the verdict, so the sink has seen the accepting record before the caller of
    // `start` can resume.
    if (launch.onRecord) launch.onRecord(record);
    // This only saves needless classifying. A timeout may claim the gate right after it, and then
    // `resolve` or `reject` loses at the gate itself.
    if (!launch.classify || !launch.gate.isOpen()) continue;
    ChildStreamVerdict verdict = launch.classify(record);
    if (verdict.kind == ChildStreamVerdict::Kind::accept) {
      (void)launch.gate.resolve(Outcome<ChildStreamHandle>::success(ChildStreamHandle{launch.handleID, record}));
    } else if (verdict.kind == ChildStreamVerdict::Kind::reject) {
      reject(self, launch, std::move(verdict.rejection));
    }
  }
}

// Blocks the watcher for the length of the stop. The provider's own error is passed on only if the
// stop was confirmed; a transport that is already gone counts as unconfirmed.
void ChildStreamTransport::reject(const std::weak_ptr<ChildStreamTransport>& self, Launch& launch,
                                  std::exception_ptr rejection) {
  if (!launch.gate.claimFailure()) return;
  const auto transport = self.lock();
  bool confirmed = false;
  if (transport) {
    confirmed = transport->stopAndRemove(launch.handleID, launch.process);
    // Only a child proven gone frees its identity for another attempt. After an unconfirmed stop
    // the entry stays, so `retireDispatchProcess` can still find the process.
    if (confirmed && launch.dispatchIdentity) {
      const std::lock_guard guard(transport->lock_);
      const auto pending = transport->pendingDispatchProcesses_.find(*launch.dispatchIdentity);
      if (pending != transport->pendingDispatchProcesses_.end() && pending->second.handleID == launch.handleID) {
        transport->pendingDispatchProcesses_.erase(pending);
      }
    }
  }
  (void)launch.gate.finishFailure(Outcome<ChildStreamHandle>::failure(
      confirmed ? std::move(rejection)
                : providerError(TransportCase::processFailed, launch.messages.rejectedUnconfirmed)));
}

void ChildStreamTransport::claimAndCleanUp(const std::weak_ptr<ChildStreamTransport>& self,
                                           const std::shared_ptr<Launch>& launch, int reason) {
  // Claimed on the calling thread, so a timeout and a cancellation arriving together start one
  // cleanup thread, not two.
  if (!launch->gate.claimFailure()) return;
  std::thread([self, launch, reason] { runClaimedCleanup(self, launch, reason); }).detach();
}

// Settles the gate after the stop attempt, so the caller does not hear of the failure while the
// child is still being stopped.
void ChildStreamTransport::runClaimedCleanup(const std::weak_ptr<ChildStreamTransport>& self,
                                             const std::shared_ptr<Launch>& launch, int reason) {
  const ChildStreamMessages& messages = launch->messages;
  // Held until the end of the function, which keeps the transport and its tables alive during the
  // blocking stop.
  const auto transport = self.lock();
  if (!transport) {
    (void)launch->gate.finishFailure(Outcome<ChildStreamHandle>::failure(
        reason == cancelReason ? cancelledError()
                               : providerError(TransportCase::processFailed, reason == timeoutReason
                                                                                 ? messages.timeoutCleanupUnavailable
                                                                                 : messages.stdinCleanupUnavailable)));
    return;
  }
  const bool confirmed = transport->stopAndRemove(launch->handleID, launch->process);
  std::exception_ptr error;
  // A cancellation reports the same error whether or not the stop was confirmed; a group left
  // alive is still recorded by `stopAndRemove` and blocks later launches.
  if (reason == cancelReason) {
    error = cancelledError();
  } else if (reason == timeoutReason) {
    error = confirmed ? providerError(TransportCase::unavailable, messages.timeoutStopped)
                      : providerError(TransportCase::processFailed, messages.timeoutUnconfirmed);
  } else {
    error = confirmed ? providerError(TransportCase::unavailable, messages.stdinStopped)
                      : providerError(TransportCase::processFailed, messages.stdinUnconfirmed);
  }
  (void)launch->gate.finishFailure(Outcome<ChildStreamHandle>::failure(std::move(error)));
}

// One loop waits for three things: the child's end through its pidfd, output on the pipe, and the
// acceptance deadline.
void ChildStreamTransport::watchLaunch(const std::weak_ptr<ChildStreamTransport>& self,
                                       const std::shared_ptr<Launch>& launch) {
  // However the watch ends, a shutdown waiting for it hears so.
  struct Ended {
    const std::weak_ptr<ChildStreamTransport>& self;
    ~Ended() {
      if (const auto transport = self.lock()) {
        const std::lock_guard guard(transport->lock_);
        --transport->watchers_;
        transport->watchersEnded_.notify_all();
      }
    }
  } ended{self};
  bool reading = true;
  bool timerArmed = true;
  for (;;) {
    // `poll` ignores a negative descriptor, so after the output ends the loop sleeps on the pidfd
    // alone and does not spin on a hung-up pipe.
    pollfd watched[2] = {{launch->process->pidfd(), POLLIN, 0}, {reading ? launch->output.read.get() : -1, POLLIN, 0}};
    int timeout = -1;
    if (timerArmed) {
      const auto left = launch->acceptanceDeadline - std::chrono::steady_clock::now();
      // Rounded up so that the wait does not end early: 0.4 ms left becomes 1 ms, where rounding
      // down would give 0 and a busy loop. A deadline already past gives a negative count, raised
      // to 0.
      timeout = static_cast<int>(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    const int ready = ::poll(watched, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    // Checked even when `poll` reported events, so a child that writes without pause cannot hold
    // off the deadline. After an acceptance the claim fails and nothing is stopped.
    if (timerArmed && std::chrono::steady_clock::now() >= launch->acceptanceDeadline) {
      // Without this, each later `poll` would get a timeout of 0 and return at once.
      timerArmed = false;
      claimAndCleanUp(self, launch, timeoutReason);
    }
    if (ready <= 0) continue;
    // Output is handled before the exit, and an exit seen in the same round leaves any remaining
    // output to the drain in `terminate`.
    if (reading && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      reading = launch->readGate.readAvailable(
          launch->output.read.get(), launch->lineBuffer,
          [&self, &launch](std::vector<std::string> lines) { deliver(self, *launch, lines); });
    }
    if ((watched[0].revents & POLLIN) != 0) {
      terminate(self, *launch);
      return;
    }
  }
}

// The order matters: the group is ended first, then the last output is read and delivered, then
// the tables are updated, and only then are the end and any failure reported.
void ChildStreamTransport::terminate(const std::weak_ptr<ChildStreamTransport>& self, Launch& launch) {
  const auto& process = launch.process;
  bool retired = !ProviderProcessContainment::hasLiveEffectTree(process);
  if (!retired) {
    // The child is gone but its group may not be: these waits are fixed, whatever the graces are.
    const ProviderProcessContainment::StopRung rungs[] = {{SIGTERM, 0.15}, {SIGKILL, 0.5}};
    retired = ProviderProcessContainment::climbStopLadder(process, rungs);
  }
  std::vector<std::string> lastLines;
  launch.readGate.closeAndDrain(launch.output, *launch.drain, static_cast<long long>(launch.drainBound),
                                launch.lineBuffer,
                                {}, [&lastLines](std::vector<std::string> lines) { lastLines = std::move(lines); });
  // These lines can still accept the launch. A child that prints its accepting record and exits at
  // once is accepted here, its end then goes to `onTermination`, and the failure below finds the
  // gate settled.
  deliver(self, launch, lastLines);
  const int status = process->waitForExitStatus();

  bool expected = false;
  const auto transport = self.lock();
  if (transport) {
    const std::lock_guard guard(transport->lock_);
    // The active entry and the expected mark go under one lock. A concurrent stop either marked
    // the handle before this or finds no active run to mark.
    transport->active_.erase(launch.handleID);
    if (!retired) transport->retirementBlockedProcesses_[launch.handleID] = process;
    expected = transport->consumeExpectedTerminationLocked(launch.handleID);
  }
  if (const auto accepted = launch.gate.accepted(); accepted && !expected && launch.onTermination) {
    launch.onTermination(ChildStreamTermination{*accepted, status, retired});
  }
  const ChildStreamMessages& messages = launch.messages;
  std::exception_ptr error;
  // An unproven group outranks the exit status. With the group gone, a non-zero status is a failed
  // process, and a status of 0 without an acceptance is a malformed response.
  if (!retired) {
    error = providerError(TransportCase::processFailed, messages.groupUnconfirmed);
  } else if (status != 0) {
    error = providerError(TransportCase::processFailed, messages.exitedBeforeAcceptance);
  } else {
    error = providerError(TransportCase::malformedResponse, messages.noAcceptance);
  }
  // Handed over whole, here and in the cleanups: a copy kept by this thread would be released after the caller
  // read the error, through a count ThreadSanitizer cannot see (libstdc++ is not instrumented), and reported.
  (void)launch.gate.resolve(Outcome<ChildStreamHandle>::failure(std::move(error)));
}

// For launches not yet in `active_`: no watcher is running, so the stop needs no expected mark.
void ChildStreamTransport::launchFailureCleanup(Launch& launch) {
  bool confirmed = true;
  // A pid of 1 or below must not reach the group signals, because `kill` with -1 addresses every
  // process it is permitted to signal.
  if (launch.process && launch.process->pid() > 1) {
    confirmed = stopSequence(launch.process);
    if (!confirmed) blockLaunches(launch.handleID, launch.process);
  }
  failLaunch(launch, confirmed);
}

// For failures after the watcher has started: the stop goes through `stopAndRemove`, which marks
// the exit as expected. `start` throws without awaiting the gate.
void ChildStreamTransport::inputSetupFailure(Launch& launch) {
  const bool confirmed = stopAndRemove(launch.handleID, launch.process);
  if (!confirmed) blockLaunches(launch.handleID, launch.process);
  failLaunch(launch, confirmed);
}

void ChildStreamTransport::failLaunch(Launch& launch, bool stopConfirmed) {
  ChildPipeLifecycle::closeAll(launch.input);
  {
    // The watcher, when it runs, finds the gate closed and reads nothing more.
    const std::lock_guard guard(launch.readGate.lock);
    // The flag makes the final drain happen once, whichever of this thread and the watcher gets
    // here first.
    if (!launch.readGate.closed) {
      launch.readGate.closed = true;
      (void)launch.drain->drainAndClose(static_cast<long long>(configuration_.maximumLineBytes));
    }
  }
  throw SessionProviderError(TransportCase::processFailed, stopConfirmed ? configuration_.messages.couldNotLaunch
                                                                         : configuration_.messages.launchUnconfirmed);
}

void ChildStreamTransport::shutdown() {
  std::vector<std::pair<std::string, std::shared_ptr<ChildProcess>>> running;
  {
    const std::lock_guard guard(lock_);
    closed_ = true;
    for (auto& [handleID, run] : active_) {
      running.emplace_back(handleID, run.process);
      // Marked before any signal is sent, so the watchers do not report these exits as unexpected.
      expectTerminationLocked(handleID);
    }
    // From here an interrupt finds no active run, and a second shutdown has nothing left to stop.
    active_.clear();
  }
  // Quitting has no time for the interrupt's grace: every group at once, SIGTERM, then SIGKILL.
  std::vector<std::thread> stops;
  stops.reserve(running.size());
  for (auto& [handleID, process] : running) {
    // Capturing `this` is sound because the threads are joined before the function returns.
    // Stopping in parallel keeps the whole quit near one ladder, 0.25 + 0.5 = 0.75 seconds by
    // default, however many children run.
    stops.emplace_back([this, handleID = handleID, process = process] {
      const ProviderProcessContainment::StopRung rungs[] = {{SIGTERM, 0.25}, {SIGKILL, configuration_.killGrace}};
      if (ProviderProcessContainment::climbStopLadder(process, rungs)) return;
      const std::lock_guard guard(lock_);
      retirementBlockedProcesses_[handleID] = process;
    });
  }
  for (std::thread& stop : stops) stop.join();
  // A watcher's last steps (the output's drain, the exit status) are short once its child is gone.
  std::unique_lock lock(lock_);
  (void)watchersEnded_.wait_for(lock, std::chrono::seconds(2), [&] { return watchers_ == 0; });
}

// Takes the run out of `active_` before the stop, so an interrupt arriving meanwhile is refused
// and does not start a second ladder.
bool ChildStreamTransport::stopAndRemove(const std::string& handleID,
                                         const std::shared_ptr<ChildProcess>& fallbackProcess) {
  std::optional<ActiveRun> removed;
  {
    const std::lock_guard guard(lock_);
    if (const auto run = active_.find(handleID); run != active_.end()) {
      removed = std::move(run->second);
      active_.erase(run);
      expectTerminationLocked(handleID);
    }
  }
  // The entry may already have been taken by an interrupt, a shutdown or the watcher; the caller's
  // own pointer still allows the stop to be proven.
  const std::shared_ptr<ChildProcess> process = removed ? removed->process : fallbackProcess;
  const bool confirmed = !process || stopSequence(process);
  if (confirmed) return true;
  const std::lock_guard guard(lock_);
  // The group may have died just after the ladder gave up. Then nothing is put back or blocked,
  // yet the result is still false.
  if (ProviderProcessContainment::hasLiveEffectTree(process)) {
    if (removed) {
      // The run is still alive, so it becomes interruptible again, and its later exit counts as
      // unexpected.
      active_[handleID] = *removed;
      withdrawExpectedTerminationLocked(handleID);
    }
    retirementBlockedProcesses_[handleID] = process;
  }
  return false;
}

// The handle is taken by value because the coroutine still needs it after the wait.
Task<void> ChildStreamTransport::interrupt(std::string handleID) {
  std::optional<ActiveRun> removed;
  {
    const std::lock_guard guard(lock_);
    const auto run = active_.find(handleID);
    // A repeated interrupt finds no active run and leaves the first one's mark alone.
    if (run == active_.end()) {
      throw SessionProviderError(TransportCase::unavailable, configuration_.messages.runNoLongerActive);
    }
    removed = std::move(run->second);
    active_.erase(run);
    expectTerminationLocked(handleID);
  }
  // The ladder blocks for up to two seconds: it runs on a thread of its own, not on the caller's executor.
  Promise<bool> stopped;
  Future<bool> result = stopped.future();
  // The strong reference keeps the transport alive until the ladder has finished, even if the
  // waiting caller goes away.
  std::thread([self = shared_from_this(), process = removed->process, stopped]() mutable {
    (void)stopped.trySettle(Outcome<bool>::success(self->stopSequence(process)));
  }).detach();
  if (co_await std::move(result)) co_return;
  // Only a group that is still alive is made active again, which allows another interrupt; the
  // call fails in both cases.
  if (ProviderProcessContainment::hasLiveEffectTree(removed->process)) {
    const std::lock_guard guard(lock_);
    active_[handleID] = *removed;
    withdrawExpectedTerminationLocked(handleID);
  }
  throw SessionProviderError(TransportCase::processFailed, configuration_.messages.interruptUnconfirmed);
}

// Marks and copies under the lock, stops without it, then takes it again to forget the child. An
// identity that is not recorded gives false.
bool ChildStreamTransport::retireDispatchProcess(const ProviderDispatchProcessIdentity& identity) {
  PendingDispatchProcess pending;
  bool marked = false;
  {
    const std::lock_guard guard(lock_);
    const auto entry = pendingDispatchProcesses_.find(identity);
    if (entry == pendingDispatchProcesses_.end()) return false;
    pending = entry->second;
    if (const auto run = active_.find(pending.handleID);
        run != active_.end() && pending.process && run->second.process == pending.process) {
      // Marked only if the active run is this same process; otherwise no watcher would be left to
      // consume the mark.
      expectTerminationLocked(pending.handleID);
      marked = true;
    }
  }
  // A reservation whose child was never launched has a null process, so there is nothing to stop
  // and the entry is simply removed.
  if (pending.process && ProviderProcessContainment::hasLiveEffectTree(pending.process) &&
      !stopSequence(pending.process)) {
    const std::lock_guard guard(lock_);
    // Withdraws only a mark set by this call; one set by another stop stays.
    if (marked) withdrawExpectedTerminationLocked(pending.handleID);
    return false;
  }
  const std::lock_guard guard(lock_);
  const auto entry = pendingDispatchProcesses_.find(identity);
  // Looked up again because the lock was free during the stop, and a newer operation may hold the
  // identity by now.
  if (entry != pendingDispatchProcesses_.end() && entry->second.handleID == pending.handleID) {
    pendingDispatchProcesses_.erase(entry);
  }
  if (const auto run = active_.find(pending.handleID);
      run != active_.end() && pending.process && run->second.process == pending.process) {
    active_.erase(run);
  }
  // The group is gone, so the block left by an earlier unproven stop is lifted and launches can go
  // on.
  if (const auto blocked = retirementBlockedProcesses_.find(pending.handleID);
      blocked != retirementBlockedProcesses_.end() && blocked->second == pending.process) {
    retirementBlockedProcesses_.erase(blocked);
  }
  return true;
}

// Forgets the link without stopping anything: a child still running goes on, and the identity can
// be used again at once.
void ChildStreamTransport::releaseDispatchProcess(const ProviderDispatchProcessIdentity& identity) {
  const std::lock_guard guard(lock_);
  pendingDispatchProcesses_.erase(identity);
}

}  // namespace roridud
