#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/fabric/SessionBindingSelector.hpp"
#include "agents/fabric/SessionFabric.hpp"
#include "agents/model/ProviderEffectAuthorization.hpp"
#include "agents/provider/SessionProvider.hpp"
#include "agents/sessions/AgentSession.hpp"
#include "base/Uuid.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/Clock.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/Task.hpp"
#include "foundation/AgentRunRecord.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/ProviderCreateAttemptRecord.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "foundation/StoredAgentEvent.hpp"
#include "foundation/ProviderCapability.hpp"
#include "foundation/ProviderKind.hpp"
#include "foundation/RuntimeIdentity.hpp"
#include "foundation/SecureLocalStore.hpp"
#include "runtime/conversation/ConversationRuntimeError.hpp"
#include "runtime/conversation/ConversationRuntimeStartGate.hpp"
#include "runtime/conversation/ProviderInteractionEffectFenceRegistry.hpp"
#include "runtime/output/RuntimeOutput.hpp"
#include "runtime/supervision/AgentRunSnapshot.hpp"
#include "runtime/supervision/RunSupervisor.hpp"
#include "speech/model/SpeechKind.hpp"

namespace roridud {

class SpeechLanguagePolicy;
struct VoiceTurnRecord;

// What a dispatch committed: the records it wrote and the run it started.
struct RuntimeDispatchReceipt {
  StableRuntimeID<VoiceConversationIDScope> conversationID;
  StableRuntimeID<VoiceTurnIDScope> turnID;
  AgentTaskID taskID;
  SessionBindingID bindingID;
  AgentRunID runID;
  std::uint64_t generation = 0;
  friend bool operator==(const RuntimeDispatchReceipt&, const RuntimeDispatchReceipt&) = default;
};

// The one object through which prompts reach local coding-agent sessions and their runs come back as runtime
// outputs. A dispatch is durable before any provider sees it: conversation, turn, task, binding and run are
// committed in one store transaction and a "confirming" output is emitted, and only then is the run started
// under exactly the committed identifier. A start that fails after the commit leaves the run terminal, never
// queued.
//
// Threading: any thread. `stateQueue_` owns every field below it and runs each `...Locked` member; public
// members enter it synchronously and never from inside it. The store's queue is entered from it, the run
// supervisor's lock may be taken under it, never the reverse. `transitionMutex_` guards only the transition
// queue, `progressMutex_` the pending progress outputs. Observers are called on the output executor.
class ConversationRuntime : public std::enable_shared_from_this<ConversationRuntime> {
 public:
  using Observer = std::function<void(const RuntimeOutput&)>;

  struct Configuration {
    RuntimeIdentity identity;
    SecureLocalStore* store = nullptr;
    std::shared_ptr<SessionProvider> codexProvider;
    std::shared_ptr<SessionProvider> claudeProvider;
    double maximumBindingAge = SessionFabric::defaultMaximumBindingAge;
    SessionFabric::DirectoryValidator directoryValidator = &SessionFabric::isExistingDirectory;
    // Where observers are called; the main queue in the application.
    Executor* outputQueue = nullptr;
    // Where the run supervisor's dispatch, deadline and interrupt tasks run.
    Executor* taskExecutor = nullptr;
    // The supervisor's deadlines and the uptime stamped on outputs.
    Clock* clock = nullptr;
    // Record timestamps; the clock's wall time when empty.
    std::function<Date()> now;
    // The language a run is spoken in; must outlive the runtime.
    const SpeechLanguagePolicy* languages = nullptr;
    std::size_t maximumPendingTransitions = 64;
    std::size_t maximumPendingProgressRuns = 64;
    // Where replies are fenced; the process-wide registry when empty.
    ProviderInteractionEffectFenceRegistry* fence = nullptr;
  };

