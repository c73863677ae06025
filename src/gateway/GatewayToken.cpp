#include "gateway/GatewayToken.hpp"

#include <algorithm>

namespace roridud {

bool isUsableBearerToken(std::string_view token) noexcept {
  return std::none_of(token.begin(), token.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

}  // namespace roridud
