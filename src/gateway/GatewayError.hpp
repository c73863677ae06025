#pragma once

#include <optional>
#include <string_view>

#include "base/Error.hpp"

namespace roridud {

// The gateway HTTP client's own failures. Transport errors (Error<HttpTransportError>) and JSON errors reach
// the caller unchanged.
enum class GatewayErrorCode {
  http,              // the answer's status is not 200
  badURL,            // the configuration yields no usable base URL
  invalidToken,      // the configured token cannot be sent: it holds a control character
  invalidResponse,   // another URL answered, the head is out of bounds, or a dictation answer fails validation
  responseTooLarge,  // the body is, or announces to be, larger than the read limit
};

std::string_view describe(GatewayErrorCode code);

class GatewayError : public Error<GatewayErrorCode> {
 public:
  explicit GatewayError(GatewayErrorCode code) : Error(code) {}

  // "网关返回 HTTP " and the status in decimal.
  [[nodiscard]] static GatewayError http(int statusCode);

  // The status of an `http` error.
  [[nodiscard]] std::optional<int> statusCode() const noexcept { return statusCode_; }

 private:
  GatewayError(int statusCode, std::string message);
  std::optional<int> statusCode_;
};

}  // namespace roridud
