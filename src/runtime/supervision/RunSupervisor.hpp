#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/fabric/SessionBindingSelector.hpp"
#include "agents/fabric/SessionFabric.hpp"
#include "agents/model/AgentIdentifier.hpp"
#include "agents/model/ProviderDispatchAcknowledgement.hpp"
#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/model/ProviderEventEnvelope.hpp"
#include "agents/model/ProviderInteractionSchema.hpp"
#include "agents/model/ProviderRequests.hpp"
#include "agents/model/SessionBinding.hpp"
#include "agents/provider/ProviderTransportRetirement.hpp"
#include "agents/provider/SessionProvider.hpp"
#include "base/Date.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/Promise.hpp"
#include "base/async/Task.hpp"
#include "runtime/supervision/AgentRunSnapshot.hpp"

namespace roridud {

class RuntimeTrace;

// The one owner of every live agent run of the process. Each session binding has a lane: runs wait in it in
// arrival order and start one at a time. A run is dispatched to its provider under an acknowledgement deadline;
// provider events are admitted once each and in source order, and every change of a run reaches the run's owner
// as a transition, in order, on the callback queue. An outcome that cannot be proven makes the run ambiguous and
// freezes its lane until the provider's transport generation is proven retired and the user interrupted the run.
//
// Threading: any thread. `lock_` guards the maps, the lanes and every field of every run except the delivery
// fields, which each run's `deliveryMutex` guards. Nothing is called out while `lock_` is held (no provider, no
// fabric, no handler, no authorization cancel, no retirement, no task cancel) except a retirement's
// `confirmation`; an authorization's own lock may be taken briefly under `lock_`, never the reverse. A run's
// delivery mutex is never taken under `lock_`. Whoever holds the supervisor (the conversation runtime, on its
// state queue) may take `lock_` through any member; `lock_` never reaches back into that queue.
class RunSupervisor : public std::enable_shared_from_this<RunSupervisor> {
 public:
  using RunIDFactory = std::function<AgentRunID()>;
  using OperationIDFactory = std::function<AgentOperationID()>;
  using NowFunction = std::function<Date()>;
  using TransitionHandler = std::function<void(const AgentRunTransition&)>;

  // How many transitions of one run one job of the callback queue hands out at most; the rest follow in a job
  // posted behind whatever else waits there.
  static constexpr std::size_t maximumDeliveriesPerTurn = 32;

  struct Configuration {
    std::shared_ptr<SessionFabric> fabric;
    // Where transition handlers run, one run's transitions one after another.
    Executor* callbackQueue = nullptr;
    // The callback queue when its owner may end while supervisor tasks still run (then `callbackQueue` may stay
    // null): the supervisor keeps it, so no task is left posting to a destroyed queue.
    std::shared_ptr<Executor> sharedCallbackQueue = nullptr;
    // Where dispatch, deadline, interrupt and watcher tasks run.
    Executor* taskExecutor = nullptr;
    // Times the acknowledgement deadline and the confirmation watcher's polls.
    Clock* clock = nullptr;
    // The process's trace by default.
    RuntimeTrace* trace = nullptr;
    RunIDFactory runIDFactory;
    // "op_" and a new lower-case UUID by default.
    OperationIDFactory operationIDFactory;
    // The clock's wall time by default.
    NowFunction now;
    std::size_t maximumPreAckEvents = 256;
    std::size_t maximumQueuedPerBinding = 64;
    std::size_t maximumManagedRuns = 256;
    std::size_t maximumPendingDeliveries = 64;
    std::size_t maximumRetainedTerminalRuns = 256;
    std::size_t maximumCheckpointRuns = 1024;
    // Seconds, clamped by acknowledgementTimeoutNanoseconds.
    double dispatchAcknowledgementTimeout = 12;
    double steerAcknowledgementTimeout = 12;
    // Told, outside the supervisor's lock, once a stop of a live run was asked for: from then on the run's
    // interaction is no longer awaited, whatever the provider answers and however long it takes.
    std::function<void(const AgentRunID&)> stopRequested = nullptr;
  };

  // Held by a shared pointer: its tasks and callbacks hold it weakly and do nothing once it is gone.
  [[nodiscard]] static std::shared_ptr<RunSupervisor> make(Configuration configuration);
  ~RunSupervisor();
  RunSupervisor(const RunSupervisor&) = delete;
  RunSupervisor& operator=(const RunSupervisor&) = delete;

