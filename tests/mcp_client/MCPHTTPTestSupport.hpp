#pragma once

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "mcp/client/MCPAuthorizationProviding.hpp"
#include "mcp/client/MCPStreamableHTTPTransport.hpp"
#include "platform/linux/net/BeastHttpClient.hpp"
#include "support/NodeHTTPServer.hpp"
#include "MCPClientTestSupport.hpp"

namespace roridud::testing {

// The HTTP client the composition gives an MCP source: the whole exchange within the transport's 5 seconds.
inline std::shared_ptr<HttpClient> mcpHttpClient(TlsTrust trust = TlsTrust::system()) {
  return std::make_shared<BeastHttpClient>(
      BeastHttpClient::Options{std::move(trust), MCPStreamableHTTPTransport::sessionResourceTimeout});
}

// A token provider of the tests: a fixed answer, or a failure.
class FixedTokenProvider final : public MCPAuthorizationProviding {
 public:
  explicit FixedTokenProvider(std::optional<std::string> token, bool fails = false)
      : token_(std::move(token)), fails_(fails) {}
  std::optional<SecretBytes> bearerToken(std::string_view) const override {
    if (fails_) throw MCPTransportFailure(MCPTransportError::unavailable, "MCP credential reference is unavailable.");
    if (!token_) return std::nullopt;
    return SecretBytes(ByteView(reinterpret_cast<const std::uint8_t*>(token_->data()), token_->size()));
  }

 private:
  std::optional<std::string> token_;
  bool fails_;
};

}  // namespace roridud::testing
