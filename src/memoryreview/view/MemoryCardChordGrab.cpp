/*
 * Holds global key grabs on its own X connection and reports the grabbed presses to a callback.
 * `grab` connects, looks up which key codes carry the wanted symbols, asks the server for them
 * under four lock-key masks, and starts a listener thread once at least one chord was granted. The
 * State is filled before that thread starts and its fields are only read until the join, so it
 * needs no mutex. The destructor wakes the thread through an eventfd, joins it, and only then
 * gives the keys back and closes the connection.
 */
#include "memoryreview/view/MemoryCardChordGrab.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace roridud {

namespace {

struct Chord {
  const char* name;
  std::vector<xcb_keysym_t> keysyms;  // on the key's first two levels
  const char* characters;             // what the key types without modifiers
};

const std::vector<Chord>& chords() {
  static const std::vector<Chord> table{
      {"Alt+Super+Return", {0xff0d}, "\r"},
      {"Alt+Super+KP_Enter", {0xff8d}, "\r"},
      {"Alt+Super+Escape", {0xff1b}, "\x1b"},
      {"Alt+Super+R", {0x72, 0x52}, "r"},
      {"Alt+Super+period", {0x2e}, "."},
  };
  return table;
}

constexpr xcb_keysym_t numLockKeysym = 0xff7f;
constexpr std::uint16_t altSuper = XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// The server's table of key symbols, flat: `perCode` entries for each key code from `first` on.
// With `first` 8 and `perCode` 7, column 1 of key code 10 is at (10 - 8) * 7 + 1 = 15. A `perCode`
// of 0 means that no table was received.
struct KeyboardMap {
  int first = 0;
  int perCode = 0;
  std::vector<xcb_keysym_t> symbols;

  std::vector<xcb_keycode_t> codesCarrying(const std::vector<xcb_keysym_t>& wanted) const {
    std::vector<xcb_keycode_t> codes;
    if (perCode == 0) return codes;
    const int count = static_cast<int>(symbols.size()) / perCode;
    for (int code = 0; code < count; ++code) {
      // The minimum keeps a table with a single column from being read into the next key's
      // entries.
      for (int column = 0; column < std::min(perCode, 2); ++column) {
        if (std::ranges::find(wanted, symbols[static_cast<std::size_t>(code * perCode + column)]) != wanted.end()) {
          codes.push_back(static_cast<xcb_keycode_t>(first + code));
          break;
        }
      }
    }
    return codes;
  }
};

KeyboardMap keyboardMap(xcb_connection_t* c) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  KeyboardMap map;
  map.first = setup->min_keycode;
  const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  xcb_get_keyboard_mapping_reply_t* reply =
      xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr);
  // Without a reply the map stays empty, so no chord finds a key code and all of them end up
  // refused.
  if (reply == nullptr) return map;
  map.perCode = reply->keysyms_per_keycode;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply);
  map.symbols.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(reply));
  std::free(reply);
  return map;
}

// The modifier bit Num Lock sets: the one whose keys include a Num_Lock key; Mod2, where every keymap X ships
// puts it, when the mapping says nothing.
std::uint16_t numLockMask(xcb_connection_t* c, const KeyboardMap& map) {
  const auto codes = map.codesCarrying({numLockKeysym});
  xcb_get_modifier_mapping_reply_t* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
  std::uint16_t mask = XCB_MOD_MASK_2;
  if (reply != nullptr) {
    const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(reply);
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int index = 0; index < reply->keycodes_per_modifier; ++index) {
        // Eight rows of `keycodes_per_modifier` slots, where 0 marks an unused slot. With 2 slots
        // a row, keys[9] is row 4, slot 1, and a match there gives the mask 1 << 4 = 16.
        const xcb_keycode_t key = keys[modifier * reply->keycodes_per_modifier + index];
        if (key != 0 && std::ranges::find(codes, key) != codes.end()) mask = static_cast<std::uint16_t>(1U << modifier);
      }
    }
  }
  std::free(reply);
  return mask;
}

}  // namespace

struct MemoryCardChordGrab::State {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  std::vector<std::uint16_t> masks;
  // The grabbed key codes with the characters they type.
  std::vector<std::pair<xcb_keycode_t, const char*>> keys;
  std::uint16_t numLock = XCB_MOD_MASK_2;
  int wake = -1;
  std::function<void(const MemoryCardKeyEvent&)> onKey;
  std::thread listener;

  // Only queues the requests, one for each lock-key mask; the caller has to flush the connection.
  void ungrab(xcb_keycode_t key) {
    for (const std::uint16_t mask : masks) xcb_ungrab_key(connection, key, root, mask);
  }

