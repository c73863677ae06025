#include "runtime/conversation/ConversationRuntime.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "agents/provider/SessionProviderLifecycleClosable.hpp"
#include "base/Error.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Text.hpp"
#include "base/async/AsyncError.hpp"
#include "foundation/AgentTaskRecord.hpp"
#include "foundation/AgentWorkState.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/SessionBindingRecord.hpp"
#include "foundation/VoiceConversationRecord.hpp"
#include "foundation/VoiceTurnRecord.hpp"
#include "runtime/conversation/ConversationRuntimeText.hpp"
#include "runtime/output/SafeDisplayPolicy.hpp"
#include "runtime/supervision/RunSupervisorError.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/SpeechKind.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {

namespace {

constexpr std::int64_t conversationPage = 10'000;
constexpr double createAttemptRetentionSeconds = 2'592'000;
constexpr std::int64_t createAttemptsKept = 500;
constexpr std::string_view activeState = "active";
constexpr std::string_view cancelledBeforeStart = "Run cancelled before provider start.";
constexpr std::string_view dispatchIdentityUncertain = "Provider dispatch identity became uncertain.";

// The supervisor refused the start because an earlier run of the session ended uncertain.
bool refusedByFrozenLane(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RunSupervisorError& refusal) {
    return refusal.kind() == RunSupervisorError::Case::bindingLaneFrozen;
  } catch (...) {
  }
  return false;
}

std::string newIdentifier() { return Uuid::random().lowercaseString(); }

// Deletes `ending` here, or on a thread of its own when the caller runs on a queue that the deletion joins.
template <class T>
void endOffQueue(T* ending, bool onOwnQueue) {
  if (onOwnQueue) {
    std::thread([ending] { delete ending; }).detach();
  } else {
    delete ending;
  }
}

// The run supervisor's interrupt of a run it started under an identifier nobody committed.
Task<void> interruptStrayRun(std::weak_ptr<RunSupervisor> weakSupervisor, AgentRunID runID) {
  if (auto supervisor = weakSupervisor.lock()) {
    try {
      co_await supervisor->interrupt(std::move(runID));
    } catch (...) {
      // Nothing to record: the committed run is already ambiguous.
    }
  }
}

}  // namespace

std::shared_ptr<ConversationRuntime> ConversationRuntime::make(Configuration configuration) {
  if (!configuration.codexProvider || configuration.codexProvider->providerID() != "codex") {
    throw ConversationRuntimeError(ConversationRuntimeError::Case::invalidProviderRegistration, "Codex");
  }
  if (!configuration.claudeProvider || configuration.claudeProvider->providerID() != "claude") {
    throw ConversationRuntimeError(ConversationRuntimeError::Case::invalidProviderRegistration, "Claude Code");
  }
  if (!configuration.now) configuration.now = [clock = configuration.clock] { return clock->wallNow(); };
  // The last holder may be a job of the runtime's own queues (a transition hand-over, a drain), and a queue
  // cannot be stopped from its own thread: the runtime then ends on a thread of its own.
  const auto end = [](ConversationRuntime* ending) {
    endOffQueue(ending, ending->transitionQueue_->isCurrent() || ending->stateQueue_.isCurrent());
  };
  std::shared_ptr<ConversationRuntime> runtime(new ConversationRuntime(std::move(configuration)), end);
  runtime->build();
  return runtime;
}

ConversationRuntime::ConversationRuntime(Configuration configuration)
    : configuration_(std::move(configuration)),
      store_(*configuration_.store),
      languages_(*configuration_.languages),
      fence_(configuration_.fence ? *configuration_.fence : ProviderInteractionEffectFenceRegistry::shared()),
      // Shared with the supervisor, whose tasks may post to it after the runtime is gone; its last holder may be
      // one of its own jobs (a delivery holding the supervisor last).
      transitionQueue_(new SerialQueue("com.internal.roridud.conversation-runtime.transitions", *configuration_.clock),
                       [](SerialQueue* ending) { endOffQueue(ending, ending->isCurrent()); }),
      stateQueue_("com.internal.roridud.conversation-runtime", *configuration_.clock) {}

