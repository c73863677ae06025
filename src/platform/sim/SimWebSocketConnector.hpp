#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/Executor.hpp"
#include "base/async/UniqueFunction.hpp"
#include "platform/WebSocketConnection.hpp"

namespace roridud {

// A scripted WebSocket for tests: records what the client sends and lets the test play the server. As the real
// connection does, it posts the listener's calls and the send completions to the owner's executor, and says
// nothing more once it was closed or cancelled (a call the test makes after that is dropped).
//
// Threading: the test's calls and the owner's may come from any thread (one lock).
class SimWebSocketConnection final : public WebSocketConnection,
                                     public std::enable_shared_from_this<SimWebSocketConnection> {
 public:
  struct Sent {
    enum class Kind { text, binary } kind;
    std::string text;
    Bytes data;
  };

  SimWebSocketConnection(WebSocketRequest request, std::shared_ptr<WebSocketListener> listener, Executor& replyOn,
                         CancellationToken cancellation);

  void start() override;
  void sendText(std::string text, SendCompletion completion) override;
  void sendBinary(Bytes data, SendCompletion completion) override;
  void sendPing() override;
  void close(std::uint16_t code) override;
  void cancel() override;

  // The server's side.
  void open();
  void receiveText(std::string text);
  void receiveBinary(Bytes data);
  void peerClose(std::uint16_t code);
  void failReceive(std::string description);
  void redirect();
  // The next send completes with this error.
  void failNextSend(std::string description);

  [[nodiscard]] const WebSocketRequest& request() const { return request_; }
  [[nodiscard]] bool started() const;
  [[nodiscard]] bool cancelled() const;
  [[nodiscard]] std::optional<std::uint16_t> closedWith() const;
  [[nodiscard]] int pings() const;
  [[nodiscard]] std::vector<Sent> sent() const;
  [[nodiscard]] std::vector<std::string> sentTexts() const;
  [[nodiscard]] std::vector<Bytes> sentBinaries() const;

 private:
  // Posts `call` to the owner unless the connection was closed or cancelled, checked again when it runs.
  void reply(UniqueFunction<void(WebSocketListener&)> call);
  [[nodiscard]] bool silenced() const;

  WebSocketRequest request_;
  std::shared_ptr<WebSocketListener> listener_;
  Executor& replyOn_;
  CancellationToken cancellation_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool cancelled_ = false;
  std::optional<std::uint16_t> closedWith_;
  int pings_ = 0;
  std::vector<Sent> sent_;
  std::optional<std::string> nextSendError_;
};

// Threading: one lock.
class SimWebSocketConnector final : public WebSocketConnector {
 public:
  [[nodiscard]] std::shared_ptr<WebSocketConnection> makeConnection(WebSocketRequest request,
                                                                    std::shared_ptr<WebSocketListener> listener,
                                                                    Executor& replyOn,
                                                                    CancellationToken cancellation) override;

  // Every connection made so far, oldest first.
  [[nodiscard]] std::vector<std::shared_ptr<SimWebSocketConnection>> connections() const;
  [[nodiscard]] std::shared_ptr<SimWebSocketConnection> last() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimWebSocketConnection>> connections_;
};

}  // namespace roridud
