/*
 * Turns a list of strings into a prefixed hex digest, either plain SHA-256 or HMAC-SHA-256 under a
 * key; both hash the same length-framed bytes, so the order and boundaries of the parts count.
 */
#include "delivery/CorrectionDigest.hpp"

#include <cstdint>

#include "base/Bytes.hpp"
#include "base/Crypto.hpp"
#include "base/Hex.hpp"

namespace roridud {

std::string CorrectionDigest::privateParts(const std::vector<std::string_view>& parts) {
  return privateParts(receiptKey(), parts);
}

namespace {

// Each part behind its UTF-8 length as an 8-byte big-endian integer, so no two lists of parts frame alike.
Bytes framed(const std::vector<std::string_view>& parts) {
  Bytes message;
  for (const std::string_view part : parts) {
    const std::uint64_t length = part.size();
    // Highest byte first: a length of 258 gives six zero bytes, then 1 and 2.
    for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(length >> shift));
    const ByteView bytes = asBytes(part);
    message.insert(message.end(), bytes.begin(), bytes.end());
  }
  return message;
}

}  // namespace

std::string CorrectionDigest::parts(const std::vector<std::string_view>& parts) {
  return "sha256:" + hex::encode(crypto::sha256(framed(parts)));
}

std::string CorrectionDigest::privateParts(const crypto::SymmetricKey& key, const std::vector<std::string_view>& parts) {
  return "hmac-sha256:" + hex::encode(crypto::hmacSha256(key.bytes(), framed(parts)));
}

const crypto::SymmetricKey& CorrectionDigest::receiptKey() {
  // Drawn once, on first use, and kept until the process ends, so digests made with it can be
  // compared only within one run.
  static const crypto::SymmetricKey key = crypto::SymmetricKey::random();
  return key;
}

}  // namespace roridud
