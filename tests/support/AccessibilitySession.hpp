#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/ProcessBudget.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::testing {

// Waits up to `bound` for the root window of `display` to carry the property `name` of `type` with at least
// `minimumBytes`, woken by the root window's property changes.
inline bool waitForRootProperty(const std::string& display, const char* name, xcb_atom_t type, int minimumBytes,
                                std::chrono::milliseconds bound) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool ready = false;
  if (xcb_connection_has_error(connection) == 0) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (atom != nullptr && !ready) {
      xcb_get_property_reply_t* reply = xcb_get_property_reply(
          connection, xcb_get_property(connection, 0, root, atom->atom, type, 0, 1024), nullptr);
      ready = reply != nullptr && xcb_get_property_value_length(reply) >= minimumBytes;
      std::free(reply);
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (ready || left.count() <= 0) break;
      pollfd entry{xcb_get_file_descriptor(connection), POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(left.count()));
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
    }
    std::free(atom);
  }
  xcb_disconnect(connection);
  return ready;
}

// openbox with a command it runs once its start is over, which says so on its standard error. A window whose map
// request reaches openbox while it still starts (after its EWMH check window is up) can be set aside in a queue of
// openbox's own that its main loop looks at only when the next event wakes it; on a quiet private desktop none
// comes, and the window stays unmapped for good. Start programs only after `waitUntilManaging`.
inline std::vector<std::string> windowManagerCommand() {
  return {"/usr/bin/openbox", "--sm-disable", "--startup", "/bin/sh -c 'echo \"openbox manages windows\" >&2'"};
}

// Waits up to `bound` until openbox started with `windowManagerCommand` takes windows.
inline bool waitUntilManaging(ChildProgram& windowManager, std::chrono::milliseconds bound) {
  return windowManager.waitForLine("openbox manages windows", bound);
}

// A desktop of its own for accessibility tests: a private session bus, an X server with a window manager (which
// keeps _NET_ACTIVE_WINDOW) and the AT-SPI bus. It exports DBUS_SESSION_BUS_ADDRESS and DISPLAY into this
// process, so it must be started before the first AT-SPI call of the process, and only once. `error()` says
// what could not start; empty when everything runs.
//
// Programs shown on it get a home and XDG folders of their own, removed with the session, so that nothing a
// desktop program keeps (an editor's autosave, its session, its settings) leaks from one run into the next or
// into the user's real home.
class AccessibilitySession {
 public:
  // How Qt programs on this desktop expose their accessible trees: `forcedOn` sets
  // QT_LINUX_ACCESSIBILITY_ALWAYS_ON for them; `asTheDesktopSays` leaves it to the desktop's accessibility
  // switch (org.a11y.Status), which starts off, as on a user's desktop before an assistive tool turns it on.
  enum class QtAccessibility { forcedOn, asTheDesktopSays };

