/*
 * Drives sessions, runs and interrupts as JSON requests over one transport, each sent with the
 * connection generation that the initialization gate returned. A dispatch reserves its run,
 * installs a route for the thread, sends the turn request, then binds the returned turn id to the
 * route and replays what was buffered for that turn meanwhile. Inbound messages take the other
 * direction: the transport's observer waits for a place in the backlog, then posts a job to the
 * ingestion queue. Routes, reservations and buffers are shared under the provider's lock, and
 * since awaits run without it, identity and generation are compared again after them.
 */
#include "providers/codex/CodexAppServerProvider.hpp"
#include "providers/codex/CodexEventTime.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/Text.hpp"
#include "providers/codex/CodexAppServerProgram.hpp"
#include "providers/codex/CodexErrors.hpp"

namespace roridud {

namespace {

// Throws `superseded` for any state but active. dispatch() calls it on both sides of the
// initialization await, because the authorization can change while the coroutine is suspended.
void requireActive(const ProviderEffectAuthorization& authorization) {
  if (authorization.state() != ProviderEffectAuthorizationState::active) {
    throw Error<ProviderEffectAuthorizationError>(ProviderEffectAuthorizationError::superseded);
  }
}

// The result points into `object` and lives only as long as it does. A non-object, a missing key
// and a value of another type all give null, so callers need one check for the three.
const json::Value* stringMember(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &*found : nullptr;
}

// An empty object still counts as found; create() leaves it to descriptor() to turn that down.
const json::Value* objectMember(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found != object.end() && found->is_object() ? &*found : nullptr;
}


// Request parameters are built outside the coroutines: brace lists of members inside a co_await expression trip
// the compiler.
JSONValue threadStartParams(const std::string& cwd) {
  return JSONValue::object({{"cwd", JSONValue::string(cwd)}, {"ephemeral", JSONValue::boolean(false)}});
}

JSONValue threadResumeParams(const std::string& thread, const std::string& cwd) {
  return JSONValue::object({{"threadId", JSONValue::string(thread)}, {"cwd", JSONValue::string(cwd)}});
}

// The operation id travels as `clientUserMessageId`, and the whole text is the single item of the
// input array.
JSONValue turnStartParams(const std::string& thread, const std::string& operation, const std::string& text) {
  return JSONValue::object(
      {{"threadId", JSONValue::string(thread)},
       {"clientUserMessageId", JSONValue::string(operation)},
       {"input", JSONValue::array({JSONValue::object({{"type", JSONValue::string("text")}, {"text", JSONValue::string(text)}})})}});
}

JSONValue turnInterruptParams(const std::string& thread, const std::string& turn) {
  return JSONValue::object({{"threadId", JSONValue::string(thread)}, {"turnId", JSONValue::string(turn)}});
}

}  // namespace

// Observers are registered here and not in the constructor, because the weak pointer they capture
// exists only once a shared pointer owns the provider.
std::shared_ptr<CodexAppServerProvider> CodexAppServerProvider::make(
    std::string deviceID, std::shared_ptr<CodexRPCTransport> transport, double initializationTimeout,
    double nativeResolutionTimeout, std::function<void()> beforeTransportRetirementDelivery,
    InteractionEffectFence interactionEffectFence) {
  std::shared_ptr<CodexAppServerProvider> provider(
      new CodexAppServerProvider(std::move(deviceID), std::move(transport), initializationTimeout,
                                 nativeResolutionTimeout, std::move(beforeTransportRetirementDelivery),
                                 std::move(interactionEffectFence)),
      &CodexAppServerProvider::destroy);
  // The callbacks capture this weak pointer, so being registered with the transport does not keep
  // the provider alive.
  std::weak_ptr<CodexAppServerProvider> weak = provider;
  const Uuid observer = provider->transport_->observe(
      [weak, backlog = provider->inboundBacklog_](const CodexRPCInboundMessage& message) {
        auto prepared = prepareReading(message);
        bool onIngestionQueue = false;
        // This strong reference ends with the if statement, before the wait below; only the answer
        // about the current queue is carried on.
        if (const auto self = weak.lock()) {
          onIngestionQueue = self->ingestionQueue_.isCurrent();
        } else {
          return;
        }
        // The wait holds no provider, so its owner may let it go meanwhile; a message handed over from the
        // ingestion queue itself cannot wait for that queue to drain.
        if (!onIngestionQueue) backlog->admit();
        // The provider may have ended during the wait, so it is locked a second time. If it is
        // gone, the place taken by admit() has to be given back, or the count would stay one too
        // high.
        const auto self = weak.lock();
        if (!self) {
          if (!onIngestionQueue) backlog->release();
          return;
        }
        // The job holds the provider weakly too, and returns its place even when the provider is
        // gone by the time it runs. A message that skipped admit() must skip release() as well,
        // otherwise it would free a place belonging to another message.
        self->ingestionQueue_.post([weak, message, prepared = std::move(prepared), backlog, onIngestionQueue] {
          if (auto provider = weak.lock()) provider->ingest(message, false, prepared);
          if (!onIngestionQueue) backlog->release();
        });
      });
  const Uuid retirement = provider->transport_->observeRetirement([weak](std::uint64_t generation) {
    if (auto self = weak.lock()) self->ingestRetirement(generation);
  });
  // The callbacks can already be running at this point, so the ids are stored under the lock that
  // close() takes to read them.
  const std::lock_guard guard(provider->lock_);
  provider->observerID_ = observer;
  provider->retirementObserverID_ = retirement;
  return provider;
}

// The resolution timeout is tested for finiteness before it is clamped: NaN would pass through the
// clamp unchanged, and infinity would become 30 instead of 4. For finite input, 120 becomes 30 and
// 0 becomes 0.01.
CodexAppServerProvider::CodexAppServerProvider(std::string deviceID, std::shared_ptr<CodexRPCTransport> transport,
                                               double initializationTimeout, double nativeResolutionTimeout,
                                               std::function<void()> beforeTransportRetirementDelivery,
                                               InteractionEffectFence interactionEffectFence)
    : deviceID_(std::move(deviceID)),
      transport_(std::move(transport)),
      initialization_(initializationTimeout),
      beforeTransportRetirementDelivery_(std::move(beforeTransportRetirementDelivery)),
      interactionEffectFence_(std::move(interactionEffectFence)),
      nativeResolutionTimeout_(std::isfinite(nativeResolutionTimeout) ? std::clamp(nativeResolutionTimeout, 0.01, 30.0)
                                                                       : 4.0),
      ingestionQueue_("codex-provider-ingestion") {}

// By the time this runs no shared owner is left, so jobs still queued fail to lock their weak
// pointer and only give back their backlog places. After an explicit close() the call here returns
// at once.
CodexAppServerProvider::~CodexAppServerProvider() { close(); }

// With 1024 messages queued the caller sleeps until a release brings the count to 1023. Once
// closed it passes without waiting, but is still counted, so that every admit() can be paired with
// a release().
void CodexAppServerProvider::InboundBacklog::admit() {
  std::unique_lock guard(lock_);
  room_.wait(guard, [this] { return closed_ || queued_ < maximumQueuedInboundMessages; });
  ++queued_;
}

// The test for zero keeps the unsigned count from wrapping round to a huge value, which would
// block later callers. One place was freed, so one waiter is woken.
void CodexAppServerProvider::InboundBacklog::release() {
  {
    const std::lock_guard guard(lock_);
    if (queued_ > 0) --queued_;
  }
  room_.notify_one();
}

// Closing makes the wait condition true for every waiter at once, hence notify_all and not
// notify_one.
void CodexAppServerProvider::InboundBacklog::close() {
  {
    const std::lock_guard guard(lock_);
    closed_ = true;
  }
  room_.notify_all();
}

void CodexAppServerProvider::destroy(CodexAppServerProvider* provider) {
  // The last owner may let go on the ingestion queue itself: an inbound job or a task resumed there holds the
  // provider while its owner drops it. The queue cannot join its own thread, so the provider ends on a thread of
  // its own, which waits for the queue's current job like any other owner would.
  if (provider->ingestionQueue_.isCurrent()) {
    std::thread([provider] { delete provider; }).detach();
    return;
  }
  delete provider;
}

// The first caller sets the flag and does the work; later calls return. The backlog is opened
// before the transport is shut down, so a delivery waiting for room can move on. The lock is
// dropped around the transport calls.
void CodexAppServerProvider::close() {
  {
    const std::lock_guard guard(lock_);
    if (closed_) return;
    closed_ = true;
  }
  inboundBacklog_->close();
  transport_->shutdown();
  std::optional<Uuid> observer;
  std::optional<Uuid> retirement;
  {
    const std::lock_guard guard(lock_);
    // Taking the ids out leaves the fields empty, and the observers are then removed by these
    // local copies without the lock.
    observer = std::exchange(observerID_, std::nullopt);
    retirement = std::exchange(retirementObserverID_, std::nullopt);
  }
  if (observer) transport_->removeObserver(*observer);
  if (retirement) transport_->removeRetirementObserver(*retirement);
}

// --- Sessions ----------------------------------------------------------------------------------------------------

std::optional<ProviderSessionDescriptor> CodexAppServerProvider::descriptor(const JSONValue& thread) const {
  const json::Value& object = thread.value();
  if (!object.is_object() || object.empty()) return std::nullopt;
  const json::Value* id = stringMember(object, "id");
  const json::Value* cwd = stringMember(object, "cwd");
  // Without an id the thread cannot be addressed, and without a directory it cannot be compared
  // with the project, so either one missing gives no descriptor.
  if (id == nullptr || cwd == nullptr) return std::nullopt;
  ProviderSessionDescriptor result{.providerID = providerID(),
                                   .providerSessionID = id->get<std::string>(),
                                   .deviceID = deviceID_,
                                   .cwd = cwd->get<std::string>(),
                                   .projectTitle = {},
                                   .lastActivity = {},
                                   .providerStatus = "active"};
  if (const json::Value* name = stringMember(object, "name")) {
    result.projectTitle = std::string(text::trimmed(name->get<std::string>()));
  }
  // A missing or blank name falls back to the last component of the directory: "/home/u/app" gives
  // "app".
  if (result.projectTitle.empty()) result.projectTitle = std::filesystem::path(result.cwd).filename().string();
  const auto updated = object.find("updatedAt");
  // Only whole, finite numbers within the signed 64-bit range are taken as seconds. The lower
  // bound is inclusive and the upper exclusive, because 2^63 is one past the largest such integer.
  // So 1700000000 is used as it stands, while 1700000000.5 falls through to the current event time
  // cut to whole seconds.
  if (updated != object.end() && updated->is_number() && std::isfinite(updated->get<double>()) &&
      std::trunc(updated->get<double>()) == updated->get<double>() && updated->get<double>() >= -0x1p63 &&
      updated->get<double>() < 0x1p63) {
    result.lastActivity = Date::fromUnixSeconds(updated->get<double>());
  } else {
    result.lastActivity = Date::fromUnixSeconds(std::trunc(codexEventTime().unixSeconds()));
  }
  // The status is searched for a string named "type" at any depth. If it is a plain string or has
  // no such member, the default "active" stays.
  if (const auto status = object.find("status"); status != object.end()) {
    if (auto type = deepString("type", JSONValue::from(*status))) result.providerStatus = std::move(*type);
  }
  return result;
}

// Within an object a string directly under the key wins over nested ones: searching "type" in
// {"a":{"type":"x"},"type":"y"} gives "y". Otherwise the children are searched in iteration order
// and the first hit is returned. A non-string value under the key is itself searched.
std::optional<std::string> CodexAppServerProvider::deepString(std::string_view key, const JSONValue& value) {
  const json::Value& node = value.value();
  if (node.is_array()) {
    for (const json::Value& element : node) {
      if (auto found = deepString(key, JSONValue::from(element))) return found;
    }
  } else if (node.is_object()) {
    if (const json::Value* direct = stringMember(node, key)) return direct->get<std::string>();
    for (const auto& [member, element] : node.items()) {
      if (auto found = deepString(key, JSONValue::from(element))) return found;
    }
  }
  return std::nullopt;
}

// Fails when the provider is closed, the authorization is no longer active, initialization fails
// or the answer does not name the requested directory. The profile has no influence on the
// request.
Task<ProviderSessionDescriptor> CodexAppServerProvider::create(
    SessionProjectReference project, SessionProfile /*profile: not read*/,
    std::shared_ptr<ProviderEffectAuthorization> effectAuthorization) {
  // Holds the provider for the whole coroutine, so it survives the suspensions even if its owner
  // lets go.
  const std::shared_ptr<CodexAppServerProvider> self = shared_from_this();
  {
    const std::lock_guard guard(lock_);
    if (closed_) throw codexUnavailable("Codex provider is closed.");
  }
  requireActive(*effectAuthorization);
  const std::uint64_t generation = co_await initialization_.initialize(transport_);
  // Entered only after initialization has succeeded and right before the request, so a failed
  // initialization does not count as a create effect.
  effectAuthorization->enterProviderEffect(ProviderEffectKind::create);
  const CodexRPCResult answer = co_await transport_->requestInternal(
"thread/start", threadStartParams(project.devicePath), generation);
  std::optional<ProviderSessionDescriptor> created;
  if (const json::Value* thread = objectMember(answer.result.value(), "thread")) created = descriptor(JSONValue::from(*thread));
  // The directories are compared as exact strings, so a different spelling of the same path is
  // refused too.
  if (!created || created->cwd != project.devicePath) {
    throw codexMalformed("Codex thread/start did not confirm the exact working directory.");
  }
  rememberFreshlyCreatedThread(*created, generation);
  co_return *created;
}

// Lets the first dispatch on a new thread skip the resume request. A zero or outdated generation
// is not recorded, and that thread is then simply resumed. Entries of other generations are
// dropped on the way, so the table does not grow from one connection to the next.
void CodexAppServerProvider::rememberFreshlyCreatedThread(const ProviderSessionDescriptor& created,
                                                          std::uint64_t generation) {
  if (generation == 0 || generation != transport_->currentGeneration()) return;
  const std::lock_guard guard(lock_);
  std::erase_if(freshlyCreatedThreads_, [&](const auto& entry) { return entry.second.connectionGeneration != generation; });
  freshlyCreatedThreads_.insert_or_assign(created.providerSessionID,
                                          FreshlyCreatedThread{.cwd = created.cwd, .connectionGeneration = generation});
}

// Works once per created thread: a match is erased, so the second dispatch to the same thread goes
// through resume. A different directory gives false and leaves the entry in place.
bool CodexAppServerProvider::consumeFreshlyCreatedThread(const std::string& threadID, const std::string& cwd) {
  const std::uint64_t generation = transport_->currentGeneration();
  if (generation == 0) return false;
  const std::lock_guard guard(lock_);
  std::erase_if(freshlyCreatedThreads_, [&](const auto& entry) { return entry.second.connectionGeneration != generation; });
  const auto found = freshlyCreatedThreads_.find(threadID);
  if (found == freshlyCreatedThreads_.end() || found->second.cwd != cwd) return false;
  freshlyCreatedThreads_.erase(found);
  return true;
}

// --- Dispatch ----------------------------------------------------------------------------------------------------

void CodexAppServerProvider::beginInFlightDispatchLocked(const ProviderDispatchRequest& request,
                                                         std::uint64_t generation) {
  // Marks of older generations are no longer needed once a newer one dispatches. With 3 and 5
  // marked and a dispatch on 5, the 3 is dropped, the 5 stays and the dispatch is refused below.
  std::erase_if(retiringGenerations_, [&](std::uint64_t retiring) { return retiring < generation; });
  if (retiringGenerations_.contains(generation) || inFlightDispatches_.contains(request.runID)) {
    throw codexUnavailable("Codex transport generation is retiring or the exact run is already in flight.");
  }
  inFlightDispatches_.insert_or_assign(
      request.runID, InFlightDispatch{.operationID = request.operationID, .connectionGeneration = generation});
}

// Erases the reservation only if operation and generation still match, so a late finish cannot
// remove one that another dispatch has since made for the same run.
void CodexAppServerProvider::finishInFlightDispatchLocked(const ProviderDispatchRequest& request,
                                                          std::uint64_t generation) {
  const auto found = inFlightDispatches_.find(request.runID);
  if (found != inFlightDispatches_.end() && found->second.operationID == request.operationID &&
      found->second.connectionGeneration == generation) {
    inFlightDispatches_.erase(found);
  }
}

// Needs `lock_` held. The generation is checked here under the lock although the caller has just
// compared it, because a retirement can come between the two. The new route takes over the thread
// from any earlier run.
void CodexAppServerProvider::installLocked(Route route, const std::string& threadID, std::uint64_t generation) {
  if (retiringGenerations_.contains(generation) || route.connectionGeneration != generation ||
      transport_->currentGeneration() != generation) {
    throw codexUnavailable("Codex transport generation retired before route installation.");
  }
  if (const auto old = routesByThread_.find(threadID); old != routesByThread_.end()) {
    clearPendingInteractionsLocked(old->second);
    // The old run's index entry is erased only while it still names this thread, since the run may
    // have been bound to another one.
    if (const auto owner = threadByRun_.find(old->second.runID); owner != threadByRun_.end() && owner->second == threadID) {
      threadByRun_.erase(owner);
    }
  }
  routesByThread_.insert_or_assign(threadID, std::move(route));
  // Buffered messages and the poison mark belong to the time before this route, so the new run
  // starts with neither. `threadByRun_` is not filled here but when the turn is bound, so
  // interrupt() cannot find the run before then.
  pendingMessagesByThread_.erase(threadID);
  poisonedPreAckThreads_.erase(threadID);
}

// Needs `lock_` held; an unknown thread is left alone. Pending interactions and the run index are
// cleared first because both steps read the route that is erased afterwards.
void CodexAppServerProvider::removeRouteLocked(const std::string& threadID) {
  const auto found = routesByThread_.find(threadID);
  if (found == routesByThread_.end()) return;
  clearPendingInteractionsLocked(found->second);
  if (const auto owner = threadByRun_.find(found->second.runID); owner != threadByRun_.end() && owner->second == threadID) {
    threadByRun_.erase(owner);
  }
  routesByThread_.erase(found);
  pendingMessagesByThread_.erase(threadID);
  poisonedPreAckThreads_.erase(threadID);
}

// Run and operation must match the current route, so cleanup after an old dispatch cannot remove
// the route of its successor.
bool CodexAppServerProvider::removeRoute(const std::string& threadID, const AgentRunID& runID,
                                         const AgentOperationID& operationID) {
  const std::lock_guard guard(lock_);
  const auto found = routesByThread_.find(threadID);
  if (found == routesByThread_.end() || found->second.runID != runID || found->second.operationID != operationID) {
    return false;
  }
  removeRouteLocked(threadID);
  return true;
}

// Nothing means the binding was refused; an empty vector means it succeeded with no messages to
// replay. A route is bound once: a turn id already set refuses a second one.
std::optional<std::vector<CodexRPCInboundMessage>> CodexAppServerProvider::bindExpectedTurn(
    const std::string& threadID, const AgentRunID& runID, const AgentOperationID& operationID,
    const std::string& turnID) {
  const std::lock_guard guard(lock_);
  const auto found = routesByThread_.find(threadID);
  if (found == routesByThread_.end() || found->second.runID != runID || found->second.operationID != operationID ||
      found->second.expectedTurnID || found->second.connectionGeneration != transport_->currentGeneration()) {
    return std::nullopt;
  }
  // A poisoned thread's buffer is not replayed: mark and messages are dropped together and the
  // binding fails, which makes the dispatch fail as well.
  if (poisonedPreAckThreads_.erase(threadID) > 0) {
    pendingMessagesByThread_.erase(threadID);
    return std::nullopt;
  }
  found->second.expectedTurnID = turnID;
  threadByRun_.insert_or_assign(runID, threadID);
  std::vector<CodexRPCInboundMessage> replay;
  // Taking the buffer out of the table ends the buffering phase in the same locked step that sets
  // the turn. When binding "t2", messages of "t1" or without a readable identity are dropped,
  // while "serverRequest/resolved" is kept whatever turn it belongs to.
  if (auto buffered = pendingMessagesByThread_.extract(threadID)) {
    for (CodexRPCInboundMessage& message : buffered.mapped()) {
      const auto identity = eventIdentity(message.method, message.params);
      if (message.method == "serverRequest/resolved" || (identity && identity->turnID == turnID)) {
        replay.push_back(std::move(message));
      }
    }
  }
  return replay;
}

// Has to run on the ingestion queue: that keeps newer messages from being consumed between the
// binding and the end of the replay, so the order of arrival holds. ingest() is called after
// bindExpectedTurn() has let go of the lock, and without a prepared reading because the buffer
// stores bare messages.
bool CodexAppServerProvider::bindAndReplayExpectedTurn(const std::string& threadID, const AgentRunID& runID,
                                                       const AgentOperationID& operationID,
                                                       const std::string& turnID) {
  auto replay = bindExpectedTurn(threadID, runID, operationID, turnID);
  if (!replay) return false;
  for (const CodexRPCInboundMessage& message : *replay) ingest(message, true);
  return true;
}

// Returns a copy taken under the lock; an unknown generation gives an empty set.
std::unordered_set<AgentRunID> CodexAppServerProvider::affectedRunsOfRetiringGeneration(std::uint64_t generation) const {
  const std::lock_guard guard(lock_);
  const auto found = affectedRunsByRetiringGeneration_.find(generation);
  return found == affectedRunsByRetiringGeneration_.end() ? std::unordered_set<AgentRunID>{} : found->second;
}

Task<ProviderDispatchAcknowledgement> CodexAppServerProvider::dispatch(ProviderDispatchRequest request,
                                                                       EventSink onEvent) {
  const std::shared_ptr<CodexAppServerProvider> self = shared_from_this();
  {
    const std::lock_guard guard(lock_);
    if (closed_) throw codexUnavailable("Codex provider is closed.");
  }
  requireActive(*request.authorization);
  const std::uint64_t generation = co_await initialization_.initialize(transport_);
  requireActive(*request.authorization);
  if (request.binding.providerID != providerID()) throw codexUnavailable("Codex binding provider mismatch.");
  // Zero stands for no connection, so nothing may be reserved or routed under it.
  if (generation == 0) throw codexUnavailable("Codex transport generation is unavailable.");
  {
    const std::lock_guard guard(lock_);
    beginInFlightDispatchLocked(request, generation);
  }
  // The exception is kept until the reservation is released, so success and failure share one
  // cleanup. Without it a failed run would stay marked as in flight and could not be dispatched
  // again on a later attempt.
  std::exception_ptr failure;
  ProviderDispatchAcknowledgement acknowledgement;
  try {
    acknowledgement = co_await dispatchOnGeneration(request, std::move(onEvent), generation);
  } catch (...) {
    failure = std::current_exception();
  }
  {
    const std::lock_guard guard(lock_);
    finishInFlightDispatchLocked(request, generation);
  }
  if (failure) std::rethrow_exception(failure);
  co_return acknowledgement;
}

Task<ProviderDispatchAcknowledgement> CodexAppServerProvider::dispatchOnGeneration(ProviderDispatchRequest request,
                                                                                   EventSink onEvent,
                                                                                   std::uint64_t generation) {
  const std::string thread = request.binding.providerSessionID;
  // This reference stays valid across the awaits because the request is a by-value parameter and
  // lives in the coroutine's frame.
  const std::string& cwd = request.binding.cwd;
  // A thread created on this same connection needs no resume; any other must first confirm that it
  // is the bound session.
  if (!consumeFreshlyCreatedThread(thread, cwd)) {
    requireActive(*request.authorization);
    const CodexRPCResult resumed = co_await transport_->requestInternal(
"thread/resume", threadResumeParams(thread, cwd), generation);
    const json::Value& answer = resumed.result.value();
    const json::Value* topCwd = stringMember(answer, "cwd");
    const json::Value* resumedThread = objectMember(answer, "thread");
    const json::Value* resumedID = resumedThread ? stringMember(*resumedThread, "id") : nullptr;
    // The top-level directory must equal the bound one, whereas the thread's own only has to be
    // present as a string. The id must match exactly.
    if (topCwd == nullptr || *topCwd != cwd || resumedID == nullptr || *resumedID != thread ||
        stringMember(*resumedThread, "cwd") == nullptr) {
      throw codexMalformed("Codex thread/resume did not confirm the exact bound session and working directory.");
    }
  }
  if (transport_->currentGeneration() != generation) {
    throw codexUnavailable("Codex transport generation changed before dispatch.");
  }
  {
    // The route goes in before the turn is requested, with no turn id yet, because messages of the
    // turn can arrive ahead of the answer that names it.
    const std::lock_guard guard(lock_);
    installLocked(Route{.binding = request.binding,
                        .runID = request.runID,
                        .operationID = request.operationID,
                        .expectedTurnID = std::nullopt,
                        .inlineInteractionsPoisoned = false,
                        .connectionGeneration = generation,
                        .sink = std::move(onEvent)},
                  thread, generation);
  }
  // From here the turn may have started: every failure detaches the generation for this run.
  auto detach = [&] {
    (void)prepareTransportGenerationRetirement(request.runID, request.operationID, true);
    (void)removeRoute(thread, request.runID, request.operationID);
  };
  // The authorization can refuse at this late point. The route is already installed by then, so it
  // has to be taken down before the error goes on.
  try {
    request.authorization->enterProviderEffect(ProviderEffectKind::dispatch);
  } catch (...) {
    detach();
    throw;
  }
  // The walk blocks this dispatch for as long as the session folder takes to list, once per task sent.
  sessionFolder_.narrow(CodexAppServerProgram::sessionHome());
  std::string text = request.prompt;
  text.append(voiceStatusContractOpening).append(voiceSummaryMarker).append(voiceStatusContractClosing);
  std::optional<CodexRPCResult> started;
  std::exception_ptr requestFailure;
  try {
    started = co_await transport_->requestInternal(
"turn/start", turnStartParams(thread, request.operationID.rawValue(), text), generation);
  } catch (...) {
    requestFailure = std::current_exception();
  }
  if (requestFailure) {
    detach();
    std::rethrow_exception(requestFailure);
  }
  const json::Value* turn = objectMember(started->result.value(), "turn");
  const json::Value* turnID = turn ? stringMember(*turn, "id") : nullptr;
  // Without a turn id later messages could not be matched to this run, so the answer is handled
  // like a failed request.
  if (turnID == nullptr) {
    detach();
    throw codexMalformed("Codex turn/start returned no turn id.");
  }
  const std::string turnText = turnID->get<std::string>();
  // Waiting for the ingestion queue from within one of its own jobs would never end, so the
  // binding is called directly there. From elsewhere sync() blocks until it is done, which is why
  // the lambda may capture locals by reference.
  const bool bound =
      ingestionQueue_.isCurrent()
          ? bindAndReplayExpectedTurn(thread, request.runID, request.operationID, turnText)
          : ingestionQueue_.sync([&] { return bindAndReplayExpectedTurn(thread, request.runID, request.operationID, turnText); });
  // False covers a route that was replaced, removed or already bound, a changed generation, and a
  // poisoned buffer.
  if (!bound) {
    (void)prepareTransportGenerationRetirement(request.runID, request.operationID, true);
    throw codexUnavailable("Codex route changed before turn acknowledgement.");
  }
  // The turn id serves as run id, operation id and cursor. The caller hands `providerRunID` back
  // to interrupt(), where it is compared with the route's `expectedTurnID`, the same string.
  co_return ProviderDispatchAcknowledgement{.runID = request.runID,
                                            .operationID = request.operationID,
                                            .providerRunID = turnText,
                                            .providerOperationID = turnText,
                                            .acceptedAt = codexEventTime(),
                                            .sourceCursor = turnText};
}

// --- Interrupt and health ----------------------------------------------------------------------------------------

std::optional<std::uint64_t> CodexAppServerProvider::routeGenerationIfMatches(const std::string& threadID,
                                                                              const AgentRunID& runID,
                                                                              const AgentOperationID& operationID,
                                                                              const std::string& expectedTurnID) {
  // A route whose turn is not yet bound has an empty `expectedTurnID`, which equals no string, so
  // it does not match either.
  const std::lock_guard guard(lock_);
  const auto found = routesByThread_.find(threadID);
  if (found == routesByThread_.end() || found->second.runID != runID || found->second.operationID != operationID ||
      found->second.expectedTurnID != expectedTurnID ||
      found->second.connectionGeneration != transport_->currentGeneration()) {
    return std::nullopt;
  }
  return found->second.connectionGeneration;
}

// Sends the interrupt only for the exact run, operation and turn that hold the thread now. The
// route is removed after the request has been answered; if the request throws, the route stays.
Task<void> CodexAppServerProvider::interrupt(AgentRunID runID, std::string providerRunID, AgentOperationID operationID) {
  const std::shared_ptr<CodexAppServerProvider> self = shared_from_this();
  {
    const std::lock_guard guard(lock_);
    if (closed_) throw codexUnavailable("Codex provider is closed.");
  }
  (void)co_await initialization_.initialize(transport_);
  std::optional<std::string> thread;
  {
    const std::lock_guard guard(lock_);
    if (const auto found = threadByRun_.find(runID); found != threadByRun_.end()) thread = found->second;
  }
  // The thread was looked up under an earlier lock, so the route may have changed since. The whole
  // identity is therefore checked again, and the generation returned is the one the request is
  // sent on.
  const std::optional<std::uint64_t> generation =
      thread ? routeGenerationIfMatches(*thread, runID, operationID, providerRunID) : std::nullopt;
  if (!generation) throw codexUnavailable("Interrupt does not match the current exact run operation.");
  (void)co_await transport_->requestInternal(
"turn/interrupt", turnInterruptParams(*thread, providerRunID), *generation);
  (void)removeRoute(*thread, runID, operationID);
}

// Reports a closed provider or a failed initialization as a state and does not throw for them.
Task<SessionProviderHealth> CodexAppServerProvider::health() {
  const std::shared_ptr<CodexAppServerProvider> self = shared_from_this();
  {
    const std::lock_guard guard(lock_);
    if (closed_) {
      co_return SessionProviderHealth{.state = SessionProviderHealthState::unavailable,
                                      .checkedAt = codexEventTime(),
                                      .detail = "Codex provider is closed."};
    }
  }
  bool healthy = true;
  // Passing the initialization gate is the whole test. Whatever it throws becomes "unavailable"
  // with a fixed text, so the cause does not appear in the result.
  try {
    (void)co_await initialization_.initialize(transport_);
  } catch (...) {
    healthy = false;
  }
  co_return SessionProviderHealth{.state = healthy ? SessionProviderHealthState::healthy : SessionProviderHealthState::unavailable,
                                  .checkedAt = codexEventTime(),
                                  .detail = healthy ? "" : "Codex app-server is unavailable."};
}

}  // namespace roridud