  void listen() {
    pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {wake, POLLIN, 0}};
    xcb_keycode_t held = 0;
    xcb_timestamp_t lastRelease = 0;
    xcb_keycode_t lastReleased = 0;
    for (;;) {
      // Drained before the poll: xcb may already have read events from the socket into its own
      // queue, and poll would sleep through those.
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
        const auto type = event->response_type & 0x7F;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          const auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
          const auto grabbed = std::ranges::find(keys, key->detail, &std::pair<xcb_keycode_t, const char*>::first);
          if (type == XCB_KEY_RELEASE) {
            held = 0;
            // Kept to tell a repeat from a new press: a release and a press of one key both
            // stamped 1500 are a repeat, while a release at 1100 and a press at 1300 are not.
            lastRelease = key->time;
            lastReleased = key->detail;
          } else if (grabbed != keys.end()) {
            MemoryCardKeyEvent press;
            // A held key sends presses, each after a release of the same instant when the server does not
            // report repeats as such: neither is a new press.
            press.autoRepeat = held == key->detail || (lastReleased == key->detail && key->time == lastRelease);
            held = key->detail;
            press.shift = (key->state & XCB_MOD_MASK_SHIFT) != 0;
            press.control = (key->state & XCB_MOD_MASK_CONTROL) != 0;
            press.alt = (key->state & XCB_MOD_MASK_1) != 0;
            press.super = (key->state & XCB_MOD_MASK_4) != 0;
            press.charactersIgnoringModifiers = grabbed->second;
            // Runs on the listener thread, so the callback must not destroy the grab: the thread
            // would have to join itself.
            onKey(press);
          }
        }
        std::free(event);
      }
      if (xcb_connection_has_error(connection) != 0) return;
      if (::poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) return;
    }
  }
};

std::unique_ptr<MemoryCardChordGrab> MemoryCardChordGrab::grab(std::function<void(const MemoryCardKeyEvent&)> onKey,
                                                               std::vector<std::string>& refusedChords) {
  refusedChords.clear();
  auto state = std::make_unique<State>();
  state->connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(state->connection) != 0) {
    xcb_disconnect(state->connection);
    for (const Chord& chord : chords()) refusedChords.emplace_back(chord.name);
    return nullptr;
  }
  state->root = xcb_setup_roots_iterator(xcb_get_setup(state->connection)).data->root;
  const KeyboardMap map = keyboardMap(state->connection);
  state->numLock = numLockMask(state->connection, map);
  // X matches a grab's modifiers exactly, so each lock state needs a grab of its own. Alt+Super is
  // 8 | 64 = 72; with Num Lock on Mod2 (16) and Caps Lock as 2, the masks are 72, 74, 88 and 90.
  for (const std::uint16_t extra : {std::uint16_t{0}, std::uint16_t{XCB_MOD_MASK_LOCK}, state->numLock,
                                    static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | state->numLock)}) {
    state->masks.push_back(static_cast<std::uint16_t>(altSuper | extra));
  }
  for (const Chord& chord : chords()) {
    const auto codes = map.codesCarrying(chord.keysyms);
    bool granted = !codes.empty();
    for (const xcb_keycode_t code : codes) {
      for (const std::uint16_t mask : state->masks) {
        // Waits for the server's answer to each request, so a key that another client holds shows
        // up here as an error and not later among the listener's events.
        xcb_generic_error_t* error = xcb_request_check(
            state->connection, xcb_grab_key_checked(state->connection, 1, state->root, mask, code, XCB_GRAB_MODE_ASYNC,
                                                    XCB_GRAB_MODE_ASYNC));
        if (error != nullptr) granted = false;
        std::free(error);
      }
    }
    if (!granted) {
      for (const xcb_keycode_t code : codes) state->ungrab(code);
      refusedChords.emplace_back(chord.name);
      continue;
    }
    for (const xcb_keycode_t code : codes) state->keys.emplace_back(code, chord.characters);
  }
  xcb_flush(state->connection);
  // With no key granted there is nothing to listen for; -1 then takes the same way out as a failed
  // eventfd.
  state->wake = state->keys.empty() ? -1 : ::eventfd(0, EFD_CLOEXEC);
  if (state->wake < 0) {
    for (const auto& key : state->keys) state->ungrab(key.first);
    xcb_flush(state->connection);
    xcb_disconnect(state->connection);
    return nullptr;
  }
  state->onKey = std::move(onKey);
  // The thread keeps the address of the State on the heap, which stays the same when the
  // unique_ptr moves into the returned object.
  State* raw = state.get();
  state->listener = std::thread([raw] { raw->listen(); });
  return std::unique_ptr<MemoryCardChordGrab>(new MemoryCardChordGrab(std::move(state)));
}

MemoryCardChordGrab::MemoryCardChordGrab(std::unique_ptr<State> state) : state_(std::move(state)) {}

MemoryCardChordGrab::~MemoryCardChordGrab() {
  const std::uint64_t one = 1;
  (void)::write(state_->wake, &one, sizeof one);
  state_->listener.join();
  for (const auto& key : state_->keys) state_->ungrab(key.first);
  xcb_flush(state_->connection);
  ::close(state_->wake);
  xcb_disconnect(state_->connection);
}

}  // namespace roridud
