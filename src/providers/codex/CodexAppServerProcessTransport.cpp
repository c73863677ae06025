/*
 * Keeps one child process running and exchanges JSON-RPC with it, one JSON object per line over
 * its standard input and output. A request starts the child when needed, registers a pending
 * entry, hands the frame to a writer queue and waits until whoever removes that entry settles it.
 * Output goes from the watcher through a serial queue to `consume`, which settles pending entries
 * or calls observers. The generation number ties children, requests and messages together, and
 * moves on when a child is installed and again when it is given up. `lifecycleLock_` serialises
 * starts, stops and exit handling and is taken before `lock_`, which guards the tables. A new
 * child is refused until the old process group is proven gone and the retirement observers have
 * been told.
 */
#include "providers/codex/CodexAppServerProcessTransport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/process/ChildOutputPlumbing.hpp"
#include "agents/process/ProviderProcessContainment.hpp"
#include "agents/process/UTF8LineBuffer.hpp"
#include "base/JSONRPCIdentifier.hpp"
#include "base/Json.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/SystemClock.hpp"
#include "foundation/Log.hpp"
#include "providers/codex/CodexAsyncRace.hpp"
#include "providers/codex/CodexErrors.hpp"

namespace roridud {

namespace {

using Case = SessionProviderError::Case;


std::exception_ptr failureOf(const SessionProviderError& error) { return std::make_exception_ptr(error); }
std::exception_ptr cancelledError() { return std::make_exception_ptr(Error<AsyncError>(AsyncError::cancelled)); }

// The rungs are climbed in order, so a child that ignores SIGINT and SIGTERM ends up with SIGKILL,
// which a process can neither catch nor ignore.
constexpr std::array<ProviderProcessContainment::StopRung, 3> retireLadder{{{SIGINT, 0.15}, {SIGTERM, 0.15}, {SIGKILL, 0.5}}};
constexpr std::array<ProviderProcessContainment::StopRung, 3> supersededLadder = retireLadder;
// Used once the child itself has already ended, so only the remains of its process group are left
// to stop; it begins at SIGTERM rather than SIGINT.
constexpr std::array<ProviderProcessContainment::StopRung, 2> exitLadder{{{SIGTERM, 0.15}, {SIGKILL, 0.5}}};

}  // namespace

// All that belongs to one launch. The watcher's callbacks share ownership of it, so its pipes and
// buffers outlast its removal from `process_`, and late output or a late exit still finds them.
struct CodexAppServerProcessTransport::Child {
  explicit Child(std::uint64_t number)
      : generation(number),
        input(ChildPipe::make()),
        output(ChildPipe::make()),
        drain(output.read.get()),
        buffer(maximumFrameBytes),
        delivery("codex-output." + std::to_string(number)) {}

  // Fixed at construction to `generation_ + 1`, which `ensureStarted` then makes current under the
  // same hold of `lock_`. Output lines are checked against this number.
  const std::uint64_t generation;
  std::shared_ptr<ChildProcess> process;  // guarded by the transport's lock_ while it is the live child
  ChildPipe input;
  ChildPipe output;
  // Built from the read end of `output`, so it must stay declared after it: members are
  // initialised in declaration order.
  BoundedChildOutputDrain drain;
  UTF8LineBuffer buffer;
  // Besides guarding the reads, it counts the batches handed to `delivery` and not yet consumed,
  // which is how `readOnce` bounds them.
  ChildOutputReadGate gate;
  // Last: it finishes the deliveries still queued while the fields above are alive.
  SerialQueue delivery;
};

// Instances must be owned by a shared_ptr from the start, because the callbacks rely on
// `weak_from_this` and the requests on `shared_from_this`.
std::shared_ptr<CodexAppServerProcessTransport> CodexAppServerProcessTransport::make(
    std::string executable, std::vector<std::string> arguments, double requestTimeout,
    ProcessLaunchObserver processLaunchObserver) {
  return std::shared_ptr<CodexAppServerProcessTransport>(new CodexAppServerProcessTransport(
      std::move(executable), std::move(arguments), requestTimeout, std::move(processLaunchObserver)));
}

// A timeout that is NaN or infinite becomes 12 seconds; a finite one is held between 0.01 and 60,
// so 0 gives 0.01 and 300 gives 60.
CodexAppServerProcessTransport::CodexAppServerProcessTransport(std::string executable,
                                                               std::vector<std::string> arguments,
                                                               double requestTimeout,
                                                               ProcessLaunchObserver processLaunchObserver)
    : writer_("codex-stdin-writer"),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)),
      processLaunchObserver_(std::move(processLaunchObserver)),
      requestTimeout_(std::isfinite(requestTimeout) ? std::clamp(requestTimeout, 0.01, 60.0) : 12.0),
      timeoutQueue_("codex-rpc-timeouts") {}

CodexAppServerProcessTransport::~CodexAppServerProcessTransport() = default;

// The number does not imply a live child. If it is 4, a start makes it 5 and the end of that child
// makes it 6, with nothing running; the next child is then 7.
std::uint64_t CodexAppServerProcessTransport::currentGeneration() const {
  const std::lock_guard guard(lock_);
  return generation_;
}

