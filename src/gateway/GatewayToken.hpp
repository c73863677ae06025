#pragma once

#include <string_view>

namespace roridud {

// Whether a configured bearer token may become the value of an "Authorization" header: no control characters
// at all, since a CR or LF would end the field and let the token's remainder write fields of its own.
[[nodiscard]] bool isUsableBearerToken(std::string_view token) noexcept;

}  // namespace roridud
