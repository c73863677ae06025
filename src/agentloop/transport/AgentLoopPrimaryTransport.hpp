#pragma once

#include <memory>

#include "agentloop/transport/AgentLoopTransport.hpp"

namespace roridud {

// The one agent loop transport the voice turn is given: every round tries the WebSocket leg first, and is rerun
// once over the HTTP leg, with the same request, only when the WebSocket leg failed before its first event with
// "agent_transport_ws_unavailable", "agent_transport_ws_send_failed" or "agent_transport_ws_disconnected".
// The rerun's events are tagged sealedOnly. Shadow rounds go over the WebSocket leg only.
//
// The rerun carries the same attempt id: when the first leg's frame reached the gateway before the connection
// failed, the gateway sees the round twice and must answer it once (it deduplicates by attempt id).
//
// Threading: immutable; any thread. Each round is a small state machine driven by its legs' deliveries on their
// producers' threads; it locks only itself.
class AgentLoopPrimaryTransport final : public SourcedAgentLoopTransporting, public AgentLoopShadowTransporting {
 public:
  AgentLoopPrimaryTransport(std::shared_ptr<AgentLoopTransporting> webSocket, std::shared_ptr<AgentLoopTransporting> http);

  [[nodiscard]] SourcedAgentLoopEventStream sourcedEvents(const AgentLoopRequest& request) override;
  [[nodiscard]] AgentLoopEventStream events(const AgentLoopRequest& request) override;
  // The WebSocket leg's own shadow stream; one that has ended with "agent_shadow_transport_ws_unavailable" when the
  // leg carries no shadow rounds.
  [[nodiscard]] AgentLoopShadowEventStream shadowEvents(const AgentLoopShadowRequest& request) override;

  [[nodiscard]] const std::shared_ptr<AgentLoopTransporting>& webSocket() const noexcept { return webSocket_; }
  [[nodiscard]] const std::shared_ptr<AgentLoopTransporting>& http() const noexcept { return http_; }

 private:
  std::shared_ptr<AgentLoopTransporting> webSocket_;
  std::shared_ptr<AgentLoopTransporting> http_;
};

}  // namespace roridud
