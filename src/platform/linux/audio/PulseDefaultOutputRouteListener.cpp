/*
 * Watches the server's default sink over its own connection and calls back when the name changes.
 * Loop thread callbacks turn subscription events into server info queries and compare each answer
 * with the last name in State. Losing the connection raises `lost_`, on which the reconnecting
 * thread drops the old connection and repeats `subscribe` until it succeeds. `stop` joins that
 * thread before it detaches the callbacks.
 */
#include "platform/linux/audio/PulseDefaultOutputRouteListener.hpp"

#include <chrono>

#include "platform/linux/audio/PulseConnection.hpp"
#include "platform/linux/audio/PulseLibrary.hpp"

namespace roridud {

// Shared with the loop thread's callbacks; guarded by the loop lock.
struct PulseDefaultOutputRouteListener::State {
  // Not owning: the state does not keep its connection alive.
  PulseConnection* connection = nullptr;
  std::function<void()> callback;
  std::optional<std::string> defaultSink;
  // Gates the event and server info callbacks; set once the subscription is confirmed, cleared on
  // loss and by `stop`.
  bool subscribed = false;
  bool subscribeFinished = false;
  bool subscribeSucceeded = false;
};

namespace {

using ListenerState = PulseDefaultOutputRouteListener::State;

// Given to each step of `subscribe` separately, not to their sum; `stop` may have to sit out a
// running attempt.
constexpr std::chrono::seconds kPulseRouteListenerBound{2};

void pulseListenerSubscribed(pa_context*, int success, void* userdata) {
  auto* state = static_cast<ListenerState*>(userdata);
  // Kept apart from success, so that a refusal ends the wait in `subscribe` at once instead of
  // running into the bound.
  state->subscribeFinished = true;
  state->subscribeSucceeded = success != 0;
  state->connection->signal();
}

void pulseListenerServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* state = static_cast<ListenerState*>(userdata);
  // An answer may arrive after the connection was lost; libpulse passes a null `info` when the
  // query failed.
  if (!state->subscribed || info == nullptr) return;
  std::optional<std::string> sink;
  if (info->default_sink_name != nullptr) sink = info->default_sink_name;
  // Sink events also come for volume changes and other sinks: with "a" stored and "a" answered
  // nothing happens, while "b" or no name at all calls back.
  if (sink == state->defaultSink) return;
  state->defaultSink = std::move(sink);
  if (state->callback) state->callback();
}

void pulseListenerEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
  auto* state = static_cast<ListenerState*>(userdata);
  if (!state->subscribed) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SERVER && facility != PA_SUBSCRIPTION_EVENT_SINK) return;
  // The answer comes later on the loop thread; the unref gives up only this reference and does not
  // cancel the query.
  if (pa_operation* operation = pulse().context_get_server_info(context, pulseListenerServerInfo, state)) {
    pulse().operation_unref(operation);
  }
}

}  // namespace

PulseDefaultOutputRouteListener::PulseDefaultOutputRouteListener(std::optional<std::string> server)
    : server_(std::move(server)) {}

PulseDefaultOutputRouteListener::~PulseDefaultOutputRouteListener() { stop(); }

std::optional<AudioOutputRouteListenerError> PulseDefaultOutputRouteListener::subscribe(
    std::shared_ptr<PulseConnection>& connection, std::shared_ptr<State>& state) {
  using Kind = AudioOutputRouteListenerError::Kind;
  std::string error;
  connection = PulseConnection::connect("roridud-output-route-listener", server_, kPulseRouteListenerBound, &error);
  // `connection` stays null here, which is how `start` tells an unreachable server from a refused
  // subscription.
  if (!connection) return AudioOutputRouteListenerError{Kind::system, -PA_ERR_CONNECTIONREFUSED};
  state = std::make_shared<State>();
  state->connection = connection.get();
  PulseConnection::Lock lock(*connection);
  // The name to compare the first event with. If the query fails it stays empty, and the first
  // answer that names a sink counts as a change.
  if (auto defaults = connection->serverDefaultsLocked(kPulseRouteListenerBound)) state->defaultSink = defaults->sink;
  pulse().context_set_subscribe_callback(connection->context(), pulseListenerEvent, state.get());
  pa_operation* operation =
      pulse().context_subscribe(connection->context(),
                           static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
                           pulseListenerSubscribed, state.get());
  const bool finished = operation != nullptr &&
                        connection->waitLocked([&] { return state->subscribeFinished; }, kPulseRouteListenerBound);
  if (operation != nullptr) {
    // After a timeout the confirmation must not arrive later, when the caller may have released
    // `state`.
    if (!finished) pulse().operation_cancel(operation);
    pulse().operation_unref(operation);
  }
  if (!finished || !state->subscribeSucceeded) {
    pulse().context_set_subscribe_callback(connection->context(), nullptr, nullptr);
    return AudioOutputRouteListenerError{Kind::system, -pulse().context_errno(connection->context())};
  }
  state->subscribed = true;
  // The server going away vanishes the default sink; the reconnecting thread takes it from there.
  connection->setOnLostLocked([this, raw = state.get()] {
    raw->subscribed = false;
    auto callback = raw->callback;
    raw->defaultSink.reset();
    // Not under `mutex_` (the reconnecting thread takes a loop lock while holding it): the thread looks at the
    // flag at least every 0.2 s.
    lost_ = true;
    wake_.notify_all();
    if (callback) callback();
  });
  return std::nullopt;
}