  // Throws invalidProviderRegistration ("Codex", "Claude Code") for a provider under another identifier, and
  // the store's error when old create attempts cannot be pruned; nothing is built then.
  [[nodiscard]] static std::shared_ptr<ConversationRuntime> make(Configuration configuration);
  ~ConversationRuntime();
  ConversationRuntime(const ConversationRuntime&) = delete;
  ConversationRuntime& operator=(const ConversationRuntime&) = delete;

  Uuid observeOutputs(Observer observer);
  // An unknown id is ignored.
  void removeOutputObserver(const Uuid& id);

  // The binding of each entry of the sessions document, in order. The first error stops and is thrown; the
  // entries before it stay ingested.
  std::vector<SessionBinding> ingestRegistry(const std::vector<AgentSession>& sessions);

  // Commits the dispatch of `prompt` to the binding the selector names and starts its run. `cancellation`
  // stands for the calling task. A start that fails after the commit is reported as the run's end (spoken, on the
  // island) before its error is thrown on.
  Task<RuntimeDispatchReceipt> dispatchAuthorized(SessionBindingSelector selector, std::string prompt,
                                                  std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                                                  ProviderEffectScope requiredScope,
                                                  CancellationToken cancellation = {});

  // A run whose start has not returned has its authorization cancelled (its dispatch then records it as
  // cancelled); any other run is interrupted by the run supervisor.
  Task<void> interrupt(AgentRunID runID);

  // Whether `error`, thrown by a dispatch, is a failed start this runtime reported as its run's end: a caller
  // that would say the dispatch failed has nothing to add. Asked once per error (the answer is forgotten).
  [[nodiscard]] bool reportedStartFailure(const std::exception_ptr& error);

  // Creates a provider session for the project and dispatches the first prompt to it under one createThenDispatch
  // authorization; every step of the creation is recorded first as a create attempt.
  Task<RuntimeDispatchReceipt> createAndDispatch(SessionProjectReference project, SessionProfile profile,
                                                 std::string prompt,
                                                 std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                                                 CancellationToken cancellation = {});
  // Saves the attempt (replacing an earlier version); refuses a latched runtime and another owner's record.
  void persistProviderCreateAttempt(const ProviderCreateAttemptRecord& attempt);

  // The user's reply to the exact pending question, and approval of the exact pending approval: each reaches
  // the provider at most once, only while the exact run waits for it, and leaves a durable outcome.
  Task<void> answerBound(StableRuntimeID<ProviderInteractionIDScope> interactionID,
                         std::optional<PendingInteractionAuthority> expectedAuthority, std::string response,
                         std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                         CancellationToken cancellation = {});
  Task<void> approveBound(StableRuntimeID<ProviderInteractionIDScope> interactionID,
                          std::optional<PendingInteractionAuthority> expectedAuthority, std::string exactActionDigest,
                          std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                          CancellationToken cancellation = {});
  [[nodiscard]] bool isInteractionActionable(const StableRuntimeID<ProviderInteractionIDScope>& interactionID,
                                             const AgentRunID& expectedRunID);
  [[nodiscard]] bool isInteractionActionable(const PendingInteractionAuthority& authority);
  // While the authority's interaction is actionable, the time it expires (on the `now` of the configuration);
  // absent when it is not actionable.
  [[nodiscard]] std::optional<Date> interactionActionableUntil(const PendingInteractionAuthority& authority);
  // Tells that an interaction's actionability may have changed: called on the output queue after whatever may
  // have changed it (an interaction or run record written, a run's transition recorded, a stop asked for, the
  // runtime latched or recovering), so that an asking made after the call sees the change. The passing
  // of an interaction's expiry is no change: the asker keeps the time `interactionActionableUntil` gave. Writes
  // through another connection to the store are not seen.
  using InteractionChangeObserver = std::function<void()>;
  Uuid observeInteractionChanges(InteractionChangeObserver observer);
  // An unknown id is ignored.
  void removeInteractionChangeObserver(const Uuid& id);
  [[nodiscard]] bool isVoiceApprovable(const StableRuntimeID<ProviderInteractionIDScope>& interactionID);
  [[nodiscard]] PendingInteractionRecord pendingInteraction(const StableRuntimeID<ProviderInteractionIDScope>& id);
  [[nodiscard]] SpeechDeliveryRecord speechDelivery(const StableRuntimeID<SpeechDeliveryIDScope>& id);

