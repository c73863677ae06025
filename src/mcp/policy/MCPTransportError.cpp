/*
 * Gives the fixed sentence for a transport error, or an empty view when there is none.
 */
#include "mcp/policy/MCPTransportError.hpp"

namespace roridud {

std::string_view describe(MCPTransportError error) {
  switch (error) {
    // These two have no sentence here, so a caller that shows the text must handle an empty one.
    case MCPTransportError::unavailable:
    case MCPTransportError::serverError:
      return {};
    case MCPTransportError::invalidEndpoint:
      return "MCP Streamable HTTP endpoint is not allowed.";
    case MCPTransportError::timedOut:
      return "MCP request exceeded its configured deadline.";
    case MCPTransportError::tooManyPendingRequests:
      return "MCP source has too many pending requests.";
    case MCPTransportError::requestTooLarge:
      return "MCP request exceeded the byte bound.";
    case MCPTransportError::responseTooLarge:
      return "MCP response exceeded the byte bound.";
    case MCPTransportError::malformedResponse:
      return "MCP source returned malformed JSON-RPC.";
  }
  // Covers values outside the enumerators, with the same empty result.
  return {};
}

}  // namespace roridud