std::optional<AudioOutputRouteListenerError> PulseDefaultOutputRouteListener::start(
    std::function<void()> onDefaultOutputChange) {
  using Kind = AudioOutputRouteListenerError::Kind;
  std::lock_guard guard(mutex_);
  // While a server is being waited for `state_` is empty, so the running thread is what shows that
  // the listener has started.
  if (state_ || reconnector_.joinable()) return AudioOutputRouteListenerError{Kind::alreadyStarted, 0};
  std::shared_ptr<PulseConnection> connection;
  std::shared_ptr<State> state;
  const auto error = subscribe(connection, state);
  // A server that is not there yet is waited for as one that went away: the program may start before it.
  const bool unreachable = error && !connection;
  if (error && !unreachable) return error;
  if (!unreachable) {
    // The subscription is already live, so the loop thread may be reading `callback`.
    PulseConnection::Lock lock(*connection);
    state->callback = onDefaultOutputChange;
  }
  callback_ = std::move(onDefaultOutputChange);
  state_ = std::move(state);
  connection_ = std::move(connection);
  lost_ = unreachable;
  stopping_ = false;
  reconnector_ = std::thread([this] { reconnectWhileLost(); });
  return std::nullopt;
}

void PulseDefaultOutputRouteListener::reconnectWhileLost() {
  std::unique_lock guard(mutex_);
  for (;;) {
    while (!stopping_ && !lost_) wake_.wait_for(guard, std::chrono::milliseconds(200));
    if (stopping_) return;
    // Cleared before connecting, so that a loss of the new connection raises it again and the next
    // round sees it.
    lost_ = false;
    // The dead connection is released here, off its own loop thread.
    std::shared_ptr<PulseConnection> dead = std::move(connection_);
    std::shared_ptr<State> deadState = std::move(state_);
    const auto callback = callback_;
    // `subscribe` can take seconds; without the unlock `stop` could not even set `stopping_`.
    guard.unlock();
    // The connection goes before the state, because its callbacks hold a raw pointer to the state.
    dead.reset();
    deadState.reset();
    // Until the server is back: a new connection every 0.2 s.
    std::shared_ptr<PulseConnection> connection;
    std::shared_ptr<State> state;
    for (;;) {
      if (!subscribe(connection, state)) break;
      connection.reset();
      guard.lock();
      // Only `stop` cuts the pause short; any other wake-up leaves the predicate false.
      wake_.wait_for(guard, std::chrono::milliseconds(200), [&] { return stopping_; });
      const bool stop = stopping_;
      guard.unlock();
      if (stop) return;
    }
    {
      PulseConnection::Lock lock(*connection);
      state->callback = callback;
    }
    guard.lock();
    // `stop` may have begun during `subscribe`. It is then waiting in `join`, so the new
    // connection is not stored.
    if (stopping_) {
      guard.unlock();
      {
        PulseConnection::Lock lock(*connection);
        connection->setOnLostLocked(nullptr);
      }
      return;
    }
    connection_ = std::move(connection);
    state_ = std::move(state);
    guard.unlock();
    // Called even if the sink has the same name as before, since the loss was reported as a
    // vanished default. `mutex_` is released meanwhile.
    if (callback) callback();
    guard.lock();
  }
}

void PulseDefaultOutputRouteListener::stop() {
  std::shared_ptr<PulseConnection> connection;
  std::shared_ptr<State> state;
  std::thread reconnector;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    // Moved out so that the join happens without `mutex_`, which the thread needs to see
    // `stopping_`.
    reconnector = std::move(reconnector_);
  }
  wake_.notify_all();
  if (reconnector.joinable()) reconnector.join();
  {
    // With the thread joined, nothing refills `connection_` behind this.
    std::lock_guard guard(mutex_);
    connection = std::move(connection_);
    state = std::move(state_);
    callback_ = nullptr;
  }
  // Empty when the listener never started, was already stopped, or was still waiting for a server.
  if (!connection) return;
  {
    // The loop thread runs its callbacks under this lock, so none is halfway through while they
    // are detached.
    PulseConnection::Lock lock(*connection);
    state->subscribed = false;
    state->callback = nullptr;
    connection->setOnLostLocked(nullptr);
    pulse().context_set_subscribe_callback(connection->context(), nullptr, nullptr);
  }
  // Dropping the connection disconnects the context, so no query started by an event can answer into `state`.
  connection.reset();
}

}  // namespace roridud
