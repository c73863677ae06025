#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/ProcessBudget.hpp"
#include "base/async/SerialQueue.hpp"
#include "gateway/GatewayLog.hpp"
#include "gateway/GatewayStream.hpp"
#include "gateway/RuntimeTrace.hpp"
#include "platform/linux/net/BeastWebSocketConnector.hpp"

namespace roridud::fixtures {

class NullAgentTransport final : public AgentLoopFrameTransport {
 public:
  void setAvailable(bool) override {}
  void setShadowAvailable(bool, bool) override {}
  void failAll(std::string_view) override {}
  void failAllShadow(std::string_view) override {}
  void accept(ByteView) override {}
  void acceptShadow(ByteView) override {}
};

// A stream over the real Beast transport, living on its own serial queue as the application's main executor.
// The test calls into it with `onMain` and waits for events with a bound.
class LiveStream {
 public:
  // Without `agentLoop` the stream carries no agent loop rounds.
  LiveStream(const std::string& url, Clock& clock, BeastWebSocketConnector::Options options = {},
             AgentLoopTransportFactory agentLoop = {})
      : clock_(clock), connector_(std::move(options)), trace_(clock) {
    if (!agentLoop) {
      agentLoop = [](AgentLoopFrameSender) { return std::make_unique<NullAgentTransport>(); };
    }
    stream_ = main_.sync([&] {
      auto stream = GatewayStream::make(
          GatewayStreamConfig{url, SecretString("live-token")},
          GatewayStream::Dependencies{main_, clock_, connector_, std::move(agentLoop), trace_, GatewayLog::process()});
      stream->onEvent = [this](const GatewayStreamEvent& event) {
        std::lock_guard guard(mutex_);
        events_.push_back(event);
        changed_.notify_all();
      };
      return stream;
    });
  }

  ~LiveStream() {
    main_.sync([&] { stream_.reset(); });
  }

  template <class F>
  auto onMain(F&& f) {
    return main_.sync([&] { return f(*stream_); });
  }

  // Waits until some event satisfies `match`; returns it, or nothing after the bound.
  std::optional<GatewayStreamEvent> waitForEvent(const std::function<bool(const GatewayStreamEvent&)>& match,
                                                 std::chrono::milliseconds bound = testing::processBudget) {
    std::unique_lock lock(mutex_);
    std::optional<GatewayStreamEvent> found;
    changed_.wait_for(lock, bound, [&] {
      for (const auto& event : events_) {
        if (match(event)) {
          found = event;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  template <class T>
  std::optional<T> waitFor(std::chrono::milliseconds bound = testing::processBudget) {
    auto event = waitForEvent([](const GatewayStreamEvent& e) { return e.as<T>() != nullptr; }, bound);
    if (!event) return std::nullopt;
    return *event->template as<T>();
  }

  // Waits until the stream itself satisfies `condition`, checked on the main queue.
  bool waitUntil(const std::function<bool(GatewayStream&)>& condition,
                 std::chrono::milliseconds bound = testing::processBudget) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!onMain(condition)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
    return true;
  }

  void clearEvents() {
    std::lock_guard guard(mutex_);
    events_.clear();
  }

  [[nodiscard]] RuntimeTrace& trace() { return trace_; }

 private:
  SerialQueue main_{"gw-live-main"};
  Clock& clock_;
  BeastWebSocketConnector connector_;
  RuntimeTrace trace_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<GatewayStreamEvent> events_;
  std::shared_ptr<GatewayStream> stream_;
};

}  // namespace roridud::fixtures