// Returns 0 both when there is no child and while a launch is under way, when the slot is already
// filled but holds no process yet.
pid_t CodexAppServerProcessTransport::currentProcessID() const {
  const std::lock_guard guard(lock_);
  return process_ && process_->process ? process_->process->pid() : 0;
}

// The caller holds `lock_`. A child whose input has been closed does not count as live even if its
// process still runs, because no request could reach it.
bool CodexAppServerProcessTransport::liveLocked() const {
  return process_ && process_->process && process_->input.write.get() >= 0 && process_->process->isRunning();
}

Uuid CodexAppServerProcessTransport::observe(Observer observer) {
  const Uuid id = Uuid::random();
  const std::lock_guard guard(lock_);
  observers_.emplace(id, std::move(observer));
  return id;
}

// Callbacks are copied out of the table before they are called, so an observer removed while a
// message is being delivered can still be called for that message.
void CodexAppServerProcessTransport::removeObserver(const Uuid& id) {
  const std::lock_guard guard(lock_);
  observers_.erase(id);
}

// The observer gets the number of a generation whose process group is proven gone. It runs without
// `lock_`, and until it returns a start is still refused.
Uuid CodexAppServerProcessTransport::observeRetirement(RetirementObserver observer) {
  const Uuid id = Uuid::random();
  const std::lock_guard guard(lock_);
  retirementObservers_.emplace(id, std::move(observer));
  return id;
}

void CodexAppServerProcessTransport::removeRetirementObserver(const Uuid& id) {
  const std::lock_guard guard(lock_);
  retirementObservers_.erase(id);
}

// True once the generation is neither current, blocked, being drained nor still being announced.
// An unset optional differs from every number, so those marks only count while set. Asked from
// inside a retirement observer about the generation being announced, it still answers false.
bool CodexAppServerProcessTransport::isGenerationReplacementReady(std::uint64_t generation) const {
  const std::lock_guard guard(lock_);
  return generation != generation_ && generation != retirementBlockedGeneration_ &&
         generation != retirementProofDeliveryPendingGeneration_ && generation != terminationDrainGeneration_;
}

// Passing no generation retires whichever child is current. No stopped state is kept, so a later
// request without an expected generation can start a new child.
void CodexAppServerProcessTransport::shutdown() {
  retireGeneration(std::nullopt, codexUnavailable("Codex app-server stopped."));
}

void CodexAppServerProcessTransport::retire(std::uint64_t generation, const SessionProviderError& error) {
  retireGeneration(generation, error);
}

// --- Starting ----------------------------------------------------------------------------------------------------

void CodexAppServerProcessTransport::ensureStarted() {
  // Held for the whole launch, so concurrent callers start one child between them: the second
  // waits here and then finds the first one's child live.
  const std::lock_guard lifecycle(lifecycleLock_);
  std::shared_ptr<Child> child;
  std::uint64_t generation = 0;
  {
    const std::lock_guard guard(lock_);
    // A child that has ended but whose termination handler has not yet run is an unproven retirement too: a new
    // child started now could meet a member of the old group that still acts.
    if (terminationDrainGeneration_ || retirementProofDeliveryPendingGeneration_ || retirementBlockedProcess_ ||
        (process_ && process_->process && ChildWatch::hasEnded(*process_->process))) {
      throw codexUnavailable("Codex app-server retirement is not yet proven.");
    }
    if (liveLocked()) return;
    // Creating the pipes can fail. At this point neither `process_` nor `generation_` has changed,
    // so such a failure leaves the state as it was.
    try {
      child = std::make_shared<Child>(generation_ + 1);
    } catch (const std::system_error&) {
      throw SessionProviderError(Case::processFailed, "Codex app-server could not launch.");
    }
    // The slot and the number change together under `lock_`. Until the process is stored below,
    // `liveLocked` answers false, so no request can register against a child that is still
    // launching.
    process_ = child;
    generation = ++generation_;
  }

  std::shared_ptr<ChildProcess> launched;
  try {
    launched = ChildProcess::launch({.executable = executable_,
                                     .arguments = arguments_,
                                     .workingDirectory = {},
                                     .standardInput = child->input.read.get(),
                                     .standardOutput = child->output.write.get(),
                                     .standardError = -1});
  } catch (const std::system_error&) {
    // `launchFailed` always throws, so the code after each call to it runs only when that step
    // succeeded.
    launchFailed(child, generation);
  }
  {
    const std::lock_guard guard(lock_);
    child->process = launched;
  }
  // A child without a process group of its own is not kept. It is killed at once, and if its end
  // cannot be confirmed within `killGrace` it is recorded as blocked, which makes later starts
  // fail until the polling sees it gone.
  if (!ProviderProcessContainment::hasIsolatedProcessGroup(launched)) {
    ProviderProcessContainment::send(SIGKILL, launched);
    if (!ProviderProcessContainment::waitForExit(launched, killGrace)) {
      const std::lock_guard guard(lock_);
      if (process_ == child && generation_ == generation && !retirementBlockedProcess_) {
        retirementBlockedProcess_ = child;
        retirementBlockedGeneration_ = generation;
      }
    }
    launchFailed(child, generation);
  }
  // The parent must drop its copies of the child's pipe ends. While it held the write end of the
  // output pipe, a read would never report end of file after the child ended.
  ChildPipeLifecycle::closeUnusedParentEnds(child->input, child->output);
  watch(child);
  // The observer learns of the process before any request is written to it, and by throwing it can
  // veto the launch: the child is then stopped and the start fails. `lifecycleLock_` is held
  // meanwhile, so starts and retirements on other threads wait for it.
  if (processLaunchObserver_) {
    try {
      processLaunchObserver_(launched->pid(), executable_);
    } catch (...) {
      launchFailed(child, generation);
    }
  }
  {
    // The start counts only if this child still holds the slot under its own number. Otherwise it
    // has been superseded and is stopped below, and the caller gets a launch failure.
    const std::lock_guard guard(lock_);
    if (process_ == child && generation_ == generation) return;
  }
  if (!ProviderProcessContainment::climbStopLadder(launched, supersededLadder)) {
    const std::lock_guard guard(lock_);
    if (!retirementBlockedProcess_) {
      retirementBlockedProcess_ = child;
      retirementBlockedGeneration_ = generation;
    }
  }
  launchFailed(child, generation);
}

