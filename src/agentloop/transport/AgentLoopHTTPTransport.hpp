#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "agentloop/transport/AgentLoopTransport.hpp"
#include "base/Bytes.hpp"
#include "base/SecretString.hpp"
#include "gateway/AgentLoopNegotiatedFeature.hpp"
#include "platform/HttpClient.hpp"

namespace roridud {

struct AppConfig;

// One round as one POST to the gateway's "v1/agent/loop", answered by newline-delimited JSON: one event per
// line, read as it arrives under fixed bounds (4 MiB of body, 1 MiB per line, 256 events). It judges only the
// response head and the framing; what the events mean is the accumulator's.
// Threading: immutable; any number of rounds at once, from any thread. Each round's body is read on the HTTP
// client's thread, which yields into the round's stream.
class AgentLoopHTTPTransport final : public AgentLoopTransporting {
 public:
  static constexpr std::size_t maximumRequestBytes = 524'288;
  static constexpr std::size_t maximumResponseBytes = 4'194'304;
  static constexpr std::size_t maximumLineBytes = 1'048'576;
  static constexpr std::size_t maximumEvents = 256;
  static constexpr long long maximumHeaderFields = 64;
  static constexpr long long maximumHeaderBytes = 65'536;
  // The longest wait for the gateway's next bytes, whatever the round's deadline.
  static constexpr std::chrono::milliseconds requestTimeout{30'000};

  // Throws AgentLoopTransportError "agent_transport_configuration_invalid" without a usable gateway base URL, with
  // a token that is not a valid bearer token, or when `agentLoopV2` is not among the features. The session keeps
  // no cookies, caches or credentials and never follows a redirect (the HttpClient port's promise).
  AgentLoopHTTPTransport(const AppConfig& config, const AgentLoopNegotiatedFeatures& negotiatedFeatures,
                         std::shared_ptr<HttpClient> session);

  [[nodiscard]] AgentLoopEventStream events(const AgentLoopRequest& request) override;

  [[nodiscard]] const std::string& endpoint() const noexcept { return endpoint_; }

 private:
  std::string endpoint_;
  std::shared_ptr<const SecretString> authorization_;
  std::shared_ptr<HttpClient> session_;
};

}  // namespace roridud