ConversationRuntime::~ConversationRuntime() {
  // A supervisor task may still hold the supervisor; what it hands over afterwards finds the runtime gone.
  supervisor_.reset();
}

void ConversationRuntime::build() {
  store_.pruneProviderCreateAttempts(configuration_.identity.ownerID,
                                     configuration_.now().adding(-createAttemptRetentionSeconds), createAttemptsKept);
  fabric_ = std::make_shared<SessionFabric>(configuration_.maximumBindingAge, configuration_.now,
                                            configuration_.directoryValidator);
  fabric_->registerProvider(configuration_.codexProvider);
  fabric_->registerProvider(configuration_.claudeProvider);
  supervisor_ = RunSupervisor::make(RunSupervisor::Configuration{
      .fabric = fabric_,
      .sharedCallbackQueue = transitionQueue_,
      .taskExecutor = configuration_.taskExecutor,
      .clock = configuration_.clock,
      .trace = nullptr,
      // The supervisor lives no longer than this runtime, and draws only inside a start the runtime awaits.
      .runIDFactory = [this] { return runIDs_.consume(); },
      .operationIDFactory = {},
      .now = configuration_.now,
      // A run asked to stop no longer awaits its interaction, long before the provider confirms the stop.
      .stopRequested = [weakSelf = weak_from_this()](const AgentRunID&) {
        if (auto runtime = weakSelf.lock()) runtime->noteInteractionChange();
      }});
}

Uuid ConversationRuntime::observeOutputs(Observer observer) {
  return stateQueue_.sync([&] {
    const Uuid id = Uuid::random();
    observers_.emplace(id, std::move(observer));
    return id;
  });
}

void ConversationRuntime::removeOutputObserver(const Uuid& id) {
  stateQueue_.sync([&] { observers_.erase(id); });
}

std::vector<SessionBinding> ConversationRuntime::ingestRegistry(const std::vector<AgentSession>& sessions) {
  return stateQueue_.sync([&] {
    throwIfFatalLocked();
    std::vector<SessionBinding> bindings;
    bindings.reserve(sessions.size());
    for (const AgentSession& session : sessions) {
      bindings.push_back(fabric_->ingest(ProviderSessionDescriptor{
          .providerID = session.source == AgentSource::claude ? "claude" : "codex",
          .providerSessionID = session.sessionID,
          .deviceID = configuration_.identity.deviceID,
          .cwd = session.cwd,
          // Every reader of the title meets a bounded one, however long the sessions document made it.
          .projectTitle = std::string(SafeDisplayPolicy::boundedTitle(session.projectTitle)),
          .lastActivity = Date::fromUnixSeconds(session.lastActivity),
          .providerStatus = session.status}));
    }
    return bindings;
  });
}

