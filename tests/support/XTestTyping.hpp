#pragma once

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>

namespace roridud::testing {

inline constexpr std::uint32_t kTabKeysym = 0xff09;
inline constexpr std::uint32_t kControlRKeysym = 0xffe4;  // the default dictation key
// The keys of the desktop's chords: the modifiers (left ones), the locks, and what they are pressed with.
inline constexpr std::uint32_t kAltKeysym = 0xffe9;
inline constexpr std::uint32_t kSuperKeysym = 0xffeb;
inline constexpr std::uint32_t kShiftKeysym = 0xffe1;
inline constexpr std::uint32_t kControlKeysym = 0xffe3;
inline constexpr std::uint32_t kCapsLockKeysym = 0xffe5;
inline constexpr std::uint32_t kNumLockKeysym = 0xff7f;
inline constexpr std::uint32_t kReturnKeysym = 0xff0d;
inline constexpr std::uint32_t kKeypadEnterKeysym = 0xff8d;
inline constexpr std::uint32_t kEscapeKeysym = 0xff1b;
inline constexpr std::uint32_t kPeriodKeysym = 0x2e;

// One XTest key event: press or release, held back by the X server for `delayMilliseconds` (so a hold's length
// does not depend on how fast the test process runs).
struct XTestKeyEvent {
  std::uint8_t type;
  std::uint32_t delayMilliseconds = 0;
};

// The key that carries `keysym` on `display` ($DISPLAY when null), pressed and released through XTest as the
// user's keyboard would, over one connection kept open (so that an event's moment is not a connection's set-up).
class XTestKey {
 public:
  XTestKey(const char* display, std::uint32_t keysym) : connection_(xcb_connect(display, nullptr)) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr);
    if (map == nullptr) return;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int i = 0; i < count * map->keysyms_per_keycode && !code_; ++i) {
      if (syms[i] == keysym) code_ = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
    }
    std::free(map);
  }
  ~XTestKey() { xcb_disconnect(connection_); }
  XTestKey(const XTestKey&) = delete;
  XTestKey& operator=(const XTestKey&) = delete;

  // The key's code; absent when no key carries the keysym.
  [[nodiscard]] std::optional<xcb_keycode_t> code() const { return code_; }

  // Sends `events` and returns once the server has processed them; false when no key carries the keysym.
  bool send(std::initializer_list<XTestKeyEvent> events) {
    if (!code_) return false;
    for (const XTestKeyEvent& event : events) {
      xcb_test_fake_input(connection_, event.type, *code_, event.delayMilliseconds, XCB_NONE, 0, 0, 0);
    }
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return true;
  }

 private:
  xcb_connection_t* connection_;
  std::optional<xcb_keycode_t> code_;
};

// Sends `events` for the key that carries `keysym` through XTest on `display` ($DISPLAY when null), as the user's
// keyboard would, and returns once the server has processed them; false when no key carries the keysym.
inline bool sendKeyEvents(const char* display, std::uint32_t keysym, std::initializer_list<XTestKeyEvent> events) {
  return XTestKey(display, keysym).send(events);
}

// A click of `button` (1: the left one, 3: the right one) at (`x`, `y`) on the screen of `display` ($DISPLAY when
// null) through XTest, as the user's pointer would; returns once the server has processed it.
inline bool clickAt(const char* display, int x, int y, std::uint8_t button = 1) {
  xcb_connection_t* connection = xcb_connect(display, nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return false;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), 0);
  xcb_test_fake_input(connection, XCB_BUTTON_PRESS, button, 0, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(connection, XCB_BUTTON_RELEASE, button, 30, XCB_NONE, 0, 0, 0);
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  xcb_disconnect(connection);
  return true;
}

// Types one key with no modifier into the focused window, as a user would, through XTest on $DISPLAY.
inline void typeKeyIntoTheFocusedWindow(std::uint32_t keysym) {
  (void)sendKeyEvents(nullptr, keysym, {{XCB_KEY_PRESS}, {XCB_KEY_RELEASE}});
}

// The whole content of a file; empty when it is missing.
inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

// A stock terminal's command that reads its first byte raw into `input` (so that a stray paste chord would
// arrive as itself) once it has said, by creating `ready`, that the terminal is set up.
inline std::string rawFirstByteReader(const std::filesystem::path& ready, const std::filesystem::path& input) {
  return "stty raw -echo && : > '" + ready.string() + "' && dd bs=1 count=1 of='" + input.string() + "' 2>/dev/null";
}

}  // namespace roridud::testing
