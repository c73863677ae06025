#include "providers/claude/ClaudeCLIStreamTransport.hpp"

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
#include "base/AppPaths.hpp"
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

// Settles one launch exactly once. After a claim (timeout, failed write, cancellation) only the claimer's
// `finishTimeout` may settle it, so an acceptance or exit that arrives during the claimer's cleanup loses.
class AcceptanceGate {
 public:
  bool resolve(Outcome<ClaudeStreamHandle> outcome) { return settle(std::move(outcome), false); }
  bool finishTimeout(Outcome<ClaudeStreamHandle> outcome) { return settle(std::move(outcome), true); }

  bool claim() {
    const std::lock_guard guard(lock_);
    if (settled_ || timeoutClaimed_) return false;
    timeoutClaimed_ = true;
    return true;
  }

  [[nodiscard]] bool isOpen() const {
    const std::lock_guard guard(lock_);
    return !settled_ && !timeoutClaimed_;
  }

  [[nodiscard]] std::optional<ClaudeStreamHandle> accepted() const {
    const std::lock_guard guard(lock_);
    return accepted_;
  }

  [[nodiscard]] Future<ClaudeStreamHandle> future() { return promise_.future(); }

 private:
  bool settle(Outcome<ClaudeStreamHandle> outcome, bool claimed) {
    {
      const std::lock_guard guard(lock_);
      if (settled_ || timeoutClaimed_ != claimed) return false;
      settled_ = true;
      if (outcome.hasValue()) accepted_ = Outcome<ClaudeStreamHandle>(outcome).value();
    }
    // The promise resumes its waiter by posting, never inline, so settling outside the lock keeps the order.
    (void)promise_.trySettle(std::move(outcome));
    return true;
  }

  mutable std::mutex lock_;
  bool settled_ = false;
  bool timeoutClaimed_ = false;
  std::optional<ClaudeStreamHandle> accepted_;
  Promise<ClaudeStreamHandle> promise_;
};

std::string lowered(const json::Value& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return {};
  std::string text = member->get<std::string>();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool isAcceptance(const json::Value& record) {
  if (!record.is_object()) return false;
  const std::string type = lowered(record, "type");
  return (type == "system" && lowered(record, "subtype") == "init") || type == "assistant";
}

std::optional<std::string> deepString(const std::string& key, const json::Value& value) {
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto found = deepString(key, element)) return found;
    }
  } else if (value.is_object()) {
    const auto member = value.find(key);
    if (member != value.end() && member->is_string()) return member->get<std::string>();
    for (const auto& element : value) {
      if (auto found = deepString(key, element)) return found;
    }
  }
  return std::nullopt;
}

enum CleanupReason { timeoutReason, writeReason, cancelReason };

}  // namespace

struct ClaudeCLIStreamTransport::Launch {
  std::string handleID;
  std::shared_ptr<ChildProcess> process;
  ChildPipe input;
  ChildPipe output;
  std::unique_ptr<BoundedChildOutputDrain> drain;
  UTF8LineBuffer lineBuffer{maximumLineBytes};
  ChildOutputReadGate readGate;
  AcceptanceGate gate;
  RecordSink onRecord;
  TerminationSink onTermination;
  std::chrono::steady_clock::time_point acceptanceDeadline;

  // Each line in order: a record for the caller, and the launch's acceptance when it names a session.
  void deliver(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      JSONValue record;
      try {
        record = JSONValue::parse(line);
      } catch (const std::exception&) {
        continue;
      }
      if (onRecord) onRecord(record);
      if (!isAcceptance(record.value())) continue;
      if (auto session = deepString("session_id", record.value())) {
        (void)gate.resolve(Outcome<ClaudeStreamHandle>::success(ClaudeStreamHandle{handleID, std::move(*session)}));
      }
    }
  }
};

std::string ClaudeCLIStreamTransport::defaultExecutable() {
  return (AppPaths::home() / ".local" / "bin" / "claude").string();
}

std::shared_ptr<ClaudeCLIStreamTransport> ClaudeCLIStreamTransport::make(Configuration configuration) {
  return std::shared_ptr<ClaudeCLIStreamTransport>(new ClaudeCLIStreamTransport(std::move(configuration)));
}

