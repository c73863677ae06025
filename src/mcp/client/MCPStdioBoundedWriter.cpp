#include "mcp/client/MCPStdioBoundedWriter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "agents/process/ChildProcess.hpp"
#include "mcp/policy/MCPTransportError.hpp"

namespace roridud {

namespace {

constexpr std::uint64_t kNanosecondsPerMillisecond = 1'000'000;
// The longest wait between two looks at the lease and the deadline.
constexpr std::uint64_t kMaximumSliceMilliseconds = 25;

[[noreturn]] void fail(const char* sentence) { throw MCPTransportFailure(MCPTransportError::unavailable, sentence); }

// Non-blocking, and a write without a reader fails with EPIPE: Linux has no per-descriptor switch for SIGPIPE,
// so the process ignores it (children get the default back at launch).
bool prepareDescriptor(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  return ignoreBrokenPipeSignalProcessWide();
}

}  // namespace

void MCPStdioGenerationWriteLease::revoke() {
  std::unique_lock lock(mutex_);
  valid_ = false;
  idle_.wait(lock, [&] { return activeWrites_ == 0; });
}

bool MCPStdioGenerationWriteLease::valid() const {
  const std::lock_guard lock(mutex_);
  return valid_;
}

bool MCPStdioGenerationWriteLease::beginWrite() {
  const std::lock_guard lock(mutex_);
  if (!valid_) return false;
  ++activeWrites_;
  return true;
}

void MCPStdioGenerationWriteLease::endWrite() {
  const std::lock_guard lock(mutex_);
  if (--activeWrites_ == 0) idle_.notify_all();
}

void MCPStdioBoundedWriter::writeAll(const std::string& data, int descriptor, MCPStdioGenerationWriteLease& lease,
                                     std::uint64_t deadlineNanoseconds) {
  std::size_t written = 0;
  while (written < data.size()) {
    if (!lease.valid()) fail("MCP stdio generation was revoked.");
    // Waits for writability in slices until the deadline; the lease is looked at between slices.
    for (;;) {
      const std::uint64_t now = MCPStdioBoundedWriter::uptimeNanoseconds();
      if (now >= deadlineNanoseconds) throw MCPTransportFailure(MCPTransportError::timedOut);
      const std::uint64_t left = (deadlineNanoseconds - now + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond;
      const auto slice = static_cast<int>(std::clamp<std::uint64_t>(left, 1, kMaximumSliceMilliseconds));
      pollfd writable{.fd = descriptor, .events = POLLOUT, .revents = 0};
      const int ready = ::poll(&writable, 1, slice);
      if (ready < 0 && errno != EINTR) fail("MCP stdio input polling failed.");
      if (ready > 0 && (writable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) fail("MCP stdio input disconnected.");
      if (ready > 0 && (writable.revents & POLLOUT) != 0) break;
      if (!lease.valid()) fail("MCP stdio generation was revoked.");
    }
    if (!lease.beginWrite()) fail("MCP stdio generation was revoked.");
    const ssize_t count = ::write(descriptor, data.data() + written, data.size() - written);
    const int error = errno;
    lease.endWrite();
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
      if (!lease.valid()) fail("MCP stdio generation was revoked.");
    } else if (count < 0 && error == EPIPE) {
      // The reader is gone: the child closed its input (or ended) between the wait and the write.
      fail("MCP stdio input disconnected.");
    } else {
      fail("MCP stdio input write failed.");
    }
  }
}

MCPStdioBoundedWriter::MCPStdioBoundedWriter(std::int64_t maximumOutstanding)
    : maximumOutstanding_(std::max<std::int64_t>(1, maximumOutstanding)), queue_("mcp-stdio-writer") {}

std::uint64_t MCPStdioBoundedWriter::uptimeNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

void MCPStdioBoundedWriter::release() {
  const std::lock_guard lock(mutex_);
  --outstanding_;
}

void MCPStdioBoundedWriter::enqueue(std::string data, int descriptor,
                                    std::shared_ptr<MCPStdioGenerationWriteLease> writeLease,
                                    std::uint64_t deadlineNanoseconds, Completion completion) {
  {
    const std::lock_guard lock(mutex_);
    if (outstanding_ >= maximumOutstanding_) {
      ::close(descriptor);
      throw MCPTransportFailure(MCPTransportError::tooManyPendingRequests);
    }
    ++outstanding_;
  }
  if (!prepareDescriptor(descriptor)) {
    ::close(descriptor);
    release();
    fail("MCP stdio input could not be bounded.");
  }
  queue_.post([this, data = std::move(data), descriptor, lease = std::move(writeLease), deadlineNanoseconds,
               completion = std::move(completion)] {
    std::exception_ptr failure;
    try {
      if (!data.empty()) writeAll(data, descriptor, *lease, deadlineNanoseconds);
    } catch (...) {
      failure = std::current_exception();
    }
    ::close(descriptor);
    release();
    completion(failure);
  });
}

}  // namespace roridud