Task<RuntimeDispatchReceipt> ConversationRuntime::dispatchAuthorized(
    SessionBindingSelector selector, std::string prompt,
    std::shared_ptr<ProviderEffectAuthorization> effectAuthorization, ProviderEffectScope requiredScope,
    CancellationToken cancellation) {
  const std::shared_ptr<ConversationRuntime> self = shared_from_this();
  cancellation.throwIfCancelled();
  effectAuthorization->bind(requiredScope);
  cancellation.throwIfCancelled();
  effectAuthorization->requireActive();
  if (text::trimmed(prompt).empty()) throw ConversationRuntimeError(ConversationRuntimeError::Case::emptyPrompt);
  stateQueue_.sync([&] { throwIfFatalLocked(); });

  const SessionFabric::Prepared prepared = co_await fabric_->prepare(std::move(selector));
  const SessionBinding& binding = prepared.binding;
  cancellation.throwIfCancelled();
  effectAuthorization->requireActive();

  const AgentRunID runID("run_" + newIdentifier());
  const RuntimeDispatchReceipt receipt = stateQueue_.sync(
      [&] { return prepareDurableDispatchLocked(binding, runID, prompt, effectAuthorization); });

  // From here on the run is committed as queued: every way out leaves it terminal or started.
  std::optional<ConversationRuntimeStartGate::Lease> lease;
  std::optional<AgentRunID> started;
  std::exception_ptr startError;
  RunSupervisor::TransitionHandler onTransition = [weakSelf = weak_from_this()](const AgentRunTransition& transition) {
    if (auto runtime = weakSelf.lock()) runtime->enqueue(transition);
  };
  try {
    lease = co_await startGate_.acquire(cancellation);
    runIDs_.reserve(runID);
    started = co_await supervisor_->start(receipt.taskID, SessionBindingSelector::binding(binding.id), prompt,
                                          effectAuthorization, std::move(onTransition), cancellation);
  } catch (...) {
    startError = std::current_exception();
  }
  if (lease) startGate_.release(*lease);
  if (startError) {
    runIDs_.discard(runID);
    stateQueue_.sync([&] {
      const bool cancelled = settlePendingStartLocked(runID);
      if (markStartFailureLocked(runID, cancelled ? std::string(cancelledBeforeStart) : safeError(startError), false,
                                 cancelled, refusedByFrozenLane(startError))) {
        rememberReportedLocked(startError);
      }
    });
    std::rethrow_exception(startError);
  }

  stateQueue_.sync([&] { (void)settlePendingStartLocked(runID); });
  if (*started == runID) co_return receipt;
  spawn<void>(*configuration_.taskExecutor, interruptStrayRun(supervisor_, *started), [](Outcome<void>) {});
  const std::exception_ptr mismatch =
      std::make_exception_ptr(ConversationRuntimeError(ConversationRuntimeError::Case::runIdentityMismatch));
  stateQueue_.sync([&] {
    if (markStartFailureLocked(runID, std::string(dispatchIdentityUncertain), true, false, true)) {
      rememberReportedLocked(mismatch);
    }
  });
  std::rethrow_exception(mismatch);
}

bool ConversationRuntime::reportedStartFailure(const std::exception_ptr& error) {
  return stateQueue_.sync([&] {
    const auto found = std::ranges::find(reportedStartFailures_, error);
    if (found == reportedStartFailures_.end()) return false;
    reportedStartFailures_.erase(found);
    return true;
  });
}

void ConversationRuntime::rememberReportedLocked(const std::exception_ptr& error) {
  // A dispatcher that never asks leaves its error here: only the latest few are kept.
  constexpr std::size_t kept = 8;
  reportedStartFailures_.push_back(error);
  if (reportedStartFailures_.size() > kept) reportedStartFailures_.pop_front();
}

Task<void> ConversationRuntime::interrupt(AgentRunID runID) {
  const std::shared_ptr<ConversationRuntime> self = shared_from_this();
  const std::shared_ptr<ProviderEffectAuthorization> pendingStart = stateQueue_.sync([&] {
    throwIfFatalLocked();
    const auto found = pendingStartAuthorizations_.find(runID);
    if (found == pendingStartAuthorizations_.end()) return std::shared_ptr<ProviderEffectAuthorization>();
    pendingStartCancellations_.insert(runID);
    return found->second;
  });
  if (pendingStart) {
    // The start in progress fails its authorization checks, or the supervisor cancels the admitted run.
    pendingStart->cancel();
    co_return;
  }
  co_await supervisor_->interrupt(std::move(runID));
}

std::string ConversationRuntime::stableValue(std::string_view prefix, std::string_view material) {
  return PendingInteractionRecord::stableValue(prefix, material);
}

std::set<ProviderCapability> ConversationRuntime::durableCapabilities(SessionProviderCapabilities capabilities) {
  return providerCapabilities(capabilities);
}

std::string ConversationRuntime::safeError(const std::exception_ptr& error) {
  std::string message;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& described) {
    message = described.what();
  } catch (...) {
  }
  if (message.empty()) message = "The durable runtime rejected an unsafe state change.";
  return conversation_text::safeDetail(message, 120);
}

