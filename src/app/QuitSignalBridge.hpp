#pragma once

#include <functional>
#include <memory>

namespace roridud {

// Brings SIGTERM and SIGINT into the main loop: the handler only writes a byte to a pipe, and the loop reads it
// and calls `onQuit` on its own thread, where the application may stop in order. A signal that arrives before
// the loop runs waits in the pipe.
//
// Threading: constructed and destroyed on the main loop's thread; one instance per process. Destruction puts
// the default actions back.
class QuitSignalBridge {
 public:
  explicit QuitSignalBridge(std::function<void(int signal)> onQuit);
  ~QuitSignalBridge();
  QuitSignalBridge(const QuitSignalBridge&) = delete;
  QuitSignalBridge& operator=(const QuitSignalBridge&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
