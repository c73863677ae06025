#pragma once

#include <xcb/xcb.h>

namespace roridud {

// Tells the requestor of a conversion that it is done: the answer is in `property`, or refused when `answered` is
// false (the property is then None, as the selection protocol asks). Every owner of a selection sends this once
// per request, whatever it did with it; the caller flushes.
inline void sendSelectionNotify(xcb_connection_t* connection, const xcb_selection_request_event_t& request,
                                xcb_atom_t property, bool answered) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = answered ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  xcb_send_event(connection, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
}

}  // namespace roridud