// Common end of each failed start: stop what may be running, free the slot, close the pipes and
// throw. The caller holds `lifecycleLock_`, so this must not lock it itself. It also handles a
// child that never got a process.
void CodexAppServerProcessTransport::launchFailed(const std::shared_ptr<Child>& child, std::uint64_t generation) {
  const std::shared_ptr<ChildProcess> launched = child->process;
  // Pids up to 1 are excluded, because to kill(2) a target of 0 means the caller's own group and
  // -1 means every process it may signal.
  if (launched && launched->pid() > 1 && ProviderProcessContainment::hasLiveEffectTree(launched) &&
      !ProviderProcessContainment::climbStopLadder(launched, retireLadder)) {
    const std::lock_guard guard(lock_);
    if (!retirementBlockedProcess_) {
      retirementBlockedProcess_ = child;
      retirementBlockedGeneration_ = generation;
    }
  }
  bool blocked = false;
  {
    const std::lock_guard guard(lock_);
    // The number moves on even though the launch failed. A launch that took generation 6 to 7
    // leaves 8, so 7 never names a later child and anything still holding 7 is recognised as
    // stale.
    if (process_ == child && generation_ == generation) {
      process_.reset();
      ++generation_;
    }
    blocked = retirementBlockedProcess_ == child;
  }
  ChildPipeLifecycle::closeAll(child->input);
  // The remaining output is read and thrown away, hence the empty line handler: no request was
  // ever registered for this generation.
  child->gate.closeAndDrain(child->output, child->drain, maximumFrameBytes, child->buffer, {},
                            [](std::vector<std::string>) {});
  if (blocked) scheduleBlockedRetirementObservation(child, generation);
  throw SessionProviderError(Case::processFailed, "Codex app-server could not launch.");
}

// --- Output and exit ---------------------------------------------------------------------------------------------

void CodexAppServerProcessTransport::watch(std::shared_ptr<Child> child) {
  // The watcher holds the transport by address: the transport's destructor joins it, and it never owns the
  // transport, so the transport never ends on one of its watchers.
  watchers_.watch(
      *child->process, child->output.read.get(), [this, child](int descriptor) { return readOnce(child, descriptor); },
      [this, child] { childExited(child); });
}

// Hands the lines of one read to the delivery queue and waits until they are consumed. This is the
// back pressure: a slow observer keeps the reader from reading more, so the pipe fills instead of
// this program's memory.
bool CodexAppServerProcessTransport::readOnce(const std::shared_ptr<Child>& child, int descriptor) {
  bool overflow = false;
  std::future<void> delivered;
  const bool keepReading =
      child->gate.readAvailable(descriptor, child->buffer, [&](std::vector<std::string> lines) {
        // Counts 0 to 3 are accepted, so at most four batches can be outstanding. A batch that
        // finds four is dropped, and since a lost line could be a response, the generation is
        // retired below.
        if (child->gate.pendingDeliveries > 3) {
          overflow = true;
          return;
        }
        ++child->gate.pendingDeliveries;
        auto done = std::make_shared<std::promise<void>>();
        delivered = done->get_future();
        // The reader waits for this job, so the child outlives it.
        child->delivery.post([weak = weak_from_this(), raw = child.get(), lines = std::move(lines), done] {
          // The reader is released before this job lets go of the transport, whose last owner this may be.
          const std::shared_ptr<CodexAppServerProcessTransport> self = weak.lock();
          // If the transport is already gone the lines are dropped, but the count and the promise
          // are still completed, because the reader would otherwise wait forever.
          if (self) {
            for (const std::string& line : lines) self->consume(line, raw->generation);
          }
          raw->gate.deliveryConsumed();
          done->set_value();
        });
      });
  if (delivered.valid()) delivered.wait();
  if (overflow) {
    retireGeneration(child->generation, codexUnavailable("Codex app-server output delivery exceeded its bounded queue."));
  }
  return keepReading;
}

