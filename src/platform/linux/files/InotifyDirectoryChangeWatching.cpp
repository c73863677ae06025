#include "platform/linux/files/InotifyDirectoryChangeWatching.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "base/UniqueDescriptor.hpp"
#include "base/async/Executor.hpp"

namespace roridud {
namespace {

constexpr std::uint32_t kWatchedEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                         IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// What the posted jobs share with the watch: the callback and whether the watch still stands.
struct WatchState {
  std::mutex mutex;
  bool alive = true;
  std::atomic<bool> postPending = false;
  std::function<void()> onChange;
};

class InotifyWatch final : public DirectoryChangeWatch {
 public:
  InotifyWatch(UniqueDescriptor inotify, UniqueDescriptor wake, Executor& executor, std::shared_ptr<WatchState> state)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), executor_(executor), state_(std::move(state)) {
    reader_ = std::thread([this] { read(); });
  }
  ~InotifyWatch() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->alive = false;
    }
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    reader_.join();
  }

 private:
  void read() {
    std::array<pollfd, 2> waits{pollfd{inotify_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
      if (::poll(waits.data(), waits.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waits[1].revents != 0) return;
      if (waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      bool any = false;
      for (;;) {
        const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
        if (got > 0) {
          any = true;
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;  // EAGAIN: drained
      }
      if (any && !state_->postPending.exchange(true)) {
        executor_.post([state = state_] {
          state->postPending = false;
          std::function<void()> callback;
          {
            std::lock_guard lock(state->mutex);
            if (!state->alive) return;
            callback = state->onChange;
          }
          // Runs on the owner's executor, where the watch is also dropped: it cannot end while this runs.
          if (callback) callback();
        });
      }
    }
  }

  UniqueDescriptor inotify_;
  UniqueDescriptor wake_;
  Executor& executor_;
  std::shared_ptr<WatchState> state_;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<DirectoryChangeWatch> InotifyDirectoryChangeWatching::watch(int directoryDescriptor,
                                                                            Executor& executor,
                                                                            std::function<void()> onChange) {
  UniqueDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  UniqueDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!inotify.valid() || !wake.valid()) return nullptr;
  const std::string path = "/proc/self/fd/" + std::to_string(directoryDescriptor);
  if (::inotify_add_watch(inotify.get(), path.c_str(), kWatchedEvents | IN_ONLYDIR) < 0) return nullptr;
  auto state = std::make_shared<WatchState>();
  state->onChange = std::move(onChange);
  return std::make_unique<InotifyWatch>(std::move(inotify), std::move(wake), executor, std::move(state));
}

}  // namespace roridud
