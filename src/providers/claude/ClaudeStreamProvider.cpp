/*
 * Manages Claude sessions and the dispatches sent to them. Creating a session only reserves a
 * random id; the first dispatch that takes it starts the program with that id as new, and later
 * ones resume it. Dispatch hands the transport callbacks that feed emitRecord and
 * emitUnexpectedTermination, and these may end the operation before dispatch itself resumes, so it
 * settles under lock_ whether to store an active entry. Interrupt works only on such an entry, and
 * falls back on retirement when the transport's own stop fails.
 */
#include "providers/claude/ClaudeStreamProvider.hpp"

#include <unistd.h>

#include <thread>

#include <sys/stat.h>

#include "agents/model/SessionProviderError.hpp"
#include "base/Json.hpp"
#include "base/Uuid.hpp"
#include "base/async/Promise.hpp"
#include "base/async/SystemClock.hpp"
#include "providers/claude/ClaudeCLIStreamTransport.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {

namespace {

using ProviderCase = SessionProviderError::Case;

// Appended directly to the user's prompt, so the leading blank line is what keeps the two apart.
constexpr std::string_view voiceStatusContract =
    "\n\n[Roridud local voice status contract]\n"
    "At the very end of your final response, add exactly one line in this form:\n"
    "RORIDUD_VOICE_SUMMARY: <a brief, concrete summary of work actually completed and validation performed>\n"
    "Write that summary in the same primary language as the user's task and preserve natural code-switching. Do "
    "not translate it to English unless the task is English.\n"
    "Keep it to 8 to 18 words for space-delimited languages, or 12 to 36 characters for languages that normally "
    "omit spaces.\n"
    "Report concrete outcomes, not tool counts or generic progress. Do not include exact numbers, paths, commands, "
    "URLs, email addresses, credentials, identifiers, or private content.";

Date now() { return SystemClock::shared().wallNow(); }

// The transport's refusals that come before any child exists; a dispatch failing with one never reached the
// program, so its created session is still unused.
bool failedBeforeLaunch(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SessionProviderError& failure) {
    // Matched by exact text, because the error case alone does not tell these refusals apart. The
    // first three come from claudeMessages and the last from the launch hook in
    // ClaudeCLIStreamTransport.cpp, so a new wording there must be repeated here.
    static const std::string_view beforeLaunch[] = {
        "Claude provider retirement is not yet proven.", "Claude stream request exceeded the byte bound.",
        "Claude exact dispatch process identity is already in flight.", "Claude executable profile mismatch."};
    for (const std::string_view message : beforeLaunch) {
      if (failure.message() == message) return true;
    }
  } catch (const json::JsonException&) {
    // A JSON error is also taken as coming before the launch. Other errors, including "Claude
    // stream could not launch.", return false, and the session then counts as used.
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

std::shared_ptr<ClaudeStreamProvider> ClaudeStreamProvider::make(
    std::string deviceID, std::shared_ptr<ClaudeStreamTransport> transport,
    std::shared_ptr<const SpeechLanguagePolicy> languages) {
  // A null transport means the real command-line program at its default place.
  if (!transport) {
    ClaudeCLIStreamTransport::Configuration configuration;
    configuration.executable = ClaudeCLIStreamTransport::defaultExecutable();
    transport = ClaudeCLIStreamTransport::make(std::move(configuration));
  }
  if (!languages) {
    // The stand-by policy is given a lookup that finds nothing, so languages_ is never null and
    // emitRecord can dereference it.
    languages = std::make_shared<SpeechLanguagePolicy>([](std::string_view) { return std::optional<std::string>(); });
  }
  return std::shared_ptr<ClaudeStreamProvider>(
      new ClaudeStreamProvider(std::move(deviceID), std::move(transport), std::move(languages)));
}

// executable_ is read from transport_, not from the moved parameter, so transport_ must be
// declared before it in the class.
ClaudeStreamProvider::ClaudeStreamProvider(std::string deviceID, std::shared_ptr<ClaudeStreamTransport> transport,
                                           std::shared_ptr<const SpeechLanguagePolicy> languages)
    : transport_(std::move(transport)),
      executable_(transport_->executable()),
      deviceID_(std::move(deviceID)),
      languages_(std::move(languages)) {}

std::string ClaudeStreamProvider::promptWithVoiceStatusContract(const std::string& prompt) {
  return prompt + std::string(voiceStatusContract);
}

bool ClaudeStreamProvider::executableIsAvailable() const {
  struct stat status {};
  // A directory can pass the execute test too, so the path must also be a regular file; stat
  // follows symbolic links. The answer holds only for the moment of the call.
  return ::stat(transport_->executable().c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(transport_->executable().c_str(), X_OK) == 0;
}

// No process starts here. The new id is kept in createdSessions_ until a dispatch takes it.
Task<ProviderSessionDescriptor> ClaudeStreamProvider::create(
    SessionProjectReference project, SessionProfile profile,
    std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) {
  effectAuthorization->requireActive();
  if (!executableIsAvailable()) {
    throw SessionProviderError(ProviderCase::unavailable, "Claude executable is unavailable.");
  }
  // Entered after the availability test, so a missing program fails before any effect is recorded.
  effectAuthorization->enterProviderEffect(ProviderEffectKind::create);
  std::string sessionID = Uuid::random().lowercaseString();
  {
    const std::lock_guard guard(lock_);
    createdSessions_.insert(sessionID);
  }
  co_return ProviderSessionDescriptor{.providerID = "claude",
                                      .providerSessionID = std::move(sessionID),
                                      .deviceID = profile.deviceID,
                                      .cwd = project.devicePath,
                                      .projectTitle = project.projectTitle,
                                      .lastActivity = now(),
                                      .providerStatus = "ready"};
}

Task<ProviderDispatchAcknowledgement> ClaudeStreamProvider::dispatch(ProviderDispatchRequest request,
                                                                     EventSink onEvent) {
  return dispatch(std::move(request), std::move(onEvent), CancellationToken());
}

// The provider must outlive the returned task, which uses its members after waiting. The steps run
// in order: checks, claiming the session, entering the effect, starting the child, then storing
// the active entry. A failure before the child exists gives the session claim back; a later one
// does not.
Task<ProviderDispatchAcknowledgement> ClaudeStreamProvider::dispatch(ProviderDispatchRequest request,
                                                                     EventSink onEvent,
                                                                     CancellationToken cancellation) {
  cancellation.throwIfCancelled();
  request.authorization->requireActive();
  if (request.binding.providerID != "claude") {
    throw SessionProviderError(ProviderCase::unavailable, "Claude binding provider mismatch.");
  }
  if (!executableIsAvailable()) {
    throw SessionProviderError(ProviderCase::unavailable, "Claude executable is unavailable.");
  }
  const std::string sessionID = request.binding.providerSessionID;
  bool firstUse = false;
  {
    const std::lock_guard guard(lock_);
    // Erasing under the lock is the claim: of two dispatches for one new session, only one gets
    // true and passes --session-id, while the other passes --resume.
    firstUse = createdSessions_.erase(sessionID) > 0;
  }
  // Undoes the claim, so the next dispatch again treats the session as new instead of resuming one
  // the program never saw. It refers to the local sessionID and must not outlive this call.
  const auto giveBack = [this, &sessionID, firstUse] {
    if (!firstUse) return;
    const std::lock_guard guard(lock_);
    createdSessions_.insert(sessionID);
  };

  ClaudeStreamInvocation invocation{
      .executable = executable_,
      .arguments = {"-p", firstUse ? "--session-id" : "--resume", sessionID, "--permission-mode", "manual",
                    "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                    "--include-partial-messages", "--include-hook-events"},
      .cwd = request.binding.cwd,
      .inputRecord = JSONValue::object(
          {{"type", JSONValue::string("user")},
           {"message", JSONValue::object({{"role", JSONValue::string("user")},
                                          {"content", JSONValue::array({JSONValue::object(
                                                          {{"type", JSONValue::string("text")},
                                                           {"text", JSONValue::string(promptWithVoiceStatusContract(
                                                                        request.prompt))}})})}})}})};
  try {
    // Checked once more as the last step before the effect is entered; a throw from either line
    // gives the claim back.
    cancellation.throwIfCancelled();
    request.authorization->enterProviderEffect(ProviderEffectKind::dispatch);
  } catch (...) {
    giveBack();
    throw;
  }

  const ProviderDispatchProcessIdentity identity{request.runID, request.operationID};
  // The transport keeps the callbacks, so they hold the provider weakly and do not prolong its
  // life. They copy the request and the sink because they can run after this call has ended.
  const std::weak_ptr<ClaudeStreamProvider> weakSelf = weak_from_this();
  auto onRecord = [weakSelf, request, onEvent](const JSONValue& record) {
    if (const auto self = weakSelf.lock()) self->emitRecord(record, request, onEvent);
  };
  auto onTermination = [weakSelf, request, onEvent](const ClaudeStreamTermination& termination) {
    if (const auto self = weakSelf.lock()) self->emitUnexpectedTermination(termination, request, onEvent);
  };
  std::optional<ClaudeStreamHandle> handle;
  std::exception_ptr failure;
  try {
    handle = co_await transport_->start(std::move(invocation), identity, std::move(onRecord),
                                        std::move(onTermination), cancellation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Only a refusal known to precede the launch returns the claim. After any other failure the
    // program may have seen the id, and the next dispatch resumes it.
    if (failedBeforeLaunch(failure)) giveBack();
    std::rethrow_exception(failure);
  }
  // A cancellation after acceptance leaves the child to the run supervisor's retirement.
  cancellation.throwIfCancelled();
  // The accepting record must name the session that was asked for; an empty id, from a record
  // without one, fails here too.
  if (handle->providerSessionID != sessionID) {
    // An error from the stop is swallowed, so the caller learns of the wrong session rather than
    // of the failed interrupt.
    try {
      co_await transport_->interrupt(*handle);
    } catch (...) {
    }
    throw SessionProviderError(ProviderCase::malformedResponse, "Claude acknowledged a different session id.");
  }
  // Set when the operation ended while the start was still awaited, through a terminal record or
  // an early exit; the release then waits until the lock is gone.
  bool forget = false;
  {
    const std::lock_guard guard(lock_);
    const RunOperationKey key{request.runID.rawValue(), request.operationID.rawValue()};
    // The key stays: the child's exit may still be reported, and it must not read as a failure of a run that
    // already ended.
    if (!terminalOperations_.contains(key)) {
      active_.insert_or_assign(request.runID, Active{*handle, request.binding, request.operationID, identity});
    } else {
      // A collision's child is forgotten by its retirement, which may still be on its way.
      forget = !collisionRetirements_.contains(key);
    }
  }
  if (forget) transport_->releaseDispatchProcess(identity);
  // The handle id serves as both provider ids, and interrupt later compares its providerRunID
  // argument with it.
  co_return ProviderDispatchAcknowledgement{.runID = request.runID,
                                            .operationID = request.operationID,
                                            .providerRunID = handle->handleID,
                                            .providerOperationID = handle->handleID,
                                            .acceptedAt = now(),
                                            .sourceCursor = std::nullopt};
}

// Run, operation and provider run must match the stored entry together; otherwise nothing is
// stopped and the call throws.
Task<void> ClaudeStreamProvider::interrupt(AgentRunID runID, std::string providerRunID,
                                           AgentOperationID operationID) {
  std::optional<Active> entry;
  {
    const std::lock_guard guard(lock_);
    const auto found = active_.find(runID);
    if (found != active_.end() && found->second.handle.handleID == providerRunID &&
        found->second.operationID == operationID) {
      // From here on emitUnexpectedTermination ignores the exit of this child, so the stop is not
      // reported as a crash.
      found->second.interrupting = true;
      // Copied because the entry in active_ may be erased or replaced while the transport is
      // awaited without the lock.
      entry = found->second;
    }
  }
  if (!entry) {
    throw SessionProviderError(ProviderCase::unavailable, "Claude interrupt does not match the exact run operation.");
  }
  std::exception_ptr failure;
  try {
    co_await transport_->interrupt(entry->handle);
  } catch (...) {
    // Kept for later because a coroutine may not await inside a catch handler, and the fallback
    // below has to.
    failure = std::current_exception();
  }
  if (failure) {
    // The ladder already ran once; retire on a thread of its own rather than on the caller's executor.
    Promise<bool> retired;
    Future<bool> result = retired.future();
    // The thread is detached and holds its own reference to the transport and a copy of the
    // identity, so it depends neither on this provider nor on the local entry.
    std::thread([transport = transport_, identity = entry->processIdentity, retired]() mutable {
      (void)retired.trySettle(Outcome<bool>::success(transport->retireDispatchProcess(identity)));
    }).detach();
    // A confirmed retirement turns the failed interrupt into a success. Otherwise the first error
    // is thrown on and the entry stays in active_, so the same interrupt can be tried again.
    if (!co_await std::move(result)) std::rethrow_exception(failure);
  }
  {
    const std::lock_guard guard(lock_);
    // A termination reported after this point is the interrupt's too.
    terminalOperations_.insert(RunOperationKey{runID.rawValue(), operationID.rawValue()});
    const auto found = active_.find(runID);
    // The handle is compared again because a newer dispatch may have replaced the run's entry
    // during the wait, and that one must stay.
    if (found != active_.end() && found->second.handle == entry->handle) active_.erase(found);
  }
  // Reached only after a stop that succeeded or a confirmed retirement, so an identity whose child
  // may still run is not released here.
  transport_->releaseDispatchProcess(entry->processIdentity);
}

// Looks only at the file on disk; the program is not started, so healthy means present and
// executable.
Task<SessionProviderHealth> ClaudeStreamProvider::health() {
  if (executableIsAvailable()) {
    co_return SessionProviderHealth{.state = SessionProviderHealthState::healthy, .checkedAt = now(), .detail = ""};
  }
  co_return SessionProviderHealth{.state = SessionProviderHealthState::unavailable,
                                  .checkedAt = now(),
                                  .detail = "Claude executable is unavailable."};
}

// Prepares a stop for a run that has no acknowledgement and so perhaps no active entry. The
// process is named by run and operation alone, the same pair dispatch gave the transport. Nothing
// is stopped until the retire function is called, and that function keeps the transport alive
// without needing the provider.
ProviderTransportRetirement ClaudeStreamProvider::prepareTransportGenerationRetirement(
    const AgentRunID& forUnacknowledgedRun, const AgentOperationID& operationID) {
  return ProviderTransportRetirement{
      .affectedRunIDs = {forUnacknowledgedRun},
      .retire = [transport = transport_, identity = ProviderDispatchProcessIdentity{forUnacknowledgedRun,
                                                                                    operationID}] {
        return transport->retireDispatchProcess(identity);
      },
      .confirmation = {}};
}

}  // namespace roridud
