/*
 * Reads and changes the active window, and listens for a global shortcut and for desktop changes.
 * Two connections keep these apart: queries and activation share `active_` under `mutex_`, while
 * `listener_` is set up by `grabShortcut` and then read by a thread of its own. Both callbacks run
 * on that thread. The destructor wakes it through `wakeFD_` and joins it before it closes what the
 * thread uses.
 */
#include "platform/linux/x11/X11IslandFocus.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/linux/x11/XcbConnect.hpp"

namespace roridud {

namespace {

constexpr xcb_keysym_t lowerI = 0x69;
constexpr xcb_keysym_t upperI = 0x49;
constexpr xcb_keysym_t numLock = 0xff7f;

// Every keycode that carries one of `wanted` on its first two levels.
std::vector<xcb_keycode_t> keycodesCarrying(xcb_connection_t* c, std::initializer_list<xcb_keysym_t> wanted) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const auto first = setup->min_keycode;
  // Keycodes 8 to 255 make 248, which still fits the 8 bits the request has for the count.
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
  xcb_get_keyboard_mapping_reply_t* reply =
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
  std::vector<xcb_keycode_t> codes;
  if (reply == nullptr) return codes;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int perCode = reply->keysyms_per_keycode;
  for (int code = 0; code < count; ++code) {
    // The table has `perCode` entries for each key. With 7 per key and a first keycode of 8,
    // keycode 31 is row 23 and its two levels are entries 161 and 162. The minimum keeps a table
    // with one column from being read into the next key's row.
    for (int column = 0; column < std::min(perCode, 2); ++column) {
      if (std::find(wanted.begin(), wanted.end(), syms[code * perCode + column]) != wanted.end()) {
        codes.push_back(static_cast<xcb_keycode_t>(first + code));
        // A key that matches on both levels is listed once; twice would mean grabbing it twice.
        break;
      }
    }
  }
  std::free(reply);
  return codes;
}

// The modifier bit Num Lock sets: the one whose keys include a Num_Lock key; Mod2, where every keymap X ships
// puts it, when the mapping says nothing.
std::uint16_t numLockMask(xcb_connection_t* c) {
  const auto codes = keycodesCarrying(c, {numLock});
  xcb_get_modifier_mapping_reply_t* reply =
      xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
  std::uint16_t mask = XCB_MOD_MASK_2;
  if (reply != nullptr) {
    const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(reply);
    const int perModifier = reply->keycodes_per_modifier;
    // The rows are Shift, Lock, Control and Mod1 to Mod5 in bit order, so a Num Lock key in row 4
    // gives 1 << 4, which is Mod2. If several rows hold one, the last wins.
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int index = 0; index < perModifier; ++index) {
        const xcb_keycode_t key = keys[modifier * perModifier + index];
        // Keycode 0 marks an unused slot.
        if (key != 0 && std::find(codes.begin(), codes.end(), key) != codes.end()) {
          mask = static_cast<std::uint16_t>(1U << modifier);
        }
      }
    }
  }
  std::free(reply);
  return mask;
}

xcb_atom_t internAtom(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

}  // namespace

// Members are initialised in the order of their declaration, so `display_` must stay declared
// before `active_`: the parameter is copied for the first and moved from for the second.
X11IslandFocus::X11IslandFocus(std::string display) : display_(display), active_(std::move(display)) {}

// Waits for a callback that is still running, so it must not be called from one: the thread would
// be joining itself.
X11IslandFocus::~X11IslandFocus() {
  if (thread_.joinable()) {
    // An eventfd takes its count as exactly 8 bytes.
    const std::uint64_t one = 1;
    (void)::write(wakeFD_, &one, sizeof one);
    thread_.join();
  }
  if (wakeFD_ >= 0) ::close(wakeFD_);
  if (listener_ != nullptr) xcb_disconnect(listener_);
}

std::optional<X11IslandFocus::Window> X11IslandFocus::activeWindow() {
  std::scoped_lock lock(mutex_);
  if (!active_.connect()) return std::nullopt;
  const auto window = active_.activeWindow();
  if (!window) return std::nullopt;
  // A process number of 0 means that the window's process is not known.
  return Window{*window, static_cast<std::int64_t>(active_.pidOf(*window).value_or(0))};
}

// Asks the window manager by a message to the root window and does not wait for the outcome.
// Without a connection or the atom, nothing is sent.
void X11IslandFocus::activate(std::uint32_t window) {
  std::scoped_lock lock(mutex_);
  if (!active_.connect()) return;
  xcb_connection_t* c = active_.connection();
  const char name[] = "_NET_ACTIVE_WINDOW";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
  if (atom == nullptr) return;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom->atom;
  // Source 2, a pager: the window manager honours it without focus-stealing prevention.
  event.data.data32[0] = 2;
  event.data.data32[1] = XCB_CURRENT_TIME;
  std::free(atom);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // Window managers select these substructure events on the root window, so this mask is what
  // makes the message reach them.
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(c);
}

