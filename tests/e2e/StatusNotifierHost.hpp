#pragma once

// A tray host as a desktop panel is one, on a session bus: the status notifier watcher (python3-dbusmock's object
// with the watcher's method and properties) that a program's tray item registers with, and the panel's side of an
// item's menu, read and clicked over the dbusmenu interface.

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EndToEndDesktop.hpp"
#include "support/ProcessBudget.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::e2e {

// One entry of a dbusmenu layout, with the properties a panel draws it from.
struct TrayMenuEntry {
  std::int32_t id = 0;
  std::string label;  // as the panel shows it
  std::string type;  // "separator", or empty for a standard entry
  bool enabled = true;
  bool visible = true;
  std::string toggleType;  // "radio", "checkmark" or empty
  std::int32_t toggleState = -1;
  std::string iconName;  // the freedesktop icon the panel draws beside the label; empty for none
  std::string accessibleDescription;  // what a screen reader says of the entry; empty: it reads the label
  std::vector<TrayMenuEntry> children;

  // The first entry below this one whose label is `text`.
  [[nodiscard]] const TrayMenuEntry* find(std::string_view text) const {
    for (const TrayMenuEntry& child : children) {
      if (child.label == text) return &child;
      if (const TrayMenuEntry* found = child.find(text)) return found;
    }
    return nullptr;
  }
};

class StatusNotifierHost {
 public:
  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
  static constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