// Works in two steps. First it stops the rest of the process group and delivers the last output
// while the child still counts as current; then it frees the slot, fails the requests left over
// and announces the end. For generation 3, the counter goes to 4, generation 3 is announced, and
// the next child becomes 5.
void CodexAppServerProcessTransport::childExited(const std::shared_ptr<Child>& child) {
  const std::uint64_t generation = child->generation;
  const std::shared_ptr<ChildProcess> process = child->process;
  std::unique_lock lifecycle(lifecycleLock_);
  // The child has ended, but processes it started may live on in its group. `gone` is true only
  // when the ladder proved that nothing of the group is left.
  const bool gone = ProviderProcessContainment::climbStopLadder(process, exitLadder);
  std::vector<std::string> finalLines;
  child->gate.closeAndDrain(child->output, child->drain, maximumFrameBytes, child->buffer, {},
                            [&](std::vector<std::string> lines) { finalLines = std::move(lines); });
  bool deliver = false;
  {
    const std::lock_guard guard(lock_);
    if (process_ == child && generation_ == generation) {
      // The mark makes `ensureStarted` refuse while `lifecycleLock_` is released below. `process_`
      // and `generation_` stay unchanged, so `consume` still accepts the final lines.
      terminationDrainGeneration_ = generation;
      deliver = true;
    }
  }
  // Released because the final lines reach observers, whose reactions may need a start or a
  // retirement, and both take this lock.
  lifecycle.unlock();
  if (deliver && !finalLines.empty()) {
    // Running on the delivery queue places these lines after the batches already queued. A
    // response the child wrote just before it ended thus settles its request before the rest fail
    // with "exited".
    child->delivery.sync([&] {
      for (const std::string& line : finalLines) consume(line, generation);
    });
  }

  lifecycle.lock();
  std::vector<Pending> targets;
  std::optional<std::uint64_t> proven;
  bool poll = false;
  bool wasLive = false;
  {
    const std::lock_guard guard(lock_);
    // Checked again, because a retirement may have taken the child out while the lock was
    // released. In that case its requests were already failed there and must not be handled twice.
    if (process_ == child) {
      wasLive = true;
      process_.reset();
      targets = takePendingLocked(generation);
      ++generation_;
      if (gone) {
        retirementProofDeliveryPendingGeneration_ = generation;
        proven = generation;
      } else if (!retirementBlockedProcess_) {
        retirementBlockedProcess_ = child;
        retirementBlockedGeneration_ = generation;
        poll = true;
      }
    } else if (retirementBlockedProcess_ == child) {
      // The child was given up earlier without proof that it ended. Its exit can now supply that
      // proof, which lifts the block on new starts.
      if (gone) {
        proven = retirementBlockedGeneration_.value_or(generation);
        retirementProofDeliveryPendingGeneration_ = proven;
        retirementBlockedProcess_.reset();
        retirementBlockedGeneration_.reset();
      } else {
        if (!retirementBlockedGeneration_) retirementBlockedGeneration_ = generation;
        poll = true;
      }
    }
    if (terminationDrainGeneration_ == generation) terminationDrainGeneration_.reset();
  }
  // Waiting requests and retirement observers run foreign code, so both locks are released before
  // they are called.
  lifecycle.unlock();
  if (wasLive) child->input.write.reset();
  for (Pending& entry : targets) {
    (void)entry.continuation.trySettle(Outcome<CodexRPCResult>::failure(failureOf(codexUnavailable("Codex app-server exited."))));
  }
  if (proven) notifyGenerationRetired(*proven);
  if (poll) scheduleBlockedRetirementObservation(child, generation);
  // Reaping comes last and only when the group is gone. An unreaped process keeps its pid
  // reserved, so the signals and checks above cannot hit an unrelated process that was given the
  // same number.
  if (gone) (void)process->reapIfExited();
}

// --- Retirement --------------------------------------------------------------------------------------------------

std::vector<CodexAppServerProcessTransport::Pending> CodexAppServerProcessTransport::takePendingLocked(
    std::uint64_t generation) {
  // The caller holds `lock_` and must settle what it receives: once an entry is out of the table,
  // no other path will finish that request. Entries of other generations stay.
  std::vector<Pending> taken;
  for (auto entry = pending_.begin(); entry != pending_.end();) {
    if (entry->second.processGeneration == generation) {
      taken.push_back(std::move(entry->second));
      entry = pending_.erase(entry);
    } else {
      ++entry;
    }
  }
  return taken;
}

