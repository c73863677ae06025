/*
 * Runs a configured script through the general `ChildStreamTransport`, supplying the
 * script-specific parts: message texts, the reading of accept and reject records, and a test that
 * the program and its folder can be used. `make` fixes the limits and messages for the transport's
 * lifetime, and `start` then builds one operation per request with the classifier and the test as
 * callbacks for the core. Interrupting, retiring and releasing go straight to the core, found
 * again by the handle's ID or the dispatch identity.
 */
#include "providers/script/ScriptExecutableTransport.hpp"

#include <unistd.h>

#include <sys/stat.h>

#include "agents/model/SessionProviderError.hpp"
#include "base/Json.hpp"
#include "providers/script/ScriptRecord.hpp"

namespace roridud {

namespace {

using TransportCase = SessionProviderError::Case;

// The texts keep a process that was stopped apart from one whose end is unconfirmed; an edit must
// not blur the two, as the second means the script may still be running. Designated initializers
// must also follow the member order of `ChildStreamMessages`.
ChildStreamMessages scriptMessages() {
  return {.retirementNotProven = "Script provider retirement is not yet proven.",
          .requestTooLarge = "Script provider request exceeded the byte bound.",
          .identityInFlight = "Script exact dispatch process identity is already in flight.",
          .couldNotLaunch = "Script provider could not launch.",
          .launchUnconfirmed = "Script launch failed and exact process retirement is unconfirmed.",
          .timeoutStopped = "Script provider did not acknowledge in time; the process was stopped.",
          .timeoutUnconfirmed = "Script provider did not acknowledge and could not be confirmed stopped.",
          .timeoutCleanupUnavailable = "Script timeout cleanup was unavailable.",
          .stdinStopped = "Script provider stdin write failed; the process was stopped.",
          .stdinUnconfirmed = "Script provider stdin write failed and process exit is unconfirmed.",
          .stdinCleanupUnavailable = "Script stdin cleanup was unavailable.",
          .exitedBeforeAcceptance = "Script provider exited before acceptance.",
          .noAcceptance = "Script provider emitted no acceptance.",
          .groupUnconfirmed = "The Script provider's inherited process group could not be confirmed stopped.",
          .rejectedUnconfirmed = "Script rejected the operation but its process could not be confirmed stopped.",
          .runNoLongerActive = "Script provider run is no longer active.",
          .interruptUnconfirmed = "Script interrupt could not be confirmed; run state is ambiguous."};
}

// Judges a record by its "type" alone. When no type is found, the empty optional equals neither
// string, so the record gives no verdict, just as a type such as "progress" would.
ChildStreamVerdict classify(const JSONValue& record) {
  const std::optional<std::string> type = ScriptRecord::string(record, "type");
  if (type == "accepted") return ChildStreamVerdict::accept();
  if (type != "rejected") return ChildStreamVerdict::none();
  const std::optional<std::string> detail = ScriptRecord::safeDetail(record);
  // The error travels inside the verdict and is not thrown here. A detail of "bad input" gives
  // "Script provider rejected the exact operation: bad input"; without one the fixed sentence is
  // used.
  return ChildStreamVerdict::reject(std::make_exception_ptr(SessionProviderError(
      TransportCase::dispatchRejected, detail ? "Script provider rejected the exact operation: " + *detail
                                             : "Script provider explicitly rejected the exact operation.")));
}

// A file this process may execute (a folder with its search bit is no program) and a folder to run it in.
bool usable(const ScriptProviderProfile& profile) {
  struct stat executable {};
  struct stat folder {};
  // The order matters: each `st_mode` is read only after its `stat` succeeded, and a missing path
  // simply gives false. `stat` follows symbolic links, so a link to a program passes. Nothing
  // searches PATH, so a bare name such as "node" is looked up in this process's current folder,
  // not in `profile.cwd`.
  return ::stat(profile.executable.c_str(), &executable) == 0 && !S_ISDIR(executable.st_mode) &&
         ::access(profile.executable.c_str(), X_OK) == 0 && ::stat(profile.cwd.c_str(), &folder) == 0 &&
         S_ISDIR(folder.st_mode);
}

}  // namespace

std::shared_ptr<ScriptExecutableTransport> ScriptExecutableTransport::make(double acceptanceTimeout,
                                                                           double interruptGrace,
                                                                           double terminateGrace, double killGrace,
                                                                           ProcessLaunchObserver processLaunchObserver) {
  // `acceptanceTimeout` is used twice: it limits the wait for acceptance and, separately, the
  // writing of the request to the script's input.
  return std::shared_ptr<ScriptExecutableTransport>(new ScriptExecutableTransport(ChildStreamTransport::make(
      {.writerName = "script-stdin-writer",
       .acceptanceTimeout = acceptanceTimeout,
       .interruptGrace = interruptGrace,
       .terminateGrace = terminateGrace,
       .killGrace = killGrace,
       .inputWriteTimeout = acceptanceTimeout,
       .maximumInputBytes = maximumInputBytes,
       .maximumLineBytes = maximumLineBytes,
       .processLaunchObserver = std::move(processLaunchObserver),
       .inputWrittenObserver = {},
       .messages = scriptMessages()})));
}

// Holds only for the moment of the call, as files and permissions can change afterwards; `start`
// therefore hands the same test to the core.
bool ScriptExecutableTransport::isAvailable(const ScriptProviderProfile& profile) const { return usable(profile); }

Task<ScriptExecutionHandle> ScriptExecutableTransport::start(
    ScriptProviderProfile profile, JSONValue request, std::optional<ProviderDispatchProcessIdentity> dispatchIdentity,
    RecordSink onRecord, CancellationToken cancellation) {
  // The profile's fields are copied, not moved, because the check below captures the whole profile
  // afterwards. Initializers run in order, so moving `executable` out here could leave the check
  // testing an empty path.
  ChildStreamTransport::Operation operation{
      .executable = profile.executable,
      .arguments = profile.arguments,
      .cwd = profile.cwd,
      .request = std::move(request),
      .dispatchIdentity = std::move(dispatchIdentity),
      .checkBeforeLaunch =
          [profile] {
            // The lambda owns its copy of the profile, so it does not depend on how long this
            // coroutine's parameters live.
            if (!usable(profile)) {
              throw SessionProviderError(TransportCase::unavailable, "Configured script provider is unavailable.");
            }
          },
      .classify = classify,
      .onRecord = std::move(onRecord),
      .onTermination = {},
      .cancellation = std::move(cancellation)};
  // The ID is what `interrupt` later uses to name this run, so the caller has to keep the handle.
  const ChildStreamHandle handle = co_await core_->start(std::move(operation));
  co_return ScriptExecutionHandle{handle.handleID, handle.acceptance};
}

// Not a coroutine itself: the ID is moved into the core's call at once, and the caller awaits the
// core's own task.
Task<void> ScriptExecutableTransport::interrupt(ScriptExecutionHandle handle) {
  return core_->interrupt(std::move(handle.handleID));
}

// The identity is the one passed to `start` as `dispatchIdentity`, and the core's answer is
// returned unchanged.
bool ScriptExecutableTransport::retireDispatchProcess(const ProviderDispatchProcessIdentity& identity) {
  return core_->retireDispatchProcess(identity);
}

void ScriptExecutableTransport::releaseDispatchProcess(const ProviderDispatchProcessIdentity& identity) {
  core_->releaseDispatchProcess(identity);
}

}  // namespace roridud
