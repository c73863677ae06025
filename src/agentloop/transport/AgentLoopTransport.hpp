#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "agentloop/model/AgentLoopEvents.hpp"
#include "agentloop/model/AgentLoopRequest.hpp"
#include "agentloop/model/AgentLoopShadow.hpp"
#include "base/async/AsyncStream.hpp"

namespace roridud {

// The one error of an agent loop transport: a stable snake_case code, which is also its whole description.
class AgentLoopTransportError : public std::exception {
 public:
  explicit AgentLoopTransportError(std::string_view code) : code_(code) {}

  [[nodiscard]] const std::string& code() const noexcept { return code_; }
  [[nodiscard]] const char* what() const noexcept override { return code_.c_str(); }

  friend bool operator==(const AgentLoopTransportError& a, const AgentLoopTransportError& b) noexcept {
    return a.code_ == b.code_;
  }

 private:
  std::string code_;
};

namespace agent_transport_error {
inline constexpr std::string_view configurationInvalid = "agent_transport_configuration_invalid";
inline constexpr std::string_view requestTooLarge = "agent_transport_request_too_large";
inline constexpr std::string_view httpRejected = "agent_transport_http_rejected";
inline constexpr std::string_view contentTypeInvalid = "agent_transport_content_type_invalid";
inline constexpr std::string_view cachePolicyInvalid = "agent_transport_cache_policy_invalid";
inline constexpr std::string_view responseTooLarge = "agent_transport_response_too_large";
inline constexpr std::string_view eventTooLarge = "agent_transport_event_too_large";
inline constexpr std::string_view eventLimit = "agent_transport_event_limit";
inline constexpr std::string_view emptyResponse = "agent_transport_empty_response";
inline constexpr std::string_view cancelled = "agent_transport_cancelled";
inline constexpr std::string_view failed = "agent_transport_failed";
inline constexpr std::string_view wsUnavailable = "agent_transport_ws_unavailable";
inline constexpr std::string_view requestInvalid = "agent_transport_request_invalid";
inline constexpr std::string_view wsSendFailed = "agent_transport_ws_send_failed";
inline constexpr std::string_view wsDisconnected = "agent_transport_ws_disconnected";
inline constexpr std::string_view wsEventInvalid = "agent_transport_ws_event_invalid";
inline constexpr std::string_view featureNotNegotiated = "agent_transport_feature_not_negotiated";
inline constexpr std::string_view shadowWsUnavailable = "agent_shadow_transport_ws_unavailable";
inline constexpr std::string_view shadowRequestInvalid = "agent_shadow_transport_request_invalid";
inline constexpr std::string_view shadowWsSendFailed = "agent_shadow_transport_ws_send_failed";
inline constexpr std::string_view shadowWsDisconnected = "agent_shadow_transport_ws_disconnected";
inline constexpr std::string_view shadowWsEventInvalid = "agent_shadow_transport_ws_event_invalid";
inline constexpr std::string_view shadowWsEventIdentityMismatch = "agent_shadow_transport_ws_event_identity_mismatch";
inline constexpr std::string_view shadowFeatureNotNegotiated = "agent_shadow_transport_feature_not_negotiated";
}  // namespace agent_transport_error

// Where a delivered event came from: the WebSocket as it was produced, or the sealed HTTP rerun.
enum class AgentLoopEventDeliverySource { incremental, sealedOnly };

struct SourcedAgentLoopEvent {
  AgentLoopEvent event;
  AgentLoopEventDeliverySource source = AgentLoopEventDeliverySource::incremental;
};

using AgentLoopEventStream = AsyncStream<AgentLoopEvent>;
using SourcedAgentLoopEventStream = AsyncStream<SourcedAgentLoopEvent>;
using AgentLoopShadowEventStream = AsyncStream<AgentLoopShadowEvent>;

// Carries one round to the gateway: the stream is returned at once and every failure is the error that ends it
// (an AgentLoopTransportError, an AgentLoopProtocolError from decoding, or, while the consumer's own task is
// being cancelled, nothing it will see).
// Threading: implementations may be called from any thread.
class AgentLoopTransporting {
 public:
  virtual ~AgentLoopTransporting() = default;
  [[nodiscard]] virtual AgentLoopEventStream events(const AgentLoopRequest& request) = 0;
};

// A transport that can say where each event came from.
class SourcedAgentLoopTransporting : public virtual AgentLoopTransporting {
 public:
  [[nodiscard]] virtual SourcedAgentLoopEventStream sourcedEvents(const AgentLoopRequest& request) = 0;
};

// Carries speculative shadow rounds (WebSocket only).
class AgentLoopShadowTransporting {
 public:
  virtual ~AgentLoopShadowTransporting() = default;
  [[nodiscard]] virtual AgentLoopShadowEventStream shadowEvents(const AgentLoopShadowRequest& request) = 0;
};

// The code of an AgentLoopTransportError, or empty for any other error.
[[nodiscard]] std::string transportErrorCode(const std::exception_ptr& error);

}  // namespace roridud
