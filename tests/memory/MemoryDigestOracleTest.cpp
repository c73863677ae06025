/*
 * Compares the memory digests, metadata text and derived identifiers with expected values printed
 * by a separate oracle program. Its output is parsed once and shared by the tests, which feed each
 * fixture's input to the implementation and compare the results as exact text. Dates travel as the
 * bits of a double, so no decimal rounding can change a digest.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Sha256Hex.hpp"
#include "memory/MemoryProposalDigests.hpp"
#include "memory/MemoryProposalMetadata.hpp"
#include "MemoryTestSupport.hpp"
#include "support/OracleOutput.hpp"

namespace roridud::memory_test {
namespace {

// Parsed on first use and kept for later tests. The reference is const, so operator[] cannot add a
// missing key: keys read from it must exist.
const nlohmann::json& oracle() {
  static const nlohmann::json fixtures = nlohmann::json::parse(testing::oracleOutput(RORIDUD_MEMORY_WRITE_ORACLE, ""));
  return fixtures;
}

// The text is a 64-bit pattern in decimal, not a time: "4607182418800017408" is the double 1.0.
Date dateFromBits(const std::string& bits) { return Date{std::bit_cast<double>(std::stoull(bits))}; }

TEST(MemoryDigestOracle, ComponentHashingFramesEachComponentByItsLength) {
  // The components "ab" and "" are hashed as these 18 bytes.
  const std::string framed("\0\0\0\0\0\0\0\x02" "ab" "\0\0\0\0\0\0\0\0", 18);
  // Each component follows its length as eight big-endian bytes: 8 + 2 + 8 + 0 = 18. The explicit
  // size keeps the zero bytes, and the split literal stops "ab" from joining the \x02 escape.
  EXPECT_EQ(memory_digest::hashComponents({"ab", ""}), crypto::sha256Hex(framed));
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(oracle()["hash_components"].empty());
  for (const auto& fixture : oracle()["hash_components"]) {
    const auto texts = fixture["components"].get<std::vector<std::string>>();
    // These views point into `texts`, which must outlive them.
    const std::vector<std::string_view> components(texts.begin(), texts.end());
    EXPECT_EQ(memory_digest::hashComponents(components), fixture["digest"].get<std::string>()) << fixture.dump();
  }
  // Joined without lengths, both lists would be "abc" and hash alike.
  EXPECT_NE(memory_digest::hashComponents({"ab", "c"}), memory_digest::hashComponents({"a", "bc"}));
  for (const auto& fixture : oracle()["date_identity"]) {
    EXPECT_EQ(memory_digest::dateIdentity(dateFromBits(fixture["bits"])), fixture["identity"].get<std::string>());
  }
  EXPECT_EQ(memory_digest::dateIdentity(std::nullopt), "none");
}

// The stored text and every binding digest of each fixture, byte for byte; the digests are computed from the
// metadata the implementation read from the oracle's JSON, so a field read into the wrong place shows too.
TEST(MemoryDigestOracle, MetadataTextAndBindingDigestsMatchTheOracle) {
  ASSERT_EQ(oracle()["metadata"].size(), 5U);
  for (const auto& fixture : oracle()["metadata"]) {
    SCOPED_TRACE(fixture["name"].get<std::string>());
    const auto metadata = MemoryProposalMetadata::decode(fixture["input"].get<std::string>());
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->encode(), fixture["json"].get<std::string>());
    EXPECT_EQ(MemoryProposalMetadata::decode(metadata->encode()), metadata);
    const std::string owner = fixture["owner"];
    const std::string recordID = fixture["record_id"];
    const std::string content = fixture["content"];
    std::optional<Date> recordExpiry;
    // A null stays an absent expiry, which is a different input from any date.
    if (!fixture["record_expires_at_bits"].is_null()) recordExpiry = dateFromBits(fixture["record_expires_at_bits"]);
    EXPECT_EQ(memory_digest::proposalBindingDigest(owner, recordID, *metadata, content), fixture["v3"].get<std::string>());
    EXPECT_EQ(memory_digest::legacyProposalBindingDigest(owner, recordID, *metadata, content),
              fixture["legacy"].get<std::string>());
    EXPECT_EQ(memory_digest::terminalBindingDigest(owner, recordID, *metadata, recordExpiry),
              fixture["terminal"].get<std::string>());
  }
}

TEST(MemoryDigestOracle, LocalRecordAndTombstoneIdentifiersMatchTheOracle) {
  CoordinatorFixture fixture;
  const auto& local = oracle()["local_record_id"];
  // The expected ids depend on the owner, so the oracle must have used the fixture's.
  ASSERT_EQ(local["owner"], kOwner.rawValue());
  MemoryProposalMetadata metadata;
  metadata.proposalID = local["proposal_id"];
  EXPECT_EQ(fixture.coordinator.localRecordID(metadata).rawValue(), local["id"].get<std::string>());
  const auto& tombstone = oracle()["tombstone_id"];
  const TombstoneRecord made = fixture.coordinator.makeTombstone(tombstone["source_id"], tombstone["record_id"], false);
  EXPECT_EQ(made.id.rawValue(), tombstone["id"].get<std::string>());
  // Seven characters of "memory-" and 32 hex digits.
  EXPECT_EQ(made.id.rawValue().size(), 39U);
}

}  // namespace
}  // namespace roridud::memory_test
