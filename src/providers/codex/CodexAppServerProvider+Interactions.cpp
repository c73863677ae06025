// Questions and approvals the app server asks: registered per exact run operation, answered or approved inline
// only through a claim that quarantines the request with a waiter, and settled only by the app server's own
// "serverRequest/resolved". Whatever cannot be accounted for exactly retires the child generation.
#include <chrono>

#include <nlohmann/json.hpp>

#include "base/JSONRPCIdentifier.hpp"
#include "base/async/AsyncError.hpp"
#include "base/async/CancellationToken.hpp"
#include "base/async/SystemClock.hpp"
#include "providers/codex/CodexAppServerProvider.hpp"
#include "providers/codex/CodexErrors.hpp"

namespace roridud {

// Inside the provider only: the wait for the app server's resolution ran out.
struct CodexNativeResolutionDeadlineExceeded {};

namespace {

// Compared with the other operations' pending entries plus the new one. With 1023 entries
// elsewhere the new request makes 1024 and is accepted; with 1024 elsewhere it would make 1025 and
// is refused.
constexpr std::size_t maximumPendingAcrossOperations = 1024;
// Caps two separate counts: the authority table in reserveNativeRequestLocked, and pending plus
// quarantined requests during registration. Resolving a request changes its authority's phase but
// leaves the entry in place, so it still counts toward the first.
constexpr std::size_t maximumNativeRequests = 65536;
constexpr std::size_t maximumResolutionWaiters = 4096;

constexpr const char* questionUnavailable = "Exactly one typed question is not available; reply inside the provider session.";
constexpr const char* approvalUnsupported = "approval without complete one-shot informed-consent schema";



SessionProviderError codexUnsupported(std::string message) {
  return {SessionProviderError::Case::unsupported, std::move(message)};
}

// Leaves requestID out on purpose, so one call matches every request that belongs to the same run
// operation.
template <class Key>
bool sameOperation(const Key& key, const SessionBindingID& binding, const AgentRunID& run,
                   const AgentOperationID& operation) {
  return key.bindingID == binding && key.runID == run && key.operationID == operation;
}

// The question ID becomes a member name and the reply is wrapped in a one-element array. For
// question "q1" and reply "yes" the result is {"answers":{"q1":{"answers":["yes"]}}}.
JSONValue answerResult(const std::string& questionID, const std::string& reply) {
  return JSONValue::object({{"answers", JSONValue::object({{questionID, JSONValue::object(
                                            {{"answers", JSONValue::array({JSONValue::string(reply)})}})}})}});
}

// Built outside the coroutines: brace lists of members inside a co_await expression trip the compiler.
JSONValue acceptDecision() { return JSONValue::object({{"decision", JSONValue::string("accept")}}); }

}  // namespace

// Covers the same four fields that tell pending keys apart. The shifts feed the running hash back
// into each step, so the result depends on the order of the parts and not just on their set.
std::size_t CodexAppServerProvider::PendingInteractionKeyHash::operator()(const PendingInteractionKey& key) const {
  std::size_t hash = std::hash<std::string>{}(key.requestID);
  for (const std::size_t part : {std::hash<SessionBindingID>{}(key.bindingID), std::hash<AgentRunID>{}(key.runID),
                                 std::hash<AgentOperationID>{}(key.operationID)}) {
    hash ^= part + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  }
  return hash;
}

// --- Registration ------------------------------------------------------------------------------------------------

CodexAppServerProvider::PendingInteractionRegistration CodexAppServerProvider::registerPendingInteractionLocked(
    const ProviderEventEnvelope& envelope, const Route& route, const std::string& threadID, const std::string& turnID,
    std::int64_t sequence) {
  using Case = PendingInteractionRegistration::Case;
  // Must come before the at() below, which throws when the thread has no route.
  if (!routeIsCurrentLocked(route, threadID, turnID)) return {Case::rejected, std::nullopt};
  // The poison flag is read and set on the table's own entry, so that later registrations and
  // claims for this thread see it.
  Route& stored = routesByThread_.at(threadID);
  if (stored.inlineInteractionsPoisoned) return {Case::rejected, std::nullopt};
  // An event without a request ID registers nothing, yet it still supersedes what the operation
  // had pending: open questions and approvals go to quarantine and can no longer be answered
  // inline.
  if (!envelope.requestID) {
    clearPendingInteractionsLocked(route);
    return {Case::accepted, std::nullopt};
  }
  const std::string& requestKey = *envelope.requestID;
  const PendingInteractionKey key{requestKey, route.binding.id, route.runID, route.operationID};
  // Pending tables are keyed by operation, the native tables by connection generation. The same
  // request ID under a later generation is therefore a different native request.
  const NativeRequestKey nativeKey{route.connectionGeneration, requestKey};

  struct Existing {
    std::optional<ProviderInteractionSchema> schema;
    std::string eventID;
    std::string actionClass;
  };
  // Holds copies rather than iterators, because the duplicate path below clears the tables these
  // values come from.
  std::optional<Existing> existing;
  // The quarantine is looked at first: a superseded or already answered request has left the
  // pending tables, but its ID stays outstanding until the app server resolves it. If another
  // thread owns it, no event on this route could describe the clash, so the generation is retired.
  if (const auto quarantined = nativeRequestQuarantine_.find(nativeKey); quarantined != nativeRequestQuarantine_.end()) {
    if (quarantined->second.threadID != threadID) return {Case::retireGeneration, std::nullopt};
    existing = Existing{quarantined->second.schema, quarantined->second.eventID, quarantined->second.actionClass};
  } else if (const auto question = pendingUserInputQuestions_.find(key); question != pendingUserInputQuestions_.end()) {
    existing = Existing{ProviderInteractionSchema(question->second.schema), question->second.eventID,
                        question->second.actionClass};
  } else if (const auto approval = pendingCommandApprovals_.find(key); approval != pendingCommandApprovals_.end()) {
    existing = Existing{ProviderInteractionSchema(approval->second.schema), approval->second.eventID,
                        approval->second.actionClass};
  } else if (pendingOpaqueInteractions_.contains(key)) {
    // An opaque entry has no typed schema to put in a duplicate event, so reuse of its ID retires
    // the generation instead.
    return {Case::retireGeneration, std::nullopt};
  }
  // A request id reused by another operation of the same child cannot be told apart from the first.
  const auto reusedElsewhere = [&](const auto& table) {
    for (const auto& [other, pending] : table) {
      // The request's own key is skipped because the lookups above already cover it. An equal ID
      // left from another connection generation is no clash.
      if (other.requestID == requestKey && pending.connectionGeneration == route.connectionGeneration && !(other == key)) {
        return true;
      }
    }
    return false;
  };
  // Tested before the duplicate branch, so a clash between operations retires the generation even
  // when this operation also has an entry under the same ID.
  if (reusedElsewhere(pendingUserInputQuestions_) || reusedElsewhere(pendingCommandApprovals_)) {
    return {Case::retireGeneration, std::nullopt};
  }

  if (existing) {
    std::string reportedKey = requestKey;
    // Collects the questions and approvals this operation still has open, to decide which
    // interaction the duplicate event should name.
    std::vector<std::pair<std::string, Existing>> typed;
    for (const auto& [other, pending] : pendingUserInputQuestions_) {
      if (sameOperation(other, route.binding.id, route.runID, route.operationID)) {
        typed.push_back({other.requestID, Existing{ProviderInteractionSchema(pending.schema), pending.eventID, pending.actionClass}});
      }
    }
    for (const auto& [other, pending] : pendingCommandApprovals_) {
      if (sameOperation(other, route.binding.id, route.runID, route.operationID)) {
        typed.push_back({other.requestID, Existing{ProviderInteractionSchema(pending.schema), pending.eventID, pending.actionClass}});
      }
    }
    Existing reported = *existing;
    // A single open interaction takes precedence over the reused one. If request A was superseded
    // by B and A then arrives again, the lookup finds A in quarantine, but the event reports B,
    // and A appears only as reusedRequestId. With no open interaction, or several, the reused
    // request itself is reported.
    if (typed.size() == 1) {
      reportedKey = typed.front().first;
      reported = typed.front().second;
    }
    // From here on the route accepts no registration and routeOwnedLocked refuses it, so nothing
    // can be answered inline on it. Clearing has to wait until the copies above are taken, since
    // it erases the entries they are read from.
    stored.inlineInteractionsPoisoned = true;
    clearPendingInteractionsLocked(stored);
    // Names the reused ID, the reported ID and both events, so two different clashes do not feed
    // the same identity into the event ID.
    const JSONValue identity = JSONValue::object({{"operationId", JSONValue::string(route.operationID.rawValue())},
                                                  {"reusedRequestId", JSONValue::string(requestKey)},
                                                  {"requestId", JSONValue::string(reportedKey)},
                                                  {"interactionEventId", JSONValue::string(reported.eventID)},
                                                  {"incomingEventId", JSONValue::string(envelope.eventID)}});
    ProviderEventEnvelope duplicate = routeEvent(
        route, stableEventID("duplicate-server-request", identity, std::nullopt, std::nullopt), sequence, turnID,
        AgentEventKind::interactionUncertain,
        "The provider reused an outstanding response identifier; continue in the exact native session.");
    // These fields describe the earlier interaction, not the incoming one, so that a receiver can
    // tie the uncertainty to the interaction it already knows. The incoming request shows up only
    // in the identity above.
    duplicate.requestID = reportedKey;
    duplicate.actionClass = reported.actionClass;
    duplicate.interactionSchema = reported.schema;
    duplicate.resolvedInteractionEventID = reported.eventID;
    return {Case::duplicate, std::move(duplicate)};
  }

  // Counted separately because registering the new request replaces whatever this operation has
  // pending.
  std::size_t ofOperation = 0;
  const auto countOperation = [&](const auto& table) {
    for (const auto& [other, pending] : table) {
      if (sameOperation(other, route.binding.id, route.runID, route.operationID)) ++ofOperation;
    }
  };
  countOperation(pendingUserInputQuestions_);
  countOperation(pendingCommandApprovals_);
  countOperation(pendingOpaqueInteractions_);
  const std::size_t total =
      pendingUserInputQuestions_.size() + pendingCommandApprovals_.size() + pendingOpaqueInteractions_.size();
  // Reports the refusal as an event on the route. Both capacity checks run before anything is
  // cleared, so a refused request leaves the operation's earlier interaction pending.
  const auto capacity = [&](const char* reason, const char* text) {
    const JSONValue identity = JSONValue::object({{"operationId", JSONValue::string(route.operationID.rawValue())},
                                                  {"incomingEventId", JSONValue::string(envelope.eventID)}});
    return PendingInteractionRegistration{
        Case::capacity, routeEvent(route, stableEventID(reason, identity, std::nullopt, std::nullopt), sequence, turnID,
                                   AgentEventKind::transportUncertain, text)};
  };
  // The operation's own entries are taken off because they are about to be superseded: 1024 in
  // total with one of its own gives 1024 - 1 + 1 = 1024, which passes. They are a subset of the
  // total, so the unsigned subtraction cannot wrap.
  if (total - ofOperation + 1 > maximumPendingAcrossOperations) {
    return capacity("pending-interaction-capacity",
                    "The provider interaction registry reached its safety limit; continue in the exact native session.");
  }
  // Here the operation's own entries stay in the sum, because clearing moves typed ones into the
  // quarantine instead of freeing them. A sum of 65535 admits one more request; 65536 does not.
  if (total + nativeRequestQuarantine_.size() + 1 > maximumNativeRequests) {
    return capacity("native-request-registry-capacity",
                    "The provider native-request registry reached its safety limit; continue in the exact native session.");
  }
  // The newest interaction of an operation supersedes every earlier one.
  clearPendingInteractionsLocked(route);
  const ProviderQuestionInteractionSchema* question =
      envelope.interactionSchema ? envelope.interactionSchema->question() : nullptr;
  const ProviderApprovalInteractionSchema* approval =
      envelope.interactionSchema ? envelope.interactionSchema->approval() : nullptr;
  // Event kind and schema must agree for a typed entry. An approval event that carries a question
  // schema, or none, falls through to the opaque table, which neither claim method searches, so it
  // cannot be answered inline.
  if (envelope.kind == AgentEventKind::approval && approval != nullptr) {
    // The fallback action class is the same string claimApprovalLocked demands; the two have to
    // change together. The question branch has the same tie to claimQuestionLocked.
    pendingCommandApprovals_.insert_or_assign(
        key, PendingApproval{*approval, envelope.eventID,
                             envelope.actionClass.value_or("item/commandExecution/requestApproval"), sequence,
                             route.connectionGeneration});
  } else if (envelope.kind == AgentEventKind::question && question != nullptr) {
    pendingUserInputQuestions_.insert_or_assign(
        key, PendingQuestion{*question, envelope.eventID, envelope.actionClass.value_or("item/tool/requestUserInput"),
                             sequence, route.connectionGeneration});
  } else {
    pendingOpaqueInteractions_.insert_or_assign(
        key, PendingOpaqueInteraction{envelope.eventID, envelope.actionClass.value_or("native-session-only"), sequence,
                                      route.connectionGeneration});
  }
  // Ends the pre-acknowledgement phase. A resolution that arrives from now on is looked up in the
  // pending tables instead of the buffered messages.
  setNativeRequestPhaseLocked(requestKey, route.connectionGeneration, NativeRequestPhase::active);
  return {Case::accepted, std::nullopt};
}

// --- Native request registry -------------------------------------------------------------------------------------

bool CodexAppServerProvider::reserveNativeRequestLocked(const CodexRPCInboundMessage& message, bool alreadyReserved) {
  // Works in two modes. The first call records the request; a later call with alreadyReserved set
  // checks that the message is still the recorded one and changes nothing. A request without a
  // usable ID fails in both.
  if (!message.requestID) return false;
  const std::optional<std::string> requestKey = JSONRPCIdentifier::key(*message.requestID);
  if (!requestKey) return false;
  // Takes in method, parameters, ID and generation, so a message that merely shares the ID does
  // not pass as the one reserved earlier.
  const std::string fingerprint = stableEventID(message.method, message.params, requestKey,
                                                "native:g:" + std::to_string(message.connectionGeneration));
  const NativeRequestKey key{message.connectionGeneration, *requestKey};
  const auto found = nativeRequestAuthorities_.find(key);
  // Also fails once the request has left the pre-acknowledgement phase, for example because the
  // app server resolved it while it was still buffered.
  if (alreadyReserved) {
    return found != nativeRequestAuthorities_.end() && found->second.fingerprint == fingerprint &&
           found->second.phase == NativeRequestPhase::preAcknowledgement;
  }
  // An ID already known for this generation is refused whatever its phase, so even a resolved
  // request's ID cannot be reserved a second time.
  if (found != nativeRequestAuthorities_.end() || nativeRequestAuthorities_.size() >= maximumNativeRequests) return false;
  // The thread ID may be empty here. Such a request can still be reserved, but its resolution
  // cannot be matched to a thread and will retire the generation.
  nativeRequestAuthorities_.emplace(key, NativeRequestAuthority{strictTopLevelThreadID(message.params), fingerprint,
                                                                NativeRequestPhase::preAcknowledgement});
  return true;
}

void CodexAppServerProvider::setNativeRequestPhaseLocked(const std::string& requestID, std::uint64_t generation,
                                                         NativeRequestPhase phase) {
  // An ID without a reserved authority is ignored; this method does not create one.
  if (const auto found = nativeRequestAuthorities_.find({generation, requestID}); found != nativeRequestAuthorities_.end()) {
    found->second.phase = phase;
  }
}

// Typed interactions keep their schema and event details in the quarantine, because the app server
// may still resolve them or reuse their ID. Opaque ones leave only the phase in the authority
// table. Entries of other operations are untouched.
void CodexAppServerProvider::clearPendingInteractionsLocked(const Route& route) {
  const auto ofRoute = [&](const PendingInteractionKey& key) {
    return sameOperation(key, route.binding.id, route.runID, route.operationID);
  };
  const auto quarantine = [&](const PendingInteractionKey& key, ProviderInteractionSchema schema,
                              const std::string& eventID, const std::string& actionClass, std::uint64_t generation) {
    const NativeRequestKey nativeKey{route.connectionGeneration, key.requestID};
    // try_emplace keeps a record that is already quarantined under this key, so the first one
    // recorded stands.
    nativeRequestQuarantine_.try_emplace(nativeKey, QuarantinedInteraction{route.binding.providerSessionID,
                                                                           std::move(schema), eventID, actionClass,
                                                                           generation});
    setNativeRequestPhaseLocked(key.requestID, route.connectionGeneration, NativeRequestPhase::quarantined);
  };
  for (const auto& [key, pending] : pendingUserInputQuestions_) {
    if (ofRoute(key)) quarantine(key, ProviderInteractionSchema(pending.schema), pending.eventID, pending.actionClass, pending.connectionGeneration);
  }
  for (const auto& [key, pending] : pendingCommandApprovals_) {
    if (ofRoute(key)) quarantine(key, ProviderInteractionSchema(pending.schema), pending.eventID, pending.actionClass, pending.connectionGeneration);
  }
  for (const auto& [key, pending] : pendingOpaqueInteractions_) {
    if (ofRoute(key)) setNativeRequestPhaseLocked(key.requestID, route.connectionGeneration, NativeRequestPhase::quarantined);
  }
  // Erased in a second pass, since removing entries inside the range loops above would invalidate
  // their iterators.
  std::erase_if(pendingUserInputQuestions_, [&](const auto& entry) { return ofRoute(entry.first); });
  std::erase_if(pendingCommandApprovals_, [&](const auto& entry) { return ofRoute(entry.first); });
  std::erase_if(pendingOpaqueInteractions_, [&](const auto& entry) { return ofRoute(entry.first); });
}

void CodexAppServerProvider::consumeResolvedServerRequest(const CodexRPCInboundMessage& message) {
  const json::Value& params = message.params.value();
  // A notification from an earlier child says nothing about the current one and is dropped without
  // retiring anything.
  if (message.connectionGeneration != transport_->currentGeneration() || !params.is_object()) return;
  const auto requestMember = params.find("requestId");
  if (requestMember == params.end()) return;
  // Goes through the same key conversion as reserveNativeRequestLocked; without it the table
  // lookup would not match.
  const std::optional<std::string> requestKey = JSONRPCIdentifier::key(JSONValue::from(*requestMember));
  if (!requestKey) return;
  const std::optional<std::string> thread = strictTopLevelThreadID(message.params);
  const NativeRequestKey key{message.connectionGeneration, *requestKey};
  // The locked block only decides and fills these variables. Shutdown, waking the waiter and
  // calling the sink happen after it, so none of them runs while this method holds the lock.
  bool retire = false;
  std::shared_ptr<CodexAsyncRace<void>> race;
  std::optional<ProviderEventEnvelope> resolved;
  EventSink sink;
  {
    const std::lock_guard guard(lock_);
    const auto authority = nativeRequestAuthorities_.find(key);
    // An ID that was not reserved in this generation is ignored rather than treated as a conflict.
    if (authority == nativeRequestAuthorities_.end()) return;
    // A second resolution of the same request, or one whose thread is absent or different, cannot
    // be accounted for. The presence tests must stay ahead of the comparison, which dereferences
    // both optionals.
    if (authority->second.phase == NativeRequestPhase::resolved || !thread || !authority->second.threadID ||
        *authority->second.threadID != *thread) {
      retire = true;
    } else {
      // Marks the request resolved at once, so a repeated notification hits the check above, and
      // keeps the old phase to choose the branch below.
      const NativeRequestPhase before = std::exchange(authority->second.phase, NativeRequestPhase::resolved);
      if (const auto quarantined = nativeRequestQuarantine_.find(key); quarantined != nativeRequestQuarantine_.end()) {
        if (quarantined->second.threadID != *authority->second.threadID) {
          retire = true;
        } else {
          // Copied before the erase, which destroys the entry the string lives in.
          const std::string eventID = quarantined->second.eventID;
          nativeRequestQuarantine_.erase(quarantined);
          // Only a resolution an answer or approval waits for is accounted for; any other may be a second effect.
          const auto waiter = nativeResolutionWaiters_.find(key);
          // After an inline answer both a quarantine entry and a waiter exist, and matching event
          // IDs complete that call. A typed request that was merely superseded has no waiter, so
          // its resolution retires the generation.
          if (waiter != nativeResolutionWaiters_.end() && waiter->second.threadID == *thread &&
              waiter->second.interactionEventID == eventID) {
            // The shared race is copied before the waiter is erased, so it can be resolved once
            // the lock is gone.
            race = waiter->second.race;
            nativeResolutionWaiters_.erase(waiter);
          } else {
            retire = true;
          }
        }
      } else if (before == NativeRequestPhase::active || before == NativeRequestPhase::quarantined) {
        // Nobody answered inline, so the resolution came from the native session and is reported
        // to the run that owns the thread. A missing route, or one without an expected turn,
        // yields no event.
        const auto route = routesByThread_.find(*thread);
        if (route != routesByThread_.end() && route->second.connectionGeneration == message.connectionGeneration &&
            route->second.binding.providerSessionID == *authority->second.threadID && route->second.expectedTurnID) {
          const Route& owner = route->second;
          // Built from the route's current operation. A request left by an earlier operation, or
          // an opaque one already superseded, is not found; it stays marked resolved and no event
          // is sent.
          const PendingInteractionKey pendingKey{*requestKey, owner.binding.id, owner.runID, owner.operationID};
          std::optional<std::string> eventID;
          std::optional<std::string> actionClass;
          std::optional<ProviderInteractionSchema> schema;
          std::uint64_t generation = 0;
          // Each branch copies what the event needs before erasing the entry. The opaque branch
          // leaves the schema empty.
          if (const auto q = pendingUserInputQuestions_.find(pendingKey); q != pendingUserInputQuestions_.end()) {
            eventID = q->second.eventID, actionClass = q->second.actionClass, schema = ProviderInteractionSchema(q->second.schema);
            generation = q->second.connectionGeneration;
            pendingUserInputQuestions_.erase(q);
          } else if (const auto a = pendingCommandApprovals_.find(pendingKey); a != pendingCommandApprovals_.end()) {
            eventID = a->second.eventID, actionClass = a->second.actionClass, schema = ProviderInteractionSchema(a->second.schema);
            generation = a->second.connectionGeneration;
            pendingCommandApprovals_.erase(a);
          } else if (const auto o = pendingOpaqueInteractions_.find(pendingKey); o != pendingOpaqueInteractions_.end()) {
            eventID = o->second.eventID, actionClass = o->second.actionClass;
            generation = o->second.connectionGeneration;
            pendingOpaqueInteractions_.erase(o);
          }
          // An empty eventID means that none of the three tables held the request.
          if (eventID && generation == message.connectionGeneration) {
            const std::int64_t sequence = ++sequence_;
            const JSONValue identity = JSONValue::object({{"operationId", JSONValue::string(owner.operationID.rawValue())},
                                                          {"requestId", JSONValue::string(*requestKey)},
                                                          {"interactionEventId", JSONValue::string(*eventID)}});
            resolved = routeEvent(owner, stableEventID("serverRequest/resolved", identity, std::nullopt, std::nullopt),
                                  sequence, owner.expectedTurnID, AgentEventKind::interactionResolved,
                                  "The exact provider interaction was resolved in its native session.");
            resolved->requestID = *requestKey;
            resolved->actionClass = actionClass;
            resolved->interactionSchema = schema;
            resolved->resolvedInteractionEventID = eventID;
            // The sink is copied because owner refers into the route table and may only be used
            // under the lock.
            sink = owner.sink;
          }
        }
      } else if (before == NativeRequestPhase::preAcknowledgement) {
        // Resolved before the run could see it: the buffered request never reaches registration.
        const auto buffered = pendingMessagesByThread_.find(*authority->second.threadID);
        if (buffered != pendingMessagesByThread_.end()) {
          // Drops the held request and any held resolution notice for the same ID, while messages
          // of other generations stay. An ID that cannot be converted gives an empty key, which
          // does not equal the non-empty requestKey.
          std::erase_if(buffered->second, [&](const CodexRPCInboundMessage& held) {
            if (held.connectionGeneration != message.connectionGeneration) return false;
            if (held.requestID && JSONRPCIdentifier::key(*held.requestID) == requestKey) return true;
            if (held.method != "serverRequest/resolved" || !held.params.value().is_object()) return false;
            const auto id = held.params.value().find("requestId");
            return id != held.params.value().end() && JSONRPCIdentifier::key(JSONValue::from(*id)) == requestKey;
          });
          // Removes the thread's entry once its buffer is empty, so no empty list stays behind.
          if (buffered->second.empty()) pendingMessagesByThread_.erase(buffered);
        }
      }
    }
  }
  if (retire) {
    transport_->shutdown();
    return;
  }
  // The result is ignored because the deadline or a failed write may have settled the race
  // already.
  if (race) (void)race->resolve(Outcome<void>::success());
  if (resolved && sink) sink(*resolved);
}

// --- Answers and approvals ---------------------------------------------------------------------------------------

const CodexAppServerProvider::Route* CodexAppServerProvider::routeOwnedLocked(const ProviderApprovalRequest& request) const {
  // The returned pointer refers into the route table, so it may be used only while the caller
  // still holds the lock.
  const auto found = routesByThread_.find(request.binding.providerSessionID);
  if (found == routesByThread_.end()) return nullptr;
  const Route& route = found->second;
  // Ownership needs the same binding, run and operation, an expected turn, an unpoisoned route and
  // the current child generation. A child that has been replaced since the request was made fails
  // the last test.
  if (route.binding.id != request.binding.id || route.runID != request.runID || route.operationID != request.operationID ||
      !route.expectedTurnID || route.inlineInteractionsPoisoned ||
      route.connectionGeneration != transport_->currentGeneration()) {
    return nullptr;
  }
  return &route;
}

// The one response for the interaction may now be sent: it leaves the pending table for the quarantine with a
// waiter, so that its resolution can be told apart from any other.
CodexAppServerProvider::Claim CodexAppServerProvider::quarantineForResponseLocked(
    const ProviderApprovalRequest& request, const Route& route, ProviderInteractionSchema schema,
    const std::string& eventID, const std::string& actionClass, std::uint64_t generation, JSONValue responseID,
    ProviderEffectKind effect) {
  const NativeRequestKey key{generation, request.requestID};
  // Checked before anything is changed, so the throw leaves the interaction in its pending table,
  // where a later call can still claim it.
  if (nativeResolutionWaiters_.contains(key) || nativeResolutionWaiters_.size() >= maximumResolutionWaiters) {
    throw codexUnavailable("The Codex native-resolution registry is unavailable.");
  }
  // The fence is optional and runs under the lock after the capacity check. If it throws, no
  // quarantine entry or waiter exists yet and the interaction is still pending.
  if (interactionEffectFence_) interactionEffectFence_(request, effect);
  const std::string& thread = route.binding.providerSessionID;
  nativeRequestQuarantine_.insert_or_assign(key, QuarantinedInteraction{thread, std::move(schema), eventID, actionClass, generation});
  // The token ties the waiter to this one ticket, so that a failed wait removes its own waiter and
  // not another under the same key.
  NativeResolutionTicket ticket{key, Uuid::random(), std::make_shared<CodexAsyncRace<void>>()};
  // Registered before the response is sent. A resolution that arrives very quickly would otherwise
  // find a quarantined request without a waiter and retire the child.
  nativeResolutionWaiters_.insert_or_assign(key, NativeResolutionWaiter{ticket.token, thread, eventID, ticket.race});
  setNativeRequestPhaseLocked(request.requestID, generation, NativeRequestPhase::quarantined);
  return Claim{std::move(responseID), generation, std::move(ticket)};
}

CodexAppServerProvider::Claim CodexAppServerProvider::claimQuestionLocked(const ProviderApprovalRequest& request,
                                                                          const ProviderQuestionInteractionSchema& schema) {
  const Route* route = routeOwnedLocked(request);
  const std::optional<JSONValue> responseID = JSONRPCIdentifier::value(request.requestID);
  if (route == nullptr || !responseID) throw codexUnavailable("Question no longer belongs to this exact run operation.");
  const auto pending =
      pendingUserInputQuestions_.find({request.requestID, request.binding.id, request.runID, request.operationID});
  // The caller's schema must equal the stored one, so an answer given to a different version of
  // the question is refused even if the request ID matches.
  if (pending == pendingUserInputQuestions_.end() || !(pending->second.schema == schema) ||
      pending->second.actionClass != request.actionClass || pending->second.actionClass != "item/tool/requestUserInput" ||
      pending->second.connectionGeneration != route->connectionGeneration) {
    throw codexUnavailable(questionUnavailable);
  }
  const PendingQuestion& question = pending->second;
  Claim claim = quarantineForResponseLocked(request, *route, ProviderInteractionSchema(question.schema), question.eventID,
                                            question.actionClass, question.connectionGeneration, *responseID,
                                            ProviderEffectKind::answer);
  // Erased last: the quarantine call reads the schema and event details through references into
  // this entry, and if it throws the question must remain claimable.
  pendingUserInputQuestions_.erase(pending);
  return claim;
}

CodexAppServerProvider::Claim CodexAppServerProvider::claimApprovalLocked(const ProviderApprovalRequest& request,
                                                                          const ProviderApprovalInteractionSchema& schema) {
  const Route* route = routeOwnedLocked(request);
  const std::optional<JSONValue> responseID = JSONRPCIdentifier::value(request.requestID);
  if (route == nullptr || !responseID) throw codexUnavailable("Approval no longer belongs to this exact run operation.");
  const auto pending =
      pendingCommandApprovals_.find({request.requestID, request.binding.id, request.runID, request.operationID});
  // Applies the same tests as a question claim, but a mismatch is reported as unsupported rather
  // than unavailable.
  if (pending == pendingCommandApprovals_.end() || !(pending->second.schema == schema) ||
      pending->second.actionClass != request.actionClass ||
      pending->second.actionClass != "item/commandExecution/requestApproval" ||
      pending->second.connectionGeneration != route->connectionGeneration) {
    throw codexUnsupported(approvalUnsupported);
  }
  const PendingApproval& approval = pending->second;
  Claim claim = quarantineForResponseLocked(request, *route, ProviderInteractionSchema(approval.schema), approval.eventID,
                                            approval.actionClass, approval.connectionGeneration, *responseID,
                                            ProviderEffectKind::approve);
  // As with questions, the entry goes only after the quarantine call has succeeded.
  pendingCommandApprovals_.erase(pending);
  return claim;
}

// Validates without touching the tables, claims under the lock, then sends and waits without it.
// The claim takes the question out of the pending table, so a second answer to the same request
// finds nothing and throws.
Task<void> CodexAppServerProvider::answer(ProviderApprovalRequest request, std::string turn) {
  // Keeps the provider alive while the coroutine is suspended, even if its other owners let go.
  const std::shared_ptr<CodexAppServerProvider> self = shared_from_this();
  {
    const std::lock_guard guard(lock_);
    if (closed_) throw codexUnavailable("Codex provider is closed.");
  }
  if (request.authorization->state() != ProviderEffectAuthorizationState::active) {
    throw Error<ProviderEffectAuthorizationError>(ProviderEffectAuthorizationError::superseded);
  }
  // Points into request, which is taken by value and so lives in the coroutine frame across the
  // wait.
  const ProviderQuestionInteractionSchema* question =
      request.interactionSchema ? request.interactionSchema->question() : nullptr;
  if (question == nullptr || !question->permitsInlineAnswer() || !question->permitsResponse(turn)) {
    throw codexUnavailable(questionUnavailable);
  }
  // Declared outside the block so that the lock is released before the co_await below.
  std::optional<Claim> claim;
  {
    const std::lock_guard guard(lock_);
    claim = claimQuestionLocked(request, *question);
  }
  co_await respondAndAwaitResolution(std::move(*claim), answerResult(question->questionID, turn));
}

// Follows the same path as answer, but the reply is fixed: the only response it can send is the
// accept decision.
Task<void> CodexAppServerProvider::approve(ProviderApprovalRequest request) {
  const std::shared_ptr<CodexAppServerProvider> self = shared_from_this();
  {
    const std::lock_guard guard(lock_);
    if (closed_) throw codexUnavailable("Codex provider is closed.");
  }
  if (request.authorization->state() != ProviderEffectAuthorizationState::active) {
    throw Error<ProviderEffectAuthorizationError>(ProviderEffectAuthorizationError::superseded);
  }
  const ProviderApprovalInteractionSchema* approval =
      request.interactionSchema ? request.interactionSchema->approval() : nullptr;
  if (approval == nullptr || !approval->permitsInlineApproval()) throw codexUnsupported(approvalUnsupported);
  // The response is hard-wired to accept, so a schema whose one-shot decision is anything else
  // must not get this far.
  if (approval->oneShotDecision != ProviderApprovalOneShotDecision::accept ||
      request.actionClass != "item/commandExecution/requestApproval") {
    throw codexUnsupported("approval method or schema mismatch");
  }
  std::optional<Claim> claim;
  {
    const std::lock_guard guard(lock_);
    claim = claimApprovalLocked(request, *approval);
  }
  co_await respondAndAwaitResolution(std::move(*claim), acceptDecision());
}

Task<void> CodexAppServerProvider::respondAndAwaitResolution(Claim claim, JSONValue result) {
  // C++ does not allow co_await inside a catch handler, so the exception is kept and dealt with
  // after the block.
  std::exception_ptr writeFailure;
  try {
    co_await transport_->respond(claim.responseID, std::move(result), claim.connectionGeneration);
  } catch (...) {
    writeFailure = std::current_exception();
  }
  // A failed write is passed through the race instead of being thrown here. The wait below then
  // fails with it, which removes the waiter and retires the child in the same place as a timeout.
  if (writeFailure) (void)claim.resolution.race->resolve(Outcome<void>::failure(writeFailure));
  co_await awaitNativeResolution(std::move(claim.resolution));
}

Task<void> CodexAppServerProvider::awaitNativeResolution(NativeResolutionTicket ticket) {
  const std::shared_ptr<CodexAppServerProvider> self = shared_from_this();
  const auto race = ticket.race;
  // The timeout is a floating-point number of seconds: 2.5 becomes 2500000000 nanoseconds, and any
  // fraction of a nanosecond is cut off.
  const auto deadline =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(nativeResolutionTimeout_));
  // The callback captures just the race, so a pending timer does not keep the provider alive.
  TimerHandle timer = SystemClock::shared().scheduleAfter(deadline, ingestionQueue_, [race] {
    (void)race->resolve(Outcome<void>::failure(std::make_exception_ptr(CodexNativeResolutionDeadlineExceeded{})));
  });
  std::exception_ptr failure;
  try {
    co_await race->value();
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, because the wait's exception was caught above.
  timer.cancel();
  if (!failure) co_return;
  // Stays false when consumeResolvedServerRequest took the waiter first. The app server has then
  // confirmed the request, so the child is kept although this call still throws. The shutdown also
  // requires the ticket's generation to be current, which spares a newer child.
  bool removed = false;
  {
    const std::lock_guard guard(lock_);
    if (const auto waiter = nativeResolutionWaiters_.find(ticket.key);
        waiter != nativeResolutionWaiters_.end() && waiter->second.token == ticket.token) {
      nativeResolutionWaiters_.erase(waiter);
      removed = true;
    }
  }
  // The response may have reached the app server: an unconfirmed interaction is never left on a live child.
  if (removed && transport_->currentGeneration() == ticket.key.first) transport_->shutdown();
  // Only the internal deadline type is translated for callers. A write failure leaves with its
  // original exception.
  try {
    std::rethrow_exception(failure);
  } catch (const CodexNativeResolutionDeadlineExceeded&) {
    throw codexUnavailable("Codex did not confirm the exact native interaction resolution.");
  }
}

}  // namespace roridud
