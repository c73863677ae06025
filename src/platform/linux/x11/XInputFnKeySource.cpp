#include "platform/linux/x11/XInputFnKeySource.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/async/Clock.hpp"
#include "base/async/Executor.hpp"
#include "base/async/SequenceChecker.hpp"
#include "base/async/WeakPtr.hpp"
#include "platform/linux/x11/XcbConnect.hpp"

// From libX11, declared here because Xlib.h defines macros (None, Bool, Status...) that would leak into the rest
// of a unity build. A KeySym is an unsigned long on the client side; 0 is NoSymbol.
extern "C" unsigned long XStringToKeysym(const char* string);

namespace roridud {

namespace {

// The keycodes that carry `keysym` on their first level, in either group (columns 0 and 2 of the core mapping), and
// whether some other key carries it only on another level.
struct KeysymPlaces {
  std::vector<std::uint8_t> firstLevel;
  bool otherLevel = false;
};

xcb_get_keyboard_mapping_cookie_t requestKeyboardMapping(xcb_connection_t* connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  return xcb_get_keyboard_mapping(connection, setup->min_keycode,
                                  static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1));
}

// From the reply to requestKeyboardMapping.
KeysymPlaces xinputKeysymPlaces(xcb_connection_t* connection, xcb_get_keyboard_mapping_cookie_t mapping,
                                xcb_keysym_t keysym) {
  const std::uint8_t first = xcb_get_setup(connection)->min_keycode;
  KeysymPlaces places;
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(connection, mapping, nullptr);
  if (reply == nullptr) return places;
  const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply);
  const int perKeycode = reply->keysyms_per_keycode;
  const int count = perKeycode == 0 ? 0 : xcb_get_keyboard_mapping_keysyms_length(reply) / perKeycode;
  for (int k = 0; k < count; ++k) {
    bool onFirstLevel = false;
    for (int column = 0; column < perKeycode; ++column) {
      if (symbols[k * perKeycode + column] != keysym) continue;
      if (column == 0 || column == 2) {
        onFirstLevel = true;
      } else {
        places.otherLevel = true;
      }
    }
    if (onFirstLevel) places.firstLevel.push_back(static_cast<std::uint8_t>(first + k));
  }
  std::free(reply);
  return places;
}

// The keyboard the system is set up with, for a check made without an X server: Debian's /etc/default/keyboard
// (XKBMODEL, XKBLAYOUT, XKBVARIANT, XKBOPTIONS, as the console and the X server's default read it); a name it
// leaves out, or a file that is not there, is xkbcommon's own default, which also heeds XKB_DEFAULT_LAYOUT and the
// like.
std::map<std::string, std::string> systemKeyboardNames(const char* file = "/etc/default/keyboard") {
  std::map<std::string, std::string> names;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty()) names[line.substr(0, equals)] = value;
  }
  return names;
}

// Where the system's layout puts `keysym`, from the keymap xkbcommon compiles out of the layout files alone.
// nullopt when no keymap can be compiled (no layout files).
std::optional<KeysymPlaces> layoutKeysymPlaces(xkb_keysym_t keysym) {
  const auto names = systemKeyboardNames();
  const auto name = [&](const char* key) -> const char* {
    const auto found = names.find(key);
    return found == names.end() ? nullptr : found->second.c_str();
  };
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (context == nullptr) return std::nullopt;
  const xkb_rule_names rules{nullptr, name("XKBMODEL"), name("XKBLAYOUT"), name("XKBVARIANT"), name("XKBOPTIONS")};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_context_unref(context);
  if (keymap == nullptr) return std::nullopt;
  KeysymPlaces places;
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key) {
    bool onFirstLevel = false;
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts_for_key(keymap, key); ++layout) {
      for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(keymap, key, layout); ++level) {
        const xkb_keysym_t* symbols = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(keymap, key, layout, level, &symbols);
        if (std::find(symbols, symbols + std::max(count, 0), keysym) == symbols + std::max(count, 0)) continue;
        if (level == 0) {
          onFirstLevel = true;
        } else {
          places.otherLevel = true;
        }
      }
    }
    // X keycodes are xkbcommon's (evdev + 8), and fit a byte on an X server.
    if (onFirstLevel && key <= 255) places.firstLevel.push_back(static_cast<std::uint8_t>(key));
  }
  xkb_keymap_unref(keymap);
  return places;
}