  // Seconds to nanoseconds, clamped to [0.01 s, 86,400 s]; NaN and -inf count as the lower bound.
  [[nodiscard]] static std::uint64_t acknowledgementTimeoutNanoseconds(double seconds);

  [[nodiscard]] std::uint64_t dispatchAcknowledgementTimeoutNanoseconds() const {
    return dispatchAcknowledgementTimeoutNanoseconds_;
  }
  [[nodiscard]] std::uint64_t steerAcknowledgementTimeoutNanoseconds() const {
    return steerAcknowledgementTimeoutNanoseconds_;
  }

  // Admits a run for the binding the selector names and starts it when its lane is idle; returns its id.
  // `cancellation` stands for the calling task: cancelled while this runs, it cancels the authorization.
  // Fails, with nothing stored, on the authorization's errors, the fabric's, the run id factory's, or the
  // admission limits (globalRunCapacityExceeded, bindingLaneFrozen, bindingQueueFull).
  Task<AgentRunID> start(AgentTaskID taskID, SessionBindingSelector selector, std::string prompt,
                         std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                         TransitionHandler onTransition, CancellationToken cancellation = {});

  // The live run's snapshot, else the retained one of a finished run, else nothing.
  [[nodiscard]] std::optional<AgentRunSnapshot> snapshot(const AgentRunID& runID) const;

  // Whether the live run, neither ended nor being interrupted, waits under this operation's acknowledgement for
  // exactly this interaction (`kind` question or approval), with a provider that has `capability`.
  [[nodiscard]] bool awaitsInteraction(const AgentRunID& runID, const SessionBindingID& bindingID,
                                       const AgentOperationID& operationID, const std::string& requestID,
                                       const std::string& actionClass, AgentEventKind kind,
                                       const ProviderInteractionSchema& interactionSchema,
                                       std::uint16_t capability) const;

  // The provider's event sink body: admits the event for its exact run and operation once and in order.
  void receive(const ProviderEventEnvelope& event);

  // Carries the reply to the exact pending question of the exact run; the run resumes once the provider took it.
  Task<void> answer(AgentRunID runID, SessionBindingID bindingID, AgentOperationID operationID, std::string requestID,
                    std::string actionClass, std::int64_t generation, ProviderInteractionSchema interactionSchema,
                    std::string turn, std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                    CancellationToken cancellation = {});
  // The same for the exact pending approval.
  Task<void> approve(AgentRunID runID, SessionBindingID bindingID, AgentOperationID operationID,
                     std::string requestID, std::string actionClass, std::int64_t generation,
                     ProviderInteractionSchema interactionSchema,
                     std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                     CancellationToken cancellation = {});

  // The user's interrupt. A queued run ends at once; an accepted run ends once the provider took the interrupt
  // (ambiguous, with its lane frozen, when that failed); a frozen run's lane is released when its transport is
  // proven retired, else this fails with bindingLaneFrozen.
  Task<void> interrupt(AgentRunID runID);

  // How many retirement confirmation watchers were started.
  [[nodiscard]] std::int64_t confirmationWatcherStartsForTesting() const;

 private:
  struct ActiveInteraction {
    AgentEventKind kind = AgentEventKind::question;
    AgentOperationID operationID;
    std::string requestID;
    std::string actionClass;
    std::optional<ProviderInteractionSchema> interactionSchema;
    std::string providerEventID;
    friend bool operator==(const ActiveInteraction&, const ActiveInteraction&) = default;
  };

  struct PendingSteerPredecessor {
    AgentOperationID operationID;
    std::string providerRunID;
  };

  // One admitted run, shared by the maps, its dispatch task and delivery.
  struct ManagedRun {
    ManagedRun(SessionBinding binding, std::shared_ptr<SessionProvider> provider,
               std::shared_ptr<ProviderEffectAuthorization> effectAuthorization, std::string prompt,
               TransitionHandler handler, AgentRunSnapshot snapshot, std::size_t maximumPendingDeliveries);

