#pragma once

// An HttpResponseReceiver that keeps everything it hears, for tests of HttpClient adapters.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/HttpClient.hpp"
#include "support/ProcessBudget.hpp"

namespace roridud::testing {

class HttpReceiverProbe final : public HttpResponseReceiver {
 public:
  struct Outcome {
    std::optional<HttpResponseHead> head;
    std::string body;
    bool completed = false;
    std::optional<HttpTransportError> failure;
  };

  // Stop the exchange after the head, or once this many body bytes arrived.
  bool stopAfterHead = false;

  bool didReceiveHead(const HttpResponseHead& head) override {
    std::lock_guard lock(mutex_);
    outcome_.head = head;
    if (stopAfterHead) {
      ended_ = true;
      changed_.notify_all();
      return false;
    }
    return true;
  }

  bool didReceiveBody(ByteView bytes) override {
    std::lock_guard lock(mutex_);
    outcome_.body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }

  void didComplete() override {
    std::lock_guard lock(mutex_);
    outcome_.completed = true;
    ended_ = true;
    changed_.notify_all();
  }

  void didFail(const Error<HttpTransportError>& error) override {
    std::lock_guard lock(mutex_);
    outcome_.failure = error.code();
    ended_ = true;
    changed_.notify_all();
  }

  // The outcome once the exchange ended, waiting with a bound; nothing when it did not end in time.
  std::optional<Outcome> wait(std::chrono::milliseconds bound = processBudget) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return ended_; })) return std::nullopt;
    return outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  Outcome outcome_;
};

}  // namespace roridud::testing
