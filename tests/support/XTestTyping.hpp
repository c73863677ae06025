#pragma once

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace roridud::testing {

inline constexpr std::uint32_t kTabKeysym = 0xff09;

// Types one key with no modifier into the focused window, as a user would, through XTest on $DISPLAY.
inline void typeKeyIntoTheFocusedWindow(std::uint32_t keysym) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const xcb_setup_t* setup = xcb_get_setup(c);
  const int count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
  std::optional<xcb_keycode_t> code;
  if (map != nullptr) {
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    for (int i = 0; i < count * map->keysyms_per_keycode && !code; ++i) {
      if (syms[i] == keysym) code = static_cast<xcb_keycode_t>(setup->min_keycode + i / map->keysyms_per_keycode);
    }
    std::free(map);
  }
  if (code) {
    xcb_test_fake_input(c, XCB_KEY_PRESS, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }
  xcb_disconnect(c);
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
