#include "agents/process/ChildOutputPlumbing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace roridud {

ChildPipe ChildPipe::make() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  return {UniqueDescriptor(ends[0]), UniqueDescriptor(ends[1])};
}

void ChildPipeLifecycle::closeUnusedParentEnds(ChildPipe& input, ChildPipe& output) {
  input.read.reset();
  output.write.reset();
}

void ChildPipeLifecycle::closeAll(ChildPipe& pipe) {
  pipe.read.reset();
  pipe.write.reset();
}

BoundedChildOutputDrain::BoundedChildOutputDrain(int readDescriptor) {
  do {
    descriptor_ = ::fcntl(readDescriptor, F_DUPFD_CLOEXEC, 0);
  } while (descriptor_ < 0 && errno == EINTR);
  if (descriptor_ < 0) descriptor_ = -1;
}

BoundedChildOutputDrain::~BoundedChildOutputDrain() {
  int descriptor = -1;
  {
    const std::lock_guard guard(lock_);
    descriptor = std::exchange(descriptor_, -1);
  }
  if (descriptor >= 0) ::close(descriptor);
}

std::string BoundedChildOutputDrain::drainAndClose(long long maximumBytes) {
  int descriptor = -1;
  {
    const std::lock_guard guard(lock_);
    descriptor = std::exchange(descriptor_, -1);
  }
  if (descriptor < 0) return {};
  std::string collected;
  const int flags = ::fcntl(descriptor, F_GETFL);
  const bool nonBlocking = flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
  const auto limit = static_cast<std::size_t>(std::max(maximumBytes, 0LL));
  char chunk[readSize];
  while (nonBlocking && collected.size() < limit) {
    const ssize_t count = ::read(descriptor, chunk, std::min(readSize, limit - collected.size()));
    if (count > 0) {
      collected.append(chunk, static_cast<std::size_t>(count));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end-of-file, nothing more available now, or a failure
    }
  }
  ::close(descriptor);
  return collected;
}

bool ChildOutputReadGate::readAvailable(int readDescriptor, UTF8LineBuffer& buffer, const Deliver& deliver) {
  const std::lock_guard guard(lock);
  if (closed) return false;
  char chunk[BoundedChildOutputDrain::readSize];
  ssize_t count = 0;
  do {
    count = ::read(readDescriptor, chunk, sizeof chunk);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return errno == EAGAIN;
  if (count == 0) return false;
  std::vector<std::string> lines = buffer.append({chunk, static_cast<std::size_t>(count)});
  if (!lines.empty()) deliver(std::move(lines));
  return true;
}

void ChildOutputReadGate::closeAndDrain(ChildPipe& output, BoundedChildOutputDrain& drain, long long maximumBytes,
                                        UTF8LineBuffer& buffer, const std::function<void()>& removeHandler,
                                        const Deliver& deliver) {
  const std::lock_guard guard(lock);
  if (closed) {
    (void)drain.drainAndClose(maximumBytes);
    return;
  }
  closed = true;
  if (removeHandler) removeHandler();
  const std::string rest = drain.drainAndClose(maximumBytes);
  output.read.reset();
  std::vector<std::string> lines = buffer.append(rest);
  if (auto last = buffer.finish()) lines.push_back(std::move(*last));
  if (!lines.empty()) deliver(std::move(lines));
}

void ChildOutputReadGate::deliveryConsumed() {
  const std::lock_guard guard(lock);
  pendingDeliveries = std::max(pendingDeliveries - 1, 0);
}

}  // namespace roridud
