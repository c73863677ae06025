/*
 * Runs one child process at a time and turns its output lines into answers for waiting requests.
 * ensureStarted spends the armed admission, registers a Child under a new generation, launches it,
 * and publishes it as verified only if nothing replaced it meanwhile. From then on the watcher
 * passes each line to consume, which settles the entry in pending_ with the same id. A generation
 * ends through retireProcess, childEnded or failStart; whichever detaches it first advances
 * generation_, and the others then find the number changed and leave the successor alone. State
 * changes happen under lock_, while signals, waits and promise settlement happen after it is
 * released.
 */
#include "mcp/client/MCPStdioJSONRPCTransport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "agents/process/ChildOutputPlumbing.hpp"
#include "agents/process/ProviderProcessContainment.hpp"
#include "agents/process/UTF8LineBuffer.hpp"
#include "base/JSONRPCIdentifier.hpp"
#include "base/Json.hpp"
#include "base/Text.hpp"
#include "mcp/policy/MCPChildLaunchVerifier.hpp"

namespace roridud {

namespace {

MCPTransportFailure stdioUnavailable(const char* sentence) {
  return MCPTransportFailure(MCPTransportError::unavailable, sentence);
}

}  // namespace

// One launch: its pipes, the framing of its output and the lease of its input.
struct MCPStdioJSONRPCTransport::Child {
  // The buffer's callbacks capture this, so a Child has to stay at one address; make_shared builds
  // it in place and it is passed on only by pointer. Members initialize in declaration order, so
  // output has to stay declared before drain, which takes its read descriptor.
  explicit Child(std::uint64_t number)
      : generation(number),
        input(ChildPipe::make()),
        output(ChildPipe::make()),
        drain(output.read.get()),
        buffer(
            maximumLineBytes, [this](std::size_t) { overflowed = true; }, [this] { invalidLine = true; }) {}

  // Callbacks that outlive the child compare this with generation_ to learn whether their child is
  // still the current one.
  const std::uint64_t generation;
  ChildPipe input;
  ChildPipe output;
  BoundedChildOutputDrain drain;
  UTF8LineBuffer buffer;
  ChildOutputReadGate gate;
  const std::shared_ptr<MCPStdioGenerationWriteLease> lease = std::make_shared<MCPStdioGenerationWriteLease>();
  // Set once launched; read under the transport's lock while it is the registered child.
  std::shared_ptr<ChildProcess> process;
  // A line passed the bound (set under the gate's lock).
  bool overflowed = false;
  // A complete line was not UTF-8 (set under the gate's lock): no answer can be read from such a child.
  bool invalidLine = false;
};

std::shared_ptr<MCPStdioJSONRPCTransport> MCPStdioJSONRPCTransport::make(MCPStdioConfiguration configuration,
                                                                         Hooks hooks) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<MCPStdioJSONRPCTransport>(
      new MCPStdioJSONRPCTransport(std::move(configuration), std::move(hooks)));
}

MCPStdioJSONRPCTransport::MCPStdioJSONRPCTransport(MCPStdioConfiguration configuration, Hooks hooks)
    : configuration_(std::move(configuration)),
      hooks_(std::move(hooks)),
      writer_(maximumOutstandingWrites) {}

// The body runs before members are destroyed, and watchers_, declared last, is destroyed first. So
// the child is killed first, then its watcher is joined while lock_, pending_ and the rest still
// exist for a callback in progress.
MCPStdioJSONRPCTransport::~MCPStdioJSONRPCTransport() {
  std::shared_ptr<Child> current;
  {
    const std::lock_guard guard(lock_);
    // Copied under the lock because the watcher may detach the child at the same moment; the copy
    // keeps the Child alive for the signal.
    current = process_;
  }
  if (current && current->process) (void)current->process->signalWhileUnreaped(SIGKILL, true);
}

// --- Observation -------------------------------------------------------------------------------------------------

bool MCPStdioJSONRPCTransport::verifiedRunningLocked() const {
  // Asks the process itself as well: a child can have ended before childEnded has run, and in that
  // gap it is still registered and verified.
  return verified_ && verified_ == process_ && verified_->process && !ChildWatch::hasEnded(*verified_->process);
}

int MCPStdioJSONRPCTransport::duplicateInputLocked(std::shared_ptr<MCPStdioGenerationWriteLease>& lease) const {
  if (!verified_) return -1;
  // A duplicate keeps referring to this pipe even after the child is detached and its own
  // descriptor closed, whereas a bare number could by then name another file. The lease is handed
  // out only with a valid copy.
  const int copy = ChildWatch::duplicate(verified_->input.write.get());
  if (copy >= 0) lease = verified_->lease;
  return copy;
}

