#pragma once

#include <pulse/pulseaudio.h>

namespace roridud {

// The libpulse functions the adapters call, each under its name without the "pa_" prefix.
#define RORIDUD_PULSE_FUNCTIONS(X) \
  X(context_connect) X(context_disconnect) X(context_errno) X(context_get_card_info_by_index) X(context_get_server_info) \
  X(context_get_sink_info_by_name) X(context_get_source_info_by_name) X(context_get_source_info_list) X(context_get_state) X(context_new) \
  X(context_rttime_new) X(context_rttime_restart) X(context_set_state_callback) X(context_set_subscribe_callback) \
  X(context_subscribe) X(context_unref) X(operation_cancel) X(operation_unref) X(proplist_gets) X(proplist_iterate) X(rtclock_now) \
  X(stream_connect_playback) X(stream_connect_record) X(stream_cork) X(stream_disconnect) X(stream_drop) \
  X(stream_flush) X(stream_get_latency) X(stream_get_state) X(stream_get_timing_info) X(stream_is_suspended) \
  X(stream_new) X(stream_peek) X(stream_readable_size) X(stream_set_moved_callback) X(stream_set_read_callback) \
  X(stream_set_state_callback) X(stream_set_suspended_callback) X(stream_set_write_callback) X(stream_unref) \
  X(stream_update_timing_info) X(stream_writable_size) X(stream_write) X(strerror) X(threaded_mainloop_free) \
  X(threaded_mainloop_get_api) X(threaded_mainloop_in_thread) X(threaded_mainloop_lock) X(threaded_mainloop_new) \
  X(threaded_mainloop_signal) X(threaded_mainloop_start) X(threaded_mainloop_stop) X(threaded_mainloop_unlock) \
  X(threaded_mainloop_wait) X(usec_to_bytes)

// libpulse (with its eleven codec and helper libraries) is opened at the first connection, or earlier by
// `preparePulseLibrary` on a thread of its own, rather than mapped and relocated by the dynamic loader before
// `main`. `loaded` is false when the library or one of its functions is missing: no connection is then made, and
// every other member is only called on a connection.
struct PulseLibrary {
#define RORIDUD_PULSE_SLOT(name) decltype(&pa_##name) name = nullptr;
  RORIDUD_PULSE_FUNCTIONS(RORIDUD_PULSE_SLOT)
#undef RORIDUD_PULSE_SLOT
  bool loaded = false;
};

const PulseLibrary& pulse();

}  // namespace roridud
