#pragma once

// What a test of a Qt window on a private X desktop asks of the X server while Qt's loop keeps running: the
// keyboard focus, the window manager's active window, whether a window is on screen; waiting for a condition,
// and letting whatever was already sent arrive.

#include <xcb/xcb.h>

#include <QApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>

#include "support/ProcessBudget.hpp"
#include "support/XTestTyping.hpp"

namespace roridud::testing {

inline xcb_window_t inputFocus(xcb_connection_t* c) {
  xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  const xcb_window_t window = reply ? reply->focus : 0;
  std::free(reply);
  return window;
}

inline std::optional<xcb_window_t> activeWindowOf(xcb_connection_t* c, xcb_window_t root) {
  const char name[] = "_NET_ACTIVE_WINDOW";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
  if (atom == nullptr) return std::nullopt;
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
  std::free(atom);
  std::optional<xcb_window_t> window;
  if (reply != nullptr && xcb_get_property_value_length(reply) >= 4) {
    window = *static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
  }
  std::free(reply);
  return window;
}

inline bool isViewable(xcb_connection_t* c, xcb_window_t window) {
  xcb_get_window_attributes_reply_t* reply =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
  const bool mapped = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(reply);
  return mapped;
}

// Runs Qt's loop until `condition` holds, for at most the process budget.
template <class Condition>
bool waitWhileQtRuns(Condition condition) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > std::chrono::milliseconds(processBudget).count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Long enough for anything already sent to arrive: a round trip to the server, then a while of Qt's events (a
// key that was going to act would have been handed over in that time).
inline void settleQt(xcb_connection_t* c) {
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < 400) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Asks the window manager to activate `window`, as a pager would.
inline void askToActivate(xcb_connection_t* c, xcb_window_t window) {
  const char name[] = "_NET_ACTIVE_WINDOW";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
  if (atom == nullptr) return;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = atom->atom;
  message.data.data32[0] = 2;  // a pager: no focus-stealing prevention
  std::free(atom);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(c);
}

// The user's own window, titled "the user's editor" and selecting `eventMask`: managed by the window manager,
// active and holding the keyboard; 0 when it never got there. openbox may map a window that appears while it is
// still starting without focusing it, so activation is asked for again while it has not happened.
inline xcb_window_t makeFocusedUserWindow(xcb_connection_t* c, std::uint32_t eventMask) {
  const xcb_window_t window = xcb_generate_id(c);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::uint32_t values[] = {screen->white_pixel, eventMask};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 100, 100, 600, 400, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  const char title[] = "the user's editor";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1,
                      title);
  xcb_map_window(c, window);
  xcb_flush(c);
  QElapsedTimer asked;
  const bool focused = waitWhileQtRuns([&] {
    if (activeWindowOf(c, screen->root) == window && inputFocus(c) == window) return true;
    if (!asked.isValid() || asked.elapsed() > 500) {
      askToActivate(c, window);
      asked.start();
    }
    return false;
  });
  return focused ? window : 0;
}

// `key` pressed and released while `modifiers` are held, through XTest on `display`.
inline void pressChord(const char* display, std::initializer_list<std::uint32_t> modifiers, std::uint32_t key) {
  for (const std::uint32_t held : modifiers) sendKeyEvents(display, held, {{XCB_KEY_PRESS}});
  sendKeyEvents(display, key, {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}});
  for (const std::uint32_t held : modifiers) sendKeyEvents(display, held, {{XCB_KEY_RELEASE}});
}

}  // namespace roridud::testing