// Gives up the current child, or does nothing if `generation` is no longer current, which makes a
// late or repeated call harmless. It can block for the whole stop ladder, so it is called without
// `lock_`.
void CodexAppServerProcessTransport::retireGeneration(std::optional<std::uint64_t> generation,
                                                      const SessionProviderError& error) {
  RetirementOutcome outcome;
  outcome.error = error;
  {
    std::unique_lock lifecycle(lifecycleLock_);
    std::shared_ptr<Child> child;
    std::uint64_t detached = 0;
    {
      const std::lock_guard guard(lock_);
      // Taking the child, its requests and its number in one hold of `lock_` leaves no gap: a
      // request either is registered before and fails here, or finds the generation changed.
      // Output still arriving is dropped by `consume`.
      if (process_ && (!generation || *generation == generation_)) {
        child = std::move(process_);
        detached = generation_;
        outcome.targets = takePendingLocked(generation_);
        ++generation_;
      }
    }
    if (child) {
      // Closing the input first lets a child that reads to end of file finish by itself. It sees
      // that end only once the duplicates held for queued writes are closed too.
      child->input.write.reset();
      const bool gone = ProviderProcessContainment::climbStopLadder(child->process, retireLadder);
      const std::lock_guard guard(lock_);
      if (gone) {
        retirementProofDeliveryPendingGeneration_ = detached;
        outcome.confirmedGeneration = detached;
      } else if (!retirementBlockedProcess_) {
        // Without proof the child stays recorded here, which keeps it alive for the polling and
        // makes `ensureStarted` refuse.
        retirementBlockedProcess_ = child;
        retirementBlockedGeneration_ = detached;
        outcome.blockedProcess = child;
        outcome.blockedGeneration = detached;
      }
    }
  }
  // Called after the block that held `lifecycleLock_`, so the settled requests and the observers
  // can call back into the transport.
  deliverRetirementOutcome(std::move(outcome));
}

// Requests are failed before the retirement is announced, so they do not have to wait for the
// observers. An outcome with no child, from a stale retirement, passes through without effect.
void CodexAppServerProcessTransport::deliverRetirementOutcome(RetirementOutcome outcome) {
  for (Pending& entry : outcome.targets) {
    (void)entry.continuation.trySettle(Outcome<CodexRPCResult>::failure(failureOf(*outcome.error)));
  }
  if (outcome.confirmedGeneration) {
    notifyGenerationRetired(*outcome.confirmedGeneration);
  } else if (outcome.blockedProcess && outcome.blockedGeneration) {
    scheduleBlockedRetirementObservation(outcome.blockedProcess, *outcome.blockedGeneration);
  }
}

void CodexAppServerProcessTransport::notifyGenerationRetired(std::uint64_t generation) {
  std::vector<RetirementObserver> observers;
  {
    const std::lock_guard guard(lock_);
    for (const auto& [id, observer] : retirementObservers_) observers.push_back(observer);
  }
  for (const RetirementObserver& observer : observers) observer(generation);
  const std::lock_guard guard(lock_);
  // Cleared only after the last observer has returned, so no new child starts before all of them
  // know the old one is gone. The comparison keeps a call for one generation from clearing the
  // mark of another.
  if (retirementProofDeliveryPendingGeneration_ == generation) retirementProofDeliveryPendingGeneration_.reset();
}

// Looks once after 50 milliseconds and schedules itself again while something of the group lives.
// It holds only weak references, so waiting keeps neither the transport nor the child alive.
void CodexAppServerProcessTransport::scheduleBlockedRetirementObservation(const std::shared_ptr<Child>& child,
                                                                          std::uint64_t generation) {
  (void)timeoutQueue_.postAfter(
      std::chrono::milliseconds(50), [weak = weak_from_this(), weakChild = std::weak_ptr<Child>(child), generation] {
        auto self = weak.lock();
        auto child = weakChild.lock();
        if (!self || !child) return;
        bool announce = false;
        bool again = false;
        {
          const std::lock_guard lifecycle(self->lifecycleLock_);
          {
            const std::lock_guard guard(self->lock_);
            // Ends the polling when the block was resolved elsewhere, for instance by
            // `childExited`. Two polls for the same child are therefore fine: the first to see it
            // gone clears the slot, and the other stops here.
            if (self->retirementBlockedProcess_ != child || self->retirementBlockedGeneration_ != generation) return;
          }
          const bool gone = !ProviderProcessContainment::hasLiveEffectTree(child->process);
          const std::lock_guard guard(self->lock_);
          if (gone) {
            self->retirementBlockedProcess_.reset();
            self->retirementBlockedGeneration_.reset();
            self->retirementProofDeliveryPendingGeneration_ = generation;
            announce = true;
          } else {
            again = true;
          }
        }
        // Announced after both locks are released, as the observers may call back into the
        // transport.
        if (announce) self->notifyGenerationRetired(generation);
        if (again) self->scheduleBlockedRetirementObservation(child, generation);
      });
}

// --- Framing and requests ----------------------------------------------------------------------------------------

std::string CodexAppServerProcessTransport::encodeFrame(const std::map<std::string, JSONValue>& object) {
  std::string text;
  try {
    text = JSONValue::object(object).encoded();
  } catch (const json::JsonException&) {
    throw codexMalformed("Could not encode Codex JSON-RPC request.");
  }
  // The comparison is `>=` because the newline is still to come: the longest text accepted is one
  // byte under the limit, and with its newline it fills the limit exactly.
  if (text.size() >= maximumFrameBytes) throw codexMalformed("Codex JSON-RPC request exceeded the byte bound.");
  text.push_back('\n');
  return text;
}

