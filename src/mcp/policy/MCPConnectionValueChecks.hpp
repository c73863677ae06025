#pragma once

#include <string_view>

namespace roridud {

// The shapes every value of a reviewed MCP connection must have. Pure.
class MCPConnectionValueChecks {
 public:
  MCPConnectionValueChecks() = delete;

  // 1 to 128 bytes of ASCII letters, digits, ".", "_", ":" and "-".
  [[nodiscard]] static bool validToken(std::string_view text);
  // 1 to 128 bytes of UTF-8, not padded with white space or line breaks, and no control, format, line-break or
  // illegal character (a noncharacter, or a code point unassigned in Unicode 3.2).
  [[nodiscard]] static bool validServerIdentity(std::string_view text);
  // 1 to 128 bytes of UTF-8 without NUL, not padded with white space or line breaks.
  [[nodiscard]] static bool validNamespace(std::string_view text);
  // "/" alone, or "/" and non-empty components other than "." and "..", within 1,024 bytes and without NUL:
  // no trailing or doubled "/". The bytes need not be UTF-8 (Linux names are bytes).
  [[nodiscard]] static bool validCanonicalAbsolutePath(std::string_view text);
  // At most 2,048 bytes; an absolute URL with a host and no user, password, query or fragment; "https", or
  // "http" to localhost, 127.0.0.1 or ::1 only.
  [[nodiscard]] static bool validHTTPEndpoint(std::string_view text);
  // Exactly 64 lower-case hexadecimal digits.
  [[nodiscard]] static bool isSHA256(std::string_view text);
};

}  // namespace roridud