// The X server stamps each key event with its own time, in milliseconds on a scale of its own: the least
// difference between an edge's arrival and its server time seen so far is where that scale lies on the uptime scale
// (plus the shortest delivery). An edge is placed at its server time on the uptime scale, never after it arrived, so
// an edge the reader took in late (a busy machine) keeps the key's own time: a tap whose release is read late stays
// a tap, and a hold read in one go with its press stays a hold. The difference may grow by a ten-thousandth of the
// time between edges (more than clocks drift apart), so that a server clock slower than ours is followed rather
// than left behind.
class XInputServerTimeline {
 public:
  // Takes in one edge (every edge of a read before any is placed); answers its server time unwrapped (the server's
  // 32-bit milliseconds wrap every 49 days).
  std::int64_t observe(std::uint32_t serverMilliseconds, std::chrono::nanoseconds arrival) {
    if (last_ && serverMilliseconds < *last_ && *last_ - serverMilliseconds > 0x8000'0000u) wraps_ += 1;
    last_ = serverMilliseconds;
    const std::int64_t unwrapped = (wraps_ << 32) + serverMilliseconds;
    const std::int64_t sample = arrival.count() - unwrapped * 1'000'000;
    if (!offset_) {
      offset_ = sample;
    } else {
      const std::int64_t since = std::max<std::int64_t>(arrival.count() - lastArrival_, 0);
      offset_ = std::min(*offset_ + since / 10'000, sample);
    }
    lastArrival_ = arrival.count();
    return unwrapped;
  }
  // Where an observed edge lies on the uptime scale: never 0, which would read as no time at all.
  [[nodiscard]] std::chrono::nanoseconds place(std::int64_t unwrapped, std::chrono::nanoseconds arrival) const {
    const std::int64_t placed = std::min(arrival.count(), unwrapped * 1'000'000 + offset_.value_or(0));
    return std::chrono::nanoseconds(std::max<std::int64_t>(placed, 1));
  }

 private:
  std::optional<std::uint32_t> last_;
  std::int64_t wraps_ = 0;
  std::optional<std::int64_t> offset_;
  std::int64_t lastArrival_ = 0;
};

XInputFnKeySource::KeyProblem keyProblem(const KeysymPlaces& places) {
  if (!places.firstLevel.empty()) return XInputFnKeySource::KeyProblem::none;
  return places.otherLevel ? XInputFnKeySource::KeyProblem::shiftedLevel
                           : XInputFnKeySource::KeyProblem::notOnKeyboard;
}

}  // namespace

struct XInputFnKeySource::Impl {
  Impl(Clock& clock, Executor& main, std::string keysymName, std::string displayName)
      : clock(clock), main(main), keysymName(std::move(keysymName)), displayName(std::move(displayName)) {}