  // Quitting, in order (the owner's): `stopAdmitting` refuses every new dispatch, creation, reply and recovery
  // (shuttingDown) while the transitions of runs already under way are still recorded; `closeProviders` ends every
  // provider's children with their process groups and returns once they are gone; `drainTransitions` waits until
  // every transition handed over so far is recorded; `close` makes the runtime touch the store no more, whoever
  // still holds it. None may be called from the runtime's own queues.
  void stopAdmitting();
  void closeProviders();
  void drainTransitions();
  void close();

  // Settles what a previous process left unfinished: possibly heard voice reports deferred, others offered
  // again, pending interactions expired, unfinished runs ambiguous. Returns the outputs it also emits.
  std::vector<RuntimeOutput> recover();
  // The fixed restart sentence of a question, an approval or (any other kind) an outcome in one of the five
  // languages ("en", "zh-Hans", "zh-Hant", "ja", "ko"); "" for any other tag.
  [[nodiscard]] static std::string recoveryRestartDetail(SpeechKind kind, std::string_view language);

  // prefix + "_" + the first 40 lower-case hexadecimal digits of the SHA-256 of `material`.
  [[nodiscard]] static std::string stableValue(std::string_view prefix, std::string_view material);
  [[nodiscard]] static std::set<ProviderCapability> durableCapabilities(SessionProviderCapabilities capabilities);
  // A display sentence of at most 120 characters: the error's own sentence made safe, or a fixed sentence for
  // an error without one.
  [[nodiscard]] static std::string safeError(const std::exception_ptr& error);

  [[nodiscard]] const std::shared_ptr<RunSupervisor>& supervisorForTesting() const { return supervisor_; }
  [[nodiscard]] const std::shared_ptr<SessionFabric>& fabricForTesting() const { return fabric_; }
  [[nodiscard]] std::weak_ptr<SerialQueue> transitionQueueForTesting() const { return transitionQueue_; }
  // Only for the tests' fault injection: the fatal failure as if a later part had latched it.
  void latchFatalFailureForTesting(ConversationRuntimeError failure);
  // The supervisor's hand-over of a transition, and a job on the state queue (which holds back the drain).
  void enqueueForTesting(const AgentRunTransition& transition) { enqueue(transition); }
  void postOnStateQueueForTesting(Job job) { stateQueue_.post(std::move(job)); }
  [[nodiscard]] std::vector<AgentRunTransition> pendingTransitionsForTesting();

 private:
  struct RunContext {
    StableRuntimeID<VoiceConversationIDScope> conversationID;
    StableRuntimeID<VoiceTurnIDScope> turnID;
    AgentTaskID taskID;
    SessionBindingID bindingID;
    // As the binding gave it, not redacted.
    std::string projectTitle;
    ProviderKind provider = ProviderKind::codex;
    std::string language;
    std::int64_t lastRevision = -1;
  };

  struct TransitionArtifacts {
    std::optional<DurableAgentEvent> event;
    std::optional<PendingInteractionRecord> interaction;
    std::optional<SpeechDeliveryRecord> speech;
  };

  struct PendingProgressOutput {
    RuntimeOutput output;
    std::vector<Observer> callbacks;
  };

  // The claimed interaction, carried through one reply.
  struct PreparedInteraction {
    PendingInteractionAuthority authority;
    StableRuntimeID<ProviderInteractionIDScope> id;
    ProviderInteractionKind kind = ProviderInteractionKind::question;
    AgentRunID runID;
    SessionBindingID bindingID;
    AgentOperationID operationID;
    std::string requestID;
    std::string actionClass;
    std::int64_t generation = 0;
    ProviderInteractionSchema interactionSchema;
    std::string exactActionDigest;
    Date expiresAt;
  };

