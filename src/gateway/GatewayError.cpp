/*
 * Gives each gateway failure code its display text; an HTTP failure also keeps its status and
 * appends it, as in "网关返回 HTTP 503".
 */
#include "gateway/GatewayError.hpp"

#include <string>

namespace roridud {

std::string_view describe(GatewayErrorCode code) {
  switch (code) {
    case GatewayErrorCode::http:
      return "网关返回 HTTP";
    case GatewayErrorCode::badURL:
      return "网关地址无效，请检查配置文件";
    case GatewayErrorCode::invalidToken:
      return "网关令牌包含无效字符，请检查配置文件";
    case GatewayErrorCode::invalidResponse:
      return "网关返回了无效或不匹配的响应";
    case GatewayErrorCode::responseTooLarge:
      return "网关响应超过安全大小限制";
  }
  // Reached only when a cast produced a value outside the enumerators, since every listed case
  // returns above.
  return "网关返回了无效或不匹配的响应";
}

GatewayError::GatewayError(int statusCode, std::string message)
    : Error(GatewayErrorCode::http, std::move(message)), statusCode_(statusCode) {}

GatewayError GatewayError::http(int statusCode) {
  return GatewayError(statusCode, "网关返回 HTTP " + std::to_string(statusCode));
}

}  // namespace roridud