// Handles one output line on the child's delivery queue. Lines of an old generation, text that is
// not JSON, and values that are not a filled object are dropped without an error, so stray output
// does not end the connection.
void CodexAppServerProcessTransport::consume(const std::string& line, std::uint64_t generation) {
  {
    const std::lock_guard guard(lock_);
    if (generation != generation_) return;
  }
  JSONValue parsed;
  try {
    parsed = JSONValue::parse(line);
  } catch (const json::JsonException&) {
    return;
  }
  const json::Value& object = parsed.value();
  if (!object.is_object() || object.empty()) return;
  // A missing version is accepted; only a version that is present and different from "2.0"
  // discards the line.
  if (const auto version = object.find("jsonrpc"); version != object.end() && *version != "2.0") return;
  const bool hasResult = object.contains("result");
  const bool hasError = object.contains("error");
  // A "method" member marks a message from the child: with an id it is a request that expects
  // `respond`, without one a notification. If it also carries a result or an error it is neither,
  // and is dropped.
  if (const auto method = object.find("method"); method != object.end()) {
    if (!method->is_string() || hasResult || hasError) return;
    CodexRPCInboundMessage message{.method = method->get<std::string>(),
                                   .params = JSONValue::object({}),
                                   .requestID = std::nullopt,
                                   .connectionGeneration = generation};
    if (const auto params = object.find("params"); params != object.end()) message.params = JSONValue::from(*params);
    if (const auto id = object.find("id"); id != object.end()) message.requestID = JSONValue::from(*id);
    std::vector<Observer> observers;
    {
      const std::lock_guard guard(lock_);
      for (const auto& [key, observer] : observers_) observers.push_back(observer);
    }
    // Called without `lock_`, but on the delivery queue that the reader waits for. An observer
    // that takes long holds back all later output, including responses.
    for (const Observer& observer : observers) observer(message);
    return;
  }
  const auto id = object.find("id");
  if (id == object.end()) return;
  // The key is built by the same function as in `requestInternal`, so both sides name an id alike.
  // An id that yields no key cannot match a request.
  const std::optional<std::string> key = JSONRPCIdentifier::key(JSONValue::from(*id));
  if (!key) return;
  std::optional<Pending> entry;
  {
    const std::lock_guard guard(lock_);
    // Removing the entry gives this path the sole right to settle it. A response that comes twice,
    // or after its timeout, finds nothing and is ignored.
    if (auto found = pending_.find(*key); found != pending_.end()) {
      entry = std::move(found->second);
      pending_.erase(found);
    }
  }
  if (!entry) return;
  auto fail = [&](SessionProviderError error) {
    (void)entry->continuation.trySettle(Outcome<CodexRPCResult>::failure(failureOf(error)));
  };
  // Rejects both and neither: a bare id such as {"id":7} fails its request at once instead of
  // leaving it to time out.
  if (hasResult == hasError) {
    fail(codexMalformed("Codex JSON-RPC response must contain exactly one result or error."));
  } else if (hasError) {
    const json::Value& error = object.at("error");
    // The error member may be present without being an object: {"id":7,"error":null} ends here.
    if (!error.is_object()) {
      fail(codexMalformed("Codex JSON-RPC response had no result."));
    } else {
      // The child's own message becomes the error text when it is a string; otherwise a general
      // text stands in.
      const auto message = error.find("message");
      fail(SessionProviderError(Case::processFailed, message != error.end() && message->is_string()
                                                         ? message->get<std::string>()
                                                         : std::string("Codex JSON-RPC request failed.")));
    }
  } else {
    (void)entry->continuation.trySettle(Outcome<CodexRPCResult>::success(
        CodexRPCResult{.result = JSONValue::from(object.at("result")), .generation = entry->processGeneration}));
  }
}

std::optional<CodexAppServerProcessTransport::Pending> CodexAppServerProcessTransport::expirePending(
    const std::string& key, const Uuid& token, std::uint64_t generation) {
  // Takes the entry only if key, attempt and generation all match. An empty result tells the
  // caller that another path has finished the request, so it must neither settle nor retire
  // anything.
  const std::lock_guard guard(lock_);
  const auto found = pending_.find(key);
  if (found == pending_.end() || found->second.token != token || found->second.processGeneration != generation) {
    return std::nullopt;
  }
  Pending entry = std::move(found->second);
  pending_.erase(found);
  return entry;
}

void CodexAppServerProcessTransport::finishWrite(std::optional<ChildStdinWriteError> result, const std::string& key,
                                                 const Uuid& token, std::uint64_t generation) {
  // A completed write only marks the entry; the request goes on waiting for its response. The
  // entry may already be gone, since the child can answer before this callback runs.
  if (!result) {
    const std::lock_guard guard(lock_);
    const auto found = pending_.find(key);
    if (found != pending_.end() && found->second.token == token && found->second.processGeneration == generation) {
      found->second.framedWriteCompleted = true;
    }
    return;
  }
  // A failed write may have left part of a line in the pipe, to which the next frame would be
  // joined, so the whole generation is given up. This entry is taken out first and gets the write
  // error, while the others fail with the retirement error.
  if (auto entry = expirePending(key, token, generation)) {
    retireGeneration(generation, codexUnavailable("Codex app-server generation was retired."));
    (void)entry->continuation.trySettle(
        Outcome<CodexRPCResult>::failure(failureOf(codexUnavailable("Codex app-server stdin write failed."))));
  }
}

