#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents/model/SessionProviderError.hpp"
#include "agents/process/BoundedChildStdinWriter.hpp"
#include "agents/process/ChildProcess.hpp"
#include "agents/process/ChildWatch.hpp"
#include "base/UniqueDescriptor.hpp"
#include "base/async/Promise.hpp"
#include "base/async/SerialQueue.hpp"
#include "providers/codex/CodexRPCTransport.hpp"

namespace roridud {

// The one long-lived Codex app-server child and the JSON-RPC spoken with it, one compact JSON object per line.
// Every launched child is one generation, numbered by a counter that advances at every launch and every detach.
// A generation is retired (its requests failed, its child stopped) when a request's outcome becomes unknown, when
// its output overflows or when it exits; its retirement counts as proven, and is announced to the retirement
// observers, only once its whole process group is confirmed gone. No child starts while an earlier one's end is
// unproven, so at most one child of a transport can act at any time.
//
// Threading: any thread. `lifecycleLock_` serializes starts and retirements and is always taken before `lock_`;
// `lock_` guards the fields below it and is held only for bookkeeping, never while signalling, waiting, writing
// or calling observers. Each generation's output is read on a watcher thread of its own and decoded on that
// generation's delivery queue; timeouts run on `timeoutQueue_`, write completions on the writer's queue.
class CodexAppServerProcessTransport final : public CodexRPCTransport,
                                             public std::enable_shared_from_this<CodexAppServerProcessTransport> {
 public:
  using ProcessLaunchObserver = std::function<void(pid_t, const std::string&)>;

  static constexpr std::size_t maximumFrameBytes = 4'194'304;
  static constexpr double interruptGrace = 0.15;
  static constexpr double terminateGrace = 0.15;
  static constexpr double killGrace = 0.5;

  // `requestTimeout` is clamped to [0.01, 60] seconds; one that is not finite becomes 12. Nothing is launched
  // until first use.
  [[nodiscard]] static std::shared_ptr<CodexAppServerProcessTransport> make(
      std::string executable, std::vector<std::string> arguments, double requestTimeout,
      ProcessLaunchObserver processLaunchObserver = {});

  ~CodexAppServerProcessTransport() override;

  [[nodiscard]] std::uint64_t currentGeneration() const override;
  [[nodiscard]] Task<CodexRPCResult> requestInternal(std::string method, JSONValue params,
                                                     std::optional<std::uint64_t> expectedGeneration,
                                                     CancellationToken token = {}) override;
  [[nodiscard]] Task<void> notify(std::string method, JSONValue params, std::uint64_t expectedGeneration,
                                  CancellationToken token = {}) override;
  [[nodiscard]] Task<void> respond(JSONValue requestID, JSONValue result, std::uint64_t expectedGeneration,
                                   CancellationToken token = {}) override;
  Uuid observe(Observer observer) override;
  void removeObserver(const Uuid& id) override;
  Uuid observeRetirement(RetirementObserver observer) override;
  void removeRetirementObserver(const Uuid& id) override;
  [[nodiscard]] bool isGenerationReplacementReady(std::uint64_t generation) const override;
  void shutdown() override;

  // Makes sure a live child exists, launching one when none runs. Throws SessionProviderError.
  void ensureStarted();
  // One frame: the object's compact JSON text and a line feed. Throws SessionProviderError (malformedResponse)
  // when the text does not encode or reaches the frame bound.
  [[nodiscard]] static std::string encodeFrame(const std::map<std::string, JSONValue>& object);
  // Decodes one line the child of `generation` wrote: a response finishes its request, a request or a
  // notification goes to the observers, anything else is dropped.
  void consume(const std::string& line, std::uint64_t generation);
  // Retires `generation` when it is the live one, failing its requests with `error`.
  void retire(std::uint64_t generation, const SessionProviderError& error);

  // The pid of the live child, for tests that end it from outside; 0 when none runs.
  [[nodiscard]] pid_t currentProcessID() const;

 private:
  struct Child;
  struct Pending {
    Uuid token;
    Promise<CodexRPCResult> continuation;
    std::uint64_t processGeneration = 0;
    bool framedWriteCompleted = false;
  };
  struct RetirementOutcome {
    std::vector<Pending> targets;
    std::optional<SessionProviderError> error;
    std::optional<std::uint64_t> confirmedGeneration;
    std::shared_ptr<Child> blockedProcess;
    std::optional<std::uint64_t> blockedGeneration;
  };

  CodexAppServerProcessTransport(std::string executable, std::vector<std::string> arguments, double requestTimeout,
                                 ProcessLaunchObserver processLaunchObserver);

  void retireGeneration(std::optional<std::uint64_t> generation, const SessionProviderError& error);
  [[noreturn]] void launchFailed(const std::shared_ptr<Child>& child, std::uint64_t generation);
  void watch(std::shared_ptr<Child> child);
  bool readOnce(const std::shared_ptr<Child>& child, int descriptor);
  void childExited(const std::shared_ptr<Child>& child);
  void deliverRetirementOutcome(RetirementOutcome outcome);
  void notifyGenerationRetired(std::uint64_t generation);
  void scheduleBlockedRetirementObservation(const std::shared_ptr<Child>& child, std::uint64_t generation);
  std::optional<Pending> expirePending(const std::string& key, const Uuid& token, std::uint64_t generation);
  void finishWrite(std::optional<ChildStdinWriteError> result, const std::string& key, const Uuid& token,
                   std::uint64_t generation);
  Task<void> sendOneWayObject(std::map<std::string, JSONValue> object, std::optional<std::uint64_t> expected,
                              CancellationToken token);
  std::vector<Pending> takePendingLocked(std::uint64_t generation);
  bool liveLocked() const;

  mutable std::mutex lifecycleLock_;
  mutable std::mutex lock_;
  BoundedChildStdinWriter writer_;
  const std::string executable_;
  const std::vector<std::string> arguments_;
  const ProcessLaunchObserver processLaunchObserver_;
  const double requestTimeout_;
  SerialQueue timeoutQueue_;

  std::shared_ptr<Child> process_;
  std::shared_ptr<Child> retirementBlockedProcess_;
  std::optional<std::uint64_t> retirementBlockedGeneration_;
  std::optional<std::uint64_t> retirementProofDeliveryPendingGeneration_;
  std::optional<std::uint64_t> terminationDrainGeneration_;
  std::int64_t nextID_ = 1;
  std::uint64_t generation_ = 0;
  std::map<std::string, Pending> pending_;
  std::map<Uuid, Observer> observers_;
  std::map<Uuid, RetirementObserver> retirementObservers_;
  // Last: its threads end when their child has ended, or when the transport goes; it joins them first.
  ChildWatch watchers_;
};

}  // namespace roridud