bool MCPStdioJSONRPCTransport::isVerifiedCurrentLocked(const std::shared_ptr<Child>& child,
                                                       std::uint64_t generation) const {
  return child && process_ == child && verified_ == child && generation_ == generation;
}

std::uint64_t MCPStdioJSONRPCTransport::connectionGeneration() const {
  const std::lock_guard guard(lock_);
  // Does not ask whether the process has ended, so a dead child keeps its number here until it is
  // detached. 0 is free to mean none because the first launch gets generation 1.
  return verified_ && verified_ == process_ ? generation_ : 0;
}

pid_t MCPStdioJSONRPCTransport::currentProcessID() const {
  const std::lock_guard guard(lock_);
  // Also 0 while a child is registered but its launch has not yet returned a process.
  return process_ && process_->process ? process_->process->pid() : 0;
}

std::uint64_t MCPStdioJSONRPCTransport::nextLaunchGeneration() const {
  const std::lock_guard guard(lock_);
  // A detach advances the number too. Before the first start this gives 1, and it stays 1 while
  // that child is registered; detaching makes generation_ 2, so the next launch runs as 3.
  return process_ ? generation_ : generation_ + 1;
}

std::optional<std::string> MCPStdioJSONRPCTransport::observedExecutableDigest() const {
  const std::lock_guard guard(lock_);
  // Empty until a child has been verified, and empty again once it is detached.
  return observed_ ? std::optional(observed_->executableDigest) : std::nullopt;
}
std::optional<std::string> MCPStdioJSONRPCTransport::observedExecutableIdentityDigest() const {
  const std::lock_guard guard(lock_);
  return observed_ ? std::optional(observed_->executableIdentityDigest) : std::nullopt;
}
std::optional<std::string> MCPStdioJSONRPCTransport::observedExecutablePath() const {
  // Comes from the configuration, not from a launch, so it is present even before the first start.
  // configuration_ is const and needs no lock.
  return configuration_.executable;
}
std::optional<std::vector<std::string>> MCPStdioJSONRPCTransport::observedLaunchArguments() const {
  return configuration_.arguments;
}
std::optional<std::vector<std::string>> MCPStdioJSONRPCTransport::observedLaunchArgumentDigests() const {
  const std::lock_guard guard(lock_);
  return observed_ ? std::optional(observed_->launchArgumentDigests) : std::nullopt;
}
std::optional<std::vector<std::string>> MCPStdioJSONRPCTransport::observedLaunchArgumentIdentityDigests() const {
  const std::lock_guard guard(lock_);
  return observed_ ? std::optional(observed_->launchArgumentIdentityDigests) : std::nullopt;
}
std::optional<std::string> MCPStdioJSONRPCTransport::observedLaunchCWD() const { return configuration_.cwd; }
std::optional<std::string> MCPStdioJSONRPCTransport::observedLaunchCWDIdentityDigest() const {
  const std::lock_guard guard(lock_);
  return observed_ ? std::optional(observed_->launchCWDIdentityDigest) : std::nullopt;
}

// --- Launch ------------------------------------------------------------------------------------------------------

void MCPStdioJSONRPCTransport::armLaunchAdmission(std::shared_ptr<MCPStdioLaunchAdmission> admission) {
  // Whichever admission loses its place is carried out of the locked block and invalidated after
  // lock_ is released.
  std::shared_ptr<MCPStdioLaunchAdmission> discarded;
  {
    const std::lock_guard guard(lock_);
    if (verifiedRunningLocked()) {
      discarded = std::move(admission);
    } else {
      discarded = std::exchange(pendingLaunchAdmission_, std::move(admission));
    }
  }
  if (discarded) discarded->invalidate();
}

void MCPStdioJSONRPCTransport::keepStandardError(UniqueDescriptor file) {
  // ensureStarted passes the raw descriptor number to the launch after giving up lock_, but holds
  // lifecycleLock_ throughout. Taking that lock here keeps the old file from being closed under a
  // launch in progress.
  const std::lock_guard lifecycle(lifecycleLock_);
  const std::lock_guard guard(lock_);
  standardError_ = std::move(file);
}

