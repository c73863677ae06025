#include "base/Sha256Hex.hpp"

#include "base/Crypto.hpp"
#include "base/Hex.hpp"

namespace roridud::crypto {

std::string sha256Hex(ByteView data) { return hex::encode(sha256(data)); }

std::string sha256Hex(std::string_view text) { return sha256Hex(asBytes(text)); }

}  // namespace roridud::crypto