// Sends one request and waits for its response. Without an expected generation it may start a
// child; with one it insists on that child at sending and again on return.
Task<CodexRPCResult> CodexAppServerProcessTransport::requestInternal(std::string method, JSONValue params,
                                                                     std::optional<std::uint64_t> expectedGeneration,
                                                                     CancellationToken token) {
  token.throwIfCancelled();
  // Keeps the transport alive while the coroutine is suspended, which the cancellation callback
  // below relies on when it uses `this`.
  const std::shared_ptr<CodexAppServerProcessTransport> self = shared_from_this();
  std::int64_t id = 0;
  {
    const std::lock_guard guard(lock_);
    if (nextID_ == std::numeric_limits<std::int64_t>::max()) {
      throw codexUnavailable("Codex JSON-RPC request id space is exhausted.");
    }
    id = nextID_++;
  }
  // The id passes through a double, which is exact for integers up to 2^53. If no key can be made
  // of it, the request fails here, before any child is started.
  const JSONValue idValue = JSONValue::number(static_cast<double>(id));
  const std::optional<std::string> key = JSONRPCIdentifier::key(idValue);
  if (!key) throw codexUnavailable("Codex JSON-RPC request id could not be represented losslessly.");
  // Identifies this attempt, so that a late timer, write result or cancellation can only end the
  // entry it was made for.
  const Uuid attempt = Uuid::random();
  std::map<std::string, JSONValue> object;
  object.emplace("jsonrpc", JSONValue::string("2.0"));
  object.emplace("id", idValue);
  object.emplace("method", JSONValue::string(method));
  object.emplace("params", params);
  // Encoded before the start, so a request that is too large does not launch a child just to fail.
  std::string frame = encodeFrame(object);
  if (!expectedGeneration) {
    ensureStarted();
  } else {
    const std::lock_guard guard(lock_);
    if (*expectedGeneration != generation_ || !liveLocked()) {
      throw codexUnavailable("Codex app-server generation is no longer available.");
    }
  }
  // The start may have taken long, so a cancellation that arrived meanwhile is honoured before
  // anything is registered.
  token.throwIfCancelled();

  Promise<CodexRPCResult> continuation;
  Future<CodexRPCResult> response = continuation.future();
  int descriptor = -1;
  std::uint64_t generation = 0;
  {
    const std::lock_guard guard(lock_);
    // The lock was free since the start, so the child may have ended. A lost child, a changed
    // generation and a cancellation are all reported as a cancellation here, and nothing has been
    // written yet.
    if (token.isCancelled() || (expectedGeneration && *expectedGeneration != generation_) || !liveLocked()) {
      throw Error<AsyncError>(AsyncError::cancelled);
    }
    // The write happens later on another thread. With a descriptor of its own it is unaffected
    // when a retirement closes the pipe end, whose number could then be reused for another file.
    descriptor = ChildWatch::duplicate(process_->input.write.get());
    if (descriptor < 0) throw Error<ChildStdinWriteError>(ChildStdinWriteError::unavailable);
    generation = generation_;
    // Registered before the frame is queued, because a quick response would otherwise find no
    // entry and be dropped.
    pending_.insert_or_assign(*key, Pending{.token = attempt,
                                            .continuation = continuation,
                                            .processGeneration = generation,
                                            .framedWriteCompleted = false});
  }
  // Whoever removes the entry first (response, timeout, write failure, cancellation, retirement) finishes it.
  auto expireAndRetire = [weak = weak_from_this(), key = *key, attempt, generation](std::exception_ptr error) {
    auto transport = weak.lock();
    if (!transport) return;
    // The entry is taken before the retirement, so this request keeps its specific error, such as
    // the timeout, while the others of the generation fail with the retirement error.
    if (auto entry = transport->expirePending(key, attempt, generation)) {
      transport->retireGeneration(generation, codexUnavailable("Codex app-server generation was retired."));
      (void)entry->continuation.trySettle(Outcome<CodexRPCResult>::failure(std::move(error)));
    }
  };
  // One timer covers the write and the wait for the response: 12 seconds become 12000000000
  // nanoseconds. It is not withdrawn when the response arrives; it then finds no entry and does
  // nothing.
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(requestTimeout_));
  (void)timeoutQueue_.postAfter(timeout, [expireAndRetire, method] {
    expireAndRetire(failureOf(codexUnavailable("Codex JSON-RPC " + method + " timed out.")));
  });
  try {
    writer_.enqueue(std::move(frame), descriptor, BoundedChildStdinWriter::deadline(requestTimeout_),
                    [weak = weak_from_this(), key = *key, attempt, generation,
                     method](std::optional<ChildStdinWriteError> result) {
                      // The moment a request left for the app server, on the uptime clock: what the time from a
                      // user's Send to the agent is measured against.
                      if (!result) {
                        Log::write("Codex app-server request " + method + " written at " +
                                   std::to_string(SystemClock::shared().uptime().count()) + " ns");
                      }
                      if (auto transport = weak.lock()) transport->finishWrite(result, key, attempt, generation);
                    });
  } catch (const Error<ChildStdinWriteError>&) {
    // The writer refused the frame. Its error is settled into the future, so the wait below throws
    // it like any other failure.
    expireAndRetire(std::current_exception());
  }
  // The work is posted to the queue because a retirement can block for the whole stop ladder,
  // which the cancelling thread should not have to wait for.
  CancellationRegistration registration = token.onCancel([this, expireAndRetire] {
    timeoutQueue_.post([expireAndRetire] { expireAndRetire(cancelledError()); });
  });
  CodexRPCResult result = co_await std::move(response);
  registration.reset();
  // A cancellation outweighs a response that arrived at the same time.
  if (token.isCancelled()) throw Error<AsyncError>(AsyncError::cancelled);
  // The response came from the expected child, but that child may have been given up before this
  // coroutine resumed; a caller tied to that generation must not act on its result.
  if (expectedGeneration) {
    const std::lock_guard guard(lock_);
    if (generation_ != *expectedGeneration) {
      throw codexUnavailable("Codex app-server generation changed before its response was consumed.");
    }
  }
  co_return result;
}

