#pragma once

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <optional>

namespace roridud {

// How long a thread that dispatches `bus` may wait in poll(): until the connection's own next deadline (an absolute
// CLOCK_MONOTONIC time in microseconds), at most `longestMilliseconds`, or without end (-1) when it has none.
inline int sdBusPollMilliseconds(sd_bus* bus, int longestMilliseconds) {
  std::uint64_t deadline = UINT64_MAX;
  if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t nowMicroseconds =
      static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
  if (deadline <= nowMicroseconds) return 0;
  return static_cast<int>(
      std::min<std::uint64_t>((deadline - nowMicroseconds + 999) / 1000, static_cast<std::uint64_t>(longestMilliseconds)));
}

// Ends a connection without flushing what it still has to send, which waits on a bus that may never answer.
inline void sdBusCloseWithoutFlush(sd_bus* bus) {
  if (bus == nullptr) return;
  sd_bus_close(bus);
  sd_bus_unref(bus);
}

// Dispatches `bus` until `done()` holds, waiting in poll() on the connection, its own next deadline, `deadline`
// (none: no bound) and `wake` (-1: none). Returns 1 once done; -ETIMEDOUT when the deadline passed, -ECANCELED when
// `wake` became readable, a negative errno when the connection failed.
template <typename Done>
int sdBusDispatchUntil(sd_bus* bus, int wake, std::optional<std::chrono::steady_clock::time_point> deadline, Done&& done) {
  using Clock = std::chrono::steady_clock;
  while (true) {
    int processed = 0;
    while ((processed = sd_bus_process(bus, nullptr)) > 0) {
      if (done()) return 1;
    }
    if (processed < 0) return processed;
    if (done()) return 1;
    const int events = sd_bus_get_events(bus);
    if (events < 0) return events;
    int timeout = sdBusPollMilliseconds(bus, INT_MAX);
    // The bound is kept here as well as in the connection's deadline: sd-bus does not always report an
    // asynchronous call's timeout as the connection's next deadline, and a poll without one would wait for ever.
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return -ETIMEDOUT;
      const int bounded = static_cast<int>(std::min<long long>(left, INT_MAX));
      timeout = timeout < 0 ? bounded : std::min(timeout, bounded);
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {wake, POLLIN, 0}};
    if (::poll(fds, wake >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return -errno;
    if (wake >= 0 && fds[1].revents != 0) return -ECANCELED;
  }
}

// Waits until the started `bus` has completed its greeting. sd-bus's own calls wait for it up to the 90 s of its
// authentication timeout, whatever their call timeout, and nothing can end that wait: a bus that accepts the
// connection and never answers would hold the caller. True once it is ready; false when the connection failed,
// `wake` (-1: none) became readable, or `boundMilliseconds` passed (negative: no bound).
inline bool sdBusAwaitReady(sd_bus* bus, int wake, int boundMilliseconds) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (boundMilliseconds >= 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMilliseconds);
  return sdBusDispatchUntil(bus, wake, deadline, [bus] { return sd_bus_is_ready(bus) > 0; }) == 1;
}

// Sends `call` on the ready `bus` and waits for its reply, at most `timeoutMicroseconds`, unless `wake` becomes
// readable first: sd-bus's own synchronous calls cannot be ended, so a thread asked to stop while the bus holds its
// call would be held to the call's timeout, and whoever joins it with it. Returns 1 with `*reply` owned by the
// caller; a negative errno otherwise (-ETIMEDOUT unanswered, -ECANCELED woken, the error's own for an error reply,
// which fills `error`).
inline int sdBusCallUnlessWoken(sd_bus* bus, sd_bus_message* call, int wake, std::uint64_t timeoutMicroseconds,
                                sd_bus_error* error, sd_bus_message** reply) {
  struct Pending {
    sd_bus_message* reply = nullptr;
    static int take(sd_bus_message* message, void* userdata, sd_bus_error*) {
      static_cast<Pending*>(userdata)->reply = sd_bus_message_ref(message);
      return 0;
    }
  } pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(timeoutMicroseconds);
  sd_bus_slot* slot = nullptr;
  int result = sd_bus_call_async(bus, &slot, call, &Pending::take, &pending, timeoutMicroseconds);
  if (result < 0) return result;
  result = sdBusDispatchUntil(bus, wake, deadline, [&pending] { return pending.reply != nullptr; });
  // Unreferencing the slot of an unanswered call drops it: a late reply finds no one.
  sd_bus_slot_unref(slot);
  if (pending.reply == nullptr) return result < 0 ? result : -EIO;
  if (sd_bus_message_is_method_error(pending.reply, nullptr) > 0) {
    result = -sd_bus_message_get_errno(pending.reply);
    (void)sd_bus_error_copy(error, sd_bus_message_get_error(pending.reply));
    sd_bus_message_unref(pending.reply);
    return result < 0 ? result : -EIO;
  }
  *reply = pending.reply;
  return 1;
}

}  // namespace roridud
