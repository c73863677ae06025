/*
 * Takes ownership of one X selection on a connection of its own and then answers conversion
 * requests in a blocking loop. Ownership is claimed at a real server time, confirmed with the
 * server, and then reported through `ready`. The same time serves afterwards as the answer to
 * TIMESTAMP and as the bound below which requests are refused. The data is asked of `provide` at
 * each conversion to the offered type, not before.
 */
#include "platform/linux/x11/X11ClipboardFixtureOwner.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/linux/x11/X11SelectionNotify.hpp"
#include "platform/linux/x11/X11SelectionReader.hpp"
#include "platform/linux/x11/XcbConnect.hpp"

namespace roridud {

namespace {

// Replies and events from xcb are malloc'ed and belong to the caller, so they need free, not
// delete.
struct FixtureOwnerFree {
  void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T>
using FixtureOwnerReply = std::unique_ptr<T, FixtureOwnerFree>;

// Closes the connection on each way out of `serve`, failed connects included. The server then
// destroys the window and the selection loses its owner.
struct FixtureOwnerConnection {
  xcb_connection_t* connection = nullptr;
  ~FixtureOwnerConnection() {
    if (connection != nullptr) xcb_disconnect(connection);
  }
};

// Creates the atom when it does not exist yet, since the fixture may be the first client to use a
// name.
xcb_atom_t fixtureOwnerAtom(xcb_connection_t* connection, std::string_view name) {
  FixtureOwnerReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

bool X11ClipboardFixtureOwner::serve(const std::string& name, const std::string& type,
                                     const std::function<std::optional<Bytes>()>& provide,
                                     const std::function<void(std::int64_t)>& ready) {
  FixtureOwnerConnection owned;
  int screenNumber = 0;
  owned.connection = xcbConnect({}, &screenNumber);
  xcb_connection_t* c = owned.connection;
  if (xcb_connection_has_error(c) != 0) return false;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Walks to the screen the display name selects; running out of screens leaves rem at 0.
  for (int index = 0; index < screenNumber && screens.rem > 0; ++index) xcb_screen_next(&screens);
  if (screens.rem == 0) return false;

  const xcb_atom_t selection = fixtureOwnerAtom(c, name);
  const xcb_atom_t targets = fixtureOwnerAtom(c, "TARGETS");
  const xcb_atom_t timestamp = fixtureOwnerAtom(c, "TIMESTAMP");
  const xcb_atom_t lazyType = fixtureOwnerAtom(c, type);
  const xcb_atom_t stamp = fixtureOwnerAtom(c, "_RORIDUD_FIXTURE_TIME");
  if (selection == XCB_ATOM_NONE || lazyType == XCB_ATOM_NONE || stamp == XCB_ATOM_NONE) return false;

  const xcb_window_t window = xcb_generate_id(c);
  // Selected at creation, so that the property change below already raises the event that carries
  // the time.
  const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, 0, window, screens.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  // A real server time to own the selection at: the one of a property change on our own window.
  xcb_change_property(c, XCB_PROP_MODE_APPEND, window, stamp, XCB_ATOM_STRING, 8, 0, "");
  // Waiting for events does not send buffered requests; without this flush the loop below would
  // wait for an event nobody caused.
  xcb_flush(c);
  xcb_timestamp_t ownedAt = 0;
  while (ownedAt == 0) {
    FixtureOwnerReply<xcb_generic_event_t> event(xcb_wait_for_event(c));
    if (!event) return false;
    if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
      ownedAt = reinterpret_cast<xcb_property_notify_event_t*>(event.get())->time;
    }
  }
  xcb_set_selection_owner(c, window, selection, ownedAt);
  FixtureOwnerReply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
  // The server ignores a claim older than the selection's last change without reporting an error,
  // so asking for the owner is the way to know.
  if (!owner || owner->owner != window) return false;
  ready(X11SelectionReader::changeCountOf(window, ownedAt));

  // The maximum is in 4-byte units: 65535 of them make 262140 bytes.
  const std::uint64_t largestRequestBytes = std::uint64_t{xcb_get_maximum_request_length(c)} * 4;
  while (FixtureOwnerReply<xcb_generic_event_t> event{xcb_wait_for_event(c)}) {
    // Other events, the loss of the selection among them, are passed over; the loop ends when the
    // connection fails.
    if ((event->response_type & 0x7f) != XCB_SELECTION_REQUEST) continue;
    const auto& request = *reinterpret_cast<xcb_selection_request_event_t*>(event.get());
    // Obsolete requestors name no property: the target is the property then.
    const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    bool answered = false;
    if (request.selection == selection && (request.time == XCB_CURRENT_TIME || request.time >= ownedAt)) {
      if (request.target == targets) {
        const xcb_atom_t offered[] = {targets, timestamp, lazyType};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32, 3, offered);
        answered = true;
      } else if (request.target == timestamp) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &ownedAt);
        answered = true;
      } else if (request.target == lazyType) {
        const auto data = provide();
        // The 64 bytes leave room for the request's own header and padding. With a limit of
        // 262140, up to 262076 bytes of data are sent.
        if (data && data->size() + 64 <= largestRequestBytes) {
          xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, lazyType, 8,
                              static_cast<std::uint32_t>(data->size()), data->data());
          answered = true;
        }
      }
    }
    // Sent after the property is written, because the requestor reads the property once notified,
    // and sent for refusals too, so that the requestor is not left waiting.
    sendSelectionNotify(c, request, property, answered);
    xcb_flush(c);
  }
  return false;
}

}  // namespace roridud
