#pragma once

#include <sys/types.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/process/BoundedChildStdinWriter.hpp"
#include "agents/process/ChildProcess.hpp"
#include "agents/provider/ProviderTransportRetirement.hpp"
#include "base/JSONValue.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Task.hpp"

namespace roridud {

// One accepted operation: a fresh lower-case UUID of ours and the whole record that accepted it.
struct ChildStreamHandle {
  std::string handleID;
  JSONValue acceptance;

  friend bool operator==(const ChildStreamHandle&, const ChildStreamHandle&) = default;
};

// An accepted child that ended without being stopped by the transport.
struct ChildStreamTermination {
  ChildStreamHandle handle;
  // The wait status of the child.
  int exitStatus = 0;
  // Nothing of the child's process group was left alive.
  bool processTreeRetired = false;
};

// What one output record decides about its operation while the operation is still undecided.
struct ChildStreamVerdict {
  enum class Kind { none, accept, reject };
  Kind kind = Kind::none;
  // For a rejection: the error the caller gets once the child is proven stopped.
  std::exception_ptr rejection;

  [[nodiscard]] static ChildStreamVerdict none() { return {}; }
  [[nodiscard]] static ChildStreamVerdict accept() { return {Kind::accept, nullptr}; }
  [[nodiscard]] static ChildStreamVerdict reject(std::exception_ptr error) { return {Kind::reject, std::move(error)}; }
};

// The failure texts of one provider's transport; every one of them is fixed English, named after the provider.
struct ChildStreamMessages {
  std::string retirementNotProven;
  std::string requestTooLarge;
  std::string identityInFlight;
  std::string couldNotLaunch;
  std::string launchUnconfirmed;
  std::string timeoutStopped;
  std::string timeoutUnconfirmed;
  std::string timeoutCleanupUnavailable;
  std::string stdinStopped;
  std::string stdinUnconfirmed;
  std::string stdinCleanupUnavailable;
  std::string exitedBeforeAcceptance;
  std::string noAcceptance;
  std::string groupUnconfirmed;
  std::string rejectedUnconfirmed;
  std::string runNoLongerActive;
  std::string interruptUnconfirmed;
};

// The per-operation child process core of the providers that run one program per operation (the Claude command
// line, a user's script): the child is launched without a shell as the leader of its own process group, one
// request line is written to its input and the input closed, its standard output and error are read as JSON lines
// on one pipe, and the caller waits until a record accepts or rejects the operation, the child exits, the
// acceptance deadline passes, the request cannot be written or the caller is cancelled. Every stop climbs
// SIGINT, SIGTERM, SIGKILL to the whole group; a stop that cannot be proven blocks every later launch until that
// group is gone.
//
// Threading: any thread. Each launch gets a watcher thread that reads the output, notices the child's end (its
// pidfd) and fires the acceptance timer; the blocking cleanups of a timeout, a failed write or a cancellation run
// on a thread of their own; a rejection stops the child on the watcher thread. `lock_` guards the tables and is
// never held while signalling, waiting or calling out. Records of one launch are delivered one at a time, in
// output order.
class ChildStreamTransport final : public std::enable_shared_from_this<ChildStreamTransport> {
 public:
  struct Configuration {
    // The name of the serial queue that writes request lines.
    std::string writerName = "child-stdin-writer";
    double acceptanceTimeout = 8;
    double interruptGrace = 0.75;
    double terminateGrace = 0.75;
    double killGrace = 0.5;
    // The deadline of the request write, from its admission.
    double inputWriteTimeout = 8;
    // Exclusive bound of an encoded request.
    std::size_t maximumInputBytes = 4'194'304;
    // The longest output line kept, and the most read from the pipe once the child has ended.
    std::size_t maximumLineBytes = 4'194'304;
    // Told of every child whose process group was proven isolated (its pid and the handle id); a throw refuses
    // the launch.
    std::function<void(pid_t, const std::string&)> processLaunchObserver;
    // Told, on the writer's thread, when a launch's request line was written whole.
    std::function<void()> inputWrittenObserver;
    ChildStreamMessages messages;
  };

  using RecordSink = std::function<void(const JSONValue&)>;
  using Classifier = std::function<ChildStreamVerdict(const JSONValue&)>;
  using TerminationSink = std::function<void(const ChildStreamTermination&)>;

  struct Operation {
    std::string executable;
    std::vector<std::string> arguments;
    std::string cwd;
    JSONValue request;
    // The dispatch this child serves; none for other operations.
    std::optional<ProviderDispatchProcessIdentity> dispatchIdentity;
    // Runs after the identity is recorded and right before the launch; a throw refuses the operation.
    std::function<void()> checkBeforeLaunch;
    // Decides the operation from a record; every record while it is undecided is asked, in order.
    Classifier classify;
    // Every decoded record, before and after the decision, until the output ends.
    RecordSink onRecord;
    // At most one exit of an accepted child that the transport did not cause; may be empty.
    TerminationSink onTermination;
    CancellationToken cancellation;
  };

