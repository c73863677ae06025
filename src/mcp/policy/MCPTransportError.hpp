#pragma once

#include <string_view>

#include "base/Error.hpp"

namespace roridud {

// The one error of the MCP transports (a standard-input/output child or a Streamable HTTP endpoint). Thrown as
// MCPTransportFailure; `unavailable` and `serverError` always carry their own text (their fixed description is
// empty), every other case its fixed sentence.
enum class MCPTransportError {
  unavailable,
  serverError,
  invalidEndpoint,
  timedOut,
  tooManyPendingRequests,
  requestTooLarge,
  responseTooLarge,
  malformedResponse,
};

[[nodiscard]] std::string_view describe(MCPTransportError error);

using MCPTransportFailure = Error<MCPTransportError>;

}  // namespace roridud
