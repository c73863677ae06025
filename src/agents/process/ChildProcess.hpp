#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/UniqueDescriptor.hpp"

namespace roridud {

// One child process of a provider, started without a shell from a fixed argument vector, with the environment
// inherited (or the one given), in the working directory given and (unless told otherwise) leading a process group of its own. The
// child holds its three streams and the descriptors it is given, none of this process's others. The handle
// holds a pidfd from the moment it is launched: the child cannot be reaped behind its back, so the pidfd names
// exactly this process for as long as the handle lives.
//
// The handle reports running until it has reaped the child. Reaping frees the pid for reuse, so transports reap
// only after containment has looked at the child. A handle destroyed before it reaped its child kills it
// (through the pidfd) and reaps it, so that no child outlives its handle unseen.
//
// Threading: any thread; the reaping state is guarded by the handle's mutex, which is never held while waiting.
class ChildProcess {
 public:
  struct Launch {
    // An absolute path; no search through PATH.
    std::string executable;
    // The arguments after the program's own name.
    std::vector<std::string> arguments;
    std::string workingDirectory;
    // Descriptors the child gets as its standard input, output and error; -1 gives it /dev/null.
    int standardInput = -1;
    int standardOutput = -1;
    int standardError = -1;
    // False only to show what containment does with a child that shares its parent's group.
    bool ownProcessGroup = true;
    // Further descriptors the child gets at fixed numbers above 2: {descriptor here, number in the child}. Only
    // the child gets them, whatever their close-on-exec flag here (glibc clears the flag when a descriptor
    // already has its number).
    std::vector<std::pair<int, int>> inheritedDescriptors = {};
    // The child's whole environment ("NAME=value" entries); absent: this process's own.
    std::optional<std::vector<std::string>> environment = std::nullopt;
  };

  // Starts the child; throws std::system_error when it cannot be started.
  [[nodiscard]] static std::shared_ptr<ChildProcess> launch(const Launch& launch);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  [[nodiscard]] int pidfd() const noexcept { return pidfd_.get(); }
  [[nodiscard]] bool isRunning() const;

  // Sends `signal` to the child, and with `wholeGroup` to every member of the process group it leads, only while
  // this handle has not reaped it: an unreaped child, even one that has ended, keeps its pid and so the id of
  // the group it leads from being given out again. False once reaped, or when nothing could be signalled.
  bool signalWhileUnreaped(int signal, bool wholeGroup);

  // Reaps the child when it has ended and returns its wait status; nothing while it still runs.
  std::optional<int> reapIfExited();
  // Waits for the child's end and reaps it; returns its wait status (the same one on later calls).
  int waitForExitStatus();

 private:
  ChildProcess(pid_t pid, UniqueDescriptor pidfd);
  std::optional<int> reap(bool block);

  const pid_t pid_;
  const UniqueDescriptor pidfd_;
  mutable std::mutex lock_;
  std::optional<int> exitStatus_;
};

// Ignores SIGPIPE in the whole process, once: a write to a pipe whose reader is gone then fails with EPIPE
// instead of ending the process. Children get the default disposition back at launch. False when the
// disposition could not be set.
bool ignoreBrokenPipeSignalProcessWide();

}  // namespace roridud
