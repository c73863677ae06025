#pragma once

#include <functional>
#include <memory>

namespace roridud {

// Brings SIGTERM and SIGINT into the main loop: the handler only writes a byte to a pipe, and the loop reads it
// and calls `onQuit` on its own thread, where the application may stop in order. A signal that arrives before
// the loop runs waits in the pipe.
//
// The loop may itself be inside a call into another process that never returns (a keyring prompt nobody answers):
// `onSignal`, when given, runs on a thread of the bridge's own as soon as a signal arrives, to end such waits so
// that the loop gets to the quit. It must not block.
//
// Threading: constructed and destroyed on the main loop's thread; one instance per process. Destruction puts
// the default actions back and ends the bridge's thread.
class QuitSignalBridge {
 public:
  explicit QuitSignalBridge(std::function<void(int signal)> onQuit, std::function<void()> onSignal = nullptr);
  ~QuitSignalBridge();
  QuitSignalBridge(const QuitSignalBridge&) = delete;
  QuitSignalBridge& operator=(const QuitSignalBridge&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