// Does not touch pending_: retireProcess and childEnded first take out the entries of the old
// generation, which could not be matched by the current number afterwards. An armed admission also
// survives a detach.
void MCPStdioJSONRPCTransport::detachLocked() {
  process_.reset();
  verified_.reset();
  observed_.reset();
  abandoned_.clear();
  ++generation_;
}

// Returns true at once when there is nothing left to stop, including a child whose launch never
// produced a process. Otherwise it blocks through the ladder, SIGTERM first and then SIGKILL, so
// it must be called without lock_, which it takes itself on failure.
bool MCPStdioJSONRPCTransport::stopChild(const std::shared_ptr<Child>& child, double terminateWait) {
  const std::shared_ptr<ChildProcess> process = child->process;
  if (!process || process->pid() <= 1 || !ProviderProcessContainment::hasLiveEffectTree(process)) return true;
  const std::array<ProviderProcessContainment::StopRung, 2> ladder{{{SIGTERM, terminateWait}, {SIGKILL, 0.5}}};
  if (ProviderProcessContainment::climbStopLadder(process, ladder)) return true;
  const std::lock_guard guard(lock_);
  // Holding on to the child lets ensureStarted ask again later whether it is gone, and refuse to
  // launch until it is.
  retirementBlockedProcess_ = child;
  return false;
}

// Holds lifecycleLock_ from start to end, so two callers cannot both launch: the second waits and
// then finds the first one's child running. lock_ is taken only in short pieces, so a retirement
// can slip in between them and the state is checked again before the child is published.
void MCPStdioJSONRPCTransport::ensureStarted() {
  const std::lock_guard lifecycle(lifecycleLock_);
  std::shared_ptr<Child> stale;
  std::uint64_t staleGeneration = 0;
  {
    const std::lock_guard guard(lock_);
    if (retirementBlockedProcess_) {
      if (ProviderProcessContainment::hasLiveEffectTree(retirementBlockedProcess_->process)) {
        // Thrown before the armed admission is taken, so that admission stays available for a
        // later attempt.
        throw stdioUnavailable("MCP stdio generation retirement is not yet proven.");
      }
      retirementBlockedProcess_.reset();
    }
    if (verifiedRunningLocked()) return;
    stale = process_;
    staleGeneration = generation_;
  }
  // Reached for a child that has died but that childEnded has not detached yet. Retiring it here
  // fails its requests and advances the generation, so the late childEnded will find nothing left
  // to detach.
  if (stale) retireProcess(staleGeneration, stdioUnavailable("MCP stdio source disconnected."));

  std::shared_ptr<MCPStdioLaunchAdmission> admission;
  {
    const std::lock_guard guard(lock_);
    // Taken out before anything can fail, so one admission serves one attempt: a launch that fails
    // needs a new one armed.
    admission = std::exchange(pendingLaunchAdmission_, nullptr);
  }
  if (!admission) throw stdioUnavailable("MCP stdio cold-start requires a current reviewed launch admission.");

  std::shared_ptr<Child> child;
  std::uint64_t generation = 0;
  {
    const std::lock_guard guard(lock_);
    if (process_) {
      admission->invalidate();
      throw stdioUnavailable("MCP stdio launch was superseded.");
    }
    generation = generation_ + 1;
    try {
      // Built before any field changes, so a failure to create the pipes leaves process_ and
      // generation_ as they were.
      child = std::make_shared<Child>(generation);
    } catch (const std::system_error&) {
      admission->invalidate();
      throw stdioUnavailable("MCP stdio source could not launch.");
    }
    // Registered before the launch so that retireProcess can already detach this generation while
    // the child is starting; the check before installation then notices. It is not verified yet,
    // so connectionGeneration reports 0 meanwhile.
    process_ = child;
    verified_.reset();
    observed_.reset();
    generation_ = generation;
  }

  const MCPStdioChildLaunch::Verifier& verifier =
      hooks_.childLaunchVerifier ? hooks_.childLaunchVerifier : MCPStdioChildLaunch::Verifier(MCPChildLaunchVerifier::verify);
  int standardError = -1;
  {
    const std::lock_guard guard(lock_);
    standardError = standardError_.valid() ? standardError_.get() : -1;
  }
  MCPStdioStartedChild started;
  try {
    started = MCPStdioChildLaunch::start(*admission, configuration_, generation, child->input.read.get(),
                                         child->output.write.get(), verifier, standardError);
  } catch (...) {
    // failStart never returns, so past this block started holds a launched child.
    failStart(child, generation, std::current_exception());
  }
  {
    const std::lock_guard guard(lock_);
    child->process = started.process;
  }
  // The parent must drop its copies of the child's ends: as long as it held the output's write end
  // itself, reading would never reach end of file after the child is gone.
  ChildPipeLifecycle::closeUnusedParentEnds(child->input, child->output);
  if (!ProviderProcessContainment::hasIsolatedProcessGroup(started.process)) {
    // Without a group of its own the child cannot be stopped as a group, so it is killed and
    // waited for directly. If its exit is not seen in time, it blocks later starts.
    ProviderProcessContainment::send(SIGKILL, started.process);
    if (!ProviderProcessContainment::waitForExit(started.process, 0.5)) {
      const std::lock_guard guard(lock_);
      retirementBlockedProcess_ = child;
    }
    failStart(child, generation,
              std::make_exception_ptr(stdioUnavailable("MCP stdio process group was not isolated.")));
  }
  if (hooks_.processLaunchObserver) {
    try {
      hooks_.processLaunchObserver(started.process->pid(), configuration_.executable);
    } catch (...) {
      failStart(child, generation, std::current_exception());
    }
  }

  std::shared_ptr<MCPStdioLaunchAdmission> armedMeanwhile;
  bool installed = false;
  {
    const std::lock_guard guard(lock_);
    // All four conditions are tested under one lock together with the assignments, so no reader
    // sees verified_ without observed_. They fail if the generation was retired during the launch
    // or the child has already exited.
    if (process_ == child && generation_ == generation && !verified_ && !ChildWatch::hasEnded(*started.process)) {
      const MCPStdioLaunchAdmissionMaterial& material = started.material;
      verified_ = child;
      observed_ = Observed{material.executable.contentSHA256, material.executableIdentityDigest,
                           material.launchArgumentDigests, material.launchArgumentIdentityDigests,
                           material.launchCWDIdentityDigest};
      // An admission armed while this launch was under way is spent, by the same rule as in
      // armLaunchAdmission: a verified child now runs. Left in place, it would later start another
      // child.
      armedMeanwhile = std::exchange(pendingLaunchAdmission_, nullptr);
      installed = true;
    }
  }
  if (armedMeanwhile) armedMeanwhile->invalidate();
  if (!installed) {
    stopChild(child, 0.2);
    failStart(child, generation, std::make_exception_ptr(stdioUnavailable("MCP stdio source start was superseded.")));
  }
  // Watching begins only after installation, because the watcher drops lines from a child that is
  // not the verified one. Anything written earlier waits in the pipe.
  watch(child);
  started.revocationLease->release();
}

