#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ProcessBudget.hpp"
#include "support/XvfbDisplay.hpp"

namespace roridud::testing {

// An Xorg server of its own with the dummy video driver, for tests that need screens to come and go: unlike
// Xvfb's, its RandR outputs ("DUMMY0" to "DUMMY15") can be switched on, off, moved and made primary with xrandr,
// and Qt sees each one as a screen. It starts with DUMMY0 alone, 1024x768 at the origin and primary. It runs as the
// test's own user, with a configuration and log of its own, and reads no input devices. `display()` is empty when
// it could not start.
class DummyXorgDisplay {
 public:
  static constexpr const char* server = "/usr/lib/xorg/Xorg";

  explicit DummyXorgDisplay(std::chrono::milliseconds bound = processBudget) {
    char folder[] = "/tmp/roridud-xorg-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    std::ofstream(folder_ / "xorg.conf") << R"(Section "ServerFlags"
  Option "AutoAddDevices" "false"
  Option "AutoAddGPU" "false"
  Option "DontVTSwitch" "true"
EndSection
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Modes "1024x768"
    Virtual 2048 768
  EndSubSection
EndSection
)";
    if (!std::filesystem::exists(server)) return;
    server_ = std::make_unique<XServerProcess>(
        std::vector<std::string>{server, "-config", (folder_ / "xorg.conf").string(), "-logfile",
                                 (folder_ / "Xorg.log").string(), "-noreset", "-nolisten", "tcp", "-novtswitch",
                                 "-sharevts"},
        bound);
  }
  DummyXorgDisplay(const DummyXorgDisplay&) = delete;
  DummyXorgDisplay& operator=(const DummyXorgDisplay&) = delete;
  ~DummyXorgDisplay() {
    server_.reset();
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  [[nodiscard]] std::string display() const { return server_ ? server_->display() : std::string(); }

  // Runs xrandr on this server with `arguments`; true when it exited 0 within the process budget.
  [[nodiscard]] bool xrandr(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"xrandr"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ChildProgram program(command, {{"DISPLAY", display()}});
    const std::optional<int> status = program.waitForExit(processBudget);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  // Switches `output` on with 1024x768 at `x`, 0, as a monitor plugged in would be.
  [[nodiscard]] bool plugIn(const std::string& output, int x, bool primary) const {
    (void)xrandr({"--addmode", output, "1024x768"});  // refused once the output has the mode; harmless then
    std::vector<std::string> arguments{"--output", output, "--mode", "1024x768", "--pos", std::to_string(x) + "x0"};
    if (primary) arguments.push_back("--primary");
    return xrandr(arguments);
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<XServerProcess> server_;
};

}  // namespace roridud::testing
