#pragma once

#include <poll.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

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

// Waits until the started `bus` has completed its greeting. sd-bus's own calls wait for it up to the 90 s of its
// authentication timeout, whatever their call timeout, and nothing can end that wait: a bus that accepts the
// connection and never answers would hold the caller. True once it is ready; false when the connection failed,
// `wake` (-1: none) became readable, or `boundMilliseconds` passed (negative: no bound).
inline bool sdBusAwaitReady(sd_bus* bus, int wake, int boundMilliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(boundMilliseconds, 0));
  while (true) {
    int processed = 0;
    while ((processed = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (processed < 0) return false;
    if (sd_bus_is_ready(bus) > 0) return true;
    const int events = sd_bus_get_events(bus);
    if (events < 0) return false;
    int timeout = sdBusPollMilliseconds(bus, INT_MAX);
    if (boundMilliseconds >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {wake, POLLIN, 0}};
    if (::poll(fds, wake >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return false;
    if (wake >= 0 && fds[1].revents != 0) return false;
  }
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
  using Clock = std::chrono::steady_clock;
  // The call's bound is kept here too: sd-bus does not always report an asynchronous call's timeout as the
  // connection's next deadline, and a poll without one would wait for ever.
  const auto deadline = Clock::now() + std::chrono::microseconds(timeoutMicroseconds);
  sd_bus_slot* slot = nullptr;
  int result = sd_bus_call_async(bus, &slot, call, &Pending::take, &pending, timeoutMicroseconds);
  if (result < 0) return result;
  while (pending.reply == nullptr) {
    result = sd_bus_process(bus, nullptr);
    if (result < 0) break;
    if (result > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count() + 1;
    if (left <= 0) {
      result = -ETIMEDOUT;
      break;
    }
    const int events = sd_bus_get_events(bus);
    if (events < 0) {
      result = events;
      break;
    }
    int timeout = sdBusPollMilliseconds(bus, INT_MAX);
    timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {wake, POLLIN, 0}};
    if (::poll(fds, wake >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
      result = -errno;
      break;
    }
    if (wake >= 0 && fds[1].revents != 0) {
      result = -ECANCELED;
      break;
    }
  }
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
