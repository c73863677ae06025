#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "agents/process/ChildWatch.hpp"
#include "base/UniqueDescriptor.hpp"
#include "base/Uuid.hpp"
#include "base/async/Promise.hpp"
#include "mcp/client/MCPAdmittedTransport.hpp"
#include "mcp/client/MCPJSONRPCTransport.hpp"
#include "mcp/client/MCPStdioBoundedWriter.hpp"
#include "mcp/policy/MCPStdioChildLaunch.hpp"
#include "mcp/policy/MCPStdioLaunchAdmission.hpp"

namespace roridud {

// The transport that takes a one-shot reviewed launch admission; the stdio transport alone adopts it.
class MCPStdioLaunchAdmissionAccepting {
 public:
  virtual ~MCPStdioLaunchAdmissionAccepting() = default;
  // Arms `admission` for the next start, discarding (spending) an earlier armed one; discards `admission` itself
  // when a verified child already runs.
  virtual void armLaunchAdmission(std::shared_ptr<MCPStdioLaunchAdmission> admission) = 0;
};

// An MCP server run as a child process and spoken to in JSON-RPC 2.0, one JSON object per line on its standard
// input and output. A child starts only under an armed, reviewed launch admission, in a process group of its
// own, and is proven to be the reviewed program before a byte is written to it; a dead or retired child is never
// started again without a fresh admission. Every launched child is one process generation, advanced at every
// launch and every detach, and every late result (an answer, a timer, a write completion, the child's end)
// compares the generation it was started under.
//
// A request's timeout, its cancellation or a failed write retires the whole generation (its other requests fail
// at once and the child is stopped), except for the reads: a context search, a "ping", "initialize" or
// "tools/list" that times out or is cancelled (the context hub's deadline, a health check's budget) is abandoned,
// its late answer dropped when it comes, and the child kept.
// The child is retired when it misbehaves: a line that is not a JSON-RPC message (not UTF-8, not JSON, not an
// object, over 1 MiB), an answer to an id that was never issued or was already answered, more abandoned searches than
// requests may wait, or a write that cannot finish. Server notifications and server requests (lines with a
// "method") are never taken for answers; of them only "notifications/tools/list_changed" is read, and counted
// (`toolListChanges`).
//
// Threading: any thread. `lifecycleLock_` serializes starts and is taken before `lock_`; `lock_` guards the
// fields below it and is held for short bookkeeping only (the hand-off of a request, admission and enqueue
// included), never across a launch, a signal, a wait or a lease revocation; a child's read gate may be held while
// `lock_` is taken, never the reverse. Each verified child's output and end are watched by a thread of its own;
// timers and cancellations run on one process-wide timer queue, write completions on the writer's queue. The last
// owner must not drop the transport from inside one of its own callbacks' threads (a write completion), as no
// queue can be ended from its own thread.
class MCPStdioJSONRPCTransport final : public MCPAdmittedTransport,
                                       public MCPStdioLaunchAdmissionAccepting,
                                       public std::enable_shared_from_this<MCPStdioJSONRPCTransport> {
 public:
  static constexpr std::size_t maximumPending = 32;
  static constexpr std::size_t maximumRequestBytes = 65'536;
  static constexpr std::size_t maximumLineBytes = 1'048'576;
  static constexpr std::int64_t maximumOutstandingWrites = 40;
  static constexpr std::int64_t maximumTimeoutMilliseconds = 30'000;

  // Test hooks; production passes none (the verifier then is MCPChildLaunchVerifier::verify).
  struct Hooks {
    std::function<void(std::uint64_t)> afterGenerationDetached;
    MCPStdioChildLaunch::Verifier childLaunchVerifier;
    std::function<void(pid_t, const std::string&)> processLaunchObserver;
  };

  [[nodiscard]] static std::shared_ptr<MCPStdioJSONRPCTransport> make(MCPStdioConfiguration configuration,
                                                                      Hooks hooks = {});
  // Ends the watch of the current child and its whole process group (no child outlives its transport); resumes
  // nothing.
  ~MCPStdioJSONRPCTransport() override;

  [[nodiscard]] const MCPStdioConfiguration& configuration() const { return configuration_; }

  [[nodiscard]] PersonalContextTransport kind() const override { return PersonalContextTransport::stdio; }
  [[nodiscard]] std::uint64_t connectionGeneration() const override;
  [[nodiscard]] std::optional<std::string> observedExecutableDigest() const override;
  [[nodiscard]] std::optional<std::string> observedExecutableIdentityDigest() const override;
  [[nodiscard]] std::optional<std::string> observedExecutablePath() const override;
  [[nodiscard]] std::optional<std::vector<std::string>> observedLaunchArguments() const override;
  [[nodiscard]] std::optional<std::vector<std::string>> observedLaunchArgumentDigests() const override;
  [[nodiscard]] std::optional<std::vector<std::string>> observedLaunchArgumentIdentityDigests() const override;
  [[nodiscard]] std::optional<std::string> observedLaunchCWD() const override;
  [[nodiscard]] std::optional<std::string> observedLaunchCWDIdentityDigest() const override;
  [[nodiscard]] std::optional<std::string> observedEndpoint() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::string> observedAuthReference() const override { return std::nullopt; }
  [[nodiscard]] std::optional<std::string> observedServerIdentity() const override { return std::nullopt; }

  [[nodiscard]] Task<void> notify(std::string method, JSONValue params, std::int64_t timeoutMilliseconds,
                                  CancellationToken cancellation = {}) override;

  void armLaunchAdmission(std::shared_ptr<MCPStdioLaunchAdmission> admission) override;

  // Returns once a verified child is current, starting one under the armed admission when needed. Throws
  // MCPTransportFailure.
  void ensureStarted();
  // Every later child writes its standard error to `file` (by default it goes to /dev/null): for the review
  // command, which tells a user why their server did not start.
  void keepStandardError(UniqueDescriptor file);
  // Detaches and stops the child of `expectedGeneration` when it is still current, failing that generation's
  // waiting requests with `error`; otherwise does nothing.
  void retireProcess(std::uint64_t expectedGeneration, const MCPTransportFailure& error,
                     std::int64_t terminationDelayMilliseconds = 0);

  // The message's compact JSON and a line feed; MCPTransportFailure(requestTooLarge) beyond 65,536 bytes.
  [[nodiscard]] static std::string encodeLine(const JSONValue& message);
  // The current child's pid (0 when none), for tests that look at it from outside.
  [[nodiscard]] pid_t currentProcessID() const;
  // The generation the next start would run on (the current one while a child is registered).
  [[nodiscard]] std::uint64_t nextLaunchGeneration() const;

 private:
  struct Child;
  using Admission = MCPEffectAdmission;
  struct Pending {
    Uuid token;
    Promise<JSONValue> continuation;
    std::uint64_t processGeneration = 0;
    // A read (a search or a check): abandoned instead of retiring its generation when it times out or is
    // cancelled.
    bool abandonable = false;
  };
  // What a verified child was admitted as.
  struct Observed {
    std::string executableDigest;
    std::string executableIdentityDigest;
    std::vector<std::string> launchArgumentDigests;
    std::vector<std::string> launchArgumentIdentityDigests;
    std::string launchCWDIdentityDigest;
  };

  MCPStdioJSONRPCTransport(MCPStdioConfiguration configuration, Hooks hooks);

  Task<JSONValue> send(std::string method, JSONValue params, std::int64_t timeoutMilliseconds, Admission admission,
                       CancellationToken cancellation) override;
  [[noreturn]] void failStart(const std::shared_ptr<Child>& child, std::uint64_t generation,
                              std::exception_ptr error);
  // Stops a child that may still act; false when its end could not be confirmed (it is then kept as the
  // blocked retirement).
  bool stopChild(const std::shared_ptr<Child>& child, double terminateWait);
  void watch(const std::shared_ptr<Child>& child);
  void childEnded(const std::shared_ptr<Child>& child);
  // Dispatches one line; returns the child's misbehaviour, when the line is one. A notice that the server's tools
  // changed sets `*toolsChanged` (when given).
  [[nodiscard]] std::optional<MCPTransportFailure> consume(const std::string& line, bool* toolsChanged = nullptr);
  void expirePendingRequest(const std::string& key, std::uint64_t processGeneration);
  void cancelPendingRequest(const Uuid& token);
  // Gives up the removed entry of a request that timed out or was cancelled: retires the generation unless the
  // read was kept (keepAbandonedLocked), and fails the request with `error`.
  void abandon(Pending entry, bool kept, const char* retirement, std::exception_ptr error);
  void writeFailed(const std::string& key, const Uuid& token, std::uint64_t generation, std::exception_ptr error);

  // Under lock_.
  // Whether a read taken out of `pending_` is abandoned, its answer awaited only to be dropped.
  [[nodiscard]] bool keepAbandonedLocked(const std::string& key, const Pending& entry);
  [[nodiscard]] bool isVerifiedCurrentLocked(const std::shared_ptr<Child>& child, std::uint64_t generation) const;
  [[nodiscard]] bool verifiedRunningLocked() const;
  // A fresh close-on-exec duplicate of the verified child's input and its write lease; -1 when there is none.
  [[nodiscard]] int duplicateInputLocked(std::shared_ptr<MCPStdioGenerationWriteLease>& lease) const;
  [[nodiscard]] std::vector<Pending> removePendingLocked(std::uint64_t processGeneration);
  // Clears the child and what was verified of it, and advances the generation.
  void detachLocked();

  const MCPStdioConfiguration configuration_;
  const Hooks hooks_;
  std::mutex lifecycleLock_;
  mutable std::mutex lock_;
  MCPStdioBoundedWriter writer_;

  std::shared_ptr<Child> process_;
  // The verified child (the input and write lease may be used); set only together with `observed_`.
  std::shared_ptr<Child> verified_;
  std::optional<Observed> observed_;
  std::shared_ptr<MCPStdioLaunchAdmission> pendingLaunchAdmission_;
  UniqueDescriptor standardError_;
  std::shared_ptr<Child> retirementBlockedProcess_;
  std::uint64_t generation_ = 0;
  std::int64_t nextID_ = 1;
  std::map<std::string, Pending> pending_;
  // Ids of abandoned searches of the current generation whose answer has not come yet.
  std::set<std::string> abandoned_;

  // Last: its threads end when their child has ended, or when the transport goes; it joins them first.
  ChildWatch watchers_;
};

}  // namespace roridud