void ConversationRuntime::latchFatalFailureForTesting(ConversationRuntimeError failure) {
  stateQueue_.sync([&] {
    if (!fatalFailure_) fatalFailure_ = std::move(failure);
  });
}

std::vector<AgentRunTransition> ConversationRuntime::pendingTransitionsForTesting() {
  std::lock_guard guard(transitionMutex_);
  std::vector<AgentRunTransition> pending;
  for (const QueuedRuntimeTransition& queued : pendingTransitions_) pending.push_back(queued.transition);
  return pending;
}

void ConversationRuntime::throwIfFatalLocked() const {
  if (fatalFailure_) throw *fatalFailure_;
  if (shuttingDown_) throw ConversationRuntimeError(ConversationRuntimeError::Case::shuttingDown);
}

void ConversationRuntime::stopAdmitting() {
  stateQueue_.sync([&] { shuttingDown_ = true; });
}

void ConversationRuntime::closeProviders() {
  // Each close ends the provider's children and their process groups before it returns; what they were waiting
  // for fails and reaches the supervisor's task queue, which the owner drains next.
  for (const auto& provider : {configuration_.codexProvider, configuration_.claudeProvider}) {
    if (auto* closable = dynamic_cast<SessionProviderLifecycleClosable*>(provider.get())) closable->close();
  }
}

void ConversationRuntime::drainTransitions() {
  // The supervisor hands transitions over on the callback queue, which passes them to the state queue.
  transitionQueue_->sync([] {});
  stateQueue_.sync([] {});
}

void ConversationRuntime::close() {
  stateQueue_.sync([&] {
    shuttingDown_ = true;
    closed_ = true;
  });
}

bool ConversationRuntime::settlePendingStartLocked(const AgentRunID& runID) {
  pendingStartAuthorizations_.erase(runID);
  return pendingStartCancellations_.erase(runID) > 0;
}

