/*
 * Stands in for a network socket: sends are recorded for the test to inspect, and the test plays
 * the peer by raising events. Events and send completions are posted to the caller's executor, not
 * run inline, so they arrive only when that executor runs them. Once the connection is closed or
 * cancelled locally, or its token is cancelled, nothing more is delivered, including what was
 * already posted. The connector creates the connections and keeps each one, so a test can find it
 * after the code under test has let go.
 */
#include "platform/sim/SimWebSocketConnector.hpp"

namespace roridud {

SimWebSocketConnection::SimWebSocketConnection(WebSocketRequest request, std::shared_ptr<WebSocketListener> listener,
                                               Executor& replyOn, CancellationToken cancellation)
    : request_(std::move(request)),
      listener_(std::move(listener)),
      replyOn_(replyOn),
      cancellation_(std::move(cancellation)) {}

// Locks `mutex_` itself, so callers must have released it first; that is why the send methods
// record inside a block of their own.
bool SimWebSocketConnection::silenced() const {
  std::lock_guard guard(mutex_);
  return cancelled_ || closedWith_.has_value() || cancellation_.isCancelled();
}

void SimWebSocketConnection::reply(UniqueFunction<void(WebSocketListener&)> call) {
  if (silenced()) return;
  // Holding a shared pointer keeps the connection and its listener reference until the task has
  // run. This needs a connection owned by a shared_ptr, as makeConnection creates it.
  replyOn_.post([self = shared_from_this(), call = std::move(call)]() mutable {
    // Asked again because a close or cancel may have come between posting and running. The
    // listener is called without the lock, so it may send or close from inside the callback.
    if (!self->silenced()) call(*self->listener_);
  });
}

void SimWebSocketConnection::start() {
  std::lock_guard guard(mutex_);
  started_ = true;
}

void SimWebSocketConnection::sendText(std::string text, SendCompletion completion) {
  std::optional<std::string> error;
  {
    std::lock_guard guard(mutex_);
    sent_.push_back(Sent{Sent::Kind::text, std::move(text), {}});
    // Taken by the next send of either kind, even one without a completion, so a scripted failure
    // hits one send only. The payload is recorded all the same.
    error = std::exchange(nextSendError_, std::nullopt);
  }
  if (!completion || silenced()) return;
  replyOn_.post([self = shared_from_this(), completion = std::move(completion), error = std::move(error)] {
    // An empty error means the send succeeded. A connection silenced in the meantime drops the
    // completion, so callers can't count on one for every send.
    if (!self->silenced()) completion(error);
  });
}

void SimWebSocketConnection::sendBinary(Bytes data, SendCompletion completion) {
  std::optional<std::string> error;
  {
    std::lock_guard guard(mutex_);
    sent_.push_back(Sent{Sent::Kind::binary, {}, std::move(data)});
    error = std::exchange(nextSendError_, std::nullopt);
  }
  if (!completion || silenced()) return;
  replyOn_.post([self = shared_from_this(), completion = std::move(completion), error = std::move(error)] {
    if (!self->silenced()) completion(error);
  });
}

void SimWebSocketConnection::sendPing() {
  std::lock_guard guard(mutex_);
  ++pings_;
}

void SimWebSocketConnection::close(std::uint16_t code) {
  std::lock_guard guard(mutex_);
  // Silences the connection at once: the listener gets no close event for its own close, and a
  // repeated close replaces the recorded code.
  closedWith_ = code;
}

void SimWebSocketConnection::cancel() {
  std::lock_guard guard(mutex_);
  cancelled_ = true;
}

void SimWebSocketConnection::open() {
  reply([](WebSocketListener& listener) { listener.webSocketDidOpen(); });
}
void SimWebSocketConnection::receiveText(std::string text) {
  reply([text = std::move(text)](WebSocketListener& listener) mutable { listener.webSocketDidReceiveText(std::move(text)); });
}
void SimWebSocketConnection::receiveBinary(Bytes data) {
  reply([data = std::move(data)](WebSocketListener& listener) mutable {
    listener.webSocketDidReceiveBinary(std::move(data));
  });
}
void SimWebSocketConnection::peerClose(std::uint16_t code) {
  // Leaves `closedWith_` alone, which holds only the local side's code, so the test can still
  // raise events after the peer's close.
  reply([code](WebSocketListener& listener) { listener.webSocketDidClose(code, {}); });
}
void SimWebSocketConnection::failReceive(std::string description) {
  reply([description = std::move(description)](WebSocketListener& listener) mutable {
    listener.webSocketDidFail(std::move(description));
  });
}
void SimWebSocketConnection::redirect() {
  reply([](WebSocketListener& listener) { listener.webSocketWasRedirected(); });
}

void SimWebSocketConnection::failNextSend(std::string description) {
  std::lock_guard guard(mutex_);
  // One slot, not a queue: a second call before the next send replaces the first description.
  nextSendError_ = std::move(description);
}

bool SimWebSocketConnection::started() const {
  std::lock_guard guard(mutex_);
  return started_;
}
bool SimWebSocketConnection::cancelled() const {
  std::lock_guard guard(mutex_);
  return cancelled_;
}
std::optional<std::uint16_t> SimWebSocketConnection::closedWith() const {
  std::lock_guard guard(mutex_);
  return closedWith_;
}
int SimWebSocketConnection::pings() const {
  std::lock_guard guard(mutex_);
  return pings_;
}
std::vector<SimWebSocketConnection::Sent> SimWebSocketConnection::sent() const {
  std::lock_guard guard(mutex_);
  return sent_;
}
std::vector<std::string> SimWebSocketConnection::sentTexts() const {
  std::lock_guard guard(mutex_);
  std::vector<std::string> texts;
  for (const auto& s : sent_) {
    // Keeps the order of sending among texts; how they interleave with binary messages shows only
    // in sent().
    if (s.kind == Sent::Kind::text) texts.push_back(s.text);
  }
  return texts;
}
std::vector<Bytes> SimWebSocketConnection::sentBinaries() const {
  std::lock_guard guard(mutex_);
  std::vector<Bytes> binaries;
  for (const auto& s : sent_) {
    if (s.kind == Sent::Kind::binary) binaries.push_back(s.data);
  }
  return binaries;
}

std::shared_ptr<WebSocketConnection> SimWebSocketConnector::makeConnection(WebSocketRequest request,
                                                                         std::shared_ptr<WebSocketListener> listener,
                                                                         Executor& replyOn,
                                                                         CancellationToken cancellation) {
  auto connection = std::make_shared<SimWebSocketConnection>(std::move(request), std::move(listener), replyOn,
                                                             std::move(cancellation));
  std::lock_guard guard(mutex_);
  // Recorded before it is returned, so last() already finds it when the caller goes on to start
  // it.
  connections_.push_back(connection);
  return connection;
}

std::vector<std::shared_ptr<SimWebSocketConnection>> SimWebSocketConnector::connections() const {
  std::lock_guard guard(mutex_);
  return connections_;
}

std::shared_ptr<SimWebSocketConnection> SimWebSocketConnector::last() const {
  std::lock_guard guard(mutex_);
  return connections_.empty() ? nullptr : connections_.back();
}

}  // namespace roridud
