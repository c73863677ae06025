#include "bounded/pill/PrivacyPillX11.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace roridud::privacy_pill {

namespace {

constexpr xcb_keysym_t periodKeysym = 0x2e;
constexpr std::uint16_t altSuper = XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// The modifiers that do not change the chord: Caps Lock, Num Lock (Mod2 on every keymap X ships) and the
// seldom-used Mod3 and Mod5 (ISO level shifts on some layouts). Every combination of them is grabbed.
constexpr std::uint16_t lockLike[] = {XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_3, XCB_MOD_MASK_5};

xcb_atom_t atomNamed(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return atom;
}

// The key codes whose unshifted symbol is the period.
std::vector<xcb_keycode_t> periodKeys(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  std::vector<xcb_keycode_t> keys;
  xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
  if (map == nullptr) return keys;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(map);
  for (int code = 0; code < count; ++code) {
    if (map->keysyms_per_keycode > 0 && symbols[code * map->keysyms_per_keycode] == periodKeysym) {
      keys.push_back(static_cast<xcb_keycode_t>(setup->min_keycode + code));
    }
  }
  std::free(map);
  return keys;
}

std::vector<std::uint16_t> grabbedModifiers() {
  std::vector<std::uint16_t> masks;
  for (unsigned subset = 0; subset < 16; ++subset) {
    std::uint16_t mask = altSuper;
    for (unsigned bit = 0; bit < 4; ++bit) {
      if ((subset & (1U << bit)) != 0) mask = static_cast<std::uint16_t>(mask | lockLike[bit]);
    }
    masks.push_back(mask);
  }
  return masks;
}

}  // namespace

struct StopChordGrab::State {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  std::vector<xcb_keycode_t> keys;
  int wake = -1;
  std::function<void()> onChord;
  std::atomic<bool> held{false};
  std::thread listener;

  // The connection, the period's key codes and the grab in every lock state: a dozen answers of the X server,
  // which a loaded display gives slowly. False when there is no display or the server refused a grab.
  bool take() {
    connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) != 0) return false;
    root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    keys = periodKeys(connection);
    std::vector<xcb_void_cookie_t> grabs;
    for (const xcb_keycode_t key : keys) {
      for (const std::uint16_t mask : grabbedModifiers()) {
        grabs.push_back(
            xcb_grab_key_checked(connection, 1, root, mask, key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
      }
    }
    bool granted = !keys.empty();
    for (const xcb_void_cookie_t grab : grabs) {
      xcb_generic_error_t* error = xcb_request_check(connection, grab);
      if (error != nullptr) granted = false;
      std::free(error);
    }
    return granted;
  }

  // Lets go of every grab (a chord grabbed in some lock states only would swallow the key there) and the display.
  void release() {
    if (connection == nullptr) return;
    if (xcb_connection_has_error(connection) == 0) {
      for (const xcb_keycode_t key : keys) {
        for (const std::uint16_t mask : grabbedModifiers()) xcb_ungrab_key(connection, key, root, mask);
      }
      xcb_flush(connection);
    }
    xcb_disconnect(connection);
    connection = nullptr;
  }

  void run() {
    if (!take()) return release();
    held = true;
    listen();
  }

  void listen() {
    pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {wake, POLLIN, 0}};
    bool down = false;
    xcb_timestamp_t lastRelease = 0;
    for (;;) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        const auto type = event->response_type & 0x7F;
        if (type == XCB_KEY_PRESS) {
          const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
          // Auto-repeat sends presses while the key is held, each after a release of the same instant when the
          // server does not report repeats as such: neither is a new press.
          const bool repeat = down || (lastRelease != 0 && press->time == lastRelease);
          down = true;
          if (!repeat) onChord();
        } else if (type == XCB_KEY_RELEASE) {
          down = false;
          lastRelease = reinterpret_cast<xcb_key_release_event_t*>(event)->time;
        }
        std::free(event);
      }
      if (xcb_connection_has_error(connection) != 0) return;
      if (::poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
    }
  }
};

std::unique_ptr<StopChordGrab> StopChordGrab::grab(std::function<void()> onChord) {
  auto state = std::make_unique<State>();
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) return nullptr;
  state->onChord = std::move(onChord);
  State* raw = state.get();
  // The caller is the main thread, which the microphone's audio waits on: the server is asked from the listener.
  state->listener = std::thread([raw] { raw->run(); });
  return std::unique_ptr<StopChordGrab>(new StopChordGrab(std::move(state)));
}

bool StopChordGrab::held() const { return state_->held.load(); }

StopChordGrab::StopChordGrab(std::unique_ptr<State> state) : state_(std::move(state)) {}

StopChordGrab::~StopChordGrab() {
  const std::uint64_t one = 1;
  (void)::write(state_->wake, &one, sizeof one);
  state_->listener.join();
  state_->release();
  ::close(state_->wake);
}

void declareOnEveryWorkspace(std::uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t desktop = atomNamed(c, "_NET_WM_DESKTOP");
    const xcb_atom_t state = atomNamed(c, "_NET_WM_STATE");
    std::vector<xcb_atom_t> states;
    for (const char* name : {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR",
                             "_NET_WM_STATE_SKIP_PAGER"}) {
      states.push_back(atomNamed(c, name));
    }
    const std::uint32_t everyDesktop = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, desktop, XCB_ATOM_CARDINAL, 32, 1, &everyDesktop);
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, state, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(states.size()), states.data());
    // A mapped window changes state only by asking the window manager.
    const auto ask = [&](xcb_atom_t type, std::uint32_t first, std::uint32_t second, std::uint32_t third) {
      xcb_client_message_event_t message{};
      message.response_type = XCB_CLIENT_MESSAGE;
      message.format = 32;
      message.window = window;
      message.type = type;
      message.data.data32[0] = first;
      message.data.data32[1] = second;
      message.data.data32[2] = third;
      message.data.data32[3] = 1;  // from an application
      xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                     reinterpret_cast<const char*>(&message));
    };
    ask(desktop, everyDesktop, 1, 0);
    ask(state, 1, states[0], states[1]);  // 1: add
    ask(state, 1, states[2], states[3]);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  xcb_disconnect(c);
}

}  // namespace roridud::privacy_pill
