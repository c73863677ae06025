/*
 * Works out which application an X window belongs to from the properties the window carries. Each
 * property lookup sends a request on the caller's connection and waits for its reply, and a null
 * reply counts as a missing property. Both identifier functions start with the id the window names
 * itself and part ways after that: one looks the WM_CLASS names up among the installed desktop
 * entries, the other takes the class as it stands and then falls back to the process number.
 */
#include "platform/linux/x11/X11ApplicationIdentity.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/linux/files/XdgDesktopEntries.hpp"
#include "platform/linux/x11/XcbReply.hpp"

namespace roridud {

namespace {

// The 1 asks for the atom if it exists already, so looking for a name no client has used does not
// add it to the server. Such a name, like a null reply, comes back as XCB_ATOM_NONE.
xcb_atom_t internedAtom(xcb_connection_t* connection, std::string_view name) {
  auto cookie = xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data());
  const auto reply = xcbReplyWithin<xcb_intern_atom_reply_t>(connection, cookie.sequence);
  return reply == nullptr ? xcb_atom_t{XCB_ATOM_NONE} : reply->atom;
}

// A text property of 8-bit items, whatever its type; none when missing or empty.
std::optional<std::string> textProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  if (property == XCB_ATOM_NONE) return std::nullopt;
  // The length counts 4-byte units: 1024 reads at most 4096 bytes, and a longer value is cut
  // there.
  auto cookie = xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024);
  const auto reply = xcbReplyWithin<xcb_get_property_reply_t>(connection, cookie.sequence);
  if (reply == nullptr || reply->format != 8 || xcb_get_property_value_length(reply.get()) <= 0) return std::nullopt;
  std::string value(static_cast<const char*>(xcb_get_property_value(reply.get())),
                    static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  // Keeps the text before the first NUL. Without a NUL, find gives npos, which is larger than the
  // size, so the value stays whole.
  value.resize(std::min(value.size(), value.find('\0')));
  if (value.empty()) return std::nullopt;
  return value;
}

// The desktop-file id a window names itself: _GTK_APPLICATION_ID, else _KDE_NET_WM_DESKTOP_FILE without ".desktop".
std::optional<std::string> namedDesktopFile(xcb_connection_t* connection, xcb_window_t window) {
  if (auto id = textProperty(connection, window, internedAtom(connection, "_GTK_APPLICATION_ID"))) return id;
  if (auto file = textProperty(connection, window, internedAtom(connection, "_KDE_NET_WM_DESKTOP_FILE"))) {
    constexpr std::string_view suffix = ".desktop";
    // "org.example.Editor.desktop" becomes "org.example.Editor"; a value of just ".desktop"
    // becomes empty and counts as no name.
    if (file->ends_with(suffix)) file->resize(file->size() - suffix.size());
    if (!file->empty()) return file;
  }
  return std::nullopt;
}

// Both parts of WM_CLASS, the class first; empty parts left out.
std::vector<std::string> windowClassNames(xcb_connection_t* connection, xcb_window_t window) {
  auto cookie = xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
  const auto reply = xcbReplyWithin<xcb_get_property_reply_t>(connection, cookie.sequence);
  if (reply == nullptr || reply->type != XCB_ATOM_STRING || reply->format != 8) return {};
  const std::string value(static_cast<const char*>(xcb_get_property_value(reply.get())),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  // The first NUL ends the instance and the class follows it: "navigator\0Firefox\0" splits at 9
  // and gives {"Firefox", "navigator"}. A value without any NUL is taken as malformed and gives no
  // names.
  const auto end = value.find('\0');
  if (end == std::string::npos) return {};
  std::string instance = value.substr(0, end);
  std::string className = value.substr(end + 1);
  className = className.substr(0, className.find('\0'));
  std::vector<std::string> names;
  if (!className.empty()) names.push_back(std::move(className));
  if (!instance.empty()) names.push_back(std::move(instance));
  return names;
}

}  // namespace

std::optional<std::string> x11DesktopFileIdentifier(xcb_connection_t* connection, xcb_window_t window) {
  if (auto named = namedDesktopFile(connection, window)) return named;
  const std::vector<std::string> names = windowClassNames(connection, window);
  if (names.empty()) return std::nullopt;
  return XdgDesktopEntries::current()->desktopFileID(names);
}

std::optional<std::string> x11WindowClass(xcb_connection_t* connection, xcb_window_t window) {
  auto cookie = xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
  const auto reply = xcbReplyWithin<xcb_get_property_reply_t>(connection, cookie.sequence);
  if (reply == nullptr || reply->type != XCB_ATOM_STRING || reply->format != 8) return std::nullopt;
  // The instance and then the class, each ending in a NUL.
  const std::string value(static_cast<const char*>(xcb_get_property_value(reply.get())),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  const auto end = value.find('\0');
  if (end == std::string::npos) return std::nullopt;
  std::string className = value.substr(end + 1);
  className = className.substr(0, className.find('\0'));
  if (className.empty()) return std::nullopt;
  return className;
}

// The class is not checked against the installed entries, so the result need not be a desktop-file
// id. For process 4242 without a name or class it is "pid-4242".
std::string x11ApplicationIdentifier(xcb_connection_t* connection, xcb_window_t window,
                                     std::optional<std::uint32_t> processIdentifier) {
  if (auto named = namedDesktopFile(connection, window)) return *named;
  if (auto className = x11WindowClass(connection, window)) return *className;
  if (processIdentifier) return "pid-" + std::to_string(*processIdentifier);
  return {};
}

}  // namespace roridud