ClaudeCLIStreamTransport::ClaudeCLIStreamTransport(Configuration configuration)
    : configuration_(std::move(configuration)) {}

bool ClaudeCLIStreamTransport::hasBlockedRetirements() const {
  const std::lock_guard guard(lock_);
  return !retirementBlockedLaunchProcesses_.empty();
}

void ClaudeCLIStreamTransport::assertNoBlockedRetirements() {
  std::unordered_map<std::string, std::shared_ptr<ChildProcess>> blocked;
  {
    const std::lock_guard guard(lock_);
    blocked = retirementBlockedLaunchProcesses_;
  }
  std::vector<std::pair<std::string, std::shared_ptr<ChildProcess>>> gone;
  for (const auto& [handleID, process] : blocked) {
    if (!ProviderProcessContainment::hasLiveEffectTree(process)) gone.emplace_back(handleID, process);
  }
  const std::lock_guard guard(lock_);
  for (const auto& [handleID, process] : gone) {
    const auto entry = retirementBlockedLaunchProcesses_.find(handleID);
    if (entry != retirementBlockedLaunchProcesses_.end() && entry->second == process) {
      retirementBlockedLaunchProcesses_.erase(entry);
    }
  }
  if (!retirementBlockedLaunchProcesses_.empty()) {
    throw SessionProviderError(TransportCase::unavailable, "Claude provider retirement is not yet proven.");
  }
}

bool ClaudeCLIStreamTransport::stopSequence(const std::shared_ptr<ChildProcess>& process) const {
  const ProviderProcessContainment::StopRung rungs[] = {{SIGINT, configuration_.interruptGrace},
                                                       {SIGTERM, configuration_.terminateGrace},
                                                       {SIGKILL, configuration_.killGrace}};
  return ProviderProcessContainment::climbStopLadder(process, rungs);
}

void ClaudeCLIStreamTransport::blockLaunches(const std::string& handleID,
                                             const std::shared_ptr<ChildProcess>& process) {
  const std::lock_guard guard(lock_);
  retirementBlockedLaunchProcesses_[handleID] = process;
}

