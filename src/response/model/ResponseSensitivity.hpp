#pragma once

#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

// How private a response is. A `secret` response is never spoken, copied to the clipboard or kept on disk.
enum class ResponseSensitivity { publicData, personal, secret };

template <>
struct RawValues<ResponseSensitivity> {
  static constexpr std::string_view typeName = "ResponseSensitivity";
  static constexpr std::pair<ResponseSensitivity, std::string_view> entries[] = {
      {ResponseSensitivity::publicData, "public"},
      {ResponseSensitivity::personal, "personal"},
      {ResponseSensitivity::secret, "secret"},
  };
};

}  // namespace roridud
