/*
 * Answers which application is in front and which windows are on screen by reading window
 * properties over one display connection. Each public query calls connect() first and gives
 * nullopt when that fails. frontmostApplication puts the active window into its result, and
 * desktopFileID later starts from that window. onScreenWindows gets its properties through
 * words(), which resolves their names through atom(). No answer is kept between calls, and the
 * properties of one list are read one after another, so windows may change in between.
 */
#include "platform/linux/x11/X11WindowServerSnapshot.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/linux/x11/X11ApplicationIdentity.hpp"
#include "platform/linux/x11/XcbReply.hpp"

namespace roridud {

// Does not create the atom when the name is unknown to the server. That case and a reply that
// never came both give XCB_ATOM_NONE.
xcb_atom_t X11WindowServerSnapshot::atom(std::string_view name) {
  auto cookie = xcb_intern_atom(x_.connection(), 1, static_cast<std::uint16_t>(name.size()), name.data());
  const auto reply = xcbReplyWithin<xcb_intern_atom_reply_t>(x_.connection(), cookie.sequence);
  return reply == nullptr ? xcb_atom_t{XCB_ATOM_NONE} : reply->atom;
}

// The 32-bit values of a property; none when it is missing or of another type.
std::optional<std::vector<std::uint32_t>> X11WindowServerSnapshot::words(xcb_window_t window,
                                                                         std::string_view property,
                                                                         xcb_atom_t type) {
  // The name is resolved on every call, so one property costs two round trips. At most 4096 values
  // are read.
  const xcb_atom_t name = atom(property);
  if (name == XCB_ATOM_NONE) return std::nullopt;
  auto cookie = xcb_get_property(x_.connection(), 0, window, name, type, 0, 4096);
  const auto reply = xcbReplyWithin<xcb_get_property_reply_t>(x_.connection(), cookie.sequence);
  if (reply == nullptr || reply->type != type || reply->format != 32) return std::nullopt;
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  return std::vector<std::uint32_t>(data, data + xcb_get_property_value_length(reply.get()) / 4);
}

// Needs both an active window and its process number; without either there is no answer, even if
// the window could be identified.
std::optional<FrontmostApplication> X11WindowServerSnapshot::frontmostApplication() {
  if (!x_.connect()) return std::nullopt;
  const auto active = x_.activeWindow();
  if (!active) return std::nullopt;
  const auto pid = x_.pidOf(*active);
  if (!pid) return std::nullopt;
  std::string identifier = x11ApplicationIdentifier(x_.connection(), *active, *pid);
  std::optional<std::string> bundleIdentifier;
  // An empty identifier is passed on as none, so that callers need to test for one case only.
  if (!identifier.empty()) bundleIdentifier = std::move(identifier);
  return FrontmostApplication{static_cast<std::int32_t>(*pid), std::move(bundleIdentifier), *active};
}

// Works only for a result that carries its window; the process number alone is not enough.
std::optional<std::string> X11WindowServerSnapshot::desktopFileID(const FrontmostApplication& application) {
  if (!application.activeWindow || !x_.connect()) return std::nullopt;
  return x11DesktopFileIdentifier(x_.connection(), *application.activeWindow);
}

// No connection or no stacking list gives nullopt, while a list whose windows are all left out
// gives an empty vector.
std::optional<std::vector<WindowListEntry>> X11WindowServerSnapshot::onScreenWindows() {
  if (!x_.connect()) return std::nullopt;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x_.connection())).data->root;
  auto stacking = words(root, "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
  if (!stacking) return std::nullopt;
  const auto currentDesktop = words(root, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
  const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
  const xcb_atom_t desktopType = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  const xcb_atom_t normalType = atom("_NET_WM_WINDOW_TYPE_NORMAL");
  const xcb_atom_t dialogType = atom("_NET_WM_WINDOW_TYPE_DIALOG");

  std::vector<WindowListEntry> windows;
  // The stacking list runs bottom to top.
  std::reverse(stacking->begin(), stacking->end());
  for (const std::uint32_t window : *stacking) {
    const auto state = words(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
    // A state that is missing or could not be read counts as not hidden.
    if (state && std::find(state->begin(), state->end(), hidden) != state->end()) continue;
    // A window without a desktop number stays in, as do all when the current desktop is unknown.
    const auto desktop = words(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
    // 0xFFFFFFFF is every workspace.
    if (desktop && !desktop->empty() && currentDesktop && !currentDesktop->empty() &&
        desktop->front() != 0xFFFFFFFFu && desktop->front() != currentDesktop->front()) {
      continue;
    }
    const auto types = words(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
    if (types && !types->empty() && types->front() == desktopType) continue;
    // A window that names no type counts as ordinary, and only the first type named is looked at:
    // a dock gets layer 1, a dialog layer 0.
    const bool ordinary = !types || types->empty() || types->front() == normalType || types->front() == dialogType;
    WindowListEntry entry;
    entry.windowNumber = window;
    entry.layer = ordinary ? 0 : 1;
    // A window without a process number is still listed, with the field left at its default.
    if (const auto pid = x_.pidOf(window)) entry.ownerProcessIdentifier = static_cast<std::int32_t>(*pid);
    windows.push_back(entry);
  }
  return windows;
}

}  // namespace roridud
