#include "platform/linux/x11/X11ApplicationIdentity.hpp"

#include <cstdlib>
#include <string_view>

namespace roridud {

namespace {

xcb_atom_t internedAtom(xcb_connection_t* connection, std::string_view name) {
  auto cookie = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// A text property of 8-bit items, whatever its type; none when missing or empty.
std::optional<std::string> textProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  auto cookie = xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<std::string> value;
  if (reply->format == 8 && xcb_get_property_value_length(reply) > 0) {
    value.emplace(static_cast<const char*>(xcb_get_property_value(reply)),
                  static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    value = value->substr(0, value->find('\0'));
    if (value->empty()) value.reset();
  }
  std::free(reply);
  return value;
}

}  // namespace

std::optional<std::string> x11WindowClass(xcb_connection_t* connection, xcb_window_t window) {
  auto cookie = xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
  xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<std::string> name;
  if (reply->type == XCB_ATOM_STRING && reply->format == 8) {
    // The instance and then the class, each ending in a NUL.
    const std::string value(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    const auto end = value.find('\0');
    if (end != std::string::npos) {
      std::string className = value.substr(end + 1);
      className = className.substr(0, className.find('\0'));
      if (!className.empty()) name = std::move(className);
    }
  }
  std::free(reply);
  return name;
}

std::string x11ApplicationIdentifier(xcb_connection_t* connection, xcb_window_t window,
                                     std::optional<std::uint32_t> processIdentifier) {
  if (auto id = textProperty(connection, window, internedAtom(connection, "_GTK_APPLICATION_ID"))) return *id;
  if (auto file = textProperty(connection, window, internedAtom(connection, "_KDE_NET_WM_DESKTOP_FILE"))) {
    constexpr std::string_view suffix = ".desktop";
    if (file->ends_with(suffix)) file->resize(file->size() - suffix.size());
    if (!file->empty()) return *file;
  }
  if (auto className = x11WindowClass(connection, window)) return *className;
  if (processIdentifier) return "pid-" + std::to_string(*processIdentifier);
  return {};
}

}  // namespace roridud
