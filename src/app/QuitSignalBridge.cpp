#include "app/QuitSignalBridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace roridud {

namespace {

std::atomic<int> quitSignalWriteEnd{-1};

extern "C" void quitSignalHandler(int signal) {
  const int savedErrno = errno;
  const int fd = quitSignalWriteEnd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal);
    // Non-blocking: with the pipe full a quit is already waiting to be read, so losing this byte loses nothing.
    (void)!::write(fd, &byte, 1);
  }
  errno = savedErrno;
}

constexpr int kQuitSignals[] = {SIGTERM, SIGINT};

}  // namespace

struct QuitSignalBridge::Impl {
  int readEnd = -1;
  int writeEnd = -1;
  std::unique_ptr<QSocketNotifier> notifier;
};

QuitSignalBridge::QuitSignalBridge(std::function<void(int signal)> onQuit) : impl_(std::make_unique<Impl>()) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("quit signal pipe");
  impl_->readEnd = ends[0];
  impl_->writeEnd = ends[1];
  quitSignalWriteEnd.store(impl_->writeEnd);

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
  impl_->notifier.reset();
  // Both ends stay open: a handler already running on another thread may still write, and a closed number could
  // meanwhile name some other file (or, with the read end closed, the write would raise SIGPIPE).
}

}  // namespace roridud