  explicit AccessibilitySession(QtAccessibility qtAccessibility = QtAccessibility::forcedOn)
      : qtAccessibility_(qtAccessibility) {
    if (!makePrivateHome()) {
      error_ = "no private home folder could be made";
      return;
    }
    if (display_.display().empty()) {
      error_ = "Xvfb did not start";
      return;
    }
    bus_ = std::make_unique<ChildProgram>(
        // Its socket in the private home: a killed bus leaves the socket behind.
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=2",
                                 "--address=unix:dir=" + (home_ / "runtime").string()},
        std::map<std::string, std::optional<std::string>>{{"HOME", home_.string()}, {"GSETTINGS_BACKEND", "memory"}});
    if (!bus_->waitForLine("unix:", processBudget)) {
      error_ = "dbus-daemon did not start: " + bus_->errorOutput();
      return;
    }
    std::string address = bus_->errorOutput();
    address = address.substr(0, address.find('\n'));
    busAddress_ = address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("DISPLAY", display_.display().c_str(), 1);
    if (qtAccessibility_ == QtAccessibility::forcedOn) {
      ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    } else {
      ::unsetenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
    }
    ::setenv("NO_AT_BRIDGE", "0", 1);
    const std::map<std::string, std::optional<std::string>> environment = childEnvironment();
    windowManager_ = std::make_unique<ChildProgram>(windowManagerCommand(), environment);
    accessibilityBus_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, environment);
    if (!windowManager_->running() || !accessibilityBus_->running()) {
      error_ = "openbox or the AT-SPI bus did not start";
    } else if (!waitUntilManaging(*windowManager_, processBudget)) {
      error_ = "openbox did not take over the screen";
    } else if (!waitForRootProperty(display_.display(), "AT_SPI_BUS", XCB_ATOM_STRING, 1, processBudget)) {
      // The launcher publishes its bus on the root window once it runs. A program started before that asks the
      // session bus to start a second launcher, and on a loaded machine waits out the bus's activation timeout.
      error_ = "the AT-SPI bus did not publish its address";
    }
  }

  AccessibilitySession(const AccessibilitySession&) = delete;
  AccessibilitySession& operator=(const AccessibilitySession&) = delete;
  // The bus launcher ends its own bus and registry on SIGTERM; a SIGKILL would leave them behind.
  ~AccessibilitySession() {
    if (accessibilityBus_ && accessibilityBus_->running()) {
      accessibilityBus_->signal(SIGTERM);
      (void)accessibilityBus_->waitForExit(std::chrono::seconds(10));
    }
    // Every program that writes into the home (the window manager's log, the settings service behind the bus)
    // has ended before it is removed, or a late write leaves the folder behind.
    accessibilityBus_.reset();
    windowManager_.reset();
    bus_.reset();
    if (!home_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(home_, ignored);
    }
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  // The X server of this desktop (its display and process).
  [[nodiscard]] const XvfbDisplay& xvfb() const { return display_; }

  // The accessibility bus and the session bus go away, as when a desktop session's bus launcher ends while
  // programs still run on it; the display stays.
  void endBuses() {
    if (accessibilityBus_ && accessibilityBus_->running()) {
      accessibilityBus_->signal(SIGTERM);
      (void)accessibilityBus_->waitForExit(std::chrono::seconds(10));
    }
    if (bus_ && bus_->running()) {
      bus_->signal(SIGTERM);
      (void)bus_->waitForExit(std::chrono::seconds(10));
    }
  }

  // Stops (SIGSTOP) or resumes (SIGCONT) the bus launcher alone, which answers the desktop's accessibility switch on
  // the session bus: its bus and registry go on.
  void signalBusLauncher(int signal) {
    if (accessibilityBus_ && accessibilityBus_->running()) accessibilityBus_->signal(signal);
  }

  // The environment for a program shown on this desktop.
  [[nodiscard]] std::map<std::string, std::optional<std::string>> childEnvironment() const {
    const std::string home = home_.string();
    return {{"DBUS_SESSION_BUS_ADDRESS", busAddress_},
            {"DISPLAY", display_.display()},
            {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
             qtAccessibility_ == QtAccessibility::forcedOn ? std::optional<std::string>("1") : std::nullopt},
            {"QT_QPA_PLATFORM", "xcb"},
            {"NO_AT_BRIDGE", std::nullopt},
            {"GTK_A11Y", std::nullopt},
            {"HOME", home},
            {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_DATA_HOME", home + "/.local/share"},
            {"XDG_CACHE_HOME", home + "/.cache"},
            {"XDG_STATE_HOME", home + "/.local/state"},
            {"XDG_RUNTIME_DIR", home + "/runtime"},
            // No settings daemon: one activated by a bus outlives the session and writes into the home after it
            // was removed.
            {"GSETTINGS_BACKEND", "memory"}};
  }

  // Sets the desktop's accessibility switch as another program would, through the bus launcher's property.
  bool setDesktopAccessibility(bool enabled) const {
    ChildProgram send({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                       "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                       std::string("variant:boolean:") + (enabled ? "true" : "false")},
                      childEnvironment());
    const auto status = send.waitForExit(std::chrono::seconds(20));
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // The private home folder of the programs on this desktop.
  [[nodiscard]] const std::filesystem::path& home() const { return home_; }

 private:
  // A test program may keep its desktop to its very end and never destroy it: the home goes at the program's exit.
  static void removeAtExit(const std::filesystem::path& home) {
    static std::mutex mutex;
    static auto* homes = new std::vector<std::filesystem::path>();
    std::lock_guard guard(mutex);
    if (homes->empty()) {
      std::atexit([] {
        for (const auto& path : *homes) {
          std::error_code ignored;
          std::filesystem::remove_all(path, ignored);
        }
      });
    }
    homes->push_back(home);
  }

  bool makePrivateHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "roridud-desktop-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return false;
    home_ = pattern;
    removeAtExit(home_);
    std::error_code error;
    for (const char* folder : {".config", ".local/share", ".cache", ".local/state", "runtime"}) {
      std::filesystem::create_directories(home_ / folder, error);
      if (error) return false;
    }
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all, error);
    return !error;
  }

  QtAccessibility qtAccessibility_;
  std::filesystem::path home_;
  XvfbDisplay display_;
  std::string busAddress_;
  std::string error_;
  std::unique_ptr<ChildProgram> bus_;
  std::unique_ptr<ChildProgram> windowManager_;
  std::unique_ptr<ChildProgram> accessibilityBus_;
};

}  // namespace roridud::testing
