#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/async/SerialQueue.hpp"

namespace roridud {

// Which child one frame may reach: valid from the preparation of a child's pipes until the transport retires
// that child. Once `revoke` has returned no write call is in progress on that child's input and none starts
// afterwards, so the transport may close the pipe.
// Threading: any thread; `mutex_` guards both fields; `revoke` waits for at most one non-blocking write call.
class MCPStdioGenerationWriteLease {
 public:
  void revoke();
  [[nodiscard]] bool valid() const;

 private:
  friend class MCPStdioBoundedWriter;
  // Under the mutex: false when revoked; otherwise one more write call is counted as in progress.
  [[nodiscard]] bool beginWrite();
  void endWrite();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool valid_ = true;
  std::int64_t activeWrites_ = 0;
};

// Writes the JSON-RPC frames of one stdio MCP transport to its child's standard input, one whole frame after the
// other on a serial queue, under three bounds: the number of accepted, unfinished frames, an absolute deadline
// per frame on the uptime clock, and the write lease of the child generation the frame belongs to. Each frame's
// outcome is reported exactly once: by a throw from `enqueue`, or by its completion on the writer's queue, which
// runs after the frame's slot was released (so a completion may enqueue the next frame). A frame that fails part
// way may have reached the child in part; the transport retires the child then.
// Threading: `enqueue` from any thread (the transport calls it under its own lock; `mutex_` is taken after it and
// only for the count). Frames never interleave on the child's input.
class MCPStdioBoundedWriter {
 public:
  // Success, or the MCPTransportFailure of the frame.
  using Completion = std::function<void(std::exception_ptr failure)>;

  explicit MCPStdioBoundedWriter(std::int64_t maximumOutstanding);

  // Takes `descriptor` (a fresh duplicate of the child's input for this frame) and closes it exactly once on
  // every path. Throws MCPTransportFailure: tooManyPendingRequests when the bound is reached, unavailable "MCP
  // stdio input could not be bounded." when the descriptor cannot be made non-blocking; no completion comes then.
  void enqueue(std::string data, int descriptor, std::shared_ptr<MCPStdioGenerationWriteLease> writeLease,
               std::uint64_t deadlineNanoseconds, Completion completion);

  // CLOCK_MONOTONIC in nanoseconds: the clock of every deadline.
  [[nodiscard]] static std::uint64_t uptimeNanoseconds();

 private:
  // Every byte of `data`, or throws MCPTransportFailure.
  static void writeAll(const std::string& data, int descriptor, MCPStdioGenerationWriteLease& lease,
                       std::uint64_t deadlineNanoseconds);
  void release();

  std::mutex mutex_;
  const std::int64_t maximumOutstanding_;
  std::int64_t outstanding_ = 0;
  // Last: it drains the frames still queued while the fields above are alive.
  SerialQueue queue_;
};

}  // namespace roridud
