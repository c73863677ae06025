#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/SymmetricKey.hpp"

namespace roridud {

// Private digests that recognise a place or a text later in this process without storing it: HMAC-SHA256 under
// a key that exists only in the running process, over parts each framed by its UTF-8 length as 8 bytes
// big-endian, written "hmac-sha256:" + 64 lowercase hex digits.
// Threading: stateless apart from the process key, which is made once (thread-safe static) and never changes.
class CorrectionDigest {
 public:
  CorrectionDigest() = delete;

  static constexpr std::string_view kAnchorLabel = "roridud-correction-anchor-v1";
  static constexpr std::string_view kTextLabel = "roridud-correction-text-v1";

  // The public digest, the same on every device: "sha256:" and the SHA-256 of the framed parts in lower-case hex.
  [[nodiscard]] static std::string parts(const std::vector<std::string_view>& parts);
  // Under the process's receipt key.
  [[nodiscard]] static std::string privateParts(const std::vector<std::string_view>& parts);
  // Under a given key: for tests that pin the bytes.
  [[nodiscard]] static std::string privateParts(const crypto::SymmetricKey& key, const std::vector<std::string_view>& parts);

  // A random 256-bit key made on first use, never stored: digests cannot be compared across launches.
  [[nodiscard]] static const crypto::SymmetricKey& receiptKey();
};

}  // namespace roridud
