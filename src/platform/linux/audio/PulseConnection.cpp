/*
 * Wraps one libpulse context and its threaded main loop, and turns libpulse's asynchronous
 * requests into blocking calls with a time bound. A lookup puts a `PulseQuery` on the caller's
 * stack, starts an operation whose callback points at it, and sleeps in `waitLocked`. The callback
 * runs on the loop thread, copies the reply into the query, marks it finished and signals. The
 * loop lock guards this shared state, and the wait gives it up while asleep so that callbacks can
 * run. `connect` must come first, and the destructor undoes as many of its steps as were reached.
 */
#include "platform/linux/audio/PulseConnection.hpp"

#include <time.h>

#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "platform/linux/audio/PulseLibrary.hpp"

namespace roridud {

namespace {

struct PulseWaitDeadline {
  pa_threaded_mainloop* loop = nullptr;
  bool expired = false;
};

// Runs on the loop thread under the loop lock. The signal wakes every waiter on the loop, so each
// wait has its own flag to tell its deadline from somebody else's event.
void pulseWaitDeadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* deadline = static_cast<PulseWaitDeadline*>(userdata);
  deadline->expired = true;
  pulse().threaded_mainloop_signal(deadline->loop, 0);
}

// One query in flight: its answer, and whether libpulse finished it (the list callbacks end with eol).
template <class Answer>
struct PulseQuery {
  const PulseConnection* connection = nullptr;
  std::optional<Answer> answer;
  bool finished = false;
};

void pulseServerInfoArrived(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<PulseQuery<PulseServerDefaults>*>(userdata);
  // A failed request arrives with a null `info`: the query then finishes without an answer, which
  // callers can tell from a query that never finished.
  if (info != nullptr) {
    PulseServerDefaults defaults;
    if (info->default_sink_name != nullptr) defaults.sink = info->default_sink_name;
    if (info->default_source_name != nullptr) defaults.source = info->default_source_name;
    query->answer = std::move(defaults);
  }
  query->finished = true;
  query->connection->signal();
}

// Serves sinks and sources alike. libpulse calls it with eol 0 for a device and then once more
// with a nonzero eol, negative on an error such as an unknown name. Only that last call finishes
// the query, so an unknown device ends as finished with no answer.
template <class Info>
void pulseDeviceInfoArrived(pa_context*, const Info* info, int eol, void* userdata) {
  auto* query = static_cast<PulseQuery<PulseDeviceInfo>*>(userdata);
  if (eol != 0 || info == nullptr) {
    query->finished = true;
    query->connection->signal();
    return;
  }
  PulseDeviceInfo device;
  device.index = info->index;
  // The info belongs to libpulse and is valid only during the callback, hence the copy into a
  // string.
  device.name = info->name != nullptr ? info->name : "";
  device.sampleRate = static_cast<double>(info->sample_spec.rate);
  device.channels = info->sample_spec.channels;
  device.sampleFormatIsInt16 = info->sample_spec.format == PA_SAMPLE_S16LE;
  if (info->card != PA_INVALID_INDEX) device.card = info->card;
  // A compile-time choice, because `pa_sink_info` has no `monitor_of_sink` member; for a sink the
  // flag keeps its default of false.
  if constexpr (std::is_same_v<Info, pa_sink_info>) {
    device.suspended = info->state == PA_SINK_SUSPENDED;
  } else {
    device.suspended = info->state == PA_SOURCE_SUSPENDED;
    device.monitorOfSink = info->monitor_of_sink != PA_INVALID_INDEX;
  }
  query->answer = std::move(device);
}

using PulseProperties = std::vector<std::pair<std::string, std::string>>;

void pulseCardInfoArrived(pa_context*, const pa_card_info* info, int eol, void* userdata) {
  auto* query = static_cast<PulseQuery<PulseProperties>*>(userdata);
  if (eol != 0 || info == nullptr) {
    query->finished = true;
    query->connection->signal();
    return;
  }
  PulseProperties properties;
  // The iteration cursor has to start as null; libpulse advances it and returns a null key at the
  // end.
  void* state = nullptr;
  while (const char* key = pulse().proplist_iterate(info->proplist, &state)) {
    const char* value = pulse().proplist_gets(info->proplist, key);
    // A property whose value is not text yields null here; its key is kept with an empty value.
    properties.emplace_back(key, value != nullptr ? value : "");
  }
  query->answer = std::move(properties);
}

// Waits for a query's end, or for the connection's: a server that went away answers nothing more, and waiting out
// the bound would only spend the start's budget. An operation that cannot finish in time is cancelled so that its
// callback, which points at the caller's frame, can never run later.
template <class Answer>
bool pulseAwaitQuery(const PulseConnection& connection, pa_operation* operation, PulseQuery<Answer>& query,
                     std::chrono::nanoseconds bound) {
  // No operation means the request could not be sent, so no callback will come and waiting would
  // be useless. The caller sees the same false as for a timeout.
  if (operation == nullptr) return false;
  (void)connection.waitLocked([&] { return query.finished || !connection.isReadyLocked(); }, bound);
  // Judged by the query, not by why the wait ended: an answer that came just before the connection
  // failed still counts.
  const bool finished = query.finished;
  if (!finished) pulse().operation_cancel(operation);
  pulse().operation_unref(operation);
  return finished;
}

}  // namespace

