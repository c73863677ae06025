#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/OwnerOnlyAgentFolder.hpp"
#include "providers/claude/ClaudeStreamTransport.hpp"
#include "providers/stream/ChildStreamTransport.hpp"

namespace roridud {

// Runs the Claude program once per dispatch: launched without a shell as the leader of its own process group,
// one input record written and its input closed, standard output and error read as JSON lines on one pipe, and
// accepted only by a record ("system"/"init" or "assistant") that names a session id within the acceptance
// timeout. Right before each launch, Claude Code's config folder (`configFolder`), where it writes the text it is
// handed, is made the user's alone (`OwnerOnlyAgentFolder`). Every stop climbs SIGINT, SIGTERM, SIGKILL to the whole group; a stop that cannot be proven blocks
// every later launch until that group is gone.
//
// The launching, reading, deadlines and stops are the shared child stream core's; this class gives it the Claude
// program, its acceptance rule and its texts.
//
// Threading: any thread; records of one launch are delivered one at a time, in output order, on the core's
// threads.
class ClaudeCLIStreamTransport final : public ClaudeStreamTransport {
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
  // Where Claude Code, started in `cwd` with this process's environment, keeps its sessions' transcripts (every
  // text it is sent), its prompt history and its settings: $CLAUDE_CONFIG_DIR, which Claude Code takes relative to
  // its working folder, else ~/.claude. Nothing when $CLAUDE_CONFIG_DIR is set but empty: Claude Code then keeps
  // them in the working folder itself, the user's project, which is not for Roridud to narrow.
  [[nodiscard]] static std::optional<std::filesystem::path> configFolder(const std::filesystem::path& cwd);
  [[nodiscard]] static std::shared_ptr<ClaudeCLIStreamTransport> make(Configuration configuration);

  [[nodiscard]] const std::string& executable() const override { return configuration_.executable; }
  [[nodiscard]] Task<ClaudeStreamHandle> start(ClaudeStreamInvocation invocation,
                                               std::optional<ProviderDispatchProcessIdentity> dispatchIdentity,
                                               RecordSink onRecord, TerminationSink onTermination,
                                               CancellationToken cancellation) override;
  [[nodiscard]] Task<void> interrupt(ClaudeStreamHandle handle) override;
  bool retireDispatchProcess(const ProviderDispatchProcessIdentity& identity) override;
  void releaseDispatchProcess(const ProviderDispatchProcessIdentity& identity) override;
  void shutdown() override { core_->shutdown(); }

  // Whether a stop that could not be proven still blocks launches (tests and diagnostics).
  [[nodiscard]] bool hasBlockedRetirements() const { return core_->hasBlockedRetirements(); }
  // Whether a launch is still watched; once none is, every record and end of the launches so far was handed over
  // (tests and diagnostics).
  [[nodiscard]] bool watchesLaunches() const { return core_->watchesLaunches(); }

 private:
  explicit ClaudeCLIStreamTransport(Configuration configuration);

  const Configuration configuration_;
  const std::shared_ptr<ChildStreamTransport> core_;
  const std::shared_ptr<OwnerOnlyAgentFolder> configFolder_ = std::make_shared<OwnerOnlyAgentFolder>("Claude Code");
};

}  // namespace roridud
