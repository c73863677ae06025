#pragma once

// When a tray program's icon reaches the panel: a session bus of the benchmark's own with a status notifier watcher
// on it, served on a thread of this process, which notes the moment each RegisterStatusNotifierItem call arrives
// and the process that made it. A start is timed from the fork to that call, on the same clock as the ready line.

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ColdStart.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::bench {

class TrayIconWatch {
 public:
  // A bus with no services to start (nothing is launched on demand: the programs meet only the watcher) and the
  // watcher on it, with a host registered, as a panel's watcher is.
  TrayIconWatch() {
    const auto config = folder_.path() / "bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << folder_.path().string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                             "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    daemon_ = std::make_unique<testing::ChildProgram>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--nofork", "--print-address=2", "--config-file=" + config.string()},
        std::map<std::string, std::optional<std::string>>{});
    using namespace std::chrono_literals;
    if (!daemon_->waitForLine("unix:", 30s)) {
      error_ = "dbus-daemon did not start";
      return;
    }
    address_ = daemon_->errorOutput();
    address_ = address_.substr(0, address_.find('\n'));
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address_.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", kWatcher, kVtable, this) < 0 ||
        sd_bus_request_name(bus_, kWatcher, 0) < 0) {
      error_ = "the watcher could not take its name on the bus";
      return;
    }
    serving_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        (void)sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~TrayIconWatch() {
    serving_ = {};
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  }
  TrayIconWatch(const TrayIconWatch&) = delete;
  TrayIconWatch& operator=(const TrayIconWatch&) = delete;

  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& address() const { return address_; }

  // When process `pid` first registered an item, once it has within `bound`.
  std::optional<std::chrono::steady_clock::time_point> awaitRegistration(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
      {
        const std::lock_guard guard(mutex_);
        if (const auto found = registered_.find(pid); found != registered_.end()) return found->second;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

  static int registerItem(sd_bus_message* message, void* self, sd_bus_error*) {
    const auto arrived = std::chrono::steady_clock::now();
    sd_bus_creds* creds = nullptr;
    pid_t pid = 0;
    if (sd_bus_query_sender_creds(message, SD_BUS_CREDS_PID, &creds) >= 0) (void)sd_bus_creds_get_pid(creds, &pid);
    sd_bus_creds_unref(creds);
    auto& watch = *static_cast<TrayIconWatch*>(self);
    {
      const std::lock_guard guard(watch.mutex_);
      watch.registered_.try_emplace(pid, arrived);
    }
    return sd_bus_reply_method_return(message, "");
  }
  static int registerHost(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "");
  }
  static int hostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                            sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
  }
  static int protocolVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                             sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }
  static int items(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", registerItem, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", registerHost, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", hostRegistered, 0, 0),
      SD_BUS_PROPERTY("ProtocolVersion", "i", protocolVersion, 0, 0),
      SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", items, 0, 0),
      SD_BUS_VTABLE_END};

  testing::TemporaryDirectory folder_;
  std::unique_ptr<testing::ChildProgram> daemon_;
  std::string address_;
  std::string error_;
  sd_bus* bus_ = nullptr;
  std::mutex mutex_;
  std::map<pid_t, std::chrono::steady_clock::time_point> registered_;
  std::jthread serving_;
};

// One start of a tray program on the watch's bus: milliseconds from the fork to its ready line and to its item's
// registration with the watcher; nullopt when either never came. The program is ended afterwards.
struct TrayStart {
  double readyMilliseconds = 0;
  double iconMilliseconds = 0;
};
inline std::optional<TrayStart> startTray(TrayIconWatch& watch, const std::string& program,
                                          std::map<std::string, std::optional<std::string>> environment) {
  using namespace std::chrono_literals;
  environment["DBUS_SESSION_BUS_ADDRESS"] = watch.address();
  const auto started = std::chrono::steady_clock::now();
  testing::ChildProgram child({program}, environment);
  const bool ready = child.waitForLine(kReadyMark, 30s);
  const auto readyAt = std::chrono::steady_clock::now();
  const auto registered = watch.awaitRegistration(child.pid(), 30s);
  child.signal(SIGTERM);
  (void)child.waitForExit(10s);
  if (!ready || !registered) return std::nullopt;
  return TrayStart{std::chrono::duration<double, std::milli>(readyAt - started).count(),
                   std::chrono::duration<double, std::milli>(*registered - started).count()};
}

}  // namespace roridud::bench
