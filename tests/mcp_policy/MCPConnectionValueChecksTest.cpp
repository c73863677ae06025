/*
 * Pins down which single values the connection rules accept, by calling the static checks directly
 * with strings on both sides of each rule. The checks share no state, so the cases are independent
 * and their order is free.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/policy/MCPConnectionValueChecks.hpp"

namespace roridud {
namespace {

using Checks = MCPConnectionValueChecks;

TEST(MCPConnectionValueChecks, EndpointsAreHTTPSOrLoopbackHTTPExactlyAsWritten) {
  // Hosts for plain HTTP are matched by spelling, apart from letter case: [::1] passes, while the
  // long form of the same address does not.
  const struct {
    const char* endpoint;
    bool valid;
  } cases[] = {
      {"https://memory.example.com/mcp", true},
      {"https://memory.example.com:8443", true},
      {"HTTPS://memory.example.com/mcp", true},
      {"http://localhost:3001/mcp", true},
      {"http://LocalHost/mcp", true},
      {"http://127.0.0.1:3001/mcp", true},
      {"http://[::1]:3001/mcp", true},
      {"http://[0:0:0:0:0:0:0:1]/mcp", false},
      {"http://127.0.0.2/mcp", false},
      {"http://example.com/mcp", false},
      {"ftp://example.com/mcp", false},
      {"https://user@memory.example.com/mcp", false},
      {"https://user:pw@memory.example.com/mcp", false},
      {"https://memory.example.com/mcp?key=1", false},
      {"https://memory.example.com/mcp#part", false},
      {"https:///mcp", false},
      {"https://memory.example.com/a b", false},
      {"memory.example.com/mcp", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Checks::validHTTPEndpoint(c.endpoint), c.valid) << c.endpoint;
  // Well formed, but 14 + 2048 = 2062 characters long, so only its length can refuse it.
  EXPECT_FALSE(Checks::validHTTPEndpoint("https://e.com/" + std::string(2048, 'a')));
}

TEST(MCPConnectionValueChecks, TokensIdentitiesNamespacesPathsAndDigests) {
  EXPECT_TRUE(Checks::validToken("mcp.notes:search_v1-2"));
  EXPECT_TRUE(Checks::validToken(std::string(128, 't')));
  for (const std::string& token : std::vector<std::string>{"", "with space", "slash/", "ü", std::string(129, 't')}) {
    EXPECT_FALSE(Checks::validToken(token)) << token;
  }
  // Unicode 3.2 knew U+20AC (euro) and U+4E2D; U+1F600 (an emoji) came later, U+FDD0 is a noncharacter.
  EXPECT_TRUE(Checks::validServerIdentity("Notes \xE2\x82\xAC \xE4\xB8\xAD"));
  // The last but one literal is split because a hex escape takes in all hex digits that follow,
  // and the "c" of "character" is one.
  for (const std::string& identity : std::vector<std::string>{"", " padded", "line\nbreak", "tab\tinside", "zero\xE2\x80\x8Bwidth",
                                     "emoji \xF0\x9F\x98\x80", "non\xEF\xB7\x90" "character", std::string(129, 'n')}) {
    EXPECT_FALSE(Checks::validServerIdentity(identity)) << identity;
  }
  // A namespace may hold the emoji that a server identity refuses.
  EXPECT_TRUE(Checks::validNamespace("team notes \xF0\x9F\x98\x80"));
  // The explicit length of 10 keeps the zero byte and what follows; without it the string would
  // end at "nul".
  EXPECT_FALSE(Checks::validNamespace(std::string("nul\0inside", 10)));
  EXPECT_FALSE(Checks::validNamespace("trailing "));

  EXPECT_TRUE(Checks::validCanonicalAbsolutePath("/"));
  EXPECT_TRUE(Checks::validCanonicalAbsolutePath("/opt/notes/bin/notes-mcp"));
  // 1 + 1023 = 1024 bytes pass; the last path below has 1025.
  EXPECT_TRUE(Checks::validCanonicalAbsolutePath("/" + std::string(1023, 'p')));
  for (const std::string& path : std::vector<std::string>{"", "relative", "//", "/a//b", "/a/", "/./a", "/a/..", "/" + std::string(1024, 'p')}) {
    EXPECT_FALSE(Checks::validCanonicalAbsolutePath(path)) << path;
  }
  // Exactly 64 lower-case hex digits: the same length in upper case fails, as does one digit
  // fewer.
  EXPECT_TRUE(Checks::isSHA256(std::string(64, 'f')));
  EXPECT_FALSE(Checks::isSHA256(std::string(64, 'F')));
  EXPECT_FALSE(Checks::isSHA256(std::string(63, 'f')));
}

}  // namespace
}  // namespace roridud
