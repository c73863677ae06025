/*
 * Runs a recorder as a child process that writes straight into a file, and reads that file back
 * whole on each request, so a test can look during the recording or after it.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/ExecImage.hpp"

namespace roridud::testing {

// parec on a sink's monitor ("nul", the test daemon's null sink, unless named), raw 24 kHz mono 16-bit into a file,
// until stopped.
class MonitorRecording {
 public:
  MonitorRecording(const std::string& server, const std::filesystem::path& file, const std::string& sink = "nul")
      : file_(file) {
    std::vector<std::string> arguments{"/usr/bin/parec",  "--server=" + server, "--device=" + sink + ".monitor",
                                       "--raw",           "--format=s16le",     "--rate=24000",
                                       "--channels=1",    "--latency-msec=20"};
    const int output = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Without the file nothing is launched, and stop() then has nothing to do.
    if (output < 0) return;
    pid_ = startTiedChild(ExecImage(arguments), output);
    ::close(output);
    started_ = pid_ > 0;
  }
  ~MonitorRecording() { stop(); }
  // Samples recorded so far.
  std::vector<std::int16_t> samples() const {
    std::ifstream in(file_, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Rounds down, so a sample caught half written is left out: 5 bytes give 2 samples.
    std::vector<std::int16_t> out(bytes.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
  }
  // Waits for the child to exit, so the file has stopped growing on return.
  void stop() {
    if (!started_) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Keeps the destructor, after an explicit stop(), from signalling a reaped pid that may by
    // then belong to another process.
    started_ = false;
  }
  // Whether the child was launched and not yet stopped; it doesn't say that any sound has arrived.
  [[nodiscard]] bool started() const { return started_; }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace roridud::testing