    const SessionBinding binding;
    const std::shared_ptr<SessionProvider> provider;
    const std::shared_ptr<ProviderEffectAuthorization> effectAuthorization;
    std::string prompt;
    const TransitionHandler handler;
    AgentRunSnapshot snapshot;
    std::optional<ProviderDispatchAcknowledgement> acknowledgement;
    std::vector<ProviderEventEnvelope> bufferedEvents;
    std::optional<ProviderEventEnvelope> preAckTerminalEvent;
    std::optional<ProviderEventEnvelope> preAckOverflowInteraction;
    bool cancelRequested = false;
    bool userInterruptRequested = false;
    // The dispatch task's cancellation.
    std::optional<CancellationSource> providerTask;
    bool providerBoundaryEntered = false;
    std::optional<ActiveInteraction> activeInteraction;
    std::optional<PendingSteerPredecessor> pendingSteerPredecessor;
    std::unordered_set<std::string> admittedEventIDs;
    std::deque<std::string> admittedEventOrder;
    std::unordered_map<AgentOperationID, std::int64_t> sourceSequenceHighWater;
    std::deque<AgentOperationID> sourceOperationOrder;
    std::unordered_map<std::string, std::int64_t> cursorSequenceHighWater;
    std::deque<std::string> cursorOrder;

    std::mutex deliveryMutex;
    std::condition_variable deliveryCondition;
    std::deque<AgentRunTransition> pendingDeliveries;
    bool deliveryDrainScheduled = false;
    std::int64_t nextDeliverySequence = 0;
    // The revision whose transition is next to be queued.
    std::int64_t nextDeliveryRevision = 0;
    // Producers waiting on `deliveryCondition`, so that nobody is woken in vain.
    int deliveryWaiters = 0;
    const std::size_t maximumPendingDeliveries;
  };
  using Run = std::shared_ptr<ManagedRun>;
  using Deliveries = std::vector<std::pair<Run, AgentRunTransition>>;

  struct BindingLane {
    std::deque<AgentRunID> queued;
    std::optional<AgentRunID> active;
    bool frozen = false;
  };

  struct FrozenRunRecovery {
    SessionBindingID bindingID;
    ProviderTransportRetirement retirement;
    bool retirementConfirmed = false;
    bool userInterruptRequested = false;
    bool retirementInFlight = false;
    bool confirmationWatcherActive = false;
  };

  enum class FrozenLaneRecovery { released, stillFrozen, notFrozen };
  struct FrozenLaneRecoveryAttempt {
    FrozenLaneRecovery outcome = FrozenLaneRecovery::notFrozen;
    std::optional<SessionBindingID> bindingID;
  };

  struct InterruptPreparation {
    Run target;
    std::optional<AgentRunTransition> queuedTransition;
    std::optional<ProviderDispatchAcknowledgement> acknowledgement;
    std::optional<CancellationSource> providerTask;
    bool cancelProviderTask = false;
  };

  struct InteractionKind;

  explicit RunSupervisor(Configuration configuration);

  // Lanes and admission.
  Task<AgentRunID> startAuthorized(AgentTaskID taskID, SessionBindingSelector selector, std::string prompt,
                                   std::shared_ptr<ProviderEffectAuthorization> dispatchAuthorization,
                                   TransitionHandler onTransition, CancellationToken cancellation);
  void admitLocked(const Run& run);
  void kick(const SessionBindingID& bindingID);
  bool pruneRetainedSnapshotsLocked(std::ptrdiff_t reservingSnapshotSlots);
  void archiveTerminalLocked(ManagedRun& run);
  void releaseLaneLocked(const ManagedRun& run);
  void bindCancellation(const std::shared_ptr<ProviderEffectAuthorization>& authorization, const AgentRunID& runID);
  void cancelFromAuthorization(const AgentRunID& runID);
  AgentRunTransition advanceLocked(ManagedRun& run, AgentRunLifecycleState state,
                                   const ProviderEventEnvelope* event = nullptr,
                                   std::optional<std::string> failure = std::nullopt);
  [[nodiscard]] bool isManagedLocked(const Run& run) const;

  // Dispatch.
  static Task<void> dispatchTask(std::weak_ptr<RunSupervisor> weakSelf, std::weak_ptr<ManagedRun> weakRun,
                                 ProviderDispatchRequest request, CancellationToken cancellation);
  void authorizeProviderBoundaryLocked(const Run& run);
  Future<ProviderDispatchAcknowledgement> startDispatchRace(const Run& run, const ProviderDispatchRequest& request,
                                                            CancellationSource& deadlineCancellation);
  void settleDispatchError(const std::exception_ptr& error, const Run& run, const ProviderDispatchRequest& request);
  void handleAcknowledgement(const ProviderDispatchAcknowledgement& ack, const Run& run,
                             const std::shared_ptr<ProviderEffectAuthorization>& acknowledgementAuthorization);
  void handleDispatchFailure(const std::exception_ptr& error, const Run& run);

