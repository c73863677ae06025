#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agents/process/UTF8LineBuffer.hpp"
#include "base/UniqueDescriptor.hpp"

namespace roridud {

// Both ends of one pipe between the parent and a child, each closed once, close-on-exec.
struct ChildPipe {
  UniqueDescriptor read;
  UniqueDescriptor write;

  // Throws std::system_error when the pipe cannot be made.
  [[nodiscard]] static ChildPipe make();
};

// Closes the parent's copies of the pipe ends a child uses. Close errors are ignored and an end already closed
// is skipped, so every close is attempted.
struct ChildPipeLifecycle {
  // After a launch: the input's read end and the output's write end, so that the child alone holds them and the
  // parent sees end-of-file when the child's copies close.
  static void closeUnusedParentEnds(ChildPipe& input, ChildPipe& output);
  // Both ends, read end first (failure paths).
  static void closeAll(ChildPipe& pipe);
};

// Owns a close-on-exec duplicate of a child's output read end, so that what is still in the pipe when the child
// has ended can be read once, without blocking and up to a byte limit. The duplicate is closed exactly once: by
// `drainAndClose`, or by the destructor when that never ran.
//
// Threading: any thread; the mutex guards only the hand-over of the descriptor, the reading happens outside it.
class BoundedChildOutputDrain {
 public:
  static constexpr std::size_t readSize = 16'384;

  // Duplicates `readDescriptor` (retried on EINTR); a failed duplication leaves a drain that returns nothing.
  explicit BoundedChildOutputDrain(int readDescriptor);
  ~BoundedChildOutputDrain();
  BoundedChildOutputDrain(const BoundedChildOutputDrain&) = delete;
  BoundedChildOutputDrain& operator=(const BoundedChildOutputDrain&) = delete;

  // At most `maximumBytes` (0 when negative) of what is available now; empty on every later call.
  [[nodiscard]] std::string drainAndClose(long long maximumBytes);

 private:
  std::mutex lock_;
  int descriptor_ = -1;
};

// Marks the moment after which a child's output is no longer read by its readability handler, and counts line
// batches handed to an asynchronous delivery. Its lock makes the readability path and the termination path
// mutually exclusive, so no output is framed twice or after the final `finish`.
//
// Threading: any thread; `lock` guards `closed` and `pendingDeliveries`, which are read and written only under it.
class ChildOutputReadGate {
 public:
  using Deliver = std::function<void(std::vector<std::string> lines)>;

  std::mutex lock;
  bool closed = false;
  int pendingDeliveries = 0;

  // The readability handler's step: under the lock, unless closed, one read of up to 16 KiB from `readDescriptor`
  // framed by `buffer`, with the lines delivered under the lock. False at end-of-file or once closed, when the
  // handler should stop watching.
  bool readAvailable(int readDescriptor, UTF8LineBuffer& buffer, const Deliver& deliver);

  // The termination step: under the lock, closes the gate (when not yet closed: `removeHandler` runs first and
  // the output's read end is closed after the drain), drains what the pipe still holds, and delivers the drained
  // lines and the final one from `finish` after every line delivered earlier. When the gate was already closed,
  // only the drain runs (it finds nothing once taken) and nothing is delivered.
  void closeAndDrain(ChildPipe& output, BoundedChildOutputDrain& drain, long long maximumBytes,
                     UTF8LineBuffer& buffer, const std::function<void()>& removeHandler, const Deliver& deliver);

  // A consumer of an asynchronous batch: one fewer pending, never below zero.
  void deliveryConsumed();
};

}  // namespace roridud
