#pragma once

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::testing {

// A private bus with python3-dbusmock's logind template on it, driven through the mock's own interface. Given a
// socket path, the bus listens there, so that a bus started again on the same path is the same address.
class MockLogind {
 public:
  explicit MockLogind(const std::string& socketPath = {}) {
    std::vector<std::string> daemon{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=2"};
    if (!socketPath.empty()) {
      std::error_code ignored;
      std::filesystem::remove(socketPath, ignored);  // a killed bus leaves its socket behind
      daemon.push_back("--address=unix:path=" + socketPath);
    } else {
      // In a folder of its own, removed with the mock: the bus is killed, and a killed bus leaves its socket.
      daemon.push_back("--address=unix:dir=" + socketFolder_.path().string());
    }
    bus_ = std::make_unique<ChildProgram>(daemon, std::map<std::string, std::optional<std::string>>{});
    if (!bus_->waitForLine("unix:", processBudget)) {
      error_ = "dbus-daemon did not start";
      return;
    }
    address_ = bus_->errorOutput();
    address_ = address_.substr(0, address_.find('\n'));
    mock_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
        std::map<std::string, std::optional<std::string>>{{"DBUS_SYSTEM_BUS_ADDRESS", address_}});
    if (sd_bus_new(&client_) < 0 || sd_bus_set_address(client_, address_.c_str()) < 0 ||
        sd_bus_set_bus_client(client_, 1) < 0 || sd_bus_start(client_) < 0) {
      error_ = "cannot connect to the private bus";
      return;
    }
    if (!waitForLogind(processBudget)) error_ = "the mock logind did not appear: " + mock_->errorOutput();
  }
  ~MockLogind() {
    if (client_ != nullptr) sd_bus_flush_close_unref(client_);
  }
  MockLogind(const MockLogind&) = delete;
  MockLogind& operator=(const MockLogind&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& address() const { return address_; }

  void addSession(const std::string& id, std::uint32_t uid, bool active) {
    call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddSession", "ssusb", id.c_str(), "seat0", uid,
         "someone", active ? 1 : 0);
  }
  void setLockedHint(const std::string& id, bool locked) {
    call(sessionPath(id).c_str(), "org.freedesktop.login1.Session", "SetLockedHint", "b", locked ? 1 : 0);
  }
  void setActive(const std::string& id, bool active) {
    call(sessionPath(id).c_str(), "org.freedesktop.DBus.Mock", "UpdateProperties", "sa{sv}",
         "org.freedesktop.login1.Session", 1, "Active", "b", active ? 1 : 0);
  }
  void prepareForSleep(bool starting) {
    call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "EmitSignal", "sssav", "org.freedesktop.login1.Manager",
         "PrepareForSleep", "b", 1, "b", starting ? 1 : 0);
  }

 private:
  static std::string sessionPath(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

  template <class... Arguments>
  void call(const char* path, const char* interface, const char* member, const char* types, Arguments... arguments) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int result = sd_bus_call_method(client_, "org.freedesktop.login1", path, interface, member, &error, nullptr,
                                          types, arguments...);
    EXPECT_GE(result, 0) << member << ": " << (error.message != nullptr ? error.message : "");
    sd_bus_error_free(&error);
  }

  bool logindOwned() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", "org.freedesktop.login1") >= 0) {
      (void)sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return owned != 0;
  }

  // Woken by the bus's NameOwnerChanged signal rather than by a clock.
  bool waitForLogind(std::chrono::milliseconds bound) {
    if (sd_bus_match_signal(client_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", nullptr, nullptr) < 0) {
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!logindOwned()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !mock_->running()) return false;
      // A signal that came in while ownership was being asked is handled, then ownership asked again: draining
      // the queue and then waiting would sleep through it, for the whole bound.
      if (sd_bus_process(client_, nullptr) > 0) continue;
      (void)sd_bus_wait(client_, static_cast<std::uint64_t>(left.count()));
    }
    return true;
  }

  TemporaryDirectory socketFolder_;
  std::unique_ptr<ChildProgram> bus_;
  std::unique_ptr<ChildProgram> mock_;
  sd_bus* client_ = nullptr;
  std::string address_;
  std::string error_;
};

}  // namespace roridud::testing
