#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ScopedEnvironment.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::testing {

// A private PulseAudio daemon for one test program: a null sink "nul" (24 kHz mono, its monitor the default
// source) under a temporary runtime folder and home, reached through its own socket. `server()` is empty when it
// could not start.
class PulseAudioTestDaemon {
 public:
  PulseAudioTestDaemon() {
    const std::string root = folder_.path().string();
    socket_ = root + "/native";
    // --daemonize=yes returns once the daemon is ready (or failed), so nothing has to watch its log.
    ChildProgram launcher(
        std::vector<std::string>{"/usr/bin/pulseaudio", "--daemonize=yes", "--exit-idle-time=-1", "-n",
                                 "--log-target=file:" + root + "/daemon.log",
                                 "--load=module-null-sink sink_name=nul rate=24000 channels=1",
                                 "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
        std::map<std::string, std::optional<std::string>>{{"XDG_RUNTIME_DIR", root}, {"HOME", root},
                                                          {"PULSE_SERVER", std::nullopt}});
    const auto status = launcher.waitForExit(std::chrono::seconds(30));
    launchError_ = launcher.errorOutput();
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return;
    std::ifstream pidFile(root + "/pulse/pid");
    pidFile >> pid_;
  }
  ~PulseAudioTestDaemon() {
    if (pid_ <= 0) return;
    // Not our child once it daemonized: wait for it to go through a process descriptor.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    ::kill(pid_, SIGTERM);
    if (pidfd >= 0) {
      pollfd entry{pidfd, POLLIN, 0};
      if (::poll(&entry, 1, 10'000) <= 0) ::kill(pid_, SIGKILL);
      ::close(pidfd);
    }
  }
  PulseAudioTestDaemon(const PulseAudioTestDaemon&) = delete;
  PulseAudioTestDaemon& operator=(const PulseAudioTestDaemon&) = delete;

  [[nodiscard]] std::string server() const { return pid_ > 0 ? "unix:" + socket_ : std::string(); }
  [[nodiscard]] std::string log() const {
    std::ifstream file(folder_.path() / "daemon.log");
    std::stringstream text;
    text << launchError_ << file.rdbuf();
    return text.str();
  }

  // Runs pactl against this daemon; true when it succeeded.
  bool pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"/usr/bin/pactl", "--server=" + server()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProgram program(command, {});
    const auto status = program.waitForExit(std::chrono::seconds(20));
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

 private:
  TemporaryDirectory folder_;
  std::string socket_;
  std::string launchError_;
  pid_t pid_ = -1;
};

// Events that arrive on other threads, awaited with a bound.
template <class Event>
class EventLog {
 public:
  void add(Event event) {
    std::lock_guard guard(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  bool waitFor(const std::function<bool(const std::vector<Event>&)>& done, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return done(events_); });
  }
  std::vector<Event> snapshot() {
    std::lock_guard guard(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

}  // namespace roridud::testing
