#pragma once

// Texts built to make a credential search backtrack: runs of short words joined by ".", "-" or "_" behind a
// word that passes the detector's literal prefilter, and repeated key words and headers on one line.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace roridud::bench {

struct AdversarialShape {
  std::string_view name;
  std::string_view head;
  std::string_view unit;
};

inline constexpr std::array<AdversarialShape, 9> kAdversarialShapes{{
    {"token_a_dot", "token ", "a."},
    {"access_1_2", "access", "1.2."},
    {"snake_case", "rapid", "_snake_case"},
    {"api_token_words", "x", "_api_token"},
    {"session_ids", "session", "-id.sid_"},
    {"cookie_headers", "cookie: ", "a-b cookie: "},
    {"jwt_heads", "eyJ", "-eyJabcdefgh"},
    {"key_prefixes", "sk", "-sk"},
    {"secret_value", "secret value is ", "a-"},
}};

// The shape repeated to `bytes` bytes.
inline std::string adversarialText(const AdversarialShape& shape, std::size_t bytes) {
  std::string text(shape.head);
  while (text.size() < bytes) text += shape.unit;
  text.resize(bytes);
  return text;
}

}  // namespace roridud::bench
