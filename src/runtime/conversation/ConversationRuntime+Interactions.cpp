/*
 * Carries the user's answer or approval to the one provider request that waits for it, and tells
 * callers whether such a request can still be acted on. A reply is claimed on the state queue by
 * moving its record from acknowledged to dispatching, sent through the supervisor off the queue,
 * then finished on the queue as answered, expired, ambiguous or acknowledged again. Durable
 * records, the in-memory run contexts and the supervisor's live view must agree before a claim
 * succeeds. The actionability queries make a similar comparison without claiming anything.
 */
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/Text.hpp"
#include "foundation/AgentWorkState.hpp"
#include "foundation/LocalStoreError.hpp"
#include "foundation/PendingInteractionRecord.hpp"
#include "foundation/SessionBindingRecord.hpp"
#include "foundation/SpeechDeliveryRecord.hpp"
#include "runtime/conversation/ConversationRuntime.hpp"
#include "runtime/conversation/ConversationRuntimeText.hpp"
#include "runtime/output/SafeDisplayPolicy.hpp"
#include "speech/model/SafeSpeechPolicy.hpp"
#include "speech/model/SpeechLanguagePolicy.hpp"

namespace roridud {

namespace {

constexpr std::int64_t approvalSummaryLimit = 72;
constexpr std::string_view resolvedText = "The exact session accepted the response and resumed work.";
constexpr std::string_view uncertainText = "The provider did not safely confirm the exact interaction response.";

[[noreturn]] void refuseReply(ConversationRuntimeError::Case kind) { throw ConversationRuntimeError(kind); }

bool schemaOfKind(const ProviderInteractionSchema& schema, ProviderInteractionKind kind) {
  return kind == ProviderInteractionKind::question ? schema.isQuestion() : schema.isApproval();
}

// The capability the session's provider must have for this kind of reply. It is checked against
// the live snapshot and also handed to the supervisor's own waiting check.
std::uint16_t capabilityOf(ProviderInteractionKind kind) {
  return kind == ProviderInteractionKind::question ? SessionProviderCapabilities::answer
                                                   : SessionProviderCapabilities::approve;
}

AgentEventKind eventKindOf(ProviderInteractionKind kind) {
  return kind == ProviderInteractionKind::question ? AgentEventKind::question : AgentEventKind::approval;
}

// Rethrows the stored error to learn its type. A fence failure with another code, or an error of
// another type, gives false, so reply() goes on to judge it by whether the effect was entered.
bool isFenceExpiry(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ProviderInteractionEffectFenceFailure& failure) {
    return failure.code() == ProviderInteractionEffectFenceError::expired;
  } catch (...) {
    return false;
  }
}

}  // namespace

Task<void> ConversationRuntime::answerBound(StableRuntimeID<ProviderInteractionIDScope> interactionID,
                                            std::optional<PendingInteractionAuthority> expectedAuthority,
                                            std::string response,
                                            std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                                            CancellationToken cancellation) {
  // A question carries a response and no digest; an approval carries a digest and no response.
  // reply() dereferences the response only for a question, so the two entry points must keep this
  // pairing.
  return reply(ProviderInteractionKind::question, std::move(interactionID), std::move(expectedAuthority),
               std::nullopt, std::move(response), std::move(effectAuthorization), std::move(cancellation));
}

Task<void> ConversationRuntime::approveBound(StableRuntimeID<ProviderInteractionIDScope> interactionID,
                                             std::optional<PendingInteractionAuthority> expectedAuthority,
                                             std::string exactActionDigest,
                                             std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                                             CancellationToken cancellation) {
  return reply(ProviderInteractionKind::approval, std::move(interactionID), std::move(expectedAuthority),
               std::move(exactActionDigest), std::nullopt, std::move(effectAuthorization), std::move(cancellation));
}