  struct QueuedRuntimeTransition {
    AgentRunTransition transition;
    std::uint64_t semanticOriginNanoseconds = 0;
  };

  explicit ConversationRuntime(Configuration configuration);
  void build();

  void throwIfFatalLocked() const;
  void persistProviderCreateAttemptLocked(const ProviderCreateAttemptRecord& attempt);
  RuntimeDispatchReceipt prepareDurableDispatchLocked(const SessionBinding& binding, const AgentRunID& runID,
                                                      const std::string& prompt,
                                                      std::shared_ptr<ProviderEffectAuthorization> startAuthorization);
  // Records the run's failed start and reports it; `namesRelease` adds what releases a frozen session to the
  // spoken report. False when nothing was reported (the runtime closed, the run unknown or already ended).
  bool markStartFailureLocked(const AgentRunID& runID, const std::string& detail, bool ambiguous, bool cancelled,
                              bool namesRelease);
  void rememberReportedLocked(const std::exception_ptr& error);
  // Removes the run's pending start; true when an interrupt had cancelled it.
  bool settlePendingStartLocked(const AgentRunID& runID);
  [[nodiscard]] std::string aggregateTaskStateLocked(const AgentTaskID& taskID, const AgentRunRecord& replacing);
  void emitLocked(const RuntimeOutput& output);
  void noteInteractionChangeLocked();
  // Posts the note to the state queue, for a change made outside it (the supervisor's, on a stop).
  void noteInteractionChange();
  void enqueue(const AgentRunTransition& transition);
  void drainTransitionsLocked();
  void consumeLocked(const AgentRunTransition& transition, std::uint64_t semanticOriginNanoseconds);
  TransitionArtifacts makeTransitionArtifacts(const AgentRunTransition& transition, const AgentRunRecord& run,
                                              const RunContext& context);
  std::optional<RuntimeOutput> outputForTransition(const AgentRunTransition& transition, const AgentRunRecord& run,
                                                   const DurableAgentEvent& event,
                                                   const std::optional<PendingInteractionRecord>& interaction,
                                                   const std::optional<SpeechDeliveryRecord>& speech,
                                                   const RunContext& context,
                                                   std::uint64_t semanticOriginNanoseconds);
  void latchFailureLocked(const std::exception_ptr& error);
  void interruptAfterFailure(const AgentRunID& runID);
  void drainProgressOutputs(const AgentRunID& runID);
  // The event's detail in the run's language, or "" when it reads as another one.
  [[nodiscard]] std::string languageMatchedDetail(const std::string& detail, const std::string& language) const;

  Task<void> reply(ProviderInteractionKind kind, StableRuntimeID<ProviderInteractionIDScope> interactionID,
                   std::optional<PendingInteractionAuthority> expectedAuthority, std::optional<std::string> digest,
                   std::optional<std::string> response,
                   std::shared_ptr<ProviderEffectAuthorization> effectAuthorization, CancellationToken cancellation);
  PreparedInteraction prepareInteractionLocked(const StableRuntimeID<ProviderInteractionIDScope>& id,
                                               ProviderInteractionKind expectedKind,
                                               const std::optional<PendingInteractionAuthority>& expectedAuthority,
                                               const std::optional<std::string>& suppliedDigest,
                                               const std::optional<std::string>& suppliedResponse);
  // `run`: the authority's run as already read, together with a record whose own authority the reader found equal
  // to `authority`; when absent, the run is loaded and the record's authority checked here.
  [[nodiscard]] bool isInteractionActionableLocked(const PendingInteractionRecord& record,
                                                   const PendingInteractionAuthority& authority,
                                                   const AgentRunRecord* run = nullptr);
  PendingInteractionRecord finishInteractionLocked(const PreparedInteraction& prepared,
                                                   ProviderInteractionState state);
  std::optional<RuntimeOutput> interactionOutcomeOutputLocked(const PreparedInteraction& prepared,
                                                              const PendingInteractionRecord& interaction,
                                                              RuntimeOutputKind kind);
  void finishInteraction(const PreparedInteraction& prepared, ProviderInteractionState state,
                         std::optional<RuntimeOutputKind> outputKind);