Task<ClaudeStreamHandle> ClaudeCLIStreamTransport::start(
    ClaudeStreamInvocation invocation, std::optional<ProviderDispatchProcessIdentity> dispatchIdentity,
    RecordSink onRecord, TerminationSink onTermination, CancellationToken cancellation) {
  assertNoBlockedRetirements();

  auto launch = std::make_shared<Launch>();
  launch->handleID = Uuid::random().lowercaseString();
  launch->input = ChildPipe::make();
  launch->output = ChildPipe::make();
  launch->drain = std::make_unique<BoundedChildOutputDrain>(launch->output.read.get());
  launch->onRecord = std::move(onRecord);
  launch->onTermination = std::move(onTermination);

  std::string frame = invocation.inputRecord.encoded();
  if (frame.size() >= maximumInputBytes) {
    throw SessionProviderError(TransportCase::malformedResponse, "Claude stream request exceeded the byte bound.");
  }
  frame.push_back('\n');

  if (dispatchIdentity) {
    const std::lock_guard guard(lock_);
    if (pendingDispatchProcesses_.contains(*dispatchIdentity)) {
      throw SessionProviderError(TransportCase::processFailed,
                                 "Claude exact dispatch process identity is already in flight.");
    }
    pendingDispatchProcesses_[*dispatchIdentity] = PendingDispatchProcess{launch->handleID, nullptr};
  }
  cancellation.throwIfCancelled();
  if (invocation.executable != configuration_.executable) {
    throw SessionProviderError(TransportCase::processFailed, "Claude executable profile mismatch.");
  }

  try {
    launch->process = ChildProcess::launch({.executable = invocation.executable,
                                            .arguments = invocation.arguments,
                                            .workingDirectory = invocation.cwd,
                                            .standardInput = launch->input.read.get(),
                                            .standardOutput = launch->output.write.get(),
                                            .standardError = launch->output.write.get()});
  } catch (const std::exception&) {
    launchFailureCleanup(*launch);
  }
  if (dispatchIdentity) {
    const std::lock_guard guard(lock_);
    const auto pending = pendingDispatchProcesses_.find(*dispatchIdentity);
    if (pending != pendingDispatchProcesses_.end() && pending->second.handleID == launch->handleID) {
      pending->second.process = launch->process;
    }
  }
  if (!ProviderProcessContainment::hasIsolatedProcessGroup(launch->process)) {
    ProviderProcessContainment::send(SIGKILL, launch->process);
    (void)ProviderProcessContainment::waitForExit(launch->process, 0.5);
    launchFailureCleanup(*launch);
  }
  ChildPipeLifecycle::closeUnusedParentEnds(launch->input, launch->output);
  if (configuration_.processLaunchObserver) {
    try {
      configuration_.processLaunchObserver(launch->process->pid(), configuration_.executable);
    } catch (...) {
      launchFailureCleanup(*launch);
    }
  }
  {
    const std::lock_guard guard(lock_);
    active_[launch->handleID] = ActiveRun{launch->process};
  }

  // The watcher reads the output, arms the acceptance timer and notices the end; it starts before the input is
  // written, so an early answer is never missed.
  launch->acceptanceDeadline = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(configuration_.acceptanceTimeout));
  (void)::fcntl(launch->output.read.get(), F_SETFL, ::fcntl(launch->output.read.get(), F_GETFL) | O_NONBLOCK);
  std::thread([self = weak_from_this(), launch] { watchLaunch(self, launch); }).detach();

  const int duplicate = ::fcntl(launch->input.write.get(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) inputSetupFailure(*launch);
  try {
    writer_.enqueue(std::move(frame), duplicate, BoundedChildStdinWriter::deadline(8),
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
  if (::close(launch->input.write.release()) != 0) inputSetupFailure(*launch);

  Future<ClaudeStreamHandle> accepted = launch->gate.future();
  // A cancellation handler must not block: the stop runs on a thread of its own.
  CancellationRegistration registration = cancellation.onCancel(
      [self = weak_from_this(), launch] { claimAndCleanUp(self, launch, cancelReason); });
  co_return co_await std::move(accepted);
}

void ClaudeCLIStreamTransport::claimAndCleanUp(const std::weak_ptr<ClaudeCLIStreamTransport>& self,
                                               const std::shared_ptr<Launch>& launch, int reason) {
  if (!launch->gate.claim()) return;
  std::thread([self, launch, reason] { runClaimedCleanup(self, launch, reason); }).detach();
}

void ClaudeCLIStreamTransport::runClaimedCleanup(const std::weak_ptr<ClaudeCLIStreamTransport>& self,
                                                 const std::shared_ptr<Launch>& launch, int reason) {
  const auto transport = self.lock();
  if (!transport) {
    const char* message = reason == timeoutReason ? "Claude timeout cleanup was unavailable."
                                                  : "Claude stdin cleanup was unavailable.";
    (void)launch->gate.finishTimeout(Outcome<ClaudeStreamHandle>::failure(
        reason == cancelReason ? cancelledError() : providerError(TransportCase::processFailed, message)));
    return;
  }
  const bool confirmed = transport->stopAndRemove(launch->handleID, launch->process);
  std::exception_ptr error;
  if (reason == cancelReason) {
    error = cancelledError();
  } else if (reason == timeoutReason) {
    error = confirmed ? providerError(TransportCase::unavailable,
                                      "Claude did not acknowledge the stream in time; the process was stopped.")
                      : providerError(TransportCase::processFailed,
                                      "Claude did not acknowledge and could not be confirmed stopped.");
  } else {
    error = confirmed ? providerError(TransportCase::unavailable, "Claude stdin write failed; the process was stopped.")
                      : providerError(TransportCase::processFailed,
                                      "Claude stdin write failed and process exit is unconfirmed.");
  }
  (void)launch->gate.finishTimeout(Outcome<ClaudeStreamHandle>::failure(error));
}

void ClaudeCLIStreamTransport::watchLaunch(const std::weak_ptr<ClaudeCLIStreamTransport>& self,
                                           const std::shared_ptr<Launch>& launch) {
  bool reading = true;
  bool timerArmed = true;
  for (;;) {
    pollfd watched[2] = {{launch->process->pidfd(), POLLIN, 0}, {reading ? launch->output.read.get() : -1, POLLIN, 0}};
    int timeout = -1;
    if (timerArmed) {
      const auto left = launch->acceptanceDeadline - std::chrono::steady_clock::now();
      timeout = static_cast<int>(std::max<long long>(
          0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    const int ready = ::poll(watched, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (timerArmed && std::chrono::steady_clock::now() >= launch->acceptanceDeadline) {
      timerArmed = false;
      claimAndCleanUp(self, launch, timeoutReason);
    }
    if (ready <= 0) continue;
    if (reading && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      reading = launch->readGate.readAvailable(launch->output.read.get(), launch->lineBuffer,
                                               [&launch](std::vector<std::string> lines) { launch->deliver(lines); });
    }
    if ((watched[0].revents & POLLIN) != 0) {
      terminate(self, *launch);
      return;
    }
  }
}

void ClaudeCLIStreamTransport::terminate(const std::weak_ptr<ClaudeCLIStreamTransport>& self, Launch& launch) {
  const auto& process = launch.process;
  bool retired = !ProviderProcessContainment::hasLiveEffectTree(process);
  if (!retired) {
    const ProviderProcessContainment::StopRung rungs[] = {{SIGTERM, 0.15}, {SIGKILL, 0.5}};
    retired = ProviderProcessContainment::climbStopLadder(process, rungs);
  }
  std::vector<std::string> lastLines;
  launch.readGate.closeAndDrain(launch.output, *launch.drain, maximumLineBytes, launch.lineBuffer, {},
                                [&lastLines](std::vector<std::string> lines) { lastLines = std::move(lines); });
  launch.deliver(lastLines);
  const int status = process->waitForExitStatus();

  bool expected = false;
  if (const auto transport = self.lock()) {
    const std::lock_guard guard(transport->lock_);
    transport->active_.erase(launch.handleID);
    if (!retired) transport->retirementBlockedLaunchProcesses_[launch.handleID] = process;
    expected = transport->expectedTerminations_.erase(launch.handleID) > 0;
  }
  if (const auto accepted = launch.gate.accepted(); accepted && !expected && launch.onTermination) {
    launch.onTermination(ClaudeStreamTermination{*accepted, status, retired});
  }
  std::exception_ptr error;
  if (!retired) {
    error =
        providerError(TransportCase::processFailed, "Claude's inherited process group could not be confirmed stopped.");
  } else if (status != 0) {
    error = providerError(TransportCase::processFailed, "Claude stream exited before acceptance.");
  } else {
    error = providerError(TransportCase::malformedResponse, "Claude stream exited without an acceptance record.");
  }
  (void)launch.gate.resolve(Outcome<ClaudeStreamHandle>::failure(error));
}

void ClaudeCLIStreamTransport::launchFailureCleanup(Launch& launch) {
  bool confirmed = true;
  if (launch.process && launch.process->pid() > 1) {
    confirmed = stopSequence(launch.process);
    if (!confirmed) blockLaunches(launch.handleID, launch.process);
  }
  failLaunch(launch, confirmed);
}

void ClaudeCLIStreamTransport::inputSetupFailure(Launch& launch) {
  const bool confirmed = stopAndRemove(launch.handleID, launch.process);
  if (!confirmed) blockLaunches(launch.handleID, launch.process);
  failLaunch(launch, confirmed);
}

void ClaudeCLIStreamTransport::failLaunch(Launch& launch, bool stopConfirmed) {
  ChildPipeLifecycle::closeAll(launch.input);
  {
    // The watcher, when it runs, finds the gate closed and reads nothing more.
    const std::lock_guard guard(launch.readGate.lock);
    if (!launch.readGate.closed) {
      launch.readGate.closed = true;
      (void)launch.drain->drainAndClose(static_cast<long long>(maximumLineBytes));
    }
  }
  throw SessionProviderError(TransportCase::processFailed, stopConfirmed
                                                      ? "Claude stream could not launch."
                                                      : "Claude launch failed and exact process retirement is "
                                                        "unconfirmed.");
}

bool ClaudeCLIStreamTransport::stopAndRemove(const std::string& handleID,
                                             const std::shared_ptr<ChildProcess>& fallbackProcess) {
  std::optional<ActiveRun> removed;
  {
    const std::lock_guard guard(lock_);
    expectedTerminations_.insert(handleID);
    if (const auto run = active_.find(handleID); run != active_.end()) {
      removed = std::move(run->second);
      active_.erase(run);
    }
  }
  const std::shared_ptr<ChildProcess> process = removed ? removed->process : fallbackProcess;
  const bool confirmed = !process || stopSequence(process);
  const std::lock_guard guard(lock_);
  if (!confirmed && ProviderProcessContainment::hasLiveEffectTree(process)) {
    if (removed) active_[handleID] = *removed;
    retirementBlockedLaunchProcesses_[handleID] = process;
    expectedTerminations_.erase(handleID);
    return false;
  }
  expectedTerminations_.erase(handleID);
  return confirmed;
}

Task<void> ClaudeCLIStreamTransport::interrupt(ClaudeStreamHandle handle) {
  std::optional<ActiveRun> removed;
  {
    const std::lock_guard guard(lock_);
    const auto run = active_.find(handle.handleID);
    // A repeated interrupt must leave the first one's expectation alone: the watcher may not have consumed it yet.
    if (run == active_.end()) throw SessionProviderError(TransportCase::unavailable, "Claude run is no longer active.");
    removed = std::move(run->second);
    active_.erase(run);
    expectedTerminations_.insert(handle.handleID);
  }
  // The ladder blocks for up to two seconds: it runs on a thread of its own, not on the caller's executor.
  Promise<bool> stopped;
  Future<bool> result = stopped.future();
  std::thread([self = shared_from_this(), process = removed->process, stopped]() mutable {
    (void)stopped.trySettle(Outcome<bool>::success(self->stopSequence(process)));
  }).detach();
  if (co_await std::move(result)) co_return;
  if (ProviderProcessContainment::hasLiveEffectTree(removed->process)) {
    const std::lock_guard guard(lock_);
    active_[handle.handleID] = *removed;
    expectedTerminations_.erase(handle.handleID);
  }
  throw SessionProviderError(TransportCase::processFailed,
                             "Claude interrupt could not be confirmed; run state is ambiguous.");
}

bool ClaudeCLIStreamTransport::retireDispatchProcess(const ProviderDispatchProcessIdentity& identity) {
  PendingDispatchProcess pending;
  {
    const std::lock_guard guard(lock_);
    const auto entry = pendingDispatchProcesses_.find(identity);
    if (entry == pendingDispatchProcesses_.end()) return false;
    pending = entry->second;
    expectedTerminations_.insert(pending.handleID);
  }
  if (pending.process && ProviderProcessContainment::hasLiveEffectTree(pending.process) &&
      !stopSequence(pending.process)) {
    const std::lock_guard guard(lock_);
    expectedTerminations_.erase(pending.handleID);
    return false;
  }
  const std::lock_guard guard(lock_);
  const auto entry = pendingDispatchProcesses_.find(identity);
  if (entry != pendingDispatchProcesses_.end() && entry->second.handleID == pending.handleID) {
    pendingDispatchProcesses_.erase(entry);
    bool watcherPending = false;
    if (const auto run = active_.find(pending.handleID);
        run != active_.end() && run->second.process == pending.process) {
      active_.erase(run);
      watcherPending = true;
    }
    if (const auto blocked = retirementBlockedLaunchProcesses_.find(pending.handleID);
        blocked != retirementBlockedLaunchProcesses_.end() && blocked->second == pending.process) {
      retirementBlockedLaunchProcesses_.erase(blocked);
    }
    // A watcher still to run consumes the expectation itself; erasing it here would report the stop we caused.
    if (!watcherPending) expectedTerminations_.erase(pending.handleID);
  }
  return true;
}

void ClaudeCLIStreamTransport::releaseDispatchProcess(const ProviderDispatchProcessIdentity& identity) {
  const std::lock_guard guard(lock_);
  pendingDispatchProcesses_.erase(identity);
}

}  // namespace roridud