  // Posts one key edge to the main executor; runs on the reader thread.
  void readEvents(xcb_connection_t* c, int wake, std::uint8_t opcode, std::vector<std::uint8_t> keycodes,
                  WeakPtr<Impl> weak) {
    const int fd = xcb_get_file_descriptor(c);
    // Whether the key is held, and whether another key was already reported for this hold: every other key the
    // user types arrives here too, and only the first one during a hold is worth a job on main.
    bool held = false;
    bool combined = false;
    XInputServerTimeline timeline;
    std::chrono::nanoseconds placedLast{0};
    struct RawEdge {
      bool press = false;
      bool ours = false;  // the key's own edge, not another key's
      std::uint32_t serverTime = 0;
      std::int64_t unwrapped = 0;
    };
    std::vector<RawEdge> read;
    for (;;) {
      // Everything readable is taken in before any edge is placed (the edges read together tell the timeline more
      // than the first of them alone), and their arrival is read after the last of them.
      read.clear();
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC && generic->extension == opcode &&
            (generic->event_type == XCB_INPUT_RAW_KEY_PRESS || generic->event_type == XCB_INPUT_RAW_KEY_RELEASE)) {
          const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
          const bool ours = std::find(keycodes.begin(), keycodes.end(), raw->detail) != keycodes.end();
          read.push_back({generic->event_type == XCB_INPUT_RAW_KEY_PRESS, ours, raw->time, 0});
        }
        std::free(event);
      }
      const std::chrono::nanoseconds arrival = clock.uptime();
      for (RawEdge& raw : read) raw.unwrapped = timeline.observe(raw.serverTime, arrival);
      for (const RawEdge& raw : read) {
        // Never before the edge placed last: a timeline that learned of a faster delivery meanwhile must not put a
        // release before its press.
        placedLast = std::max(timeline.place(raw.unwrapped, arrival), placedLast);
        const std::chrono::nanoseconds at = placedLast;
        if (raw.ours) {
          held = raw.press;
          combined = false;
          const FnKeySource::Event edge{FnKeySource::Event::Kind::keyChanged, raw.press, at};
          main.post(weak.bind([edge](Impl& self) { self.deliver(edge); }));
        } else if (raw.press && held && !combined) {
          combined = true;
          const FnKeySource::Event edge{FnKeySource::Event::Kind::otherKeyPressed, true, at};
          main.post(weak.bind([edge](Impl& self) { self.deliver(edge); }));
        }
      }
      if (xcb_connection_has_error(c) != 0) return;  // the port is invalid now; the watchdog rebuilds it
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
        if (stopping.load()) return;
      }
    }
  }

  // A key-state reply read on main may have pulled edges off the socket into the connection's queue; the reader's
  // poll would not wake for them, so it is told to look.
  void wakeReader() const {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  void deliver(const FnKeySource::Event& edge) {
    if (enabled && handler) handler(edge);
  }

  void discard() {
    if (reader.joinable()) {
      stopping = true;
      wakeReader();
      reader.join();
    }
    stopping = false;
    if (wakeFd >= 0) ::close(wakeFd);
    wakeFd = -1;
    if (connection != nullptr) xcb_disconnect(connection);
    connection = nullptr;
    keycodes.clear();
    handler = nullptr;
    enabled = false;
    weakFactory.invalidateWeakPtrs();  // edges of this tap still queued on main are dropped
  }

  Clock& clock;
  Executor& main;
  const std::string keysymName;
  const std::string displayName;
  xcb_connection_t* connection = nullptr;
  std::vector<std::uint8_t> keycodes;
  EventHandler handler;
  bool enabled = false;
  int wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::thread reader;
  [[no_unique_address]] SequenceChecker sequence;
  WeakPtrFactory<Impl> weakFactory{this};
};

XInputFnKeySource::KeyProblem XInputFnKeySource::examineKey(const std::string& keysymName,
                                                           const std::string& displayName) {
  // Xlib parses the keysym name only; it opens no display.
  const unsigned long keysym = XStringToKeysym(keysymName.c_str());
  if (keysym == 0) return KeyProblem::unknownName;
  xcb_connection_t* c = xcbConnect(displayName);
  std::optional<KeysymPlaces> places;
  if (xcb_connection_has_error(c) == 0) {
    places = xinputKeysymPlaces(c, requestKeyboardMapping(c), static_cast<xcb_keysym_t>(keysym));
  }
  xcb_disconnect(c);
  // Without an X server the keymap of the system's layout stands in for the server's, which is built from it.
  if (!places) places = layoutKeysymPlaces(static_cast<xkb_keysym_t>(keysym));
  return places ? keyProblem(*places) : KeyProblem::uncheckable;
}

XInputFnKeySource::XInputFnKeySource(Clock& clock, Executor& main, std::string keysymName, std::string displayName)
    : impl_(std::make_unique<Impl>(clock, main, std::move(keysymName), std::move(displayName))) {}

