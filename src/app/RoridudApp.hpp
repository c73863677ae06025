#pragma once

namespace roridud {

// Process entry of the one executable: the clipboard snapshot helper, the installer's configuration check, the
// Agent Island visual QA application or the tray application, decided in that order before anything else is
// built. Returns the process's exit status.
class RoridudApp {
 public:
  RoridudApp() = delete;

  static int main(int argc, char** argv);

  // What the loop logs once the launch is done, at its first turn to wait for events (Qt announces each such
  // turn, also one with events still queued): start-up measurements wait for it.
  static constexpr const char* kReadyLine = "启动完成，主循环空闲";
};

}  // namespace roridud
