/*
 * Builds secret text as its characters plus one closing NUL, so C interfaces can read the buffer
 * in place, and compares it without stopping at the first difference.
 */
#include "base/SecretString.hpp"

#include <openssl/crypto.h>

namespace roridud {

SecretString::SecretString(std::string_view text) {
  text_.reserve(text.size() + 1);
  text_.assign(text.begin(), text.end());
  text_.push_back('\0');
}

SecretString SecretString::adopt(std::string&& text) {
  SecretString secret{std::string_view(text)};
  // Wipe the whole capacity: a short string lives inside the object and a long one may have grown.
  wipeMemory(text.data(), text.capacity());
  text.clear();
  return secret;
}

SecretString SecretString::prefixedWith(std::string_view prefix) const {
  SecretString result;
  // Room for both parts and the NUL is taken up front, so no insert reallocates: "Bearer " with a
  // 10-character token reserves 18.
  result.text_.reserve(prefix.size() + size() + 1);
  result.text_.assign(prefix.begin(), prefix.end());
  const std::string_view secret = view();
  result.text_.insert(result.text_.end(), secret.begin(), secret.end());
  result.text_.push_back('\0');
  return result;
}

bool operator==(const SecretString& a, const SecretString& b) noexcept { return a == b.view(); }

bool operator==(const SecretString& a, std::string_view b) noexcept {
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.c_str(), b.data(), b.size()) == 0);
}

}  // namespace roridud
