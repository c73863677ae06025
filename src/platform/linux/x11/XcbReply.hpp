#pragma once

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

namespace roridud {

struct XcbReplyFree {
  void operator()(void* reply) const noexcept { std::free(reply); }
};
template <class Reply>
using XcbReplyPointer = std::unique_ptr<Reply, XcbReplyFree>;

// How long the program waits for one reply of the X server. A server answers within milliseconds even on a busy
// machine; one that does not is serving another client's grab, for as long as that client likes.
inline constexpr std::chrono::milliseconds xcbReplyBound{3000};

// The reply to the request numbered `sequence` (a cookie's `.sequence`), or null when the server answered with an
// error, the connection broke, or no answer came within `bound`; a late answer is then discarded when it comes.
// xcb's typed *_reply functions wait without end, which would hold whichever thread asks (the main thread, for the
// frontmost application) while another client grabs the server.
// The waits are sliced so that a reply another thread of this connection read into xcb's queue is found promptly.
template <class Reply>
XcbReplyPointer<Reply> xcbReplyWithin(xcb_connection_t* connection, unsigned int sequence,
                                      std::chrono::milliseconds bound = xcbReplyBound) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds slice{20};
  if (xcb_flush(connection) <= 0) {
    xcb_discard_reply(connection, sequence);
    return nullptr;
  }
  const Clock::time_point deadline = Clock::now() + bound;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(connection, sequence, &reply, &error) != 0) {
      std::free(error);
      return XcbReplyPointer<Reply>(static_cast<Reply*>(reply));
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      xcb_discard_reply(connection, sequence);
      return nullptr;
    }
    pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
    (void)::poll(&readable, 1, static_cast<int>(std::min(left, slice).count()));
  }
}

}  // namespace roridud