  // The watcher on the bus at `busAddress`, with a host registered (what a program's tray asks before it shows
  // itself there), before the constructor returns.
  explicit StatusNotifierHost(const std::string& busAddress) {
    watcher_ = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--session", kWatcher, kWatcherPath, kWatcher},
        std::map<std::string, std::optional<std::string>>{{"DBUS_SESSION_BUS_ADDRESS", busAddress}});
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, busAddress.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      error_ = "cannot connect to the session bus";
      return;
    }
    if (!eventually([&] { return !watcher_->running() || watcherOwned(); })) {
      error_ = "the watcher never owned its name";
      return;
    }
    if (!watcher_->running()) {
      error_ = "the watcher (python3-dbusmock) ended: " + watcher_->errorOutput();
      return;
    }
    const bool made =
        mock("AddMethod", "sssss", kWatcher, "RegisterStatusNotifierItem", "s", "", "") &&
        mock("AddMethod", "sssss", kWatcher, "RegisterStatusNotifierHost", "s", "", "") &&
        mock("AddProperty", "ssv", kWatcher, "IsStatusNotifierHostRegistered", "b", 1) &&
        mock("AddProperty", "ssv", kWatcher, "ProtocolVersion", "i", 0);
    if (!made) error_ = "the watcher's members could not be added: " + error_;
  }
  ~StatusNotifierHost() {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    if (watcher_) {
      watcher_->signal(SIGTERM);
      (void)watcher_->waitForExit(testing::processBudget);
    }
  }
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }

  // The bus name process `pid` registered its item under, once it has: the bus says which process owns a name.
  std::optional<std::string> awaitItem(pid_t pid) {
    std::optional<std::string> item;
    eventually([&] {
      for (const std::string& name : registeredItems()) {
        if (ownerProcess(name) == pid) item = name;
      }
      return item.has_value();
    });
    return item;
  }

  // The object path of the item's menu, as its Menu property names it.
  std::optional<std::string> menuPath(const std::string& item) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<std::string> path;
    const char* value = nullptr;
    if (sd_bus_get_property(bus_, item.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu", &error,
                            &reply, "o") >= 0 &&
        sd_bus_message_read(reply, "o", &value) >= 0) {
      path = value;
    } else {
      error_ = error.message != nullptr ? error.message : "no Menu property";
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return path;
  }

  // The whole menu, as GetLayout answers it from the root.
  std::optional<TrayMenuEntry> layout(const std::string& item, const std::string& menu) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<TrayMenuEntry> root;
    std::uint32_t revision = 0;
    if (sd_bus_call_method(bus_, item.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout", &error, &reply,
                           "iias", 0, -1, 0) >= 0 &&
        sd_bus_message_read(reply, "u", &revision) >= 0) {
      root.emplace();
      if (!readEntry(reply, *root)) {
        error_ = "the layout could not be read";
        root.reset();
      }
    } else {
      error_ = error.message != nullptr ? error.message : "GetLayout failed";
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return root;
  }

  // The layout once `done` holds for it (or the last one read).
  std::optional<TrayMenuEntry> awaitLayout(const std::string& item, const std::string& menu,
                                           const std::function<bool(const TrayMenuEntry&)>& done) {
    std::optional<TrayMenuEntry> root;
    eventually([&] {
      root = layout(item, menu);
      return root && done(*root);
    });
    return root;
  }

  // The panel is about to show entry `id`'s submenu (0: the menu itself), which the item may refresh first.
  bool aboutToShow(const std::string& item, const std::string& menu, std::int32_t id) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(bus_, item.c_str(), menu.c_str(), "com.canonical.dbusmenu", "AboutToShow",
                                          &error, nullptr, "i", id);
    if (result < 0) error_ = error.message != nullptr ? error.message : "AboutToShow failed";
    sd_bus_error_free(&error);
    return result >= 0;
  }

  // A click on entry `id` sent without waiting for the item's answer, as a panel sends one.
  bool send(const std::string& item, const std::string& menu, std::int32_t id) {
    sd_bus_message* call = nullptr;
    const bool sent = sd_bus_message_new_method_call(bus_, &call, item.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                                     "Event") >= 0 &&
                      sd_bus_message_append(call, "isvu", id, "clicked", "i", 0, std::uint32_t{0}) >= 0 &&
                      sd_bus_message_set_expect_reply(call, 0) >= 0 && sd_bus_send(bus_, call, nullptr) >= 0 &&
                      sd_bus_flush(bus_) >= 0;
    sd_bus_message_unref(call);
    if (!sent) error_ = "the click could not be sent";
    return sent;
  }

  // A click on entry `id`, as a panel reports one.
  bool click(const std::string& item, const std::string& menu, std::int32_t id) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(bus_, item.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event", &error,
                                          nullptr, "isvu", id, "clicked", "i", 0, std::uint32_t{0});
    if (result < 0) error_ = error.message != nullptr ? error.message : "Event failed";
    sd_bus_error_free(&error);
    return result >= 0;
  }

 private:
  template <class... Arguments>
  bool mock(const char* member, const char* types, Arguments... arguments) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Mock", member, &error,
                                          nullptr, types, arguments...);
    if (result < 0) error_ = std::string(member) + ": " + (error.message != nullptr ? error.message : "");
    sd_bus_error_free(&error);
    return result >= 0;
  }

  bool watcherOwned() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", kWatcher) >= 0) {
      (void)sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned != 0;
  }

  std::optional<pid_t> ownerProcess(const std::string& name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::uint32_t pid = 0;
    const bool known = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "GetConnectionUnixProcessID", &error, &reply, "s", name.c_str()) >= 0 &&
                       sd_bus_message_read(reply, "u", &pid) >= 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return known ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
  }

  // The names the watcher was asked to register, from the mock's record of its calls.
  std::vector<std::string> registeredItems() {
    std::vector<std::string> names;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_, kWatcher, kWatcherPath, "org.freedesktop.DBus.Mock", "GetMethodCalls", &error, &reply,
                           "s", "RegisterStatusNotifierItem") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(tav)") >= 0) {
      while (sd_bus_message_enter_container(reply, 'r', "tav") > 0) {
        std::uint64_t stamp = 0;
        const char* name = nullptr;
        if (sd_bus_message_read(reply, "t", &stamp) < 0 || sd_bus_message_enter_container(reply, 'a', "v") < 0 ||
            sd_bus_message_read(reply, "v", "s", &name) < 0 || sd_bus_message_exit_container(reply) < 0 ||
            sd_bus_message_exit_container(reply) < 0) {
          break;
        }
        names.emplace_back(name);
      }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return names;
  }

  // A label as the panel shows it: "__" is one underscore, and a single one only marks the access key.
  static std::string shownLabel(std::string_view label) {
    std::string shown;
    for (std::size_t i = 0; i < label.size(); ++i) {
      if (label[i] != '_') {
        shown += label[i];
      } else if (i + 1 < label.size() && label[i + 1] == '_') {
        shown += '_';
        ++i;
      }
    }
    return shown;
  }

  // One "(ia{sv}av)" entry and, recursively, its children.
  static bool readEntry(sd_bus_message* message, TrayMenuEntry& entry) {
    if (sd_bus_message_enter_container(message, 'r', "ia{sv}av") <= 0 ||
        sd_bus_message_read(message, "i", &entry.id) < 0 || sd_bus_message_enter_container(message, 'a', "{sv}") < 0) {
      return false;
    }
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* key = nullptr;
      const char* contents = nullptr;
      if (sd_bus_message_read(message, "s", &key) < 0) return false;
      const std::string name = key;
      if (sd_bus_message_peek_type(message, nullptr, &contents) < 0) return false;
      const std::string type = contents;
      if (sd_bus_message_enter_container(message, 'v', type.c_str()) < 0) return false;
      if (type == "s") {
        const char* text = nullptr;
        if (sd_bus_message_read(message, "s", &text) < 0) return false;
        if (name == "label") entry.label = shownLabel(text);
        if (name == "type") entry.type = text;
        if (name == "toggle-type") entry.toggleType = text;
        if (name == "icon-name") entry.iconName = text;
        if (name == "accessible-desc") entry.accessibleDescription = text;
      } else if (type == "b") {
        int flag = 0;
        if (sd_bus_message_read(message, "b", &flag) < 0) return false;
        if (name == "enabled") entry.enabled = flag != 0;
        if (name == "visible") entry.visible = flag != 0;
      } else if (type == "i" && name == "toggle-state") {
        if (sd_bus_message_read(message, "i", &entry.toggleState) < 0) return false;
      } else if (sd_bus_message_skip(message, type.c_str()) < 0) {
        return false;
      }
      if (sd_bus_message_exit_container(message) < 0 || sd_bus_message_exit_container(message) < 0) return false;
    }
    if (sd_bus_message_exit_container(message) < 0 || sd_bus_message_enter_container(message, 'a', "v") < 0) {
      return false;
    }
    while (sd_bus_message_enter_container(message, 'v', "(ia{sv}av)") > 0) {
      if (!readEntry(message, entry.children.emplace_back())) return false;
      if (sd_bus_message_exit_container(message) < 0) return false;
    }
    return sd_bus_message_exit_container(message) >= 0 && sd_bus_message_exit_container(message) >= 0;
  }

  std::unique_ptr<testing::ChildProgram> watcher_;
  sd_bus* bus_ = nullptr;
  std::string error_;
};

}  // namespace roridud::e2e
