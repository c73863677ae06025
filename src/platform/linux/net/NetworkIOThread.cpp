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
};

NetworkIOThread::NetworkIOThread() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "roridud.net-io");
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (...) {
        // A handler let an exception escape (the adapters guard their own, so this is a library's). Whatever
        // operation it belonged to is gone; its adapter reports the loss when the operation's state is freed.
      }
    }
  });
}

NetworkIOThread::~NetworkIOThread() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

boost::asio::io_context& NetworkIOThread::context() noexcept { return impl_->io; }

}  // namespace roridud