XInputFnKeySource::~XInputFnKeySource() { impl_->discard(); }

bool XInputFnKeySource::createTap(EventHandler handler) {
  RORIDUD_CHECK_SEQUENCE(impl_->sequence);
  impl_->discard();
  // Xlib parses the keysym name only; it opens no display.
  const unsigned long keysym = XStringToKeysym(impl_->keysymName.c_str());
  if (keysym == 0) return false;
  xcb_connection_t* c = xcbConnect(impl_->displayName);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return false;
  }
  // Each answer waited for is a round trip to a server that is busy at a launch, so the requests go out together:
  // the extension and the keyboard mapping first, then the version and the selection, which the server takes in
  // order (XI2 events can be selected once the version has been announced): three round trips instead of four.
  xcb_prefetch_extension_data(c, &xcb_input_id);
  const xcb_get_keyboard_mapping_cookie_t mapping = requestKeyboardMapping(c);
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(c, &xcb_input_id);
  bool usable = extension != nullptr && extension->present != 0;
  std::vector<std::uint8_t> keycodes;
  if (usable) {
    const xcb_input_xi_query_version_cookie_t versionAsked = xcb_input_xi_query_version(c, 2, 2);
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t mask;
    } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
                XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_void_cookie_t selected = xcb_input_xi_select_events_checked(c, root, 1, &selection.head);
    keycodes = xinputKeysymPlaces(c, mapping, static_cast<xcb_keysym_t>(keysym)).firstLevel;
    xcb_input_xi_query_version_reply_t* version = xcb_input_xi_query_version_reply(c, versionAsked, nullptr);
    usable = version != nullptr && (version->major_version > 2 ||
                                    (version->major_version == 2 && version->minor_version >= 2));
    std::free(version);
    xcb_generic_error_t* error = xcb_request_check(c, selected);
    usable = usable && error == nullptr && !keycodes.empty();
    std::free(error);
  } else {
    xcb_discard_reply(c, mapping.sequence);
  }
  const int wake = usable ? ::eventfd(0, EFD_CLOEXEC) : -1;
  if (!usable || wake < 0) {
    if (wake >= 0) ::close(wake);
    xcb_disconnect(c);
    return false;
  }
  impl_->connection = c;
  impl_->keycodes = keycodes;
  impl_->handler = std::move(handler);
  impl_->enabled = false;
  impl_->wakeFd = wake;
  impl_->reader = std::thread(&Impl::readEvents, impl_.get(), c, wake, extension->major_opcode, std::move(keycodes),
                              impl_->weakFactory.weakPtr());
  return true;
}

void XInputFnKeySource::discardTap() {
  RORIDUD_CHECK_SEQUENCE(impl_->sequence);
  impl_->discard();
}

bool XInputFnKeySource::tapExists() const { return impl_->connection != nullptr; }

bool XInputFnKeySource::tapPortValid() const {
  return impl_->connection != nullptr && xcb_connection_has_error(impl_->connection) == 0;
}

bool XInputFnKeySource::tapEnabled() const { return tapPortValid() && impl_->enabled; }

void XInputFnKeySource::enableTap() {
  RORIDUD_CHECK_SEQUENCE(impl_->sequence);
  if (tapPortValid()) impl_->enabled = true;
}

bool XInputFnKeySource::keyPhysicallyDown() {
  RORIDUD_CHECK_SEQUENCE(impl_->sequence);
  if (!tapPortValid()) return false;
  xcb_query_keymap_reply_t* keymap =
      xcb_query_keymap_reply(impl_->connection, xcb_query_keymap(impl_->connection), nullptr);
  impl_->wakeReader();
  if (keymap == nullptr) return false;
  bool down = false;
  for (const std::uint8_t keycode : impl_->keycodes) {
    down = down || (keymap->keys[keycode / 8] & (1U << (keycode % 8))) != 0;
  }
  std::free(keymap);
  return down;
}

}  // namespace roridud
