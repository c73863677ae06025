#include "platform/linux/x11/XTestKeyInjector.hpp"

#include "platform/linux/x11/XcbActiveWindow.hpp"
#include "platform/linux/x11/XcbReply.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace roridud {

namespace {

constexpr std::uint32_t kKeyInjectorControlL = 0xffe3;
constexpr std::uint32_t kKeyInjectorShiftL = 0xffe1;
constexpr std::uint32_t kKeyInjectorLowerV = 0x0076;

// How a window takes the CLIPBOARD in by keyboard.
enum class PasteChord { controlV, controlShiftV, none };

// Terminals, by a lower-case WM_CLASS name, whose stock key for pasting the CLIPBOARD is Ctrl+Shift+V (Ctrl+V
// reaches the program inside them as a control character).
constexpr std::array<std::string_view, 26> kControlShiftVTerminals = {
    "gnome-terminal", "gnome-terminal-server", "kgx", "xfce4-terminal", "mate-terminal", "lxterminal",
    "qterminal", "konsole", "yakuake", "terminator", "tilix", "guake", "tilda", "sakura", "terminology",
    "deepin-terminal", "alacritty", "kitty", "foot", "footclient", "wezterm", "org.wezfurlong.wezterm", "st",
    "st-256color", "xterm-kitty", "contour"};

// Lower-case fragments that mark any other window as a terminal: stock xterm and the rxvt family bind no key to
// the CLIPBOARD at all (their paste keys take the PRIMARY selection or a cut buffer), and of a terminal not
// known here we cannot tell which key pastes, while any other key sends a control character into the program.
constexpr std::array<std::string_view, 3> kTerminalFragments = {"term", "rxvt", "console"};

// The chord for a window of these WM_CLASS names (instance and class).
PasteChord pasteChordFor(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (std::find(kControlShiftVTerminals.begin(), kControlShiftVTerminals.end(), name) !=
        kControlShiftVTerminals.end()) {
      return PasteChord::controlShiftV;
    }
  }
  for (const std::string& name : names) {
    for (std::string_view fragment : kTerminalFragments) {
      if (name.find(fragment) != std::string::npos) return PasteChord::none;
    }
  }
  return PasteChord::controlV;
}

}  // namespace

struct XTestKeyInjector::Impl {
  explicit Impl(std::string display) : xcb(std::move(display)) {}
  std::mutex mutex;
  XcbActiveWindow xcb;  // guarded by mutex

  // The active window, when it belongs to `pid`.
  std::optional<xcb_window_t> activeWindowOf(std::int32_t pid) {
    const auto active = xcb.activeWindow();
    if (!active) return std::nullopt;
    const auto owner = xcb.pidOf(*active);
    if (!owner || *owner != static_cast<std::uint32_t>(pid)) return std::nullopt;
    return active;
  }

  PasteChord pasteChordOf(xcb_window_t window) {
    auto cookie = xcb_get_property(xcb.connection(), 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
    const auto reply = xcbReplyWithin<xcb_get_property_reply_t>(xcb.connection(), cookie.sequence);
    if (reply == nullptr) return PasteChord::controlV;
    std::string value(static_cast<const char*>(xcb_get_property_value(reply.get())),
                      static_cast<std::size_t>(std::max(0, xcb_get_property_value_length(reply.get()))));
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<std::string> names;
    for (std::size_t start = 0; start < value.size();) {
      const std::size_t end = std::min(value.find('\0', start), value.size());
      if (end > start) names.push_back(value.substr(start, end - start));
      start = end + 1;
    }
    return pasteChordFor(names);
  }

  std::optional<xcb_keycode_t> keycodeOf(std::uint32_t keysym) {
    xcb_connection_t* connection = xcb.connection();
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto cookie = xcb_get_keyboard_mapping(connection, setup->min_keycode, static_cast<std::uint8_t>(count));
    const auto reply = xcbReplyWithin<xcb_get_keyboard_mapping_reply_t>(connection, cookie.sequence);
    if (reply == nullptr) return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    const int perCode = reply->keysyms_per_keycode;
    std::optional<xcb_keycode_t> found;
    for (int code = 0; code < count && !found; ++code) {
      for (int column = 0; column < perCode; ++column) {
        if (syms[code * perCode + column] == keysym) {
          found = static_cast<xcb_keycode_t>(setup->min_keycode + code);
          break;
        }
      }
    }
    return found;
  }
};

XTestKeyInjector::XTestKeyInjector(std::string display) : impl_(std::make_unique<Impl>(std::move(display))) {}

XTestKeyInjector::~XTestKeyInjector() = default;

bool XTestKeyInjector::postPaste(std::int32_t pid) {
  if (pid <= 0) return false;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->xcb.connect()) return false;
  const auto window = impl_->activeWindowOf(pid);
  if (!window) return false;
  const PasteChord chord = impl_->pasteChordOf(*window);
  if (chord == PasteChord::none) return false;
  const bool terminal = chord == PasteChord::controlShiftV;
  const auto control = impl_->keycodeOf(kKeyInjectorControlL);
  const auto shift = impl_->keycodeOf(kKeyInjectorShiftL);
  const auto v = impl_->keycodeOf(kKeyInjectorLowerV);
  if (!control || !v || (terminal && !shift)) return false;
  // The focus may have moved while the keyboard map was read.
  if (impl_->activeWindowOf(pid) != window) return false;
  xcb_connection_t* c = impl_->xcb.connection();
  const auto edge = [c](std::uint8_t type, xcb_keycode_t code) {
    xcb_test_fake_input(c, type, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  };
  edge(XCB_KEY_PRESS, *control);
  if (terminal) edge(XCB_KEY_PRESS, *shift);
  edge(XCB_KEY_PRESS, *v);
  edge(XCB_KEY_RELEASE, *v);
  if (terminal) edge(XCB_KEY_RELEASE, *shift);
  edge(XCB_KEY_RELEASE, *control);
  // The round trip proves the server took the keys; under another client's grab they wait, unproven.
  const bool taken = xcbReplyWithin<xcb_get_input_focus_reply_t>(c, xcb_get_input_focus(c).sequence) != nullptr;
  return taken && xcb_connection_has_error(c) == 0;
}

}  // namespace roridud
