#include "platform/linux/PulseDefaultOutputRouteListener.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>

#include "platform/linux/PulseConnection.hpp"

namespace roridud {

// Shared with the loop thread's callbacks; guarded by the loop lock.
struct PulseDefaultOutputRouteListener::State {
  PulseConnection* connection = nullptr;
  std::function<void()> callback;
  std::optional<std::string> defaultSink;
  bool subscribed = false;
  bool subscribeFinished = false;
  bool subscribeSucceeded = false;
};

namespace {

using ListenerState = PulseDefaultOutputRouteListener::State;

constexpr std::chrono::seconds kPulseRouteListenerBound{2};

void pulseListenerSubscribed(pa_context*, int success, void* userdata) {
  auto* state = static_cast<ListenerState*>(userdata);
  state->subscribeFinished = true;
  state->subscribeSucceeded = success != 0;
  state->connection->signal();
}

void pulseListenerServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
  auto* state = static_cast<ListenerState*>(userdata);
  if (!state->subscribed || info == nullptr) return;
  std::optional<std::string> sink;
  if (info->default_sink_name != nullptr) sink = info->default_sink_name;
  if (sink == state->defaultSink) return;
  state->defaultSink = std::move(sink);
  if (state->callback) state->callback();
}

void pulseListenerEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* userdata) {
  auto* state = static_cast<ListenerState*>(userdata);
  if (!state->subscribed) return;
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  if (facility != PA_SUBSCRIPTION_EVENT_SERVER && facility != PA_SUBSCRIPTION_EVENT_SINK) return;
  if (pa_operation* operation = pa_context_get_server_info(context, pulseListenerServerInfo, state)) {
    pa_operation_unref(operation);
  }
}

}  // namespace

PulseDefaultOutputRouteListener::PulseDefaultOutputRouteListener(std::optional<std::string> server)
    : server_(std::move(server)) {}

PulseDefaultOutputRouteListener::~PulseDefaultOutputRouteListener() { stop(); }

std::optional<AudioOutputRouteListenerError> PulseDefaultOutputRouteListener::start(
    std::function<void()> onDefaultOutputChange) {
  using Kind = AudioOutputRouteListenerError::Kind;
  std::lock_guard guard(mutex_);
  if (state_) return AudioOutputRouteListenerError{Kind::alreadyStarted, 0};
  std::string error;
  auto connection = PulseConnection::connect("roridud-output-route-listener", server_, kPulseRouteListenerBound, &error);
  if (!connection) return AudioOutputRouteListenerError{Kind::system, -PA_ERR_CONNECTIONREFUSED};
  auto state = std::make_shared<State>();
  state->connection = connection.get();
  PulseConnection::Lock lock(*connection);
  if (auto defaults = connection->serverDefaultsLocked(kPulseRouteListenerBound)) state->defaultSink = defaults->sink;
  pa_context_set_subscribe_callback(connection->context(), pulseListenerEvent, state.get());
  pa_operation* operation =
      pa_context_subscribe(connection->context(),
                           static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
                           pulseListenerSubscribed, state.get());
  const bool finished = operation != nullptr &&
                        connection->waitLocked([&] { return state->subscribeFinished; }, kPulseRouteListenerBound);
  if (operation != nullptr) {
    if (!finished) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  if (!finished || !state->subscribeSucceeded) {
    pa_context_set_subscribe_callback(connection->context(), nullptr, nullptr);
    return AudioOutputRouteListenerError{Kind::system, -pa_context_errno(connection->context())};
  }
  state->callback = std::move(onDefaultOutputChange);
  state->subscribed = true;
  state_ = std::move(state);
  connection_ = std::move(connection);
  return std::nullopt;
}

void PulseDefaultOutputRouteListener::stop() {
  std::shared_ptr<PulseConnection> connection;
  std::shared_ptr<State> state;
  {
    std::lock_guard guard(mutex_);
    connection = std::move(connection_);
    state = std::move(state_);
  }
  if (!connection) return;
  {
    PulseConnection::Lock lock(*connection);
    state->subscribed = false;
    state->callback = nullptr;
    pa_context_set_subscribe_callback(connection->context(), nullptr, nullptr);
  }
  // Dropping the connection disconnects the context, so no query started by an event can answer into `state`.
  connection.reset();
}

}  // namespace roridud