// Undoes a start at whatever stage it failed, then throws. The child is stopped and its output
// drained before the pipes are closed, since the drain still reads from them; the drained lines
// are discarded.
void MCPStdioJSONRPCTransport::failStart(const std::shared_ptr<Child>& child, std::uint64_t generation,
                                         std::exception_ptr error) {
  stopChild(child, 0.2);
  child->gate.closeAndDrain(child->output, child->drain, static_cast<long long>(maximumLineBytes), child->buffer, {},
                            [](std::vector<std::string>) {});
  {
    const std::lock_guard guard(lock_);
    // If the generation was already retired, this start no longer owns the registration and must
    // not clear it or advance the number again.
    if (process_ == child && generation_ == generation) detachLocked();
  }
  child->lease->revoke();
  ChildPipeLifecycle::closeAll(child->input);
  ChildPipeLifecycle::closeAll(child->output);
  try {
    // Callers see a single exception type: an MCPTransportFailure passes unchanged, and anything
    // else, such as an exception from the launch observer, becomes the general launch failure.
    std::rethrow_exception(error);
  } catch (const MCPTransportFailure&) {
    throw;
  } catch (...) {
    throw stdioUnavailable("MCP stdio source could not launch.");
  }
}

// --- Output and the child's end ----------------------------------------------------------------------------------