// Sends a frame that expects no response, so there is no pending entry and it is finished once
// written. A refused, failed or cancelled write retires the generation, since the line may have
// been written in part.
Task<void> CodexAppServerProcessTransport::sendOneWayObject(std::map<std::string, JSONValue> object,
                                                            std::optional<std::uint64_t> expectedGeneration,
                                                            CancellationToken token) {
  token.throwIfCancelled();
  const std::shared_ptr<CodexAppServerProcessTransport> self = shared_from_this();
  std::string frame = encodeFrame(object);
  if (!expectedGeneration) ensureStarted();
  int descriptor = -1;
  std::uint64_t generation = 0;
  {
    const std::lock_guard guard(lock_);
    if ((expectedGeneration && *expectedGeneration != generation_) || !liveLocked()) {
      throw codexUnavailable("Codex app-server input is unavailable.");
    }
    descriptor = ChildWatch::duplicate(process_->input.write.get());
    if (descriptor < 0) throw Error<ChildStdinWriteError>(ChildStdinWriteError::unavailable);
    generation = generation_;
  }
  // true: written; false: the write failed; a cancellation error: the caller gave up first.
  auto race = std::make_shared<CodexAsyncRace<bool>>();
  try {
    writer_.enqueue(std::move(frame), descriptor, BoundedChildStdinWriter::deadline(requestTimeout_),
                    [race](std::optional<ChildStdinWriteError> result) {
                      (void)race->resolve(Outcome<bool>::success(!result.has_value()));
                    });
  } catch (const Error<ChildStdinWriteError>&) {
    retireGeneration(generation, codexUnavailable("Codex app-server stdin is unavailable."));
    throw;
  }
  // Cancellation and the writer's result compete, and the first to resolve the race decides. The
  // writer may still be working on the frame when cancellation wins.
  CancellationRegistration registration =
      token.onCancel([race] { (void)race->resolve(Outcome<bool>::failure(cancelledError())); });
  bool written = false;
  bool cancelled = false;
  try {
    written = co_await race->value();
  } catch (const Error<AsyncError>&) {
    cancelled = true;
  }
  registration.reset();
  if (cancelled) {
    // Retired before the error is thrown, so by the time the caller sees the cancellation no new
    // frame can follow the possibly incomplete one to this child.
    retireGeneration(generation, codexUnavailable("Codex app-server write was cancelled."));
    throw Error<AsyncError>(AsyncError::cancelled);
  }
  if (!written) {
    retireGeneration(generation, codexUnavailable("Codex app-server stdin write failed."));
    throw codexUnavailable("Codex app-server stdin write failed.");
  }
  // The frame was written, but the child it went to has been given up since, so the caller is told
  // of a failure rather than a success.
  if (expectedGeneration) {
    const std::lock_guard guard(lock_);
    if (generation_ != *expectedGeneration) {
      throw codexUnavailable("Codex app-server generation changed while writing the response.");
    }
  }
}

// Carries no id, so the child sends no response. The generation is mandatory, so this never starts
// a child: a notification belongs to the connection it was meant for.
Task<void> CodexAppServerProcessTransport::notify(std::string method, JSONValue params,
                                                  std::uint64_t expectedGeneration, CancellationToken token) {
  std::map<std::string, JSONValue> object;
  object.emplace("jsonrpc", JSONValue::string("2.0"));
  object.emplace("method", JSONValue::string(std::move(method)));
  object.emplace("params", std::move(params));
  co_await sendOneWayObject(std::move(object), expectedGeneration, token);
}

// Answers a request the child made, repeating its id so the child can match it.
// `expectedGeneration` should be the message's `connectionGeneration`; a newer child never asked
// the question, and the send then fails.
Task<void> CodexAppServerProcessTransport::respond(JSONValue requestID, JSONValue result,
                                                   std::uint64_t expectedGeneration, CancellationToken token) {
  std::map<std::string, JSONValue> object;
  object.emplace("jsonrpc", JSONValue::string("2.0"));
  object.emplace("id", std::move(requestID));
  object.emplace("result", std::move(result));
  co_await sendOneWayObject(std::move(object), expectedGeneration, token);
}

}  // namespace roridud
