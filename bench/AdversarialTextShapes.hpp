#pragma once

// Texts built to make a credential search backtrack: runs of short words joined by ".", "-" or "_" behind a
// word that passes the detector's literal prefilter, repeated key words and headers on one line, and a run of
// white space after "authorization" in a text that holds "bearer".

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace roridud::bench {

struct AdversarialShape {
  std::string_view name;
  std::string_view head;
  std::string_view unit;
  std::string_view tail = {};
};

inline constexpr std::array<AdversarialShape, 10> kAdversarialShapes{{
    {"token_a_dot", "token ", "a."},
    {"access_1_2", "access", "1.2."},
    {"snake_case", "rapid", "_snake_case"},
    {"api_token_words", "x", "_api_token"},
    {"session_ids", "session", "-id.sid_"},
    {"cookie_headers", "cookie: ", "a-b cookie: "},
    {"jwt_heads", "eyJ", "-eyJabcdefgh"},
    {"key_prefixes", "sk", "-sk"},
    {"secret_value", "secret value is ", "a-"},
    {"authorization_spaces", "bearerx authorization", " ", "."},
}};

// The shape repeated to `bytes` bytes, its tail included.
inline std::string adversarialText(const AdversarialShape& shape, std::size_t bytes) {
  std::string text(shape.head);
  while (text.size() + shape.tail.size() < bytes) text += shape.unit;
  text.resize(bytes - shape.tail.size());
  text += shape.tail;
  return text;
}

}  // namespace roridud::bench
