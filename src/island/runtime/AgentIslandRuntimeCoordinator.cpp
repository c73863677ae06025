/*
 * Joins the conversation runtime and the island's controller in both directions. Outputs and
 * change reports arrive on the runtime's queue, are posted to the main executor and there reach
 * the controller; the controller's actions go back as coroutines that answer, approve or
 * interrupt. Those coroutines share ownership of the runtime but hold the coordinator only weakly,
 * and look it up again after waiting. The in-flight sets keep an action from being started twice,
 * and `stop()` takes the connections down.
 */
#include "island/runtime/AgentIslandRuntimeCoordinator.hpp"

#include <chrono>
#include <exception>

#include "base/async/SystemClock.hpp"
#include "foundation/Log.hpp"
#include "runtime/conversation/ConversationRuntimeError.hpp"

namespace roridud {

namespace {

// Wall-clock time, because it is compared with expiry dates. The delay logged in `forward()` uses
// the uptime clock instead.
Date systemNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date::fromUnixSeconds(std::chrono::duration<double>(since).count());
}

[[noreturn]] void refuse(ConversationRuntimeError::Case reason) { throw ConversationRuntimeError(reason); }

}  // namespace

AgentIslandRuntimeCoordinator::AgentIslandRuntimeCoordinator(std::shared_ptr<AgentIslandRuntime> runtime,
                                                             AgentIslandController& controller, Executor& main,
                                                             Dependencies dependencies)
    : runtime_(std::move(runtime)), controller_(controller), main_(main), dependencies_(std::move(dependencies)) {
  // Must come before the lambda below copies `now`: an empty `std::function` would be copied as
  // empty and throw when called.
  if (!dependencies_.now) dependencies_.now = systemNow;
  if (!dependencies_.log) dependencies_.log = [](std::string_view line) { Log::write(line); };
  // Holds the runtime, not the coordinator: the controller may ask after the coordinator is gone. An answer
  // not actionable stays so until a change is reported; an actionable one until its expiry.
  controller_.interactionActionability = [runtime = runtime_, answered = answered_, now = dependencies_.now](
                                             const PendingInteractionAuthority& authority) {
    // One answer is kept, because asking the runtime blocks the caller; a question about another
    // authority replaces it. With an expiry at 100, a call at 99 reuses the answer and a call at
    // 100 asks again.
    AnsweredActionability& last = *answered;
    if (!last || !(last->authority == authority) || (last->until && !(now() < *last->until))) {
      last = ActionabilityAnswer{authority, runtime->interactionActionableUntil(authority)};
    }
    // The clock is read anew, since the expiry may have passed while the runtime was answering.
    return last->until && now() < *last->until;
  };
  controller_.onAction = weakFactory_.weakPtr().bind(
      [](AgentIslandRuntimeCoordinator& self, const AgentIslandAction& action) { self.perform(action); });
  // Set before the observers are registered: an output that arrived while this was still null
  // would be dropped.
  outputRoute_->main = &main_;
  observerID_ = runtime_->observeOutputs([weak = weakFactory_.weakPtr(), route = outputRoute_](
                                             const RuntimeOutput& output) {
    // The runtime's output queue: nothing of the coordinator is touched here.
    std::lock_guard guard(route->mutex);
    // The mutex stays held while posting, so whoever clears `main` waits for a post under way, and
    // no later one touches the executor. The output is copied into the closure because it is
    // handled after this call has returned.
    if (route->main == nullptr) return;
    route->main->post([weak, output] {
      if (AgentIslandRuntimeCoordinator* self = weak.get()) self->forward(output);
    });
  });
  changeObserverID_ = runtime_->observeInteractionChanges([weak = weakFactory_.weakPtr(), route = outputRoute_] {
    std::lock_guard guard(route->mutex);
    if (route->main == nullptr) return;
    route->main->post([weak] {
      if (AgentIslandRuntimeCoordinator* self = weak.get()) self->interactionsChanged();
    });
  });
}

// Closes only the route, so that observers still registered find no executor and return. Removing
// them, and the controller's callbacks, is the work of `stop()`.
AgentIslandRuntimeCoordinator::~AgentIslandRuntimeCoordinator() {
  std::lock_guard guard(outputRoute_->mutex);
  outputRoute_->main = nullptr;
}

void AgentIslandRuntimeCoordinator::interactionsChanged() {
  if (stopped_) return;
  // Emptied before the refresh, which could otherwise be given the stored answer again.
  answered_->reset();
  controller_.refreshInteractionActionability();
}

