#pragma once

#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/ExecImage.hpp"
#include "support/ProcessBudget.hpp"
#include "support/ScopedEnvironment.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::testing {

// A private PulseAudio daemon for one test program under a temporary runtime folder and home, reached through its
// own socket: a null sink "nul" (24 kHz mono) that tests play a voice into, and the default source "mic", a
// microphone that hears that sink. `server()` is empty when it could not start.
//
// The microphone is a source of its own over the sink's monitor, as a desktop's virtual microphone is, not the
// monitor itself: a sink's monitor is no microphone. And it runs as an input device runs, in short fragments
// whether anyone records or not: a null sink that only clients of a long latency (or none) use renders ahead in
// blocks of up to two seconds, and a record stream opened inside one hears nothing until it ends. A silent source
// looped into the sink at a short latency keeps it rendering in fragments of a few milliseconds. The daemon is our child and dies with us (a crashed test leaves no daemon behind); its log is
// read until it reports its start-up complete, then drained on a thread of its own so it never blocks on it.
class PulseAudioTestDaemon {
 public:
  // The default source's name.
  static constexpr const char* kMicrophone = "mic";

  PulseAudioTestDaemon() { launch(); }
  ~PulseAudioTestDaemon() { end(); }
  PulseAudioTestDaemon(const PulseAudioTestDaemon&) = delete;
  PulseAudioTestDaemon& operator=(const PulseAudioTestDaemon&) = delete;

  // After the daemon went away (`pactl exit`), starts it again on the same socket: the same server() comes back.
  bool restart() {
    end();
    launch();
    return started_;
  }

  // Freezes the daemon as a hung server would be (SIGSTOP): its socket stays open and nothing answers on it.
  bool freeze() const { return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
  // Lets a frozen daemon run on (SIGCONT): it answers again on the same socket, with the streams it had.
  bool thaw() const { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

  // Kills the daemon outright, frozen or not, and starts a fresh one on the same socket.
  bool replace() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    end();
    launch();
    return started_;
  }

  [[nodiscard]] std::string server() const { return started_ ? "unix:" + socket_ : std::string(); }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string log() const {
    std::lock_guard guard(logMutex_);
    return log_;
  }

 private:
  void launch() {
    started_ = false;
    const std::string root = folder_.path().string();
    socket_ = root + "/native";
    const std::vector<std::string> arguments{"/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                             "--use-pid-file=no", "--log-target=stderr", "--log-level=info",
                                             "--load=module-null-sink sink_name=nul rate=24000 channels=1",
                                             "--load=module-null-source source_name=silence rate=24000 channels=1",
                                             "--load=module-loopback source=silence sink=nul latency_msec=20 "
                                             "source_dont_move=true sink_dont_move=true",
                                             std::string("--load=module-remap-source master=nul.monitor source_name=") +
                                                 kMicrophone,
                                             "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_};
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) return;
    const ExecImage image(arguments, {{"XDG_RUNTIME_DIR", root}, {"HOME", root}, {"PULSE_SERVER", std::nullopt}});
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(errorPipe[1], STDERR_FILENO);
      image.exec();
    }
    ::close(errorPipe[1]);
    errorFd_ = errorPipe[0];
    // The log goes on across restarts: only this daemon's own lines may say that it started.
    {
      std::lock_guard guard(logMutex_);
      if (log_.size() > kLogBound / 2) log_.erase(0, log_.size() - kLogBound / 8);  // room for this daemon's lines
      searchFrom_ = log_.size();
    }
    started_ = readLogUntil("Daemon startup complete", processBudget);
    drain_ = std::thread([this] {
      while (readLogUntil({}, std::chrono::hours(24))) {
      }
    });
    // Without a default configured the server picks the silent source.
    if (started_ && !pactl({"set-default-source", kMicrophone})) started_ = false;
  }
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);  // a test may have frozen it
      ::kill(pid_, SIGTERM);
      if (!waitForChild(pid_, std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (drain_.joinable()) drain_.join();  // the log pipe closed with the daemon
    if (errorFd_ >= 0) ::close(errorFd_);
    errorFd_ = -1;
  }

 public:

  // Runs pactl against this daemon and answers its standard output; nothing when it failed.
  std::optional<std::string> pactlOutput(const std::string& arguments) const {
    const std::string command = "/usr/bin/pactl --server=" + server() + " " + arguments;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string output;
    char buffer[1024];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
    if (::pclose(pipe) != 0) return std::nullopt;
    return output;
  }

  // Runs pactl against this daemon; true when it succeeded. Its bound is the process budget: on a loaded machine
  // libpulse may wait out its own 30 s reply timeout, and pactl then says why in its error output.
  bool pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"/usr/bin/pactl", "--server=" + server()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProgram program(command, {});
    const auto status = program.waitForExit(processBudget);
    if (status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return true;
    std::string failure = "pactl";
    for (std::size_t i = 2; i < command.size(); ++i) failure += " " + command[i];
    failure += !status ? std::string(": still running after the budget")
                       : ": wait status " + std::to_string(*status) + ": " + program.errorOutput();
    std::lock_guard guard(logMutex_);
    lastPactlFailure_ = std::move(failure);
    return false;
  }

  // What the last failed pactl call was and said, for a test's failure message.
  [[nodiscard]] std::string pactlFailure() const {
    std::lock_guard guard(logMutex_);
    return lastPactlFailure_;
  }

 private:
  // Reads the log until `text` appears (true), the pipe closes or the bound passes (false). With no text: reads
  // once and answers whether the pipe is still open.
  bool readLogUntil(const std::string& text, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{errorFd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(std::min<long>(left.count(), 1 << 30))) <= 0) {
        return false;
      }
      char buffer[4096];
      const ssize_t count = ::read(errorFd_, buffer, sizeof buffer);
      if (count <= 0) return false;
      std::lock_guard guard(logMutex_);
      if (log_.size() < kLogBound) log_.append(buffer, static_cast<std::size_t>(count));
      if (text.empty()) return true;
      if (log_.find(text, searchFrom_) != std::string::npos) return true;
    }
  }

  static constexpr std::size_t kLogBound = 1'000'000;

  TemporaryDirectory folder_;
  std::string socket_;
  pid_t pid_ = -1;
  int errorFd_ = -1;
  bool started_ = false;
  mutable std::mutex logMutex_;
  std::string log_;
  std::size_t searchFrom_ = 0;  // where the running daemon's lines begin in `log_`
  mutable std::string lastPactlFailure_;
  std::thread drain_;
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
