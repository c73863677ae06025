#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace roridud {

// The one I/O thread that the network adapters share ("roridud.net-io"): every connection of the HTTP client and
// of the WebSocket connector runs its handlers here, so the number of network threads does not grow with the
// number of adapters. An exception that escapes a handler does not end the thread (nor the process).
//
// Threading: the context is run by its own thread; posting to it is safe from any thread. Every adapter made on
// it must be destroyed before it, and not on the I/O thread itself.
class NetworkIOThread {
 public:
  NetworkIOThread();
  ~NetworkIOThread();
  NetworkIOThread(const NetworkIOThread&) = delete;
  NetworkIOThread& operator=(const NetworkIOThread&) = delete;

  // For the adapters' own translation units, which are the only ones that see Asio.
  [[nodiscard]] boost::asio::io_context& context() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roridud
