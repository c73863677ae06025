/*
 * Keeps one X connection and asks the server which window is active and which process ID a window
 * carries. A successful connect() has to come first, since it fills in the root window and the two
 * atoms that the lookups send. Both lookups go through one helper that reads a single 32-bit
 * property value, and a null reply becomes an empty result.
 */
#include "platform/linux/x11/XcbActiveWindow.hpp"

#include "platform/linux/x11/XcbConnect.hpp"
#include "platform/linux/x11/XcbReply.hpp"

namespace roridud {

XcbActiveWindow::~XcbActiveWindow() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

xcb_atom_t XcbActiveWindow::internAtom(std::string_view name) {
  // The 0 makes the server create a name it does not have yet, so XCB_ATOM_NONE means a failed
  // request, not an absent window manager.
  auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data());
  const auto reply = xcbReplyWithin<xcb_intern_atom_reply_t>(connection_, cookie.sequence);
  return reply == nullptr ? xcb_atom_t{XCB_ATOM_NONE} : reply->atom;
}

bool XcbActiveWindow::connect() {
  if (connection_ != nullptr && xcb_connection_has_error(connection_) == 0) return true;
  // xcb keeps a broken connection allocated until it is disconnected.
  if (connection_ != nullptr) xcb_disconnect(connection_);
  int screenNumber = 0;
  connection_ = xcbConnect(display_, &screenNumber);
  if (xcb_connection_has_error(connection_) != 0) return false;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  // Screen number 1 steps once, to the second root.
  for (int index = 0; index < screenNumber && screens.rem > 0; ++index) xcb_screen_next(&screens);
  if (screens.rem == 0) return false;
  root_ = screens.data->root;
  activeWindowAtom_ = internAtom("_NET_ACTIVE_WINDOW");
  pidAtom_ = internAtom("_NET_WM_PID");
  return activeWindowAtom_ != XCB_ATOM_NONE && pidAtom_ != XCB_ATOM_NONE;
}

std::optional<std::uint32_t> XcbActiveWindow::cardinalProperty(xcb_window_t window, xcb_atom_t property,
                                                               xcb_atom_t type) {
  auto cookie = xcb_get_property(connection_, 0, window, property, type, 0, 1);
  const auto reply = xcbReplyWithin<xcb_get_property_reply_t>(connection_, cookie.sequence);
  if (reply == nullptr) return std::nullopt;
  // An unset property still gets a reply, with type None and format 0. The length asked for counts
  // 4-byte units, this one bytes.
  if (reply->type != type || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

std::optional<xcb_window_t> XcbActiveWindow::activeWindow() {
  const auto active = cardinalProperty(root_, activeWindowAtom_, XCB_ATOM_WINDOW);
  if (!active || *active == XCB_NONE) return std::nullopt;
  return *active;
}

std::optional<std::uint32_t> XcbActiveWindow::pidOf(xcb_window_t window) {
  return cardinalProperty(window, pidAtom_, XCB_ATOM_CARDINAL);
}

}  // namespace roridud