  [[nodiscard]] static std::shared_ptr<ChildStreamTransport> make(Configuration configuration);

  [[nodiscard]] const Configuration& configuration() const { return configuration_; }

  // Launches the child and returns once a record accepted the operation.
  [[nodiscard]] Task<ChildStreamHandle> start(Operation operation);
  // Stops the child of the handle and its whole group; fails when the handle is no longer active or the stop
  // cannot be confirmed.
  [[nodiscard]] Task<void> interrupt(std::string handleID);
  // Blocks for up to the stop ladder's length; true once the dispatch's child is proven gone and forgotten.
  bool retireDispatchProcess(const ProviderDispatchProcessIdentity& identity);
  void releaseDispatchProcess(const ProviderDispatchProcessIdentity& identity);
  // The quit: every later launch is refused, every child of this transport is ended with its process group (all at
  // once, SIGTERM then SIGKILL), and this returns once each launch's watcher has reported its child's end, so that
  // what waited on a child has been answered. Idempotent.
  void shutdown();

  // Whether a stop that could not be proven still blocks launches (tests and diagnostics).
  [[nodiscard]] bool hasBlockedRetirements() const;
  // Whether a launch is still watched; once none is, every record and end of the launches so far was handed over
  // (tests and diagnostics).
  [[nodiscard]] bool watchesLaunches() const;

  struct Launch;

 private:
  explicit ChildStreamTransport(Configuration configuration);

  struct PendingDispatchProcess {
    std::string handleID;
    std::shared_ptr<ChildProcess> process;
  };
  struct ActiveRun {
    std::shared_ptr<ChildProcess> process;
  };

  void assertNoBlockedRetirements();
  // True when the stop was confirmed.
  bool stopAndRemove(const std::string& handleID, const std::shared_ptr<ChildProcess>& fallbackProcess);
  bool stopSequence(const std::shared_ptr<ChildProcess>& process) const;
  void blockLaunches(const std::string& handleID, const std::shared_ptr<ChildProcess>& process);
  [[noreturn]] void failLaunch(Launch& launch, bool stopConfirmed);
  [[noreturn]] void launchFailureCleanup(Launch& launch);
  [[noreturn]] void inputSetupFailure(Launch& launch);

  // The one rule of expected terminations: an exit the transport caused is not reported as unexpected. A stop
  // marks its handle only while the handle is active, so the watcher, which erases the active entry when it sees
  // the end, is still to run and is the only one to consume the mark; a repeated stop leaves the first one's mark
  // alone, and only a stop that could not be confirmed (the run is put back) withdraws it. All three under `lock_`.
  void expectTerminationLocked(const std::string& handleID);
  void withdrawExpectedTerminationLocked(const std::string& handleID);
  bool consumeExpectedTerminationLocked(const std::string& handleID);

  static void deliver(const std::weak_ptr<ChildStreamTransport>& self, Launch& launch,
                      const std::vector<std::string>& lines);
  static void reject(const std::weak_ptr<ChildStreamTransport>& self, Launch& launch, std::exception_ptr rejection);
  // The launch's watcher thread: output, the acceptance timer and the child's end.
  static void watchLaunch(const std::weak_ptr<ChildStreamTransport>& self, const std::shared_ptr<Launch>& launch);
  static void terminate(const std::weak_ptr<ChildStreamTransport>& self, Launch& launch);
  // A timeout, a failed write or a cancellation: the first to claim the gate stops the child on a thread of its
  // own and settles the launch.
  static void claimAndCleanUp(const std::weak_ptr<ChildStreamTransport>& self, const std::shared_ptr<Launch>& launch,
                              int reason);
  static void runClaimedCleanup(const std::weak_ptr<ChildStreamTransport>& self,
                                const std::shared_ptr<Launch>& launch, int reason);

  const Configuration configuration_;
  BoundedChildStdinWriter writer_;

  mutable std::mutex lock_;
  std::unordered_map<std::string, ActiveRun> active_;
  std::unordered_map<std::string, std::shared_ptr<ChildProcess>> retirementBlockedProcesses_;
  std::unordered_map<ProviderDispatchProcessIdentity, PendingDispatchProcess> pendingDispatchProcesses_;
  std::unordered_set<std::string> expectedTerminations_;
  bool closed_ = false;
  // The launches whose watcher has not ended yet; `watchersEnded_` is told when it falls.
  std::size_t watchers_ = 0;
  std::condition_variable watchersEnded_;
};

}  // namespace roridud
