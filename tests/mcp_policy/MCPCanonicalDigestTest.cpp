/*
 * Compares canonical JSON text, its SHA-256 and the digests of sink identities with the values an
 * oracle fixture holds, then checks inputs at and past the limits of what can be digested.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/JSONValue.hpp"
#include "base/Json.hpp"
#include "mcp/policy/MCPConnectionRecord.hpp"
#include "mcp/policy/MCPConnectionSchemaDigest.hpp"
#include "mcp/policy/MCPConnectionSinkIdentity.hpp"
#include "MCPPolicyTestSupport.hpp"

namespace roridud {
namespace {

// The digests a user writes into the connections file must be the same on every machine and in every version:
// the oracle's own writer pins the canonical text byte for byte.
TEST(MCPCanonicalDigest, MatchesTheOraclesCanonicalTextAndDigest) {
  const auto fixtures = testing::mcpOracle();
  // With an empty list the loop below would pass without comparing anything, so the test stops
  // here instead.
  ASSERT_FALSE(fixtures["canonical"].empty());
  for (const auto& fixture : fixtures["canonical"]) {
    const std::string input = fixture["input"];
    const JSONValue value = JSONValue::parse(input);
    EXPECT_EQ(MCPConnectionSchemaDigest::canonicalText(value.value()), fixture["canonical"].get<std::string>()) << input;
    EXPECT_EQ(MCPConnectionSchemaDigest::sha256(value), fixture["sha256"].get<std::string>()) << input;
  }
  for (const auto& fixture : fixtures["literal_arguments"]) {
    EXPECT_EQ(MCPConnectionSinkIdentity::literalArgumentSHA256(fixture["argument"].get<std::string>()),
              fixture["sha256"].get<std::string>());
  }
  // A record carries its own sink digest, so recomputing it from the binding the record yields
  // must give back the stored value.
  for (const char* transport : {"stdio", "http"}) {
    const auto record = MCPConnectionRecord::fromJson(fixtures["records"][transport]);
    EXPECT_EQ(MCPConnectionSinkIdentity::sinkIdentityDigest(record.sinkBinding()), record.sinkIdentityDigest)
        << transport;
  }
  // Just three members are set here, which pins the digest of a binding whose other members keep
  // their defaults.
  MCPSinkBinding bare;
  bare.transport = PersonalContextTransport::streamableHTTP;
  bare.serverIdentity = "s";
  bare.endpoint = "http://localhost:3001/mcp";
  EXPECT_EQ(MCPConnectionSinkIdentity::sinkIdentityDigest(bare), fixtures["sink"]["http_bare"].get<std::string>());
}

TEST(MCPCanonicalDigest, RefusesWhatHasNoCanonicalTextOrExceedsTheBound) {
  // A string member of n bytes is written as n + 2.
  const auto sized = [](std::size_t bytes) { return JSONValue::string(std::string(bytes - 2, 'x')); };
  // With a limit of n, this builds n - 2 letters plus two quotes, exactly n bytes, which is still
  // accepted; one more byte gives no digest.
  EXPECT_TRUE(MCPConnectionSchemaDigest::sha256(sized(MCPConnectionSchemaDigest::maximumCanonicalBytes)).has_value());
  EXPECT_EQ(MCPConnectionSchemaDigest::sha256(sized(MCPConnectionSchemaDigest::maximumCanonicalBytes + 1)),
            std::nullopt);
  // JSON has no spelling for infinity, so there is no text to hash.
  EXPECT_EQ(MCPConnectionSchemaDigest::sha256(JSONValue::number(std::numeric_limits<double>::infinity())),
            std::nullopt);
  // The byte 0xff never occurs in valid UTF-8.
  EXPECT_EQ(MCPConnectionSchemaDigest::sha256(json::Value(std::string("\xff"))), std::nullopt);
}

}  // namespace
}  // namespace roridud
