/*
 * Turns each run transition into stored records and then into outputs for the observers.
 * consumeLocked checks the transition against the run's context, updates run, task and turn, has
 * the event, interaction and speech built, commits them in one call, and emits an output only if
 * the event was new. Any exception on that path is latched as a fatal failure, after which
 * transitions are no longer stored and their runs are interrupted instead. Outputs reach observers
 * through the output queue; progress takes a separate path that keeps one pending item per run
 * under its own mutex. The methods ending in Locked rely on the caller already being on the state
 * queue.
 */
#include <optional>
#include <string>
#include <utility>

#include "base/RawValueEnum.hpp"
#include "base/Text.hpp"
#include "foundation/AgentTaskRecord.hpp"
#include "foundation/AgentWorkState.hpp"
#include "foundation/DurableAgentEvent.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "foundation/StoredAgentEvent.hpp"
#include "foundation/VoiceTurnRecord.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"
#include "runtime/conversation/ConversationRuntimeText.hpp"
#include "runtime/output/FrozenSessionRelease.hpp"
#include "runtime/output/SafeDisplayPolicy.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"
#include "speech/model/VoiceLanguageContract.hpp"

namespace roridud {

namespace {

constexpr std::size_t eventDetailLimit = 140;
constexpr std::int64_t interactionPromptLimit = 240;
// 24 hours, counted from the event's date: a question dated 09:00 expires at 09:00 UTC the next
// day.
constexpr double interactionLifetimeSeconds = 86'400;
constexpr std::string_view acceptedDetail = "Provider accepted the exact run.";
constexpr std::string_view endedWithoutEvent = "Provider work ended without a final provider event.";

using conversation_text::displayTitleLimit;
using conversation_text::speechKindOf;
using conversation_text::speechSource;
using conversation_text::outputKindOf;

struct DurableKind {
  DurableEventKind kind;
  bool terminal;
};

// Splits provider events into those that end a run and those that do not. An uncertain transport
// counts as a terminal failure here; the difference survives only in the snapshot's state, which
// outputForTransition looks at first.
DurableKind durableKindOf(AgentEventKind kind) {
  switch (kind) {
    case AgentEventKind::started:
    case AgentEventKind::progress:
      return {DurableEventKind::progress, false};
    case AgentEventKind::question:
      return {DurableEventKind::question, false};
    case AgentEventKind::approval:
      return {DurableEventKind::approval, false};
    case AgentEventKind::interactionSuperseded:
      return {DurableEventKind::interactionSuperseded, false};
    case AgentEventKind::interactionResolved:
      return {DurableEventKind::interactionResolved, false};
    case AgentEventKind::interactionUncertain:
      return {DurableEventKind::interactionUncertain, false};
    case AgentEventKind::transportUncertain:
    case AgentEventKind::failed:
      return {DurableEventKind::failed, true};
    case AgentEventKind::completed:
      return {DurableEventKind::completed, true};
    case AgentEventKind::cancelled:
      return {DurableEventKind::cancelled, true};
  }
  // Reached only by a value outside the enumerators; it is treated as a failed end, so such a run
  // does not stay open.
  return {DurableEventKind::failed, true};
}

}  // namespace

// Handles one transition from start to finish. Failures do not go back to the caller: the catch at
// the end latches them and asks for the run to be interrupted. The early returns store nothing and
// emit nothing.
void ConversationRuntime::consumeLocked(const AgentRunTransition& transition, std::uint64_t semanticOriginNanoseconds) {
  const AgentRunSnapshot& snapshot = transition.current;
  // Closed for the quit: the store is about to go, and the providers are already closed.
  if (closed_) return;
  if (fatalFailure_) {
    interruptAfterFailure(snapshot.runID);
    return;
  }
  const OwnerID& owner = configuration_.identity.ownerID;
  try {
    const auto found = contexts_.find(snapshot.runID);
    if (found == contexts_.end()) {
      // A failed load leaves this empty, so it ends in the same mismatch error as an unknown run.
      std::optional<AgentRunRecord> known;
      try {
        known = store_.load<AgentRunRecord>(snapshot.runID.rawValue(), owner);
      } catch (...) {
      }
      // A late echo of a run that already ended durably; anything else is a run this runtime never committed.
      if (known && isTerminalWorkState(known->state)) return;
      throw ConversationRuntimeError(ConversationRuntimeError::Case::durableIdentityMismatch);
    }
    RunContext& context = found->second;
    // Compared before lastRevision is raised, so a transition with foreign IDs cannot use up a
    // revision of this run.
    if (context.taskID != snapshot.taskID || context.bindingID != snapshot.bindingID) {
      throw ConversationRuntimeError(ConversationRuntimeError::Case::durableIdentityMismatch);
    }
    // With lastRevision 5, revisions 5 and 4 are dropped as already seen and 6 goes on. Gaps are
    // allowed: 8 after 5 is accepted.
    if (context.lastRevision >= snapshot.revision) return;
    // Raised before any store access, so a transition that fails half-way is never consumed twice.
    context.lastRevision = snapshot.revision;

    AgentRunRecord run = store_.load<AgentRunRecord>(snapshot.runID.rawValue(), owner);
    // The store already has an end for this run, so the late transition must not overwrite it;
    // only the leftover context is dropped.
    if (isTerminalWorkState(run.state)) {
      contexts_.erase(found);
      return;
    }
    // Once the quit began, a working run that ends other than completed was ended by the quit closing its agent:
    // what the agent did is unknown, and the next start says so. Recorded as failed, it would tell the user the
    // work failed.
    if (shuttingDown_ && run.state == agent_work_state::running && isTerminal(snapshot.state) &&
        snapshot.state != AgentRunLifecycleState::completed) {
      // Nothing is written, so the stored run stays running, which is the trace the next start
      // depends on.
      return;
    }
    AgentTaskRecord task = store_.load<AgentTaskRecord>(context.taskID.rawValue(), owner);
    VoiceTurnRecord turn = store_.load<VoiceTurnRecord>(context.turnID.rawValue(), owner);

    const Date at = snapshot.updatedAt;
    const std::string state(agentWorkState(snapshot.state));
    run.state = state;
    // An earlier request ID is kept when the snapshot carries none.
    if (snapshot.providerRunID) run.providerRequestID = snapshot.providerRunID;
    run.updatedAt = at;
    // acknowledgedAt and terminalAt hold the first time each point was reached; later transitions
    // leave them alone.
    if (snapshot.state == AgentRunLifecycleState::providerAccepted && !run.acknowledgedAt) run.acknowledgedAt = at;
    const bool ended = isTerminal(snapshot.state);
    if (ended && !run.terminalAt) run.terminalAt = at;
    turn.state = state;
    turn.updatedAt = at;
    // Gets the changed run directly, since the store still holds its previous state until the
    // commit.
    task.state = aggregateTaskStateLocked(task.id, run);
    task.updatedAt = at;

    const TransitionArtifacts artifacts = makeTransitionArtifacts(transition, run, context);
    const auto& event = artifacts.event;
    const auto& interaction = artifacts.interaction;
    const auto& speech = artifacts.speech;
    // Last check before anything is written: all records must name the same owner, run, binding
    // and generation wherever they carry them. An interaction needs an event beside it, and speech
    // needs a terminal one. A mismatch throws and so ends in the latch below.
    bool consistent = run.ownerID == task.ownerID && run.ownerID == turn.ownerID && run.taskID == task.id &&
                      run.sourceTurnID == turn.id && run.generation == turn.generation;
    if (event) consistent = consistent && event->ownerID == run.ownerID && event->runID == run.id &&
                            event->bindingID == run.bindingID;
    if (interaction) consistent = consistent && event && interaction->ownerID == run.ownerID &&
                                  interaction->runID == run.id && interaction->bindingID == run.bindingID &&
                                  interaction->generation == run.generation;
    if (speech) consistent = consistent && event && event->isTerminal && speech->ownerID == run.ownerID &&
                             speech->runID == run.id && speech->eventID == event->id;
    if (!consistent) throw LocalStoreFailure(LocalStoreError::identityCollision);

    // Called even when no event was made, because run, task and turn have changed in any case.
    const std::optional<StoredAgentEvent> stored =
        store_.commitRuntimeTransition(run, task, turn, interaction, event, speech);
    // A copy, because context refers into contexts_ and would dangle once an ended run is erased.
    const RunContext committed = context;
    if (ended) contexts_.erase(found);
    // An event the store did not insert was recorded before, so emitting it would tell the
    // observers twice.
    if (event && stored && stored->inserted) {
      if (auto output = outputForTransition(transition, run, *event, interaction, speech, committed,
                                            semanticOriginNanoseconds)) {
        emitLocked(*output);
      }
    }
  } catch (...) {
    // The latch comes first, so transitions that arrive while the interrupt is still on its way
    // already find the runtime refusing work.
    latchFailureLocked(std::current_exception());
    interruptAfterFailure(snapshot.runID);
  }
}

// Keeps the first error only; later ones are often just its consequences. Interaction observers
// are told once, at the moment the latch closes.
void ConversationRuntime::latchFailureLocked(const std::exception_ptr& error) {
  if (!fatalFailure_) {
    fatalFailure_ = ConversationRuntimeError(ConversationRuntimeError::Case::persistenceUnavailable, safeError(error));
    noteInteractionChangeLocked();
  }
}

namespace {

// Both parameters are taken by value because the coroutine can outlive its caller. The locked
// supervisor stays alive in the coroutine frame until the interrupt has finished.
Task<void> interruptLatchedRun(std::weak_ptr<RunSupervisor> weakSupervisor, AgentRunID runID) {
  if (auto supervisor = weakSupervisor.lock()) {
    try {
      co_await supervisor->interrupt(std::move(runID));
    } catch (...) {
      // Best effort: the runtime refuses everything from now on whatever the provider answers.
    }
  }
}

}  // namespace

// Starts the interrupt and returns without waiting; the empty callback ignores the outcome.
void ConversationRuntime::interruptAfterFailure(const AgentRunID& runID) {
  // The task holds the supervisor only weakly: a runtime that ends meanwhile leaves it nothing to do.
  spawn<void>(*configuration_.taskExecutor, interruptLatchedRun(supervisor_, runID), [](Outcome<void>) {});
}

// Keeps a detail only if it fits the sentence's language. With language "de", an English detail
// and one whose language cannot be detected both become empty; with "en" nothing is checked.
std::string ConversationRuntime::languageMatchedDetail(const std::string& detail, const std::string& language) const {
  if (detail.empty() || language == "en") return detail;
  const std::optional<std::string> detected = languages_.concreteLanguage(detail, std::nullopt);
  return detected && *detected == language ? detail : std::string();
}

// Derives up to three records from a transition and writes none of them. The event comes first,
// since the speech record is built from it. A transition without provider event that is neither an
// acceptance nor an end yields no records at all.
ConversationRuntime::TransitionArtifacts ConversationRuntime::makeTransitionArtifacts(
    const AgentRunTransition& transition, const AgentRunRecord& run, const RunContext& context) {
  const std::optional<ProviderEventEnvelope>& providerEvent = transition.providerEvent;
  const AgentRunSnapshot& snapshot = transition.current;
  const OwnerID& owner = configuration_.identity.ownerID;
  // The provider's own time wins over the snapshot's, and the event, interaction and speech
  // records share it.
  const Date eventDate = providerEvent ? providerEvent->occurredAt : snapshot.updatedAt;
  const std::string providerText(rawValue(context.provider));
  TransitionArtifacts artifacts;

  // The ID is built from owner, provider, binding, run and provider event ID, with no clock value.
  // The same provider event therefore gets the same ID when it arrives twice, which lets the
  // commit report it as not inserted.
  const auto makeEvent = [&](std::string providerEventID, std::optional<std::int64_t> sequence, DurableEventKind kind,
                             std::string detail, bool terminal) {
    return DurableAgentEvent{
        .id = StableRuntimeID<AgentEventIDScope>(
            stableValue("event", owner.rawValue() + "|" + providerText + "|" + run.bindingID.rawValue() + "|" +
                                     run.id.rawValue() + "|" + providerEventID)),
        .ownerID = owner,
        .runID = run.id,
        .bindingID = run.bindingID,
        .provider = context.provider,
        .providerEventID = std::move(providerEventID),
        .providerSequence = sequence,
        .kind = kind,
        .detail = std::move(detail),
        .occurredAt = eventDate,
        .isTerminal = terminal};
  };
  // A provider event takes precedence over the made-up ones below, even when the snapshot is
  // accepted or ended, so one transition never gives two events.
  if (providerEvent) {
    DurableKind durable = durableKindOf(providerEvent->kind);
    // A stopped run's agent may report the end the stop caused as an error of its own (an aborted request); the
    // supervisor settled the run as interrupted, and its last word is the stop's.
    if (durable.terminal && snapshot.state == AgentRunLifecycleState::interrupted) {
      durable.kind = DurableEventKind::cancelled;
    }
    artifacts.event = makeEvent(providerEvent->eventID, providerEvent->sourceSequence, durable.kind,
                                conversation_text::safeDetail(providerEvent->safeDetail, eventDetailLimit),
                                durable.terminal);
  } else if (snapshot.state == AgentRunLifecycleState::providerAccepted) {
    artifacts.event = makeEvent("ack:" + snapshot.operationID.rawValue(), std::nullopt, DurableEventKind::acknowledged,
                                std::string(acceptedDetail), false);
  } else if (isTerminal(snapshot.state)) {
    // A run that ends without its provider's final word is never recorded as completed.
    artifacts.event = makeEvent(
        "runtime-terminal:" + run.id.rawValue() + ":" + std::string(rawValue(snapshot.state)), std::nullopt,
        snapshot.state == AgentRunLifecycleState::interrupted ? DurableEventKind::cancelled : DurableEventKind::failed,
        conversation_text::safeDetail(snapshot.safeFailure.value_or(std::string(endedWithoutEvent)), eventDetailLimit),
        true);
  }

  // Reads providerEvent without a check, so it may be called only where one is present. It serves
  // two purposes: making a new interaction, and rebuilding the identity of an earlier one in order
  // to find it.
  const auto candidate = [&](ProviderInteractionKind kind, const std::string& requestID,
                             const std::string& actionClass, const std::string& providerEventID) {
    return PendingInteractionRecord::minted(PendingInteractionContent{
        .ownerID = owner,
        .runID = run.id,
        .bindingID = run.bindingID,
        .generation = run.generation,
        .providerRequestID = requestID,
        .kind = kind,
        .providerEventID = providerEventID,
        .actionClass = actionClass,
        .operationID = snapshot.operationID.rawValue(),
        .interactionSchema = providerEvent->interactionSchema,
        .prompt = SafeSpeechPolicy::sanitize(providerEvent->safeDetail, interactionPromptLimit, std::nullopt),
        .state = ProviderInteractionState::acknowledged,
        .expiresAt = eventDate.adding(interactionLifetimeSeconds),
        .createdAt = eventDate,
        .updatedAt = eventDate});
  };
  if (providerEvent &&
      (providerEvent->kind == AgentEventKind::question || providerEvent->kind == AgentEventKind::approval)) {
    artifacts.interaction = candidate(providerEvent->kind == AgentEventKind::question ? ProviderInteractionKind::question
                                                                                      : ProviderInteractionKind::approval,
                                      providerEvent->requestID.value_or(""), providerEvent->actionClass.value_or(""),
                                      providerEvent->eventID);
  } else if (providerEvent &&
             (providerEvent->kind == AgentEventKind::interactionSuperseded ||
              providerEvent->kind == AgentEventKind::interactionResolved ||
              providerEvent->kind == AgentEventKind::interactionUncertain) &&
             providerEvent->requestID && providerEvent->resolvedInteractionEventID && providerEvent->actionClass) {
    // Without a schema the event does not tell which kind it settles, so both are tried, question
    // first. A schema narrows the search to one.
    std::vector<ProviderInteractionKind> kinds = {ProviderInteractionKind::question, ProviderInteractionKind::approval};
    if (providerEvent->interactionSchema) {
      kinds = {providerEvent->interactionSchema->isQuestion() ? ProviderInteractionKind::question
                                                              : ProviderInteractionKind::approval};
    }
    std::optional<PendingInteractionRecord> earlier;
    for (const ProviderInteractionKind kind : kinds) {
      // Minted with the ID of the event that opened the interaction, not of the one now closing
      // it; otherwise the lookup would miss the stored record.
      const PendingInteractionRecord wanted = candidate(kind, *providerEvent->requestID, *providerEvent->actionClass,
                                                        *providerEvent->resolvedInteractionEventID);
      try {
        PendingInteractionRecord loaded = store_.load<PendingInteractionRecord>(wanted.id.rawValue(), owner);
        // A matching ID alone is not enough: the fixed identity must agree too, or the search goes
        // on with the next kind.
        if (loaded.hasSameImmutableIdentity(wanted)) {
          earlier = std::move(loaded);
          break;
        }
      } catch (const LocalStoreFailure& failure) {
        // A missing record only means that this kind was the wrong guess. Other store errors go up
        // to consumeLocked and are latched.
        if (failure.code() != LocalStoreError::recordNotFound) throw;
      }
    }
    // Only an interaction still in the acknowledged state can be settled. One already answered,
    // superseded or ambiguous keeps its state, and the event is then stored without an
    // interaction.
    if (earlier && earlier->state == ProviderInteractionState::acknowledged) {
      earlier->state = providerEvent->kind == AgentEventKind::interactionSuperseded ? ProviderInteractionState::superseded
                       : providerEvent->kind == AgentEventKind::interactionResolved ? ProviderInteractionState::answered
                                                                                   : ProviderInteractionState::ambiguous;
      earlier->updatedAt = eventDate;
      artifacts.interaction = std::move(earlier);
    }
  }

  // Only a terminal event gets a speech record. It is made even when no usable language or
  // sentence was found; its text is then empty.
  if (artifacts.event && artifacts.event->isTerminal) {
    const DurableAgentEvent& event = *artifacts.event;
    std::string text;
    if (const std::optional<std::string> language = VoiceLanguageContract::normalizeConcrete(context.language)) {
      text = SafeSpeechPolicy::compose(speechKindOf(outputKindOf(event.kind)), speechSource(context.provider),
                                       context.projectTitle, languageMatchedDetail(event.detail, *language),
                                       *language, languages_)
                 .value_or("");
      // An uncertain end freezes the session until this run is stopped: the report says how to go on.
      if (!text.empty() && snapshot.state == AgentRunLifecycleState::ambiguous) {
        text += " " + std::string(frozenSessionReleaseSentence(*language));
      }
    }
    artifacts.speech = SpeechDeliveryRecord{
        .id = StableRuntimeID<SpeechDeliveryIDScope>(stableValue("speech", owner.rawValue() + "|" + event.id.rawValue())),
        .ownerID = owner,
        .eventID = event.id,
        .runID = run.id,
        .text = std::move(text),
        .state = SpeechDeliveryState::queued,
        .attempts = {},
        .createdAt = eventDate,
        .updatedAt = eventDate};
  }
  return artifacts;
}

// Builds what observers see of a transition that is already committed. An empty result means there
// is nothing worth announcing; the stored records stay as they are.
std::optional<RuntimeOutput> ConversationRuntime::outputForTransition(
    const AgentRunTransition& transition, const AgentRunRecord& run, const DurableAgentEvent& event,
    const std::optional<PendingInteractionRecord>& interaction, const std::optional<SpeechDeliveryRecord>& speech,
    const RunContext& context, std::uint64_t semanticOriginNanoseconds) {
  const AgentRunSnapshot& snapshot = transition.current;
  const std::optional<std::string> language = VoiceLanguageContract::normalizeConcrete(context.language);
  const auto compose = [&](SpeechKind kind, const std::string& detail) -> std::string {
    if (!language) return {};
    return SafeSpeechPolicy::compose(kind, speechSource(context.provider), context.projectTitle,
                                     languageMatchedDetail(detail, *language), *language, languages_)
        .value_or("");
  };
  // Reuses the text of the speech record if there is one, so the output and the stored delivery
  // say the same, including the added release sentence.
  const auto defaultText = [&](RuntimeOutputKind kind) {
    return speech ? speech->text : compose(speechKindOf(kind), event.detail);
  };

  RuntimeOutputKind kind = RuntimeOutputKind::progress;
  bool speak = false;
  std::string text;
  // The snapshot's state is asked before the event's kind, because an uncertain end is stored as a
  // failed event and would otherwise be announced as a plain failure.
  if (snapshot.state == AgentRunLifecycleState::ambiguous) {
    kind = RuntimeOutputKind::ambiguous;
    speak = true;
    text = defaultText(kind);
  } else if (snapshot.state == AgentRunLifecycleState::providerAccepted) {
    // The acknowledgement is stored either way; only its announcement depends on this.
    if (!transition.mayAnnounceStarted()) return std::nullopt;
    kind = RuntimeOutputKind::started;
    speak = true;
    text = compose(SpeechKind::started, "");
  } else {
    kind = outputKindOf(event.kind);
    switch (event.kind) {
      case DurableEventKind::progress:
        // Progress without detail has nothing to show. With detail it is shown but not spoken, as
        // speak stays false.
        if (event.detail.empty()) return std::nullopt;
        text = defaultText(kind);
        break;
      case DurableEventKind::interactionSuperseded:
      case DurableEventKind::interactionResolved:
      case DurableEventKind::interactionUncertain:
        text = defaultText(kind);
        break;
      case DurableEventKind::approval:
        speak = true;
        // Composed from the interaction itself rather than from the event's detail, which is used
        // only when no approval record came along.
        if (interaction && interaction->kind == ProviderInteractionKind::approval) {
          text = compose(SpeechKind::approval, approvalSpeechDetail(*interaction, snapshot.runID, context.language));
        } else {
          text = defaultText(kind);
        }
        break;
      // Covers questions and the ends of a run, all of which are spoken.
      default:
        speak = true;
        text = defaultText(kind);
        break;
    }
  }

  std::optional<ProviderInteractionSchema> schema;
  std::optional<PendingInteractionAuthority> authority;
  // The authority goes along with every interaction, the schema only when an inline action is
  // permitted, so observers may get an authority with no schema.
  if (interaction) {
    if (interaction->permitsInlineAction()) schema = interaction->interactionSchema;
    authority = interaction->immutableAuthority();
  }
  return RuntimeOutput{.id = "event:" + event.id.rawValue(),
                       .ownerID = configuration_.identity.ownerID,
                       .conversationID = context.conversationID,
                       .turnID = context.turnID,
                       .taskID = context.taskID,
                       .runID = snapshot.runID,
                       .generation = run.generation,
                       .bindingID = context.bindingID,
                       .projectTitle = SafeDisplayPolicy::projectTitle(context.projectTitle, displayTitleLimit),
                       .taskSummary = std::nullopt,
                       .provider = context.provider,
                       .kind = kind,
                       .text = std::move(text),
                       .shouldSpeak = speak,
                       .isRecovery = false,
                       .eventID = event.id,
                       .interactionSchema = std::move(schema),
                       .interactionAuthority = std::move(authority),
                       .speechDeliveryID = speech ? std::optional(speech->id) : std::nullopt,
                       .createdAt = event.occurredAt,
                       .semanticOriginNanoseconds = semanticOriginNanoseconds};
}

// The observers are copied now, so one added or removed before delivery does not change who
// receives this output. Progress may be replaced or dropped on the way; every other kind is posted
// as it is.
void ConversationRuntime::emitLocked(const RuntimeOutput& output) {
  std::vector<Observer> snapshot;
  snapshot.reserve(observers_.size());
  for (const auto& [id, observer] : observers_) snapshot.push_back(observer);
  if (output.kind != RuntimeOutputKind::progress) {
    configuration_.outputQueue->post([snapshot = std::move(snapshot), output] {
      for (const Observer& observer : snapshot) observer(output);
    });
    return;
  }
  {
    std::lock_guard guard(progressMutex_);
    const bool draining = progressOutputDrains_.contains(output.runID);
    // The limit counts runs, not outputs. With a maximum of 4 and four runs draining, progress of
    // a fifth run is dropped, while those four can still replace theirs.
    if (!draining && progressOutputDrains_.size() >= configuration_.maximumPendingProgressRuns) return;
    // A run keeps only its newest undelivered progress: observers want where it is, not where it was.
    pendingProgressOutputs_.insert_or_assign(output.runID, PendingProgressOutput{output, std::move(snapshot)});
    // A drain for this run is already posted or running and will pick up the new entry, so a
    // second one is not needed.
    if (draining) return;
    progressOutputDrains_.insert(output.runID);
  }
  // Held weakly, so a queued drain does not keep the runtime alive; if it is gone, the pending
  // progress is not delivered.
  configuration_.outputQueue->post([weakSelf = weak_from_this(), runID = output.runID] {
    if (auto runtime = weakSelf.lock()) runtime->drainProgressOutputs(runID);
  });
}

void ConversationRuntime::noteInteractionChangeLocked() {
  if (interactionObservers_.empty()) return;
  std::vector<InteractionChangeObserver> snapshot;
  snapshot.reserve(interactionObservers_.size());
  for (const auto& [id, observer] : interactionObservers_) snapshot.push_back(observer);
  // Behind every output emitted before it, on the same queue.
  configuration_.outputQueue->post([snapshot = std::move(snapshot)] {
    for (const InteractionChangeObserver& observer : snapshot) observer();
  });
}

// Entry for callers outside the state queue: it moves the work there, because
// interactionObservers_ is read without a lock.
void ConversationRuntime::noteInteractionChange() {
  stateQueue_.post([weakSelf = weak_from_this()] {
    if (auto runtime = weakSelf.lock()) runtime->noteInteractionChangeLocked();
  });
}

// Delivers a run's progress until none is left. An observer may cause newer progress meanwhile,
// and the next round picks it up.
void ConversationRuntime::drainProgressOutputs(const AgentRunID& runID) {
  for (;;) {
    // Under the progress mutex, not on the state queue: the output queue (the main thread) never waits for a
    // store commit.
    std::optional<PendingProgressOutput> next = [&]() -> std::optional<PendingProgressOutput> {
      std::lock_guard guard(progressMutex_);
      const auto found = pendingProgressOutputs_.find(runID);
      if (found == pendingProgressOutputs_.end()) {
        // Finding nothing and clearing the drain mark happen under one lock. If the lock were
        // released between them, emitLocked could add progress while the mark still stood, and
        // nobody would deliver it.
        progressOutputDrains_.erase(runID);
        return std::nullopt;
      }
      PendingProgressOutput taken = std::move(found->second);
      pendingProgressOutputs_.erase(found);
      return taken;
    }();
    if (!next) return;
    // Runs after the mutex is released, so a slow observer does not hold up emitLocked and one
    // that triggers new progress does not deadlock.
    for (const Observer& observer : next->callbacks) observer(next->output);
  }
}

}  // namespace roridud