RuntimeDispatchReceipt ConversationRuntime::prepareDurableDispatchLocked(
    const SessionBinding& binding, const AgentRunID& runID, const std::string& prompt,
    std::shared_ptr<ProviderEffectAuthorization> startAuthorization) {
  throwIfFatalLocked();
  const std::optional<ProviderKind> provider = fromRawValue<ProviderKind>(binding.providerID);
  if (!provider) {
    throw ConversationRuntimeError(ConversationRuntimeError::Case::invalidProviderRegistration, binding.providerID);
  }
  const Date now = configuration_.now();
  const OwnerID& owner = configuration_.identity.ownerID;

  std::optional<VoiceConversationRecord> active;
  for (VoiceConversationRecord& conversation : store_.list<VoiceConversationRecord>(owner, conversationPage, 0)) {
    if (conversation.state != activeState) continue;
    if (active) throw ConversationRuntimeError(ConversationRuntimeError::Case::multipleActiveConversations);
    active = std::move(conversation);
  }
  // Read by its identifier: a user's sessions pile up over the years, and a page of them would miss the later ones.
  std::optional<SessionBindingRecord> known;
  try {
    known = store_.load<SessionBindingRecord>(binding.id.rawValue(), owner);
  } catch (const LocalStoreFailure& failure) {
    if (failure.code() != LocalStoreError::recordNotFound) throw;
  }

  std::optional<VoiceConversationRecord> chosenConversation;
  std::optional<AgentTaskRecord> chosenTask;
  std::optional<SessionBindingRecord> chosenBinding;
  if (!known) {
    if (active) {
      chosenConversation = *active;
      chosenConversation->updatedAt = now;
    } else {
      chosenConversation = VoiceConversationRecord{.id = StableRuntimeID<VoiceConversationIDScope>(newIdentifier()),
                                             .ownerID = owner,
                                             .title = std::string(VoiceConversationRecord::newConversationTitle),
                                             .state = std::string(activeState),
                                             .createdAt = now,
                                             .updatedAt = now};
    }
    chosenTask = AgentTaskRecord{.id = AgentTaskID("task_" + newIdentifier()),
                           .ownerID = owner,
                           .conversationID = chosenConversation->id,
                           .title = binding.projectTitle,
                           .state = std::string(agent_work_state::queued),
                           .createdAt = now,
                           .updatedAt = now};
    chosenBinding = *SessionBindingRecord::fromLiveBinding(binding, owner, chosenTask->id, now);
  } else {
    if (known->provider != *provider || known->providerSessionID != binding.providerSessionID ||
        known->projectPath != binding.cwd) {
      throw ConversationRuntimeError(ConversationRuntimeError::Case::durableIdentityMismatch);
    }
    chosenTask = store_.load<AgentTaskRecord>(known->taskID.rawValue(), owner);
    chosenConversation = store_.load<VoiceConversationRecord>(chosenTask->conversationID.rawValue(), owner);
    if (active && active->id != chosenConversation->id) {
      throw ConversationRuntimeError(ConversationRuntimeError::Case::multipleActiveConversations);
    }
    chosenConversation->state = std::string(activeState);
    chosenConversation->updatedAt = now;
    chosenTask->title = binding.projectTitle;
    chosenBinding = known->refreshed(binding, now);
  }
  VoiceConversationRecord& conversation = *chosenConversation;
  AgentTaskRecord& task = *chosenTask;
  SessionBindingRecord& bindingRecord = *chosenBinding;

  // The one conversation is never closed, so its turns grow for as long as the user dispatches: the store keeps
  // their highest generation instead of the runtime listing them all.
  const std::optional<std::uint64_t> highest = store_.highestTurnGeneration(owner, conversation.id.rawValue());
  std::uint64_t generation = 0;
  try {
    generation = VoiceTurnRecord::nextGeneration(highest);
  } catch (const Error<VoiceTurnGenerationError>& overflow) {
    throw local_store_error::invalidStateTransition(overflow.message());
  }
  const VoiceTurnRecord turn{.id = StableRuntimeID<VoiceTurnIDScope>(newIdentifier()),
                             .ownerID = owner,
                             .conversationID = conversation.id,
                             .generation = generation,
                             .mode = std::string(VoiceTurnRecord::agentPromptMode),
                             .state = std::string(agent_work_state::queued),
                             .authoritativeText = prompt,
                             .createdAt = now,
                             .updatedAt = now};
  const AgentRunRecord run{.id = runID,
                           .ownerID = owner,
                           .taskID = task.id,
                           .bindingID = binding.id,
                           .sourceTurnID = turn.id,
                           .generation = generation,
                           .providerRequestID = std::nullopt,
                           .state = std::string(agent_work_state::queued),
                           .acknowledgedAt = std::nullopt,
                           .terminalAt = std::nullopt,
                           .createdAt = now,
                           .updatedAt = now};
  task.state = aggregateTaskStateLocked(task.id, run);
  task.updatedAt = now;

  if (conversation.ownerID != owner || task.ownerID != owner || bindingRecord.ownerID != owner ||
      task.conversationID != conversation.id || bindingRecord.taskID != task.id || bindingRecord.id != binding.id) {
    throw LocalStoreFailure(LocalStoreError::identityCollision);
  }
  store_.commitRuntimeDispatch(conversation, turn, task, bindingRecord, run);

  const std::string language = languages_.concreteLanguage(prompt, std::nullopt).value_or("en");
  contexts_.insert_or_assign(runID, RunContext{.conversationID = conversation.id,
                                .turnID = turn.id,
                                .taskID = task.id,
                                .bindingID = binding.id,
                                .projectTitle = std::string(SafeDisplayPolicy::boundedTitle(binding.projectTitle)),
                                .provider = *provider,
                                .language = language,
                                .lastRevision = -1});
  pendingStartAuthorizations_[runID] = std::move(startAuthorization);

  emitLocked(RuntimeOutput{
      .id = "confirming:" + runID.rawValue(),
      .ownerID = owner,
      .conversationID = conversation.id,
      .turnID = turn.id,
      .taskID = task.id,
      .runID = runID,
      .generation = generation,
      .bindingID = binding.id,
      .projectTitle = SafeDisplayPolicy::projectTitle(binding.projectTitle, conversation_text::displayTitleLimit),
      .taskSummary = std::nullopt,
      .provider = *provider,
      .kind = RuntimeOutputKind::confirming,
      .text = SafeSpeechPolicy::compose(SpeechKind::progress, "Roridud",
                                        SafeDisplayPolicy::boundedTitle(binding.projectTitle), "", language, languages_)
                  .value_or(""),
      .shouldSpeak = true,
      .isRecovery = false,
      .eventID = std::nullopt,
      .interactionSchema = std::nullopt,
      .interactionAuthority = std::nullopt,
      .speechDeliveryID = std::nullopt,
      .createdAt = now,
      .semanticOriginNanoseconds = uptimeNanoseconds()});
  return RuntimeDispatchReceipt{.conversationID = conversation.id,
                                .turnID = turn.id,
                                .taskID = task.id,
                                .bindingID = binding.id,
                                .runID = runID,
                                .generation = generation};
}

