#include "platform/linux/net/NetworkIOThread.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace roridud {

struct NetworkIOThread::Impl {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  // Set when the last owner let go from a handler on this thread: it cannot join itself, so the thread frees
  // this state once its loop has returned. Written and read only on the thread itself.
  bool orphaned = false;
};

NetworkIOThread::NetworkIOThread() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "roridud.net-io");
    for (;;) {
      try {
        impl->io.run();
        break;
      } catch (...) {
        // A handler let an exception escape (the adapters guard their own, so this is a library's). Whatever
        // operation it belonged to is gone; its adapter reports the loss when the operation's state is freed.
      }
    }
    if (impl->orphaned) delete impl;
  });
}

NetworkIOThread::~NetworkIOThread() {
  impl_->work.reset();
  impl_->io.stop();
  // A completion handler may hold the last reference to a client and so end it here, on the thread itself.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
    impl_->orphaned = true;
    static_cast<void>(impl_.release());
    return;
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

boost::asio::io_context& NetworkIOThread::context() noexcept { return impl_->io; }

}  // namespace roridud