void MCPStdioJSONRPCTransport::watch(const std::shared_ptr<Child>& child) {
  // The watcher holds the transport by address: the transport's destructor joins it first.
  watchers_.watch(
      *child->process, child->output.read.get(),
      [this, child](int descriptor) {
        std::optional<MCPTransportFailure> misbehaviour;
        bool toolsChanged = false;
        const bool more = child->gate.readAvailable(descriptor, child->buffer, [&](std::vector<std::string> lines) {
          {
            const std::lock_guard guard(lock_);
            // Leaves only the line handler, not the watcher's callback. Lines of a detached child
            // must not reach consume, where their ids could match requests of a newer generation.
            if (!isVerifiedCurrentLocked(child, child->generation)) return;
          }
          // Nothing after a misbehaving line is believed: the generation is retired with it.
          for (const std::string& line : lines) {
            misbehaviour = consume(line, &toolsChanged);
            if (misbehaviour) break;
          }
        });
        // Told outside the read gate: the listener may take its owner's locks.
        if (child->overflowed && !misbehaviour) misbehaviour = MCPTransportFailure(MCPTransportError::responseTooLarge);
        // Its requests would otherwise wait their whole timeout for an answer that was sent but cannot be read.
        if (child->invalidLine && !misbehaviour) misbehaviour = MCPTransportFailure(MCPTransportError::malformedResponse);
        // Misbehaviour outranks a tool change read from the same batch. Retiring detaches the
        // child at once; when its end is reported later, childEnded only drains it, clears up its
        // group and reaps it.
        if (misbehaviour) {
          retireProcess(child->generation, *misbehaviour);
        } else if (toolsChanged) {
          toolListChanged();
        }
        return more;
      },
      [this, child] { childEnded(child); });
}

// The order matters: the last output is drained and consumed before the remaining requests are
// removed, so an answer written just before exit reaches its request instead of a disconnect
// error.
void MCPStdioJSONRPCTransport::childEnded(const std::shared_ptr<Child>& child) {
  std::vector<std::string> finalLines;
  child->gate.closeAndDrain(child->output, child->drain, static_cast<long long>(maximumLineBytes), child->buffer, {},
                            [&](std::vector<std::string> lines) { finalLines = std::move(lines); });
  const std::shared_ptr<ChildProcess> process = child->process;
  bool confirmed = true;
  // The child itself has ended, but processes it started may still be alive in its group, so the
  // ladder is climbed for them as well.
  if (ProviderProcessContainment::hasLiveEffectTree(process)) {
    const std::array<ProviderProcessContainment::StopRung, 2> ladder{{{SIGTERM, 0.15}, {SIGKILL, 0.5}}};
    confirmed = ProviderProcessContainment::climbStopLadder(process, ladder);
  }
  bool current = false;
  {
    const std::lock_guard guard(lock_);
    current = isVerifiedCurrentLocked(child, child->generation);
  }
  // What it wrote before its end still answers its requests; it can no longer be retired for it.
  if (current) {
    // No toolsChanged is passed, so a change notice among the last lines is ignored, as is any
    // malformed line.
    for (const std::string& line : finalLines) (void)consume(line);
  }
  std::vector<Pending> removed;
  bool detached = false;
  {
    const std::lock_guard guard(lock_);
    // False when retireProcess came first: that call has already failed the requests and revoked
    // the lease, and a newer child may be registered by now.
    if (process_ == child && generation_ == child->generation) {
      if (!confirmed) retirementBlockedProcess_ = child;
      removed = removePendingLocked(child->generation);
      detachLocked();
      detached = true;
    }
  }
  if (detached) {
    child->lease->revoke();
    child->input.write.reset();
    const auto error = std::make_exception_ptr(stdioUnavailable("MCP stdio source disconnected."));
    for (Pending& entry : removed) (void)entry.continuation.trySettle(Outcome<JSONValue>::failure(error));
  }
  // An unreaped child keeps its process ID reserved, so a later signal cannot reach an unrelated
  // process. It is therefore reaped only once its whole group is known to be gone.
  if (confirmed) (void)process->reapIfExited();
}

std::vector<MCPStdioJSONRPCTransport::Pending> MCPStdioJSONRPCTransport::removePendingLocked(
    std::uint64_t processGeneration) {
  std::vector<Pending> removed;
  for (auto entry = pending_.begin(); entry != pending_.end();) {
    if (entry->second.processGeneration == processGeneration) {
      // The entry is moved out before erase destroys its node. The caller settles the returned
      // promises after releasing lock_.
      removed.push_back(std::move(entry->second));
      entry = pending_.erase(entry);
    } else {
      ++entry;
    }
  }
  return removed;
}

