#include "agentloop/transport/AgentLoopPrimaryTransport.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "base/async/AsyncError.hpp"

namespace roridud {

namespace {

bool fallsBackToHTTP(const std::string& code) {
  return code == agent_transport_error::wsUnavailable || code == agent_transport_error::wsSendFailed ||
         code == agent_transport_error::wsDisconnected;
}

// One round through its legs.
// Threading: leg deliveries arrive on the legs' producer threads, one leg at a time; the consumer's going away
// arrives on any thread. `mutex_` guards the legs and the cancelled flag.
class PrimaryRound final : public std::enable_shared_from_this<PrimaryRound> {
 public:
  PrimaryRound(SourcedAgentLoopEventStream::Continuation output, AgentLoopRequest request,
               std::shared_ptr<AgentLoopTransporting> http)
      : output_(std::move(output)), request_(std::move(request)), http_(std::move(http)) {}

  void startFirstLeg(AgentLoopTransporting& webSocket) {
    if (auto* sourced = dynamic_cast<SourcedAgentLoopTransporting*>(&webSocket)) {
      listen(sourced->sourcedEvents(request_), /*firstLeg=*/true);
    } else {
      listen(tagged(webSocket.events(request_), AgentLoopEventDeliverySource::sealedOnly), /*firstLeg=*/true);
    }
  }

  // The consumer went away: the current leg stops too (the WebSocket tells the gateway, HTTP drops the request).
  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (firstLeg_) firstLeg_->cancel();
    if (rerun_) rerun_->cancel();
  }

 private:
  static SourcedAgentLoopEventStream tagged(AgentLoopEventStream events, AgentLoopEventDeliverySource source) {
    return mapAsyncStream<SourcedAgentLoopEvent>(std::move(events), [source](AgentLoopEvent event) {
      return SourcedAgentLoopEvent{std::move(event), source};
    });
  }

  // Each leg's stream is stored once and never moved, so a cancellation may reach it at any time. The lock is
  // recursive: forward() may deliver the first leg's end at once, and that end may open the rerun.
  void listen(SourcedAgentLoopEventStream leg, bool firstLeg) {
    std::lock_guard lock(mutex_);
    auto& slot = firstLeg ? firstLeg_ : rerun_;
    slot.emplace(std::move(leg));
    if (cancelled_) return slot->cancel();
    slot->forward(
        [self = shared_from_this(), firstLeg](SourcedAgentLoopEvent event) {
          if (firstLeg) self->received_ = true;
          self->output_.yield(std::move(event));
        },
        [self = shared_from_this(), firstLeg](std::exception_ptr error) { self->legEnded(error, firstLeg); });
  }

  void legEnded(const std::exception_ptr& error, bool firstLeg) {
    if (!error) {
      output_.finish();
      return;
    }
    if (isAsyncCancellation(error)) {
      output_.finish(AgentLoopTransportError(agent_transport_error::cancelled));
      return;
    }
    if (firstLeg && !received_ && fallsBackToHTTP(transportErrorCode(error))) {
      listen(tagged(http_->events(request_), AgentLoopEventDeliverySource::sealedOnly), /*firstLeg=*/false);
      return;
    }
    output_.finish(error);
  }

  SourcedAgentLoopEventStream::Continuation output_;
  const AgentLoopRequest request_;
  const std::shared_ptr<AgentLoopTransporting> http_;
  // Written and read only by the first leg's deliveries, which come one at a time.
  bool received_ = false;
  std::recursive_mutex mutex_;
  bool cancelled_ = false;
  std::optional<SourcedAgentLoopEventStream> firstLeg_;
  std::optional<SourcedAgentLoopEventStream> rerun_;
};

}  // namespace

AgentLoopPrimaryTransport::AgentLoopPrimaryTransport(std::shared_ptr<AgentLoopTransporting> webSocket,
                                                     std::shared_ptr<AgentLoopTransporting> http)
    : webSocket_(std::move(webSocket)), http_(std::move(http)) {}

SourcedAgentLoopEventStream AgentLoopPrimaryTransport::sourcedEvents(const AgentLoopRequest& request) {
  auto [output, continuation] = SourcedAgentLoopEventStream::make();
  auto round = std::make_shared<PrimaryRound>(continuation, request, http_);
  continuation.onTermination([round](AsyncStreamTermination termination) {
    if (termination == AsyncStreamTermination::cancelled) round->cancel();
  });
  round->startFirstLeg(*webSocket_);
  return std::move(output);
}

AgentLoopEventStream AgentLoopPrimaryTransport::events(const AgentLoopRequest& request) {
  return mapAsyncStream<AgentLoopEvent>(sourcedEvents(request),
                                        [](SourcedAgentLoopEvent sourced) { return std::move(sourced.event); });
}

AgentLoopShadowEventStream AgentLoopPrimaryTransport::shadowEvents(const AgentLoopShadowRequest& request) {
  if (auto* shadow = dynamic_cast<AgentLoopShadowTransporting*>(webSocket_.get())) return shadow->shadowEvents(request);
  return AgentLoopShadowEventStream::failed(AgentLoopTransportError(agent_transport_error::shadowWsUnavailable));
}

}  // namespace roridud