  // Uncertain outcomes.
  ProviderTransportRetirement prepareRetirementForUnacknowledgedOperation(const ManagedRun& run,
                                                                          const AgentRunID& runID,
                                                                          const AgentOperationID& operationID);
  void finishUncertainDispatch(const Run& run, const ProviderTransportRetirement& retirement,
                               const std::string& failure, const std::string& laneFailure);
  Deliveries freezeLaneLocked(const ManagedRun& run, const std::string& failure);
  void releaseFrozenLaneLocked(const SessionBindingID& bindingID);
  void observeRetirementConfirmation(const ProviderTransportRetirement& retirement, std::vector<AgentRunID> runIDs);
  static Task<void> confirmationWatcher(std::weak_ptr<RunSupervisor> weakSelf, std::function<bool()> confirmation,
                                        std::vector<AgentRunID> runIDs, Clock& clock);
  [[nodiscard]] bool awaitsUserReleaseLocked(const AgentRunID& runID) const;
  FrozenLaneRecoveryAttempt recoverFrozenLaneAfterUserInterrupt(const AgentRunID& runID);

  // Events.
  [[nodiscard]] static bool settlement(const ProviderEventEnvelope& event, const ActiveInteraction& interaction);
  [[nodiscard]] static bool settlement(const ProviderEventEnvelope& event, const ProviderEventEnvelope& held);
  [[nodiscard]] static bool hasExactInteractionAuthority(const ProviderEventEnvelope& event);
  // False for a settling event that does not apply to the run's open interaction (none open, or another one; an
  // uncertain settlement also applies when none is open); true for every other kind.
  [[nodiscard]] static bool settlesOpenInteractionLocked(const ProviderEventEnvelope& event, const ManagedRun& run);
  bool admitEventLocked(const ProviderEventEnvelope& event, ManagedRun& run);
  AgentRunLifecycleState targetStateLocked(const ProviderEventEnvelope& event, ManagedRun& run);
  void deliver(AgentRunTransition transition, const Run& run);
  void deliverAll(Deliveries deliveries);
  void postDrain(const Run& run);
  void drainDeliveries(const Run& run);

  // Interactions and interrupts.
  Task<void> interact(const InteractionKind& kind, AgentRunID runID, SessionBindingID bindingID,
                      AgentOperationID operationID, std::string requestID, std::string actionClass,
                      std::int64_t generation, ProviderInteractionSchema interactionSchema, std::string turn,
                      std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                      CancellationToken cancellation);
  void resumeAfterInteraction(const Run& run, const AgentOperationID& operationID, const std::string& requestID,
                              const std::string& actionClass, const ProviderInteractionSchema& interactionSchema);
  std::optional<InterruptPreparation> prepareInterruptLocked(const AgentRunID& runID, bool userInitiated);
  static Task<void> interruptAccepted(std::weak_ptr<RunSupervisor> weakSelf, std::weak_ptr<ManagedRun> weakRun,
                                      ProviderDispatchAcknowledgement acknowledgement);
  void finishInterrupt(const Run& run, bool ambiguous);
  void spawnInterruptAccepted(const Run& run, const ProviderDispatchAcknowledgement& acknowledgement);

  const std::shared_ptr<SessionFabric> fabric_;
  const std::shared_ptr<Executor> sharedCallbackQueue_;
  Executor& callbackQueue_;
  Executor& taskExecutor_;
  Clock& clock_;
  RuntimeTrace& trace_;
  const RunIDFactory runIDFactory_;
  const OperationIDFactory operationIDFactory_;
  const NowFunction now_;
  const std::size_t maximumPreAckEvents_;
  const std::size_t maximumQueuedPerBinding_;
  const std::size_t maximumManagedRuns_;
  const std::size_t maximumPendingDeliveries_;
  const std::size_t maximumRetainedTerminalRuns_;
  const std::size_t maximumCheckpointRuns_;
  const std::uint64_t dispatchAcknowledgementTimeoutNanoseconds_;
  const std::uint64_t steerAcknowledgementTimeoutNanoseconds_;
  const std::function<void(const AgentRunID&)> stopRequested_;

  mutable std::mutex lock_;
  std::unordered_map<AgentRunID, Run> runs_;
  std::unordered_map<AgentRunID, AgentRunSnapshot> recoveredRuns_;
  std::unordered_map<SessionBindingID, BindingLane> lanes_;
  std::unordered_map<AgentRunID, FrozenRunRecovery> recoverableFrozenRuns_;
  std::int64_t confirmationWatcherStarts_ = 0;
};

}  // namespace roridud