std::string ConversationRuntime::aggregateTaskStateLocked(const AgentTaskID& taskID, const AgentRunRecord& replacing) {
  // The store counts the task's runs by state (all of them, however many), without the stored form of the
  // replacing run, which is counted here in its new state.
  std::vector<std::string> states;
  for (auto& [state, count] :
       store_.taskRunStates(configuration_.identity.ownerID, taskID.rawValue(), replacing.id.rawValue())) {
    states.push_back(state);
  }
  states.push_back(replacing.state);
  return std::string(aggregateTaskState(states));
}

void ConversationRuntime::enqueue(const AgentRunTransition& transition) {
  QueuedRuntimeTransition queued{transition, uptimeNanoseconds()};
  const std::size_t bound = configuration_.maximumPendingTransitions;
  const auto isProgress = [](const AgentRunTransition& candidate) {
    return candidate.providerEvent && candidate.providerEvent->kind == AgentEventKind::progress;
  };
  std::unique_lock lock(transitionMutex_);
  bool coalesced = false;
  if (isProgress(transition)) {
    if (!pendingTransitions_.empty() && isProgress(pendingTransitions_.back().transition) &&
        pendingTransitions_.back().transition.current.runID == transition.current.runID) {
      pendingTransitions_.back() = std::move(queued);
      coalesced = true;
    } else if (pendingTransitions_.size() >= bound) {
      // Progress is only ever the newest word on a run: dropping it loses nothing a later change will not say.
      return;
    }
  }
  if (!coalesced) {
    // Holds the supervisor's callback queue, and so its deliveries, until the drain makes room.
    transitionCondition_.wait(lock, [&] { return pendingTransitions_.size() < bound; });
    pendingTransitions_.push_back(std::move(queued));
  }
  if (transitionDrainScheduled_) return;
  transitionDrainScheduled_ = true;
  lock.unlock();
  stateQueue_.post([weakSelf = weak_from_this()] {
    if (auto runtime = weakSelf.lock()) runtime->drainTransitionsLocked();
  });
}

void ConversationRuntime::drainTransitionsLocked() {
  bool drained = false;
  for (;;) {
    std::unique_lock lock(transitionMutex_);
    if (pendingTransitions_.empty()) {
      transitionDrainScheduled_ = false;
      transitionCondition_.notify_all();
      lock.unlock();
      // A transition may have moved the run, or the supervisor's interaction, under a shown question.
      if (drained) noteInteractionChangeLocked();
      return;
    }
    QueuedRuntimeTransition next = std::move(pendingTransitions_.front());
    pendingTransitions_.pop_front();
    transitionCondition_.notify_all();
    lock.unlock();
    consumeLocked(next.transition, next.semanticOriginNanoseconds);
    drained = true;
  }
}

std::uint64_t ConversationRuntime::uptimeNanoseconds() const {
  return static_cast<std::uint64_t>(configuration_.clock->uptime().count());
}

}  // namespace roridud
