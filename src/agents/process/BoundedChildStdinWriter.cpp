#include "agents/process/BoundedChildStdinWriter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "agents/process/ChildProcess.hpp"
#include "base/async/SystemClock.hpp"

namespace roridud {

namespace {

using WriteError = Error<ChildStdinWriteError>;

void closeDescriptor(int descriptor) {
  if (descriptor >= 0) ::close(descriptor);
}

// Non-blocking, and no SIGPIPE: pipes have no per-descriptor switch for it, so the process ignores it.
bool prepareDescriptor(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return false;
  if (::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  return ignoreBrokenPipeSignalProcessWide();
}

std::optional<ChildStdinWriteError> writeWholeFrame(int descriptor, std::string_view frame,
                                                    std::uint64_t deadlineNanoseconds) {
  std::size_t written = 0;
  while (written < frame.size()) {
    const std::uint64_t now = BoundedChildStdinWriter::uptimeNanoseconds();
    if (now >= deadlineNanoseconds) return ChildStdinWriteError::timedOut;
    const std::uint64_t remaining = deadlineNanoseconds - now;
    const std::uint64_t milliseconds =
        std::clamp<std::uint64_t>((remaining + 999'999) / 1'000'000, 1, std::numeric_limits<int>::max());
    pollfd writable{.fd = descriptor, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&writable, 1, static_cast<int>(milliseconds));
    if (ready == 0) return ChildStdinWriteError::timedOut;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ChildStdinWriteError::unavailable;
    }
    if ((writable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return ChildStdinWriteError::disconnected;
    const ssize_t count = ::write(descriptor, frame.data() + written, frame.size() - written);
    if (count > 0) {
      written += static_cast<std::size_t>(count);
    } else if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    } else {
      return ChildStdinWriteError::disconnected;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view describe(ChildStdinWriteError error) {
  switch (error) {
    case ChildStdinWriteError::queueFull:
      return "queueFull";
    case ChildStdinWriteError::frameTooLarge:
      return "frameTooLarge";
    case ChildStdinWriteError::timedOut:
      return "timedOut";
    case ChildStdinWriteError::disconnected:
      return "disconnected";
    case ChildStdinWriteError::unavailable:
      return "unavailable";
  }
  return {};
}

BoundedChildStdinWriter::BoundedChildStdinWriter(std::string queueLabel) : queue_(std::move(queueLabel)) {}

std::uint64_t BoundedChildStdinWriter::uptimeNanoseconds() {
  return static_cast<std::uint64_t>(SystemClock::shared().uptime().count());
}

std::uint64_t BoundedChildStdinWriter::deadline(double seconds) {
  double clamped = seconds;
  if (std::isnan(clamped) || clamped < 0.001) clamped = 0.001;
  if (clamped > 86'400.0) clamped = 86'400.0;
  const auto nanoseconds = static_cast<std::uint64_t>(std::ceil(clamped * 1'000'000'000.0));
  const std::uint64_t now = uptimeNanoseconds();
  if (nanoseconds > std::numeric_limits<std::uint64_t>::max() - now) return std::numeric_limits<std::uint64_t>::max();
  return now + nanoseconds;
}

void BoundedChildStdinWriter::release(std::size_t frameBytes) {
  const std::lock_guard guard(lock_);
  outstanding_ -= 1;
  outstandingBytes_ -= frameBytes;
}

void BoundedChildStdinWriter::enqueue(std::string frame, int descriptor, std::uint64_t deadlineNanoseconds,
                                      Completion completion) {
  const std::size_t size = frame.size();
  {
    const std::lock_guard guard(lock_);
    std::optional<ChildStdinWriteError> refusal;
    if (size > maximumFrameBytes) {
      refusal = ChildStdinWriteError::frameTooLarge;
    } else if (outstanding_ >= maximumOutstanding || outstandingBytes_ + size > maximumOutstandingBytes) {
      refusal = ChildStdinWriteError::queueFull;
    }
    if (refusal) {
      closeDescriptor(descriptor);
      throw WriteError(*refusal);
    }
    outstanding_ += 1;
    outstandingBytes_ += size;
  }
  if (!prepareDescriptor(descriptor)) {
    closeDescriptor(descriptor);
    release(size);
    throw WriteError(ChildStdinWriteError::unavailable);
  }
  queue_.post([this, frame = std::move(frame), descriptor, deadlineNanoseconds,
               completion = std::move(completion)]() mutable {
    const auto outcome = writeWholeFrame(descriptor, frame, deadlineNanoseconds);
    closeDescriptor(descriptor);
    release(frame.size());
    completion(outcome);
  });
}

}  // namespace roridud