void AgentIslandRuntimeCoordinator::forward(const RuntimeOutput& output) {
  if (stopped_) return;
  // Whatever the output tells may have changed the runtime's answer; a change report follows it too, but need
  // not come before the island is drawn.
  answered_->reset();
  const AgentIslandConsumeResult result = controller_.consume(output, true);
  // Done whatever the result was, because the stored answer was dropped for a refused output too.
  controller_.refreshInteractionActionability();
  // How long the island took to show what an agent did, beside the uptime of the event that caused it: to the
  // process log only, whatever log the coordinator reports its refusals to. An output a review or a handoff
  // holds back is not shown yet.
  if (result == AgentIslandConsumeResult::applied && !controller_.promptOverlay()) {
    const auto now = static_cast<std::uint64_t>(SystemClock::shared().uptime().count());
    const std::uint64_t origin = output.semanticOriginNanoseconds;
    // Nanoseconds become microseconds: an origin of 5,000,000 and a present of 7,500,000 give 2500
    // us. An origin later than the present gives 0, where the unsigned subtraction would wrap to a
    // huge number.
    Log::write("Agent Island shows a " + std::string(rawValue(output.kind)) + " output " +
               std::to_string(now >= origin ? (now - origin) / 1'000 : 0) + " us after its event (event at " +
               std::to_string(origin) + " ns)");
  }
}

void AgentIslandRuntimeCoordinator::perform(const AgentIslandAction& action) {
  if (stopped_) return;
  switch (action.kind) {
    case AgentIslandAction::Kind::answer:
      if (action.authority) performInteraction(*action.authority, InteractionEffect::answer, action.response);
      return;
    case AgentIslandAction::Kind::approve:
      // The response stays empty: an approval is bound by the digest inside its authority.
      if (action.authority) performInteraction(*action.authority, InteractionEffect::approve, {});
      return;
    case AgentIslandAction::Kind::cancel: {
      // The insertion is also the test: a second stop for the same run is dropped until
      // `requestStop()` has erased the entry.
      if (!action.runID || !inFlightCancels_.insert(*action.runID).second) return;
      launch([weak = weakFactory_.weakPtr(), runtime = runtime_, runID = *action.runID, log = dependencies_.log] {
        return requestStop(weak, runtime, runID, log);
      });
      return;
    }
  }
}

void AgentIslandRuntimeCoordinator::performInteraction(const PendingInteractionAuthority& authority,
                                                       InteractionEffect effect, std::string response) {
  // The effect is not part of the key, so an approval is also dropped while an answer under the
  // same authority is in flight. `carryOutInteraction()` erases the entry.
  if (!inFlightInteractions_.insert(authority).second) return;
  launch([weak = weakFactory_.weakPtr(), runtime = runtime_, authority, effect, response = std::move(response),
          now = dependencies_.now, log = dependencies_.log]() mutable {
    return carryOutInteraction(weak, runtime, authority, effect, std::move(response), now, log);
  });
}

namespace {

// Whether the runtime still holds the interaction as one that can be answered, as it was shown.
bool stillAnswerable(AgentIslandRuntime& runtime, const PendingInteractionAuthority& authority, Date now) {
  // A record that cannot be read counts as not answerable, so the interaction ends up disabled.
  try {
    const PendingInteractionRecord record = runtime.pendingInteraction(authority.interactionID);
    const auto durable = record.immutableAuthority();
    return durable && *durable == authority && record.state == ProviderInteractionState::acknowledged &&
           record.expiresAt > now;
  } catch (...) {
    return false;
  }
}

}  // namespace

// The parameters are values, because the coroutine outlives the call that started it and
// references could dangle. It reads the record again, since the interaction may have changed after
// it was shown, then hands the effect to the runtime and sorts a failure by how far it got.
Task<void> AgentIslandRuntimeCoordinator::carryOutInteraction(WeakPtr<AgentIslandRuntimeCoordinator> weak,
                                                              std::shared_ptr<AgentIslandRuntime> runtime,
                                                              PendingInteractionAuthority authority,
                                                              InteractionEffect effect, std::string response,
                                                              std::function<Date()> now,
                                                              std::function<void(std::string_view)> log) {
  using Reason = ConversationRuntimeError::Case;
  bool refused = false;
  // Tells a refusal by the checks below, which is final, from one by the runtime, after which the
  // interaction may still be open.
  bool reachedRuntime = false;
  std::shared_ptr<ProviderEffectAuthorization> authorization;
  try {
    const PendingInteractionRecord record = runtime->pendingInteraction(authority.interactionID);
    const auto durable = record.immutableAuthority();
    if (!durable || !(*durable == authority)) refuse(Reason::durableIdentityMismatch);
    // An expiry equal to the present already counts as expired.
    if (record.state != ProviderInteractionState::acknowledged || !(record.expiresAt > now())) {
      refuse(Reason::durableIdentityMismatch);
    }
    // Created only after the identity, state and expiry checks, so a null pointer further down
    // means that no effect was attempted.
    authorization = std::make_shared<ProviderEffectAuthorization>(Uuid::random(), authority.generation);
    if (effect == InteractionEffect::answer) {
      if (authority.kind != ProviderInteractionKind::question || record.kind != ProviderInteractionKind::question) {
        refuse(Reason::interactionKindMismatch);
      }
      // Set before the call and not after it, because the call may throw.
      reachedRuntime = true;
      co_await runtime->answerBound(authority.interactionID, authority, std::move(response), authorization);
    } else {
      if (authority.kind != ProviderInteractionKind::approval || record.kind != ProviderInteractionKind::approval) {
        refuse(Reason::interactionKindMismatch);
      }
      reachedRuntime = true;
      co_await runtime->approveBound(authority.interactionID, authority, authority.exactActionDigest, authorization);
    }
  } catch (...) {
    // Failures are only noted here, so that each one goes on to the shared ending that frees the
    // in-flight entry.
    refused = true;
  }
  // The reason is not shown: the runtime's outputs tell what became of the interaction. Only an effect that may
  // have reached the provider is cancelled (which interrupts the run); the runtime's definite refusal before it
  // leaves a question the runtime still holds answerable, so the user can answer it again.
  if (refused && authorization &&
      authorization->hasEntered(effect == InteractionEffect::answer ? ProviderEffectKind::answer
                                                                    : ProviderEffectKind::approve)) {
    authorization->cancel();
  } else if (refused && reachedRuntime && stillAnswerable(*runtime, authority, now())) {
    // Clearing the flag skips the disabling and the log line below. This applies to an approval as
    // well as to an answer.
    refused = false;
  }
  if (refused) {
    if (AgentIslandRuntimeCoordinator* self = weak.get()) {
      // The controller is reached only through a living coordinator. The log line needs neither,
      // since `log` is a copy.
      self->controller_.disabledInteractions().insert(authority);
      self->answered_->reset();
      self->controller_.refreshInteractionActionability();
    }
    log(refusedInteractionLine);
  }
  // Runs after success and refusal alike. After `stop()` the set is already empty and nothing is
  // erased.
  if (AgentIslandRuntimeCoordinator* self = weak.get()) self->inFlightInteractions_.erase(authority);
}

Task<void> AgentIslandRuntimeCoordinator::requestStop(WeakPtr<AgentIslandRuntimeCoordinator> weak,
                                                      std::shared_ptr<AgentIslandRuntime> runtime, AgentRunID runID,
                                                      std::function<void(std::string_view)> log) {
  bool failed = false;
  try {
    co_await runtime->interrupt(runID);
  } catch (...) {
    failed = true;
  }
  // A failed stop is only logged. The entry is erased either way, so the user can ask again.
  if (failed) log(unconfirmedStopLine);
  if (AgentIslandRuntimeCoordinator* self = weak.get()) self->inFlightCancels_.erase(runID);
}

void AgentIslandRuntimeCoordinator::launch(UniqueFunction<Task<void>()> operation) {
  const Uuid id = Uuid::random();
  CancellationSource cancellation;
  // Taken before the source is moved into the map, while the local variable still owns it.
  const CancellationToken token = cancellation.token();
  // Stored before the task can begin: both happen on the main executor, and spawn never runs inline.
  actionTasks_.emplace(id, std::move(cancellation));
  spawn(main_, runLaunched(weakFactory_.weakPtr(), id, token, std::move(operation)));
}

Task<void> AgentIslandRuntimeCoordinator::runLaunched(WeakPtr<AgentIslandRuntimeCoordinator> weak, Uuid id,
                                                      CancellationToken cancelled,
                                                      UniqueFunction<Task<void>()> operation) {
  // This pointer is good only up to the wait below, during which the coordinator may be destroyed;
  // the code after the wait asks `weak` again.
  AgentIslandRuntimeCoordinator* self = weak.get();
  if (self == nullptr) co_return;
  // Cancellation counts only before the start. The token is not handed to the operation, so one
  // that has begun runs to its end.
  if (cancelled.isCancelled() || self->stopped_) {
    self->actionTasks_.erase(id);
    co_return;
  }
  co_await operation();
  if (AgentIslandRuntimeCoordinator* still = weak.get()) still->actionTasks_.erase(id);
}

void AgentIslandRuntimeCoordinator::stop() {
  if (stopped_) return;
  // Set first, so that closures already posted to the main executor return at their own check. It
  // also makes a second call do nothing.
  stopped_ = true;
  // Called without the route's mutex, which the observers take: a removal that waited for a
  // running observer would deadlock if it were held.
  if (observerID_) runtime_->removeOutputObserver(*observerID_);
  observerID_.reset();
  if (changeObserverID_) runtime_->removeInteractionChangeObserver(*changeObserverID_);
  changeObserverID_.reset();
  {
    std::lock_guard guard(outputRoute_->mutex);
    outputRoute_->main = nullptr;
  }
  // Both callbacks are cleared before `invalidate()`, so nothing it does can come back into the
  // coordinator.
  controller_.onAction = nullptr;
  controller_.interactionActionability = nullptr;
  controller_.invalidate();
  // Holds back the tasks that have not begun. An answer already handed to the runtime still
  // completes.
  for (auto& [id, cancellation] : actionTasks_) cancellation.cancel();
  actionTasks_.clear();
  inFlightInteractions_.clear();
  inFlightCancels_.clear();
}

}  // namespace roridud
