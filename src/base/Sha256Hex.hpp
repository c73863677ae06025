#pragma once

#include <string>
#include <string_view>

#include "base/Bytes.hpp"

namespace roridud::crypto {

// SHA-256 as 64 lower-case hexadecimal digits: the form a digest takes in records, file names and on the wire,
// and the one way every library names a text or bytes by their hash.
[[nodiscard]] std::string sha256Hex(ByteView data);
[[nodiscard]] std::string sha256Hex(std::string_view text);

}  // namespace roridud::crypto