 public:
  // The spoken detail of an approval: its safe summary when it may be read aloud in `language`, else "".
  // Runs on the state queue.
  [[nodiscard]] std::string approvalSpeechDetail(const PendingInteractionRecord& interaction, const AgentRunID& runID,
                                                 const std::string& language);

 private:
  RuntimeOutput recoveryInteractionOutputLocked(const PendingInteractionRecord& interaction);
  std::optional<RuntimeOutput> markRecoveredRunAmbiguousLocked(const AgentRunRecord& run);
  RuntimeOutput recoverySpeechOutputLocked(const SpeechDeliveryRecord& report, const DurableAgentEvent& event,
                                           bool deferred);
  [[nodiscard]] std::string recoveryLanguageLocked(const VoiceTurnRecord& turn) const;
  [[nodiscard]] std::string recoverySpokenText(const std::string& detail, SpeechKind kind, ProviderKind provider,
                                               const std::string& projectTitle, const std::string& language) const;
  [[nodiscard]] std::uint64_t uptimeNanoseconds() const;

  const Configuration configuration_;
  SecureLocalStore& store_;
  const SpeechLanguagePolicy& languages_;
  ProviderInteractionEffectFenceRegistry& fence_;
  std::shared_ptr<SessionFabric> fabric_;
  std::shared_ptr<RunSupervisor> supervisor_;
  ReservedRunIDAllocator runIDs_;
  ConversationRuntimeStartGate startGate_;

  std::mutex transitionMutex_;
  std::condition_variable transitionCondition_;
  std::deque<QueuedRuntimeTransition> pendingTransitions_;
  bool transitionDrainScheduled_ = false;

  // Each run's newest undelivered progress output, filled on the state queue and emptied on the output queue.
  std::mutex progressMutex_;
  std::unordered_map<AgentRunID, PendingProgressOutput> pendingProgressOutputs_;
  std::unordered_set<AgentRunID> progressOutputDrains_;

  // Owned by `stateQueue_`.
  std::unordered_map<AgentRunID, RunContext> contexts_;
  std::unordered_map<AgentRunID, std::shared_ptr<ProviderEffectAuthorization>> pendingStartAuthorizations_;
  std::unordered_set<AgentRunID> pendingStartCancellations_;
  std::map<Uuid, Observer> observers_;
  std::map<Uuid, InteractionChangeObserver> interactionObservers_;
  std::optional<ConversationRuntimeError> fatalFailure_;
  // The errors of the last failed starts reported as their runs' ends, until their dispatcher asks.
  std::deque<std::exception_ptr> reportedStartFailures_;
  // The interaction and run records last read to answer whether one authority is actionable (the island asks four
  // times a second while it shows a question), with where both tables stood before they were read. While neither
  // table has moved since, through this store or another connection, the records are still the stored ones and
  // no box is opened again; the time and the supervisor are asked each time.
  struct ActionabilityReading {
    PendingInteractionAuthority authority;
    SecureLocalStore::Transaction::ChangeMark interactions;
    SecureLocalStore::Transaction::ChangeMark runs;
    PendingInteractionRecord record;
    AgentRunRecord run;
  };
  std::optional<ActionabilityReading> actionabilityReading_;
  // Quitting: no new work (`stopAdmitting`), then no store access at all (`close`).
  bool shuttingDown_ = false;
  bool closed_ = false;

  // Last, so that they stop (draining what they hold) before the state they touch goes. The transition queue
  // outlives the runtime while a supervisor task still holds the supervisor: its jobs then reach the runtime only
  // through a weak pointer that no longer locks.
  std::shared_ptr<SerialQueue> transitionQueue_;
  SerialQueue stateQueue_;
};

}  // namespace roridud
