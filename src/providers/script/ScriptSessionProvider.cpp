/*
 * Turns create, dispatch and interrupt calls into script runs on the transport and turns the
 * script's records back into sessions, acknowledgements and agent events. A dispatch registers its
 * child in active_ once the script has accepted, and emit, running on the transport's threads,
 * removes it on a terminal event. Because that event can come before the registration,
 * terminalRuns_ remembers it, and whichever side comes second releases the process identity. An
 * interrupt works on a copy of the registered entry and removes it only after the stop succeeded.
 */
#include "providers/script/ScriptSessionProvider.hpp"

#include <cmath>
#include <thread>

#include "agents/model/SessionProviderError.hpp"
#include "base/Json.hpp"
#include "base/RawValueEnum.hpp"
#include "base/Sha256Hex.hpp"
#include "base/async/Promise.hpp"
#include "base/async/SystemClock.hpp"
#include "providers/script/ScriptRecord.hpp"

namespace roridud {

namespace {

using ProviderCase = SessionProviderError::Case;

// Shared by health, which reports these texts as its detail, and by the errors that configured and
// dispatch throw, so both paths describe the same condition alike.
constexpr const char* noProfile = "No user script provider profile is configured.";
constexpr const char* unavailable = "Configured script provider is unavailable.";

Date now() { return SystemClock::shared().wallNow(); }

// What a path's last component is called, trailing separators ignored.
std::string lastPathComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // The root keeps its slash, because cutting after the last separator would leave an empty name.
  // "/home/a/proj//" is first trimmed to "/home/a/proj" and then gives "proj"; a path without a
  // separator is returned whole.
  if (path == "/") return path;
  const auto separator = path.rfind('/');
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

// These three kinds end a run for emit's bookkeeping: the child's identity is released after one
// of them. A new final kind has to be added here, or its runs stay in active_.
bool isTerminal(AgentEventKind kind) {
  return kind == AgentEventKind::completed || kind == AgentEventKind::failed || kind == AgentEventKind::cancelled;
}

}  // namespace

// Shared ownership is required, not a convenience: dispatch takes weak_from_this, which is empty
// for an object no shared_ptr owns, and every record of the child would then be dropped. The
// private constructor leaves this as the way in.
std::shared_ptr<ScriptSessionProvider> ScriptSessionProvider::make(std::string providerID, std::string displayName,
                                                                   std::optional<ScriptProviderProfile> profile,
                                                                   std::shared_ptr<ScriptProviderTransport> transport) {
  return std::shared_ptr<ScriptSessionProvider>(new ScriptSessionProvider(
      std::move(providerID), std::move(displayName), std::move(profile), std::move(transport)));
}

ScriptSessionProvider::ScriptSessionProvider(std::string providerID, std::string displayName,
                                             std::optional<ScriptProviderProfile> profile,
                                             std::shared_ptr<ScriptProviderTransport> transport)
    : providerID_(std::move(providerID)),
      displayName_(std::move(displayName)),
      profile_(std::move(profile)),
      transport_(std::move(transport)) {}

// Advertises nothing without a profile, and otherwise only the declared bits that also lie in the
// mask: a declared 0x3FF is advertised as 0x38F.
SessionProviderCapabilities ScriptSessionProvider::capabilities() const {
  if (!profile_) return {};
  return profile_->declaredCapabilities.intersected({advertisableCapabilities});
}

// A missing profile is reported as disabled before any capability is looked at; a missing
// capability is reported as unsupported with the operation's name. The returned reference points
// into profile_, so it lasts only as long as the provider.
const ScriptProviderProfile& ScriptSessionProvider::configured(SessionProviderCapabilities required,
                                                               const std::string& operation) const {
  if (!profile_) throw SessionProviderError(ProviderCase::disabled, noProfile);
  // The declared set decides, not the advertised one.
  if (!profile_->declaredCapabilities.contains(required.rawValue)) {
    throw SessionProviderError(ProviderCase::unsupported, operation);
  }
  return *profile_;
}

// Reports problems as an unavailable state instead of throwing them. The script itself is not
// started: healthy means that the transport finds the profile runnable, not that the script would
// accept an operation.
Task<SessionProviderHealth> ScriptSessionProvider::health() {
  if (!profile_) {
    co_return SessionProviderHealth{.state = SessionProviderHealthState::unavailable, .checkedAt = now(),
                                    .detail = noProfile};
  }
  if (transport_->isAvailable(*profile_)) {
    co_return SessionProviderHealth{.state = SessionProviderHealthState::healthy, .checkedAt = now(), .detail = ""};
  }
  co_return SessionProviderHealth{.state = SessionProviderHealthState::unavailable, .checkedAt = now(),
                                  .detail = unavailable};
}

// The member names here and in dispatchRequest are the protocol users' scripts parse, so renaming
// one breaks existing scripts.
JSONValue ScriptSessionProvider::createRequest(const SessionProjectReference& project, const std::string& deviceID) {
  return JSONValue::object({{"operation", JSONValue::string("create")},
                            {"project_id", JSONValue::string(project.projectID)},
                            {"project_title", JSONValue::string(project.projectTitle)},
                            {"cwd", JSONValue::string(project.devicePath)},
                            {"device_id", JSONValue::string(deviceID)}});
}

JSONValue ScriptSessionProvider::dispatchRequest(const ProviderDispatchRequest& request) {
  return JSONValue::object({{"operation", JSONValue::string("dispatch")},
                            {"binding_id", JSONValue::string(request.binding.id.rawValue())},
                            {"provider_session_id", JSONValue::string(request.binding.providerSessionID)},
                            {"task_id", JSONValue::string(request.taskID.rawValue())},
                            {"run_id", JSONValue::string(request.runID.rawValue())},
                            {"operation_id", JSONValue::string(request.operationID.rawValue())},
                            {"prompt", JSONValue::string(request.prompt)}});
}

// The three identity strings have no fallback, because a guessed one could name the wrong session.
// The rest is filled in: without "project_title", a cwd of "/work/site" gives the title "site",
// and without "status" the session is "ready".
std::optional<ProviderSessionDescriptor> ScriptSessionProvider::descriptor(const JSONValue& acceptance) const {
  const auto sessionID = ScriptRecord::string(acceptance, "provider_session_id");
  const auto deviceID = ScriptRecord::string(acceptance, "device_id");
  const auto cwd = ScriptRecord::string(acceptance, "cwd");
  if (!sessionID || !deviceID || !cwd) return std::nullopt;
  const auto lastActivity = ScriptRecord::whole(acceptance, "last_activity");
  return ProviderSessionDescriptor{
      .providerID = providerID_,
      .providerSessionID = *sessionID,
      .deviceID = *deviceID,
      .cwd = *cwd,
      .projectTitle = ScriptRecord::string(acceptance, "project_title").value_or(lastPathComponent(*cwd)),
      .lastActivity = lastActivity ? Date::fromUnixSeconds(static_cast<double>(*lastActivity))
                                   : Date::fromUnixSeconds(std::floor(now().unixSeconds())),
      .providerStatus = ScriptRecord::string(acceptance, "status").value_or("ready")};
}

Task<ProviderSessionDescriptor> ScriptSessionProvider::create(
    SessionProjectReference project, SessionProfile profile,
    std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) {
  return create(std::move(project), std::move(profile), std::move(effectAuthorization), CancellationToken());
}

Task<ProviderSessionDescriptor> ScriptSessionProvider::create(
    SessionProjectReference project, SessionProfile profile,
    std::shared_ptr<ProviderEffectAuthorization> effectAuthorization, CancellationToken cancellation) {
  // Every refusal that needs no script comes before enterProviderEffect, so a cancelled,
  // unauthorised or unsupported create never enters the effect. Cancellation is asked again right
  // before that point to keep the gap small.
  cancellation.throwIfCancelled();
  effectAuthorization->requireActive();
  const ScriptProviderProfile script = configured({SessionProviderCapabilities::create}, "create");
  JSONValue request = createRequest(project, profile.deviceID);
  cancellation.throwIfCancelled();
  effectAuthorization->enterProviderEffect(ProviderEffectKind::create);
  // A create's records, events included, reach no one.
  const ScriptExecutionHandle handle = co_await transport_->start(script, std::move(request), std::nullopt,
                                                                  [](const JSONValue&) {}, cancellation);
  // The descriptor is built through this object after the suspension, so the caller must keep the
  // provider alive until the task ends.
  auto session = descriptor(handle.acceptance);
  if (!session) {
    throw SessionProviderError(ProviderCase::malformedResponse, "Script create returned no exact session identity.");
  }
  co_return std::move(*session);
}

Task<ProviderDispatchAcknowledgement> ScriptSessionProvider::dispatch(ProviderDispatchRequest request,
                                                                      EventSink onEvent) {
  return dispatch(std::move(request), std::move(onEvent), CancellationToken());
}

Task<ProviderDispatchAcknowledgement> ScriptSessionProvider::dispatch(ProviderDispatchRequest request,
                                                                      EventSink onEvent,
                                                                      CancellationToken cancellation) {
  cancellation.throwIfCancelled();
  request.authorization->requireActive();
  const ScriptProviderProfile script = configured({SessionProviderCapabilities::dispatch}, "dispatch");
  // Asked before the effect is entered, so that a script that cannot be run is refused as
  // unavailable without the dispatch counting as begun.
  if (!transport_->isAvailable(script)) throw SessionProviderError(ProviderCase::unavailable, unavailable);
  cancellation.throwIfCancelled();
  request.authorization->enterProviderEffect(ProviderEffectKind::dispatch);

  // Run and operation together name the child to the transport.
  // prepareTransportGenerationRetirement builds the same pair, which is how it can address a child
  // that was never registered in active_.
  const ProviderDispatchProcessIdentity identity{request.runID, request.operationID};
  const std::weak_ptr<ScriptSessionProvider> weakSelf = weak_from_this();
  // The sink can outlive both this coroutine and the provider, so it owns copies of the ids and
  // holds the provider weakly. Once the provider is gone, further records are dropped.
  auto onRecord = [weakSelf, binding = request.binding, runID = request.runID, operationID = request.operationID,
                   onEvent](const JSONValue& record) {
    if (const auto self = weakSelf.lock()) self->emit(record, binding, runID, operationID, onEvent);
  };
  const ScriptExecutionHandle handle =
      co_await transport_->start(script, dispatchRequest(request), identity, std::move(onRecord), cancellation);
  // A cancellation after acceptance leaves the child running and its identity to the run supervisor's retirement.
  cancellation.throwIfCancelled();

  bool endedBeforeRegistration = false;
  {
    const std::lock_guard guard(lock_);
    // The child's records may arrive while start is still pending. If a terminal event was among
    // them, emit found no entry and left the run id here; erase then returns 1 and the finished
    // run is not registered. Looking and registering must stay under one lock, or a terminal event
    // in between would leave a dead entry in active_.
    endedBeforeRegistration = terminalRuns_.erase(request.runID) > 0;
    if (!endedBeforeRegistration) {
      active_.insert_or_assign(request.runID, Active{handle, request.binding, request.operationID, identity});
    }
  }
  // emit had no entry to take the identity from, so the release falls to this side. It happens
  // after the guard's scope, since the transport is not called under lock_.
  if (endedBeforeRegistration) transport_->releaseDispatchProcess(identity);
  // The handle id stands in for whichever provider id the script leaves out; with neither given,
  // both ids are the same UUID. The cursor has no substitute and stays absent.
  co_return ProviderDispatchAcknowledgement{
      .runID = request.runID,
      .operationID = request.operationID,
      .providerRunID = ScriptRecord::string(handle.acceptance, "provider_run_id").value_or(handle.handleID),
      .providerOperationID = ScriptRecord::string(handle.acceptance, "provider_operation_id").value_or(handle.handleID),
      .acceptedAt = now(),
      .sourceCursor = ScriptRecord::string(handle.acceptance, "cursor")};
}

// Passes on only "event" records whose kind is a known AgentEventKind; others, the acceptance
// among them, are ignored without using up a sequence number. The binding, run and operation come
// from the dispatch and not from the record, so a script cannot attribute an event to another run.
void ScriptSessionProvider::emit(const JSONValue& record, const SessionBinding& binding, const AgentRunID& runID,
                                 const AgentOperationID& operationID, const EventSink& sink) {
  if (ScriptRecord::string(record, "type") != "event") return;
  const auto kindText = ScriptRecord::string(record, "kind");
  const auto kind = kindText ? fromRawValue<AgentEventKind>(*kindText) : std::nullopt;
  if (!kind) return;
  std::int64_t counted = 0;
  {
    const std::lock_guard guard(lock_);
    // One counter serves all runs of this provider and also advances when the record brings its
    // own number. Of three events where only the second gives a "source_sequence", say 10, the
    // numbers are 1, 10 and 3.
    counted = ++sequence_;
  }
  std::string eventID;
  if (auto given = ScriptRecord::string(record, "event_id")) {
    eventID = std::move(*given);
  } else {
    std::string encoded;
    try {
      encoded = record.encoded();
    } catch (const std::exception&) {
    }
    // Without an "event_id" the id is derived from the record's content alone, neither run nor
    // counter, so the same encoding gives the same id. It is the prefix plus the first 32 hex
    // digits of the hash.
    eventID = "script_" + crypto::sha256Hex(std::string_view(encoded)).substr(0, 32);
  }
  ProviderEventEnvelope envelope{.eventID = std::move(eventID),
                                 .bindingID = binding.id,
                                 .runID = runID,
                                 .operationID = operationID,
                                 .sourceSequence = ScriptRecord::whole(record, "source_sequence").value_or(counted),
                                 .sourceCursor = ScriptRecord::string(record, "cursor"),
                                 .kind = *kind,
                                 .safeDetail = ScriptRecord::safeDetail(record).value_or(std::string()),
                                 .requestID = ScriptRecord::string(record, "request_id"),
                                 .actionClass = ScriptRecord::string(record, "action_class"),
                                 .interactionSchema = std::nullopt,
                                 .resolvedInteractionEventID = std::nullopt,
                                 .transportRetirementConfirmed = std::nullopt,
                                 .occurredAt = now()};
  // An empty sink only skips the delivery; the bookkeeping below still has to run. The terminal
  // event is delivered before the child's identity is released.
  if (sink) sink(envelope);
  if (!isTerminal(*kind)) return;
  std::optional<ProviderDispatchProcessIdentity> ended;
  {
    const std::lock_guard guard(lock_);
    if (const auto found = active_.find(runID); found != active_.end()) {
      ended = found->second.processIdentity;
      active_.erase(found);
    } else {
      // The run is not registered yet, so the mark is left for dispatch, which consumes it instead
      // of adding an entry.
      terminalRuns_.insert(runID);
    }
  }
  if (ended) transport_->releaseDispatchProcess(*ended);
}

Task<void> ScriptSessionProvider::interrupt(AgentRunID runID, std::string /*providerRunID*/,
                                            AgentOperationID operationID) {
  (void)configured({SessionProviderCapabilities::interrupt}, "interrupt");
  // The entry is copied out because the lock must not be held across the co_await below, where the
  // coroutine may resume on another thread. Both ids must match: the right run with an older
  // operation id is refused just like a run that has already ended.
  std::optional<Active> entry;
  {
    const std::lock_guard guard(lock_);
    const auto found = active_.find(runID);
    if (found != active_.end() && found->second.operationID == operationID) entry = found->second;
  }
  if (!entry) {
    throw SessionProviderError(ProviderCase::unavailable, "Script interrupt does not match the exact run operation.");
  }
  // The exception is kept for later because co_await is not allowed inside a catch handler.
  std::exception_ptr failure;
  try {
    co_await transport_->interrupt(entry->handle);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The ladder already ran once; retire on a thread of its own rather than on the caller's executor.
    Promise<bool> retired;
    Future<bool> result = retired.future();
    // The call can block, hence the separate thread. It owns the transport, the identity and the
    // promise by value, so nothing it uses depends on this coroutine's frame or the provider.
    std::thread([transport = transport_, identity = entry->processIdentity, retired]() mutable {
      (void)retired.trySettle(Outcome<bool>::success(transport->retireDispatchProcess(identity)));
    }).detach();
    // A proven retirement turns the failed interrupt into a success. Otherwise the first failure
    // is rethrown and the entry stays in active_, so the interrupt can be tried again.
    if (!co_await std::move(result)) std::rethrow_exception(failure);
  }
  {
    const std::lock_guard guard(lock_);
    const auto found = active_.find(runID);
    // The table may have changed during the suspension: a terminal event may have removed the
    // entry, or a new dispatch replaced it. Comparing the handle keeps a newer child's entry in
    // place.
    if (found != active_.end() && found->second.handle == entry->handle) active_.erase(found);
  }
  transport_->releaseDispatchProcess(entry->processIdentity);
}

// Covers a dispatch that was never acknowledged and so may have no entry in active_. The closure
// owns the transport and the identity, so it still works after the provider is gone; preparing it
// stops nothing until retire is called.
ProviderTransportRetirement ScriptSessionProvider::prepareTransportGenerationRetirement(
    const AgentRunID& forUnacknowledgedRun, const AgentOperationID& operationID) {
  return ProviderTransportRetirement{
      .affectedRunIDs = {forUnacknowledgedRun},
      .retire = [transport = transport_,
                 identity = ProviderDispatchProcessIdentity{forUnacknowledgedRun, operationID}] {
        return transport->retireDispatchProcess(identity);
      },
      .confirmation = {}};
}

}  // namespace roridud