// Detaches first, under the lock, and does the slow work afterwards, so new callers stop seeing
// the child at once. It blocks through the optional delay and the stop ladder.
void MCPStdioJSONRPCTransport::retireProcess(std::uint64_t expectedGeneration, const MCPTransportFailure& error,
                                             std::int64_t terminationDelayMilliseconds) {
  std::shared_ptr<Child> child;
  std::vector<Pending> removed;
  {
    const std::lock_guard guard(lock_);
    // Makes repeated calls harmless: if two threads both retire generation 3, the first advances
    // the number to 4 and the second returns here.
    if (expectedGeneration != generation_ || !process_) return;
    child = process_;
    removed = removePendingLocked(expectedGeneration);
    detachLocked();
  }
  if (hooks_.afterGenerationDetached) hooks_.afterGenerationDetached(expectedGeneration);
  child->lease->revoke();
  // Duplicates handed out by duplicateInputLocked stay open, so the child sees end of input only
  // when those are closed too.
  child->input.write.reset();
  const auto failure = std::make_exception_ptr(error);
  for (Pending& entry : removed) (void)entry.continuation.trySettle(Outcome<JSONValue>::failure(failure));
  if (terminationDelayMilliseconds > 0) {
    // Requests have already failed by now, so their callers do not wait for this. The delay is
    // capped: 60,000 would sleep 5,000 milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::int64_t>(terminationDelayMilliseconds, 5'000)));
  }
  stopChild(child, 0.2);
}

// --- Dispatch of one line ----------------------------------------------------------------------------------------

std::optional<MCPTransportFailure> MCPStdioJSONRPCTransport::consume(const std::string& line, bool* toolsChanged) {
  const MCPTransportFailure malformed(MCPTransportError::malformedResponse);
  // A line of exactly 1,048,576 bytes is accepted; one byte more is refused before any parsing.
  if (line.size() > maximumLineBytes) return MCPTransportFailure(MCPTransportError::responseTooLarge);
  JSONValue parsed;
  try {
    parsed = JSONValue::parse(line);
  } catch (const json::JsonException&) {
    return malformed;
  }
  const json::Value& message = parsed.value();
  if (!message.is_object()) return malformed;
  // A server's notification or request: JSON-RPC lets both sides number their requests alike, so a request of
  // the server is never taken for an answer to one of ours.
  if (const auto method = message.find("method"); method != message.end()) {
    // A message with an id is a request, not a notification, so it does not count even under this
    // method name.
    if (toolsChanged != nullptr && !message.contains("id") && method->is_string() &&
        method->get_ref<const std::string&>() == "notifications/tools/list_changed") {
      *toolsChanged = true;
    }
    return std::nullopt;
  }
  const auto id = message.find("id");
  if (id == message.end()) return malformed;
  const std::optional<std::string> key = JSONRPCIdentifier::key(JSONValue::from(*id));
  if (!key) return malformed;
  std::optional<Pending> entry;
  {
    const std::lock_guard guard(lock_);
    if (auto found = pending_.find(*key); found != pending_.end()) {
      // Taken out under the lock, so one answer claims a request. If id 7 is answered twice, the
      // second finds it neither here nor in abandoned_ and counts as misbehaviour. If 7 was
      // abandoned, its first late answer is dropped quietly and a second is malformed.
      entry = std::move(found->second);
      pending_.erase(found);
    } else if (abandoned_.erase(*key) == 0) {
      return malformed;  // never issued, or answered already
    }
  }
  if (!entry) return std::nullopt;  // the late answer of an abandoned search
  // An error object wins over a result. An error that is null or not an object is passed over, so
  // the result beside it still counts.
  if (const auto error = message.find("error"); error != message.end() && error->is_object()) {
    const auto text = error->find("message");
    // The server's text is cut to a byte limit without splitting a UTF-8 character, and a fixed
    // sentence stands in when there is no string message.
    const std::string sentence =
        text != error->end() && text->is_string()
            ? std::string(text::utf8PrefixWithin(text->get_ref<const std::string&>(), MCPJSONRPCTransport::maximumErrorMessageBytes))
            : std::string("MCP JSON-RPC request failed.");
    (void)entry->continuation.trySettle(
        Outcome<JSONValue>::failure(std::make_exception_ptr(MCPTransportFailure(MCPTransportError::serverError, sentence))));
  } else if (const auto result = message.find("result"); result != message.end()) {
    (void)entry->continuation.trySettle(Outcome<JSONValue>::success(JSONValue::from(*result)));
  } else {
    (void)entry->continuation.trySettle(Outcome<JSONValue>::failure(std::make_exception_ptr(malformed)));
  }
  // Reached also when the answer held neither an error object nor a result: that request alone
  // fails as malformed, and the child is kept.
  return std::nullopt;
}

}  // namespace roridud