// Shared path of both reply kinds: bind the authorization, claim the record, register with the
// fence, send, then settle the record by how the sending ended. A failure of the sending is
// rethrown to the caller after the record has been settled.
Task<void> ConversationRuntime::reply(ProviderInteractionKind kind,
                                      StableRuntimeID<ProviderInteractionIDScope> interactionID,
                                      std::optional<PendingInteractionAuthority> expectedAuthority,
                                      std::optional<std::string> digest, std::optional<std::string> response,
                                      std::shared_ptr<ProviderEffectAuthorization> effectAuthorization,
                                      CancellationToken cancellation) {
  // Holds the runtime across the awaits below, which use its supervisor, fence and store.
  const std::shared_ptr<ConversationRuntime> self = shared_from_this();
  const bool question = kind == ProviderInteractionKind::question;
  const ProviderEffectKind effect = question ? ProviderEffectKind::answer : ProviderEffectKind::approve;
  cancellation.throwIfCancelled();
  // The authorization is tied to this one kind of effect before anything is claimed. Cancellation
  // is checked on both sides of the binding, so a reply cancelled by then leaves the record
  // untouched.
  effectAuthorization->bind(question ? ProviderEffectScope::answer : ProviderEffectScope::approve);
  cancellation.throwIfCancelled();
  effectAuthorization->requireActive();
  // A response of blanks alone, such as three spaces, trims to nothing and is refused before the
  // claim, so the question stays answerable.
  if (question && text::trimmed(*response).empty()) refuseReply(ConversationRuntimeError::Case::interactionNotActionable);

  const PreparedInteraction prepared = stateQueue_.sync([&] {
    PreparedInteraction claimed = prepareInteractionLocked(interactionID, kind, expectedAuthority, digest, response);
    // Claimed, the interaction is no longer offered to anyone else.
    noteInteractionChangeLocked();
    return claimed;
  });
  // A refused registration leaves the claim in place: the same authorization is already carrying a reply.
  const ProviderInteractionEffectFenceRegistry::Lease lease =
      fence_.registerInteraction(effectAuthorization->id(), prepared.authority, prepared.actionClass,
                                 prepared.interactionSchema, prepared.expiresAt, configuration_.now);

  // The catch below only keeps the error. What it means for the record is decided after the
  // sending has ended, because that depends on both the error and how far the effect got.
  std::exception_ptr failure;
  try {
    // Claiming and registering take time, so cancellation and the authorization are checked once
    // more just before the provider is involved. A stop here has not entered the effect and puts
    // the record back to acknowledged.
    cancellation.throwIfCancelled();
    effectAuthorization->requireActive();
    if (question) {
      co_await supervisor_->answer(prepared.runID, prepared.bindingID, prepared.operationID, prepared.requestID,
                                   prepared.actionClass, prepared.generation, prepared.interactionSchema, *response,
                                   effectAuthorization, cancellation);
    } else {
      co_await supervisor_->approve(prepared.runID, prepared.bindingID, prepared.operationID, prepared.requestID,
                                    prepared.actionClass, prepared.generation, prepared.interactionSchema,
                                    effectAuthorization, cancellation);
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    effectAuthorization->commit();
    // The provider has accepted the reply by now. An error here comes from recording that fact, so
    // it is passed on as it is and the record is not put back to an answerable state.
    try {
      finishInteraction(prepared, ProviderInteractionState::answered, RuntimeOutputKind::interactionResolved);
    } catch (...) {
      fence_.remove(lease);
      throw;
    }
    fence_.remove(lease);
    co_return;
  }
  // Only a reply whose effect was entered may have reached the provider. One refused before that boundary
  // (the supervisor's identity or liveness checks, a schema that may not be acted on inline, a cancellation)
  // is a definite failure and leaves the interaction answerable; an expiry found by the fence ends it.
  try {
    // Expiry is tested before hasEntered, so an expiry reported by the fence ends the interaction
    // as expired even if the effect counts as entered. In the last case the record returns to
    // acknowledged, the state prepareInteractionLocked demands, and can be claimed again while it
    // has not expired.
    if (isFenceExpiry(failure)) {
      finishInteraction(prepared, ProviderInteractionState::expired, std::nullopt);
    } else if (effectAuthorization->hasEntered(effect)) {
      finishInteraction(prepared, ProviderInteractionState::ambiguous, RuntimeOutputKind::interactionUncertain);
    } else {
      finishInteraction(prepared, ProviderInteractionState::acknowledged, std::nullopt);
    }
  } catch (...) {
    fence_.remove(lease);
    throw;
  }
  fence_.remove(lease);
  std::rethrow_exception(failure);
}

// Settles a claimed record, notifies observers and emits the outcome within one turn on the state
// queue, so other work on that queue sees the record and its announcement together. Without an
// output kind the change is silent apart from the observers.
void ConversationRuntime::finishInteraction(const PreparedInteraction& prepared, ProviderInteractionState state,
                                            std::optional<RuntimeOutputKind> outputKind) {
  stateQueue_.sync([&] {
    // A closed runtime writes nothing more: the record keeps its dispatching state and the caller
    // sees no error from here.
    if (closed_) return;
    try {
      const PendingInteractionRecord finished = finishInteractionLocked(prepared, state);
      noteInteractionChangeLocked();
      if (outputKind) {
        if (auto output = interactionOutcomeOutputLocked(prepared, finished, *outputKind)) emitLocked(*output);
      }
    } catch (...) {
      // A claim that cannot be settled leaves the durable state in doubt, so the error is latched
      // as fatal for the whole runtime. Later calls that begin with throwIfFatalLocked are then
      // refused.
      latchFailureLocked(std::current_exception());
      throw *fatalFailure_;
    }
  });
}

// Checks a reply against the record, the run, the binding and the live session, and claims the
// interaction only when they agree. The only write is the last step, so a refusal at an earlier
// check leaves the record as it was. Must run on the state queue, or two replies could both read
// acknowledged before either saved its claim.
ConversationRuntime::PreparedInteraction ConversationRuntime::prepareInteractionLocked(
    const StableRuntimeID<ProviderInteractionIDScope>& id, ProviderInteractionKind expectedKind,
    const std::optional<PendingInteractionAuthority>& expectedAuthority,
    const std::optional<std::string>& suppliedDigest, const std::optional<std::string>& suppliedResponse) {
  using Case = ConversationRuntimeError::Case;
  throwIfFatalLocked();
  const OwnerID& owner = configuration_.identity.ownerID;
  PendingInteractionRecord record = store_.load<PendingInteractionRecord>(id.rawValue(), owner);
  if (record.kind != expectedKind) refuseReply(Case::interactionKindMismatch);
  const Date now = configuration_.now();
  const std::optional<PendingInteractionAuthority> authority = record.immutableAuthority();
  // The expiry is exclusive: a record whose expiresAt equals `now` is already refused. The
  // caller's expected authority is optional, but when given it must equal the one the record
  // yields, so a reply meant for an earlier request cannot land on this one.
  if (record.state != ProviderInteractionState::acknowledged || !(record.expiresAt > now) || !authority ||
      (expectedAuthority && !(*expectedAuthority == *authority))) {
    refuseReply(Case::interactionNotActionable);
  }
  // A schema that may not be acted on inline is refused here, before anything is claimed or sent.
  if (!record.interactionSchema || !record.interactionSchema->permitsInlineAction() ||
      record.providerRequestID.empty() || record.exactActionDigest.empty() || record.providerEventID.value_or("").empty() ||
      record.actionClass.value_or("").empty() || record.operationID.value_or("").empty() ||
      record.generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    refuseReply(Case::interactionNotActionable);
  }
  // An approval must name the exact action by its digest; a missing, empty or different digest is
  // refused. A question has no digest to compare, so its schema decides whether the response is
  // permitted.
  if (expectedKind == ProviderInteractionKind::approval) {
    if (!suppliedDigest || suppliedDigest->empty() || *suppliedDigest != record.exactActionDigest) {
      refuseReply(Case::approvalDigestMismatch);
    }
  } else if (!suppliedResponse || !record.interactionSchema->question() ||
             !record.interactionSchema->question()->permitsResponse(*suppliedResponse)) {
    refuseReply(Case::interactionNotActionable);
  }

  // The stored run and binding must still belong together and to the record's generation. The run
  // must also have a context in this process: a run known only from the store cannot take a reply.
  const AgentRunRecord run = store_.load<AgentRunRecord>(record.runID.rawValue(), owner);
  const SessionBindingRecord binding = store_.load<SessionBindingRecord>(record.bindingID.rawValue(), owner);
  if (run.bindingID != record.bindingID || run.taskID != binding.taskID || run.generation != record.generation ||
      run.state != agent_work_state::waitingInput || !contexts_.contains(run.id)) {
    refuseReply(Case::interactionNotActionable);
  }
  const AgentOperationID operationID(*record.operationID);
  // The durable state is compared with the supervisor's live one. For questions and approvals
  // alike, the stored run reads waitingInput while the live run reads waitingApproval.
  const std::optional<AgentRunSnapshot> snapshot = supervisor_->snapshot(run.id);
  if (!snapshot || snapshot->taskID != run.taskID || snapshot->bindingID != binding.id ||
      snapshot->operationID != operationID || snapshot->state != AgentRunLifecycleState::waitingApproval) {
    refuseReply(Case::interactionNotActionable);
  }
  // The authority goes to the fence and the single fields go to the supervisor, so both must
  // describe the same request. A difference here is reported as an identity mismatch rather than
  // as an interaction that is merely no longer actionable.
  if (authority->runID != run.id || authority->bindingID != binding.id || authority->generation != record.generation ||
      authority->operationID != operationID || authority->providerRequestID != record.providerRequestID ||
      authority->providerEventID != *record.providerEventID ||
      authority->exactActionDigest != record.exactActionDigest || authority->kind != expectedKind) {
    refuseReply(Case::durableIdentityMismatch);
  }
  const std::uint16_t capability = capabilityOf(expectedKind);
  if (!snapshot->providerCapabilities.contains(capability) || !schemaOfKind(*record.interactionSchema, expectedKind)) {
    refuseReply(Case::interactionNotActionable);
  }
  // The snapshot shows that the run waits, but not for what. This asks whether it waits for this
  // very request, action class and schema, which rules out a reply to a request that has been
  // superseded within the same run.
  if (!supervisor_->awaitsInteraction(run.id, binding.id, operationID, record.providerRequestID, *record.actionClass,
                                      eventKindOf(expectedKind), *record.interactionSchema, capability)) {
    refuseReply(Case::interactionNotActionable);
  }

  // Saved before anything is sent. A second reply to the same interaction then finds dispatching
  // instead of acknowledged and is refused by the state check above.
  record.state = ProviderInteractionState::dispatching;
  record.updatedAt = now;
  store_.save(record);
  // The values are copied out so that sending needs no further read of the store. Converting the
  // generation to a signed number is exact, because values above the signed 64-bit maximum were
  // refused earlier.
  return PreparedInteraction{.authority = *authority,
                             .id = record.id,
                             .kind = expectedKind,
                             .runID = record.runID,
                             .bindingID = record.bindingID,
                             .operationID = operationID,
                             .requestID = record.providerRequestID,
                             .actionClass = *record.actionClass,
                             .generation = static_cast<std::int64_t>(record.generation),
                             .interactionSchema = *record.interactionSchema,
                             .exactActionDigest = record.exactActionDigest,
                             .expiresAt = record.expiresAt};
}

// Reads the record again instead of trusting the claim's copy, since the queue was free for other
// work during the sending. The record must still be dispatching and match the claim field by
// field; otherwise nothing is saved. The optional fields are compared as optionals, so one that
// has since become empty counts as a mismatch.
PendingInteractionRecord ConversationRuntime::finishInteractionLocked(const PreparedInteraction& prepared,
                                                                      ProviderInteractionState state) {
  PendingInteractionRecord record =
      store_.load<PendingInteractionRecord>(prepared.id.rawValue(), configuration_.identity.ownerID);
  const std::optional<PendingInteractionAuthority> authority = record.immutableAuthority();
  if (record.state != ProviderInteractionState::dispatching || !authority || !(*authority == prepared.authority) ||
      record.kind != prepared.kind || record.runID != prepared.runID || record.bindingID != prepared.bindingID ||
      record.providerRequestID != prepared.requestID || record.actionClass != std::optional(prepared.actionClass) ||
      record.operationID != std::optional(prepared.operationID.rawValue()) ||
      record.generation != static_cast<std::uint64_t>(prepared.generation) ||
      record.interactionSchema != std::optional(prepared.interactionSchema) ||
      record.exactActionDigest != prepared.exactActionDigest) {
    refuseReply(ConversationRuntimeError::Case::durableIdentityMismatch);
  }
  record.state = state;
  record.updatedAt = configuration_.now();
  store_.save(record);
  return record;
}

// Builds the notice of how a reply ended, or nothing when the run can no longer show it. The
// interaction's new state is already saved by then, so an empty result loses only the notice.
std::optional<RuntimeOutput> ConversationRuntime::interactionOutcomeOutputLocked(
    const PreparedInteraction& prepared, const PendingInteractionRecord& interaction, RuntimeOutputKind kind) {
  if (kind != RuntimeOutputKind::interactionResolved && kind != RuntimeOutputKind::interactionUncertain) {
    return std::nullopt;
  }
  const auto found = contexts_.find(interaction.runID);
  if (found == contexts_.end()) return std::nullopt;
  const RunContext& context = found->second;
  const AgentRunRecord run =
      store_.load<AgentRunRecord>(interaction.runID.rawValue(), configuration_.identity.ownerID);
  // A run that has ended meanwhile, or moved on to another generation, binding or task, gets no
  // notice: it would be attached to work the reply did not belong to.
  if (isTerminalWorkState(run.state) || run.id != interaction.runID || run.bindingID != interaction.bindingID ||
      run.generation != static_cast<std::uint64_t>(prepared.generation) ||
      context.bindingID != interaction.bindingID || context.taskID != run.taskID) {
    return std::nullopt;
  }
  const bool resolved = kind == RuntimeOutputKind::interactionResolved;
  // The id is made from the interaction and the outcome alone: interaction "i1" gives
  // "interaction:i1:interactionResolved". The notice is shown but not spoken, and its creation
  // time is the moment the record was settled.
  return RuntimeOutput{
      .id = "interaction:" + interaction.id.rawValue() + ":" + std::string(resolved ? "interactionResolved"
                                                                                   : "interactionUncertain"),
      .ownerID = configuration_.identity.ownerID,
      .conversationID = context.conversationID,
      .turnID = context.turnID,
      .taskID = context.taskID,
      .runID = run.id,
      .generation = run.generation,
      .bindingID = context.bindingID,
      .projectTitle = SafeDisplayPolicy::projectTitle(context.projectTitle, conversation_text::displayTitleLimit),
      .taskSummary = std::nullopt,
      .provider = context.provider,
      .kind = kind,
      .text = std::string(resolved ? resolvedText : uncertainText),
      .shouldSpeak = false,
      .isRecovery = false,
      .eventID = std::nullopt,
      .interactionSchema = std::nullopt,
      .interactionAuthority = interaction.immutableAuthority(),
      .speechDeliveryID = std::nullopt,
      .createdAt = interaction.updatedAt,
      .semanticOriginNanoseconds = uptimeNanoseconds()};
}

// Read-only counterpart of the checks in prepareInteractionLocked, for callers on the state queue.
// It covers fewer conditions, and a true result reserves nothing, so the reply itself still has to
// pass the full preparation.
bool ConversationRuntime::isInteractionActionableLocked(const PendingInteractionRecord& record,
                                                        const PendingInteractionAuthority& authority,
                                                        const AgentRunRecord* knownRun) {
  if (record.state != ProviderInteractionState::acknowledged || !(record.expiresAt > configuration_.now())) {
    return false;
  }
  // A run already read comes with a record whose authority its reader checked against `authority`: the check
  // derives the record's digests again, the largest part of an asking.
  if (knownRun == nullptr) {
    const std::optional<PendingInteractionAuthority> own = record.immutableAuthority();
    if (!own || !(*own == authority)) return false;
  }
  if (!record.interactionSchema || !record.actionClass) return false;
  const auto context = contexts_.find(authority.runID);
  // Without a context for the run, or with one on another binding, the answer is no before the
  // store is read.
  if (context == contexts_.end() || context->second.bindingID != authority.bindingID) return false;
  std::optional<AgentRunRecord> loaded;
  if (knownRun == nullptr) {
    loaded = store_.load<AgentRunRecord>(authority.runID.rawValue(), configuration_.identity.ownerID);
  }
  // Refers either to the caller's run or to the one just loaded; `loaded` is declared outside the
  // branch so that it outlives this reference.
  const AgentRunRecord& run = knownRun != nullptr ? *knownRun : *loaded;
  if (run.bindingID != authority.bindingID || run.generation != authority.generation ||
      run.state != agent_work_state::waitingInput) {
    return false;
  }
  if (authority.providerRequestID.empty() || record.actionClass->empty() ||
      !schemaOfKind(*record.interactionSchema, record.kind)) {
    return false;
  }
  return supervisor_->awaitsInteraction(authority.runID, authority.bindingID, authority.operationID,
                                        authority.providerRequestID, *record.actionClass, eventKindOf(record.kind),
                                        *record.interactionSchema, capabilityOf(record.kind));
}

bool ConversationRuntime::isInteractionActionable(const StableRuntimeID<ProviderInteractionIDScope>& interactionID,
                                                  const AgentRunID& expectedRunID) {
  return stateQueue_.sync([&] {
    // These queries report a failure as not actionable instead of throwing. A fatal or closed
    // runtime, a missing record and a store error therefore all look the same to the caller.
    if (fatalFailure_ || closed_) return false;
    try {
      const PendingInteractionRecord record =
          store_.load<PendingInteractionRecord>(interactionID.rawValue(), configuration_.identity.ownerID);
      const std::optional<PendingInteractionAuthority> authority = record.immutableAuthority();
      // The run is the caller's expectation, checked so that an identifier paired with another run
      // is not reported as actionable.
      if (!authority || authority->interactionID != interactionID || authority->runID != expectedRunID) return false;
      return isInteractionActionableLocked(record, *authority);
    } catch (...) {
      return false;
    }
  });
}

bool ConversationRuntime::isInteractionActionable(const PendingInteractionAuthority& authority) {
  return interactionActionableUntil(authority).has_value();
}

Uuid ConversationRuntime::observeInteractionChanges(InteractionChangeObserver observer) {
  // The returned identifier is the only handle for removing the observer, so the caller has to
  // keep it. Adding and removing both go through the state queue, which keeps them apart from
  // notifications made there.
  return stateQueue_.sync([&] {
    const Uuid id = Uuid::random();
    interactionObservers_.emplace(id, std::move(observer));
    return id;
  });
}

void ConversationRuntime::removeInteractionChangeObserver(const Uuid& id) {
  stateQueue_.sync([&] { interactionObservers_.erase(id); });
}

// Gives the expiry of an interaction that can be acted on now, or nothing. The last pair of
// records read is kept, so repeated asking about one authority need not load them and derive the
// authority again.
std::optional<Date> ConversationRuntime::interactionActionableUntil(const PendingInteractionAuthority& authority) {
  return stateQueue_.sync([&]() -> std::optional<Date> {
    if (fatalFailure_ || closed_) return std::nullopt;
    try {
      using Transaction = SecureLocalStore::Transaction;
      // Both marks are taken in one transaction, so they describe the same moment of the store,
      // and before the records are loaded. A write that slips in between the marks and the loading
      // makes the next call's marks differ, which forces a fresh read.
      const auto [interactions, runs] = store_.withImmediateTransaction([](Transaction& transaction) {
        return std::pair(transaction.changeMark(secureStoreTable<PendingInteractionRecord>),
                         transaction.changeMark(secureStoreTable<AgentRunRecord>));
      });
      // With marks 5 and 9 kept, the same authority and the same marks reuse the reading. A saved
      // run that moves the second mark to 10 discards it, as does asking about another authority.
      std::optional<ActionabilityReading>& reading = actionabilityReading_;
      if (!reading || !(reading->authority == authority) || reading->interactions != interactions ||
          reading->runs != runs) {
        // Cleared before loading, so a load that throws or an authority that does not match leaves
        // no old reading behind.
        reading.reset();
        PendingInteractionRecord record = store_.load<PendingInteractionRecord>(authority.interactionID.rawValue(),
                                                                                configuration_.identity.ownerID);
        const std::optional<PendingInteractionAuthority> own = record.immutableAuthority();
        if (!own || !(*own == authority)) return std::nullopt;
        AgentRunRecord run = store_.load<AgentRunRecord>(authority.runID.rawValue(), configuration_.identity.ownerID);
        reading = ActionabilityReading{authority, interactions, runs, std::move(record), std::move(run)};
      }
      // Only the records are reused. The clock, the run context and the supervisor's waiting state
      // are consulted on each call, because they can change without a write to either table.
      if (!isInteractionActionableLocked(reading->record, authority, &reading->run)) return std::nullopt;
      return reading->record.expiresAt;
    } catch (...) {
      return std::nullopt;
    }
  });
}

bool ConversationRuntime::isVoiceApprovable(const StableRuntimeID<ProviderInteractionIDScope>& interactionID) {
  std::optional<PendingInteractionRecord> record;
  try {
    // This lookup and the actionability check below enter the state queue separately. The second
    // reads the record again, so a change between the two is seen by it.
    record = pendingInteraction(interactionID);
  } catch (...) {
    return false;
  }
  if (record->kind != ProviderInteractionKind::approval) return false;
  return isInteractionActionable(interactionID, record->runID);
}

PendingInteractionRecord ConversationRuntime::pendingInteraction(const StableRuntimeID<ProviderInteractionIDScope>& id) {
  return stateQueue_.sync([&] {
    throwIfFatalLocked();
    PendingInteractionRecord record =
        store_.load<PendingInteractionRecord>(id.rawValue(), configuration_.identity.ownerID);
    // A record whose identifier does not follow from its own contents is refused rather than
    // handed out.
    if (!record.hasDerivedIdentity()) refuseReply(ConversationRuntimeError::Case::durableIdentityMismatch);
    return record;
  });
}

SpeechDeliveryRecord ConversationRuntime::speechDelivery(const StableRuntimeID<SpeechDeliveryIDScope>& id) {
  return stateQueue_.sync([&] {
    throwIfFatalLocked();
    return store_.load<SpeechDeliveryRecord>(id.rawValue(), configuration_.identity.ownerID);
  });
}

// Gives the short summary that may be read aloud for an approval, or an empty string when none
// may. The interaction must permit inline action and the live session must be able to approve. The
// summary must also pass the speech policy, be in the language asked for and hold no digit:
// "Install version 2" is withheld because of the 2.
std::string ConversationRuntime::approvalSpeechDetail(const PendingInteractionRecord& interaction,
                                                      const AgentRunID& runID, const std::string& language) {
  if (!interaction.permitsInlineAction()) return {};
  const std::optional<AgentRunSnapshot> snapshot = supervisor_->snapshot(runID);
  if (!snapshot || !snapshot->providerCapabilities.contains(SessionProviderCapabilities::approve)) return {};
  const std::optional<std::string> summary = SafeSpeechPolicy::safeSummary(interaction.prompt, approvalSummaryLimit);
  if (!summary) return {};
  // A spoken number (a version, a count) is too easy to mishear for something the user approves by voice.
  if (languages_.concreteLanguage(*summary, std::nullopt) != std::optional(language) ||
      SafeSpeechPolicy::containsDecimalDigit(*summary)) {
    return {};
  }
  return *summary;
}

}  // namespace roridud
