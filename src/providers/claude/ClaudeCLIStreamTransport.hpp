#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agents/process/BoundedChildStdinWriter.hpp"
#include "agents/process/ChildProcess.hpp"
#include "providers/claude/ClaudeStreamTransport.hpp"

namespace roridud {

// Runs the Claude program once per dispatch: launched without a shell as the leader of its own process group,
// one input record written and its input closed, standard output and error read as JSON lines on one pipe, and
// accepted only by a record ("system"/"init" or "assistant") that names a session id within the acceptance
// timeout. Every stop climbs SIGINT, SIGTERM, SIGKILL to the whole group; a stop that cannot be proven blocks
// every later launch until that group is gone.
//
// Threading: any thread. Each launch gets a watcher thread that reads the output, notices the child's end (its
// pidfd) and fires the acceptance timer; the blocking cleanups of a timeout, a failed write or a cancellation
// run on a thread of their own. `lock_` guards the four tables and is never held while signalling, waiting or
// calling out. Records of one launch are delivered one at a time, in output order.
class ClaudeCLIStreamTransport final : public ClaudeStreamTransport,
                                       public std::enable_shared_from_this<ClaudeCLIStreamTransport> {
 public:
  struct Configuration {
    std::string executable;
    double acceptanceTimeout = 8;
    double interruptGrace = 0.75;
    double terminateGrace = 0.75;
    double killGrace = 0.5;
    // Told of every launched child (its pid and the executable); a throw refuses the launch.
    std::function<void(pid_t, const std::string&)> processLaunchObserver;
    // Told, on the writer's thread, when a launch's input record was written whole (what the benchmark times).
    std::function<void()> inputWrittenObserver;
  };

  static constexpr std::size_t maximumInputBytes = 4'194'304;
  static constexpr std::size_t maximumLineBytes = 4'194'304;

  // ".local/bin/claude" in the user's home folder; the search path is never consulted.
  [[nodiscard]] static std::string defaultExecutable();
  [[nodiscard]] static std::shared_ptr<ClaudeCLIStreamTransport> make(Configuration configuration);

  [[nodiscard]] const std::string& executable() const override { return configuration_.executable; }
  [[nodiscard]] Task<ClaudeStreamHandle> start(ClaudeStreamInvocation invocation,
                                               std::optional<ProviderDispatchProcessIdentity> dispatchIdentity,
                                               RecordSink onRecord, TerminationSink onTermination,
                                               CancellationToken cancellation) override;
  [[nodiscard]] Task<void> interrupt(ClaudeStreamHandle handle) override;
  bool retireDispatchProcess(const ProviderDispatchProcessIdentity& identity) override;
  void releaseDispatchProcess(const ProviderDispatchProcessIdentity& identity) override;

  // Whether a stop that could not be proven still blocks launches (tests and diagnostics).
  [[nodiscard]] bool hasBlockedRetirements() const;

  struct Launch;

 private:
  explicit ClaudeCLIStreamTransport(Configuration configuration);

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

  // The launch's watcher thread: output, the acceptance timer and the child's end.
  static void watchLaunch(const std::weak_ptr<ClaudeCLIStreamTransport>& self, const std::shared_ptr<Launch>& launch);
  static void terminate(const std::weak_ptr<ClaudeCLIStreamTransport>& self, Launch& launch);
  // A timeout, a failed write or a cancellation: the first to claim the gate stops the child on a thread of its
  // own and settles the launch.
  static void claimAndCleanUp(const std::weak_ptr<ClaudeCLIStreamTransport>& self,
                              const std::shared_ptr<Launch>& launch, int reason);
  static void runClaimedCleanup(const std::weak_ptr<ClaudeCLIStreamTransport>& self,
                                const std::shared_ptr<Launch>& launch, int reason);

  const Configuration configuration_;
  BoundedChildStdinWriter writer_{"claude-stdin-writer"};

  mutable std::mutex lock_;
  std::unordered_map<std::string, ActiveRun> active_;
  std::unordered_map<std::string, std::shared_ptr<ChildProcess>> retirementBlockedLaunchProcesses_;
  std::unordered_map<ProviderDispatchProcessIdentity, PendingDispatchProcess> pendingDispatchProcesses_;
  std::unordered_set<std::string> expectedTerminations_;
};

}  // namespace roridud
