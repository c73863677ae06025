#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.hpp"
#include "base/async/SerialQueue.hpp"
#include "base/async/UniqueFunction.hpp"

namespace roridud {

enum class ChildStdinWriteError { queueFull, frameTooLarge, timedOut, disconnected, unavailable };

// The case's name: the error has no sentence of its own.
std::string_view describe(ChildStdinWriteError error);

// Writes whole frames (one JSON line, one stream-JSON record) to a child's standard input without ever blocking
// its caller. A frame is admitted against fixed bounds (64 frames, 4 MiB a frame, 8 MiB in all outstanding),
// written on the writer's own serial queue through a non-blocking descriptor, and finished before an absolute
// deadline on the uptime clock; its completion comes once, on that queue. A stalled child holds the queue at most
// until the current frame's deadline; a child that closed its input fails the frame with `disconnected`, never
// with SIGPIPE (which the writer has the process ignore).
//
// Threading: `enqueue` from any thread; `lock_` guards the two counters only and is never held during a write.
// Frames are written one at a time in admission order.
class BoundedChildStdinWriter {
 public:
  // nullopt for a frame written whole.
  using Completion = UniqueFunction<void(std::optional<ChildStdinWriteError>)>;

  static constexpr int maximumOutstanding = 64;
  static constexpr std::size_t maximumFrameBytes = 4'194'304;
  static constexpr std::size_t maximumOutstandingBytes = 8'388'608;

  // `queueLabel` names the writer's thread ("codex-stdin-writer", "claude-stdin-writer").
  explicit BoundedChildStdinWriter(std::string queueLabel);

  // Takes ownership of `descriptor` (a fresh duplicate of the child's input for each frame) and closes it on
  // every path. Throws Error<ChildStdinWriteError> (frameTooLarge, queueFull, unavailable) when the frame is
  // refused; nothing was written then and no completion comes. Otherwise the completion comes exactly once.
  void enqueue(std::string frame, int descriptor, std::uint64_t deadlineNanoseconds, Completion completion);

  // Now on the uptime clock plus `seconds` clamped to [0.001, 86400] (NaN and negative infinity count as 0.001,
  // positive infinity as 86400), rounded up to whole nanoseconds, saturating at the largest value.
  [[nodiscard]] static std::uint64_t deadline(double seconds);
  [[nodiscard]] static std::uint64_t uptimeNanoseconds();

 private:
  void release(std::size_t frameBytes);

  std::mutex lock_;
  int outstanding_ = 0;
  std::size_t outstandingBytes_ = 0;
  // Last, so that it drains the frames still queued while the counters above are alive.
  SerialQueue queue_;
};

}  // namespace roridud