// For example, 3 s and 5 ns give 3,000,000,005. The cast comes before the multiplication so that
// it is done in 64 unsigned bits.
std::uint64_t pulseMonotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

std::shared_ptr<PulseConnection> PulseConnection::connect(const std::string& clientName,
                                                          const std::optional<std::string>& server,
                                                          std::chrono::milliseconds bound, std::string* error) {
  if (!pulse().loaded) {
    if (error) *error = kLibraryMissing;
    return nullptr;
  }
  // The constructor is private, so `std::make_shared` cannot be used. From here on an early return
  // lets the destructor clean up whatever has been created.
  std::shared_ptr<PulseConnection> connection(new PulseConnection());
  connection->loop_ = pulse().threaded_mainloop_new();
  if (connection->loop_ == nullptr) {
    if (error) *error = "mainloop";
    return nullptr;
  }
  connection->context_ = pulse().context_new(pulse().threaded_mainloop_get_api(connection->loop_), clientName.c_str());
  if (connection->context_ == nullptr) {
    if (error) *error = "context";
    return nullptr;
  }
  // Registered before the loop thread starts, so no lock is needed yet and no state change is
  // missed.
  pulse().context_set_state_callback(connection->context_, stateChanged, connection.get());
  if (pulse().threaded_mainloop_start(connection->loop_) < 0) {
    if (error) *error = "mainloop_start";
    return nullptr;
  }
  // Tells the destructor that a loop thread exists, which it must lock out and then stop.
  connection->started_ = true;
  // Declared after `connection`, so on an early return the lock is released before the destructor
  // stops the loop.
  Lock lock(*connection);
  if (pulse().context_connect(connection->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    if (error) *error = connection->lastErrorLocked();
    return nullptr;
  }
  const bool ready = connection->waitLocked(
      [&] {
        const auto state = pulse().context_get_state(connection->context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      bound);
  // The wait also ends when the context fails. Still connecting at the bound gives
  // `kConnectTimedOut`; a refusal before it gives libpulse's own error text.
  if (!ready || pulse().context_get_state(connection->context_) != PA_CONTEXT_READY) {
    if (error) *error = ready ? connection->lastErrorLocked() : kConnectTimedOut;
    return nullptr;
  }
  return connection;
}

std::shared_ptr<PulseConnection> PulseConnection::reuseOrConnect(std::shared_ptr<PulseConnection>& cached,
                                                                 const std::string& clientName,
                                                                 const std::optional<std::string>& server,
                                                                 std::chrono::milliseconds bound, std::string* error) {
  if (cached) {
    bool ready = false;
    {
      Lock lock(*cached);
      ready = cached->isReadyLocked();
    }
    // Released outside its lock: the last owner's release stops the loop, which waits for the lock.
    if (!ready) cached.reset();
  }
  // After a failed attempt `cached` is empty, so the next call tries again.
  if (!cached) cached = connect(clientName, server, bound, error);
  return cached;
}

PulseConnection::~PulseConnection() {
  if (context_ != nullptr) {
    if (started_) pulse().threaded_mainloop_lock(loop_);
    // Cleared before the disconnect, whose own state change would otherwise call back into an
    // object being destroyed and report a lost server.
    pulse().context_set_state_callback(context_, nullptr, nullptr);
    pulse().context_disconnect(context_);
    pulse().context_unref(context_);
    if (started_) pulse().threaded_mainloop_unlock(loop_);
  }
  if (loop_ != nullptr) {
    // Must come after the unlock: stopping joins the loop thread, which needs the lock to finish.
    // For the same reason the destructor cannot run on that thread.
    if (started_) pulse().threaded_mainloop_stop(loop_);
    pulse().threaded_mainloop_free(loop_);
  }
}

void PulseConnection::stateChanged(pa_context* context, void* userdata) {
  auto* connection = static_cast<PulseConnection*>(userdata);
  pulse().threaded_mainloop_signal(connection->loop_, 0);
  if (!PA_CONTEXT_IS_GOOD(pulse().context_get_state(context)) && connection->onLost_) {
    // Moved out and cleared before the call, so it runs once and may install a successor. Its
    // captures are destroyed here on the loop thread, so they must not hold the last reference to
    // the connection.
    auto onLost = std::move(connection->onLost_);
    connection->onLost_ = nullptr;
    onLost();
  }
}

// A failure that has already happened is not replayed to a new handler; check `isReadyLocked`
// under the same lock.
void PulseConnection::setOnLostLocked(std::function<void()> onLost) { onLost_ = std::move(onLost); }

bool PulseConnection::isReadyLocked() const { return pulse().context_get_state(context_) == PA_CONTEXT_READY; }

bool PulseConnection::inLoopThread() const { return pulse().threaded_mainloop_in_thread(loop_) != 0; }

void PulseConnection::signal() const { pulse().threaded_mainloop_signal(loop_, 0); }

// libpulse's wait has no timeout of its own, so a timer event on the same loop supplies one.
// `done` runs on the calling thread with the lock held.
bool PulseConnection::waitLocked(const std::function<bool()>& done, std::chrono::nanoseconds bound) const {
  // Needed for more than speed: a condition that is already true may bring no further signal.
  if (done()) return true;
  PulseWaitDeadline deadline{loop_, false};
  pa_mainloop_api* api = pulse().threaded_mainloop_get_api(loop_);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
  // The timer takes an absolute time in microseconds: 500 ms becomes now plus 500,000, and a
  // negative bound becomes now, so it fires at once.
  pa_time_event* event = pulse().context_rttime_new(
      context_, pulse().rtclock_now() + static_cast<pa_usec_t>(micros > 0 ? micros : 0), pulseWaitDeadlinePassed, &deadline);
  while (!done() && !deadline.expired) pulse().threaded_mainloop_wait(loop_);
  // The timer points at `deadline` in this frame, so it is freed, still under the lock, before
  // returning.
  api->time_free(event);
  return done();
}

// True also for a failed or never connected stream, so the caller must look at the state. The
// stream's state callback has to call `signal()`, or a change goes unnoticed until the bound
// passes.
bool PulseConnection::waitStreamSettledLocked(pa_stream* stream, std::chrono::nanoseconds bound) const {
  return waitLocked(
      [stream] {
        const auto state = pulse().stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
      },
      bound);
}

std::optional<PulseServerDefaults> PulseConnection::serverDefaultsLocked(std::chrono::nanoseconds bound,
                                                                        bool* unanswered) const {
  PulseQuery<PulseServerDefaults> query{this, std::nullopt, false};
  if (!pulseAwaitQuery(*this, pulse().context_get_server_info(context_, pulseServerInfoArrived, &query), query, bound)) {
    // The flag is only ever raised, never cleared, so one flag can gather the outcome of several
    // queries.
    if (unanswered != nullptr) *unanswered = true;
    return std::nullopt;
  }
  return query.answer;
}

// An unknown sink and a silent server both come back as nothing here; `sourceInfoLocked` can tell
// them apart.
std::optional<PulseDeviceInfo> PulseConnection::sinkInfoLocked(const std::string& name,
                                                              std::chrono::nanoseconds bound) const {
  PulseQuery<PulseDeviceInfo> query{this, std::nullopt, false};
  auto* operation =
      pulse().context_get_sink_info_by_name(context_, name.c_str(), pulseDeviceInfoArrived<pa_sink_info>, &query);
  if (!pulseAwaitQuery(*this, operation, query, bound)) return std::nullopt;
  return query.answer;
}

std::optional<PulseDeviceInfo> PulseConnection::sourceInfoLocked(const std::string& name, std::chrono::nanoseconds bound,
                                                                bool* unanswered) const {
  PulseQuery<PulseDeviceInfo> query{this, std::nullopt, false};
  auto* operation =
      pulse().context_get_source_info_by_name(context_, name.c_str(), pulseDeviceInfoArrived<pa_source_info>, &query);
  if (!pulseAwaitQuery(*this, operation, query, bound)) {
    if (unanswered != nullptr) *unanswered = true;
    return std::nullopt;
  }
  return query.answer;
}

// The bound applies to each query, not to the whole: defaults, source and list can follow one
// another, so a bound of 1 s may take about 3 s.
PulseMicrophoneSource PulseConnection::microphoneSourceLocked(const std::optional<std::string>& requested,
                                                             std::chrono::nanoseconds bound) const {
  const char* variable = std::getenv("PULSE_SOURCE");
  // A variable that is set but empty counts as not set.
  const std::optional<std::string> named =
      variable != nullptr && *variable != '\0' ? std::optional<std::string>(variable) : std::nullopt;
  std::optional<std::string> name = requested ? requested : named;
  PulseMicrophoneSource found;
  if (!name) {
    if (auto defaults = serverDefaultsLocked(bound, &found.unanswered)) name = defaults->source;
  }
  if (!name || name->empty()) return found;
  std::optional<PulseDeviceInfo> device = sourceInfoLocked(*name, bound, &found.unanswered);
  if (!device || device->name.empty()) return found;
  // An empty `named` equals no name, so without PULSE_SOURCE every monitor is refused, even one
  // passed as `requested`. If the list query fails, the refusal stands and just carries no
  // alternative.
  if (device->monitorOfSink && device->name != named) return {std::nullopt, true, firstMicrophoneLocked(bound), false};
  return {std::move(device), false, std::nullopt, false};
}

// The first source of the server that is neither an output's monitor nor a null source.
std::optional<std::string> PulseConnection::firstMicrophoneLocked(std::chrono::nanoseconds bound) const {
  PulseQuery<std::string> query{this, std::nullopt, false};
  auto* operation = pulse().context_get_source_info_list(
      context_,
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* found = static_cast<PulseQuery<std::string>*>(userdata);
        if (eol != 0 || info == nullptr) {
          found->finished = true;
          found->connection->signal();
          return;
        }
        // A null source records silence for ever: it serves no more than a monitor does.
        const bool silent =
            info->driver != nullptr && std::string_view(info->driver).find("null-source") != std::string_view::npos;
        // The first match is kept while the list runs on to its end: monitor, null source, A, B
        // gives A.
        if (!found->answer && info->monitor_of_sink == PA_INVALID_INDEX && !silent && info->name != nullptr &&
            *info->name != 0) {
          found->answer = info->name;
        }
      },
      &query);
  // A list cut off by the bound yields nothing, even if a match had already been seen.
  if (!pulseAwaitQuery(*this, operation, query, bound)) return std::nullopt;
  return query.answer;
}

std::optional<std::vector<std::pair<std::string, std::string>>> PulseConnection::cardPropertiesLocked(
    std::uint32_t index, std::chrono::nanoseconds bound) const {
  PulseQuery<PulseProperties> query{this, std::nullopt, false};
  auto* operation = pulse().context_get_card_info_by_index(context_, index, pulseCardInfoArrived, &query);
  // An unknown card gives nothing, as a timeout does; a known card without properties gives an
  // empty list.
  if (!pulseAwaitQuery(*this, operation, query, bound)) return std::nullopt;
  return query.answer;
}

// The context keeps one error code, so read it under the same lock as the failed call, before
// another call replaces it.
std::string PulseConnection::lastErrorLocked() const { return pulse().strerror(pulse().context_errno(context_)); }

bool PulseConnection::lastErrorIsLocked(int code) const { return pulse().context_errno(context_) == code; }

// Keeps the bare loop pointer, so the connection must outlive the lock. Not for the loop thread,
// whose callbacks already hold it.
PulseConnection::Lock::Lock(const PulseConnection& connection) : loop_(connection.loop_) {
  pulse().threaded_mainloop_lock(loop_);
}

PulseConnection::Lock::~Lock() { pulse().threaded_mainloop_unlock(loop_); }

}  // namespace roridud
