#include "app/QuitSignalBridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <utility>

namespace roridud {

namespace {

std::atomic<int> quitSignalWriteEnd{-1};
std::atomic<int> quitSignalWatchWriteEnd{-1};

// The byte that ends the watching thread; no signal has the number 0.
constexpr unsigned char kStopWatching = 0;

extern "C" void quitSignalHandler(int signal) {
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signal);
  for (const std::atomic<int>* end : {&quitSignalWatchWriteEnd, &quitSignalWriteEnd}) {
    // Non-blocking: with the pipe full a quit is already waiting to be read, so losing this byte loses nothing.
    if (const int fd = end->load(std::memory_order_relaxed); fd >= 0) (void)!::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

constexpr int kQuitSignals[] = {SIGTERM, SIGINT};

}  // namespace

struct QuitSignalBridge::Impl {
  int readEnd = -1;
  int writeEnd = -1;
  std::unique_ptr<QSocketNotifier> notifier;
  // The watching thread's pipe: it reads blocking, the handler writes without blocking.
  int watchReadEnd = -1;
  int watchWriteEnd = -1;
  std::thread watching;
};

QuitSignalBridge::QuitSignalBridge(std::function<void(int signal)> onQuit, std::function<void()> onSignal)
    : impl_(std::make_unique<Impl>()) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("quit signal pipe");
  impl_->readEnd = ends[0];
  impl_->writeEnd = ends[1];
  quitSignalWriteEnd.store(impl_->writeEnd);

  if (onSignal) {
    if (::pipe2(ends, O_CLOEXEC) != 0 || ::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
      throw std::runtime_error("quit signal watch pipe");
    }
    impl_->watchReadEnd = ends[0];
    impl_->watchWriteEnd = ends[1];
    impl_->watching = std::thread([fd = impl_->watchReadEnd, onSignal = std::move(onSignal)] {
      for (bool told = false;;) {
        unsigned char byte = kStopWatching;
        const ssize_t count = ::read(fd, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0 || byte == kStopWatching) return;
        if (!std::exchange(told, true)) onSignal();
      }
    });
    quitSignalWatchWriteEnd.store(impl_->watchWriteEnd);
  }

  impl_->notifier = std::make_unique<QSocketNotifier>(impl_->readEnd, QSocketNotifier::Read);
  QObject::connect(impl_->notifier.get(), &QSocketNotifier::activated, impl_->notifier.get(),
                   [fd = impl_->readEnd, onQuit = std::move(onQuit)] {
                     unsigned char received[16];
                     const ssize_t count = ::read(fd, received, sizeof received);
                     if (count > 0) onQuit(received[0]);
                   });

  struct sigaction action{};
  action.sa_handler = quitSignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kQuitSignals) ::sigaction(signal, &action, nullptr);
}

QuitSignalBridge::~QuitSignalBridge() {
  for (const int signal : kQuitSignals) ::signal(signal, SIG_DFL);
  quitSignalWriteEnd.store(-1);
  quitSignalWatchWriteEnd.store(-1);
  impl_->notifier.reset();
  if (impl_->watching.joinable()) {
    // The thread drains the pipe, so a pipe full of signals has room again in a moment.
    const unsigned char stop = kStopWatching;
    while (::write(impl_->watchWriteEnd, &stop, 1) < 0 && (errno == EINTR || errno == EAGAIN)) std::this_thread::yield();
    impl_->watching.join();
  }
  // Both ends stay open: a handler already running on another thread may still write, and a closed number could
  // meanwhile name some other file (or, with the read end closed, the write would raise SIGPIPE).
}

}  // namespace roridud
