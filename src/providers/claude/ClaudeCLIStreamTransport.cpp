/*
 * Fits the Claude program to the shared child stream core. Starting turns an invocation into a
 * core operation with a check to run before launch, a rule that spots the accepting record, and
 * callbacks that turn the core's handles into Claude handles. A Claude handle is the core's handle
 * id plus the session id dug out of the accepting record, so the handle returned by a start and
 * the one in its termination are built the same way. Interrupting, retiring and releasing go
 * straight to the core.
 */
#include "providers/claude/ClaudeCLIStreamTransport.hpp"

#include <cstdlib>

#include "agents/model/SessionProviderError.hpp"
#include "base/AppPaths.hpp"
#include "base/Json.hpp"

namespace roridud {

namespace {

// Gives the text member in lower case, or an empty string when it is missing or not a string, so
// callers can compare without a separate check. Only A to Z are changed, whatever the locale.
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

// Searches depth first, but an object's own member wins over nested ones:
// {"a":{"session_id":"x"},"session_id":"y"} gives "y". A member of that name that is not a string
// does not end the search.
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

// The record that accepts a launch: an init or assistant record naming a session.
std::optional<std::string> acceptedSession(const JSONValue& record) {
  if (!isAcceptance(record.value())) return std::nullopt;
  return deepString("session_id", record.value());
}

// The texts for unproven retirement, an oversized request and an identity in flight are also
// matched word for word by failedBeforeLaunch in ClaudeStreamProvider.cpp. Change them in both
// places, or a refused first dispatch no longer gives its unused session back.
ChildStreamMessages claudeMessages() {
  return {.retirementNotProven = "Claude provider retirement is not yet proven.",
          .requestTooLarge = "Claude stream request exceeded the byte bound.",
          .identityInFlight = "Claude exact dispatch process identity is already in flight.",
          .couldNotLaunch = "Claude stream could not launch.",
          .launchUnconfirmed = "Claude launch failed and exact process retirement is unconfirmed.",
          .timeoutStopped = "Claude did not acknowledge the stream in time; the process was stopped.",
          .timeoutUnconfirmed = "Claude did not acknowledge and could not be confirmed stopped.",
          .timeoutCleanupUnavailable = "Claude timeout cleanup was unavailable.",
          .stdinStopped = "Claude stdin write failed; the process was stopped.",
          .stdinUnconfirmed = "Claude stdin write failed and process exit is unconfirmed.",
          .stdinCleanupUnavailable = "Claude stdin cleanup was unavailable.",
          .exitedBeforeAcceptance = "Claude stream exited before acceptance.",
          .noAcceptance = "Claude stream exited without an acceptance record.",
          .groupUnconfirmed = "Claude's inherited process group could not be confirmed stopped.",
          .rejectedUnconfirmed = "Claude rejected the stream but its process could not be confirmed stopped.",
          .runNoLongerActive = "Claude run is no longer active.",
          .interruptUnconfirmed = "Claude interrupt could not be confirmed; run state is ambiguous."};
}

// The session id is empty when the acceptance record names none.
ClaudeStreamHandle claudeHandle(const ChildStreamHandle& handle) {
  return {handle.handleID, acceptedSession(handle.acceptance).value_or(std::string())};
}

}  // namespace

std::string ClaudeCLIStreamTransport::defaultExecutable() {
  return (AppPaths::home() / ".local" / "bin" / "claude").string();
}

std::optional<std::filesystem::path> ClaudeCLIStreamTransport::configFolder(const std::filesystem::path& cwd) {
  const char* given = std::getenv("CLAUDE_CONFIG_DIR");
  if (given == nullptr) return AppPaths::home() / ".claude";
  if (given[0] == '\0') return std::nullopt;
  // An absolute value replaces cwd under the path operator: with cwd /work, "conf" gives
  // /work/conf while "/conf" stays /conf.
  return cwd / given;
}

std::shared_ptr<ClaudeCLIStreamTransport> ClaudeCLIStreamTransport::make(Configuration configuration) {
  return std::shared_ptr<ClaudeCLIStreamTransport>(new ClaudeCLIStreamTransport(std::move(configuration)));
}

// The parameter is moved into configuration_ first and core_ is built from that member, so
// configuration_ must stay declared before core_. The launch observer is wrapped only when one is
// set, since a wrapper around an empty function would be called and throw; the wrapper reports the
// configured executable instead of the name the core passes.
ClaudeCLIStreamTransport::ClaudeCLIStreamTransport(Configuration configuration)
    : configuration_(std::move(configuration)),
      core_(ChildStreamTransport::make(
          {.writerName = "claude-stdin-writer",
           .acceptanceTimeout = configuration_.acceptanceTimeout,
           .interruptGrace = configuration_.interruptGrace,
           .terminateGrace = configuration_.terminateGrace,
           .killGrace = configuration_.killGrace,
           .inputWriteTimeout = 8,
           .maximumInputBytes = maximumInputBytes,
           .maximumLineBytes = maximumLineBytes,
           .processLaunchObserver =
               configuration_.processLaunchObserver
                   ? std::function<void(pid_t, const std::string&)>(
                         [observer = configuration_.processLaunchObserver, executable = configuration_.executable](
                             pid_t pid, const std::string&) { observer(pid, executable); })
                   : nullptr,
           .inputWrittenObserver = configuration_.inputWrittenObserver,
           .messages = claudeMessages()})) {}

Task<ClaudeStreamHandle> ClaudeCLIStreamTransport::start(
    ClaudeStreamInvocation invocation, std::optional<ProviderDispatchProcessIdentity> dispatchIdentity,
    RecordSink onRecord, TerminationSink onTermination, CancellationToken cancellation) {
  // Compared now because the executable is moved into the operation below; the hook carries only
  // the result.
  const bool matches = invocation.executable == configuration_.executable;
  // Copied because the operation takes the invocation's own cwd, while the hook needs it too, to
  // resolve a relative config folder.
  std::filesystem::path cwd = invocation.cwd;
  ChildStreamTransport::Operation operation{
      .executable = std::move(invocation.executable),
      .arguments = std::move(invocation.arguments),
      .cwd = std::move(invocation.cwd),
      .request = std::move(invocation.inputRecord),
      .dispatchIdentity = std::move(dispatchIdentity),
      .checkBeforeLaunch =
          [matches, folder = configFolder_, cwd = std::move(cwd)] {
            // The mismatch is tested before the folder is touched, so a wrong executable changes
            // no permissions. failedBeforeLaunch in the provider recognises this refusal by its
            // exact text.
            if (!matches) {
              throw SessionProviderError(SessionProviderError::Case::processFailed,
                                         "Claude executable profile mismatch.");
            }
            // The walk blocks this dispatch for as long as the config folder takes to list, once per task sent.
            if (const auto config = configFolder(cwd)) folder->narrow(*config);
          },
      .classify = [](const JSONValue& record) {
        // This rule only accepts or abstains: an init or assistant record without a session id
        // gives no verdict rather than a refusal.
        return acceptedSession(record) ? ChildStreamVerdict::accept() : ChildStreamVerdict::none();
      },
      .onRecord = std::move(onRecord),
      .onTermination = onTermination ? ChildStreamTransport::TerminationSink(
                                           [sink = std::move(onTermination)](const ChildStreamTermination& ended) {
                                             // The handle is rebuilt from the acceptance record,
                                             // which lets the provider compare it with the one it
                                             // stored when the start returned.
                                             sink(ClaudeStreamTermination{claudeHandle(ended.handle),
                                                                          ended.exitStatus,
                                                                          ended.processTreeRetired});
                                           })
                                     : nullptr,
      .cancellation = std::move(cancellation)};
  co_return claudeHandle(co_await core_->start(std::move(operation)));
}

// Only the handle id picks the launch; the session id in the handle plays no part.
Task<void> ClaudeCLIStreamTransport::interrupt(ClaudeStreamHandle handle) {
  return core_->interrupt(std::move(handle.handleID));
}

bool ClaudeCLIStreamTransport::retireDispatchProcess(const ProviderDispatchProcessIdentity& identity) {
  return core_->retireDispatchProcess(identity);
}

void ClaudeCLIStreamTransport::releaseDispatchProcess(const ProviderDispatchProcessIdentity& identity) {
  core_->releaseDispatchProcess(identity);
}

}  // namespace roridud
