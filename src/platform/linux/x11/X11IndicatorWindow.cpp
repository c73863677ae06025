/*
 * Asks the X server whether windows are composited, and sets desktop and state properties on a
 * window given by its id. Each call opens a connection, waits for the server's replies and
 * disconnects again, also when connecting failed, since xcb hands back an object to release even
 * then.
 */
#include "platform/linux/x11/X11IndicatorWindow.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/linux/x11/XcbConnect.hpp"

namespace roridud {

namespace {

// Creates the atom if needed; a failed request gives XCB_ATOM_NONE, which the callers skip.
xcb_atom_t indicatorAtom(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

}  // namespace

bool X11IndicatorWindow::compositingManagerRunning(const std::string& displayName) {
  int screen = 0;
  xcb_connection_t* c = xcbConnect(displayName, &screen);
  bool running = false;
  if (xcb_connection_has_error(c) == 0) {
    // The selection is named after the screen number that connecting filled in: screen 0 gives
    // "_NET_WM_CM_S0".
    const xcb_atom_t selection = indicatorAtom(c, "_NET_WM_CM_S" + std::to_string(screen));
    if (selection != XCB_ATOM_NONE) {
      xcb_get_selection_owner_reply_t* owner =
          xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
      running = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
      std::free(owner);
    }
  }
  xcb_disconnect(c);
  return running;
}

void X11IndicatorWindow::declareOnEveryDesktop(std::uint32_t window, const std::string& displayName) {
  xcb_connection_t* c = xcbConnect(displayName);
  if (xcb_connection_has_error(c) == 0) {
    const xcb_atom_t desktop = indicatorAtom(c, "_NET_WM_DESKTOP");
    const xcb_atom_t state = indicatorAtom(c, "_NET_WM_STATE");
    std::vector<xcb_atom_t> states;
    for (const char* name : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                             "_NET_WM_STATE_SKIP_PAGER"}) {
      // A state whose atom could not be had is left out, so that XCB_ATOM_NONE does not get into
      // the list.
      if (const xcb_atom_t atom = indicatorAtom(c, name); atom != XCB_ATOM_NONE) states.push_back(atom);
    }
    const std::uint32_t everyDesktop = 0xFFFFFFFF;
    if (desktop != XCB_ATOM_NONE) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, desktop, XCB_ATOM_CARDINAL, 32, 1, &everyDesktop);
    }
    // The whole list is replaced: states set on the window before this call are gone unless they
    // are among these.
    if (state != XCB_ATOM_NONE) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, state, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(states.size()), states.data());
    }
    // A round trip, so that the properties are set before the connection goes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  xcb_disconnect(c);
}

}  // namespace roridud
