#include "delivery/SensitiveClipboard.hpp"

#include "base/Bytes.hpp"

namespace roridud {

crypto::Digest SensitiveClipboard::digest(std::string_view text) { return crypto::sha256(asBytes(text)); }

}  // namespace roridud