// Meant to be called once: `listener_` stays set after a failed connect as well, and a later call
// then answers unavailable. The shortcut and the desktop changes are independent, so a refused
// shortcut can still leave the thread running for the changes.
X11IslandFocus::ShortcutGrab X11IslandFocus::grabShortcut(std::function<void()> onShortcut,
                                                          std::function<void(DesktopChange)> onDesktopChange) {
  if (listener_ != nullptr) return ShortcutGrab::unavailable;
  wakeFD_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFD_ < 0) return ShortcutGrab::unavailable;
  int screenNumber = 0;
  listener_ = xcbConnect(display_, &screenNumber);
  if (xcb_connection_has_error(listener_) != 0) return ShortcutGrab::unavailable;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(listener_));
  for (int index = 0; index < screenNumber && screens.rem > 0; ++index) xcb_screen_next(&screens);
  if (screens.rem == 0) return ShortcutGrab::unavailable;
  const xcb_window_t root = screens.data->root;
  const auto codes = keycodesCarrying(listener_, {lowerI, upperI});
  if (codes.empty()) return ShortcutGrab::unavailable;
  const std::uint16_t base = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4;
  const std::uint16_t numLockBit = numLockMask(listener_);
  // A key grab matches the modifier state exactly, so each combination of Caps Lock and Num Lock
  // needs a grab of its own. With Num Lock on Mod2, the four masks are 65, 67, 81 and 83.
  const std::uint16_t ignored[] = {0, XCB_MOD_MASK_LOCK, numLockBit,
                                   static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numLockBit)};
  bool granted = true;
  for (const xcb_keycode_t code : codes) {
    for (const std::uint16_t extra : ignored) {
      // The checked request waits for the server's verdict; an error typically means that another
      // client holds the combination. One refusal is enough to count the whole shortcut as
      // refused.
      xcb_generic_error_t* error = xcb_request_check(
          listener_, xcb_grab_key_checked(listener_, 1, root, static_cast<std::uint16_t>(base | extra), code,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      if (error != nullptr) granted = false;
      std::free(error);
    }
  }
  if (!granted) {
    // A grab kept in some lock states only would swallow the key there with nobody to answer it: let go of all.
    for (const xcb_keycode_t code : codes) {
      for (const std::uint16_t extra : ignored) {
        xcb_ungrab_key(listener_, code, root, static_cast<std::uint16_t>(base | extra));
      }
    }
    xcb_flush(listener_);
  }
  if (onDesktopChange) {
    currentDesktopAtom_ = internAtom(listener_, "_NET_CURRENT_DESKTOP");
    activeWindowAtom_ = internAtom(listener_, "_NET_ACTIVE_WINDOW");
    // Event masks are kept per client, so selecting this on the root window leaves the window
    // manager's own selection alone.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(listener_, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(listener_);
    onDesktopChange_ = std::move(onDesktopChange);
  }
  if (granted) onShortcut_ = std::move(onShortcut);
  // Started last: the thread reads the callbacks and atoms without a lock, so they must be in
  // place and stay unchanged from here on.
  if (granted || onDesktopChange_) thread_ = std::thread([this] { listen(); });
  return granted ? ShortcutGrab::grabbed : ShortcutGrab::refused;
}

// Empties xcb's queue before it sleeps. Events may have been read from the socket along with the
// replies to earlier requests, and poll would not report those.
void X11IslandFocus::listen() {
  pollfd fds[2] = {{xcb_get_file_descriptor(listener_), POLLIN, 0}, {wakeFD_, POLLIN, 0}};
  while (true) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(listener_)) {
      const auto type = event->response_type & 0x7F;
      std::optional<DesktopChange> change;
      if (type == XCB_PROPERTY_NOTIFY) {
        const xcb_atom_t atom = reinterpret_cast<xcb_property_notify_event_t*>(event)->atom;
        if (atom == currentDesktopAtom_) change = DesktopChange::workspace;
        if (atom == activeWindowAtom_) change = DesktopChange::activeWindow;
      }
      // The event is freed before the callbacks run; what they need has been copied into `type`
      // and `change`.
      std::free(event);
      if (type == XCB_KEY_PRESS && onShortcut_) onShortcut_();
      if (change && onDesktopChange_) onDesktopChange_(*change);
    }
    // A dead connection would make poll return at once, over and over, so the thread ends here.
    if (xcb_connection_has_error(listener_) != 0) return;
    // An interrupted poll leaves nothing to go by in `revents`, so the loop starts over.
    if (::poll(fds, 2, -1) < 0) continue;
    if ((fds[1].revents & POLLIN) != 0) return;
  }
}

}  // namespace roridud
