/*
 * Checks how the memory value types are spelled, compared and turned into text and back. One valid
 * metadata value, and the JSON it encodes to, is the shared baseline: the tests on reading,
 * writing and dates each change a copy of it, so a result can be traced to that one change. No
 * store, clock or coordinator is involved, and no state passes between tests. The date test is the
 * strictest, comparing bit patterns where the others compare values.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "memory/MemoryModel.hpp"
#include "memory/MemoryProposalMetadata.hpp"

namespace roridud {
namespace {

// Valid metadata with its optional receipt, target record and conversation left unset. The digest
// is 64 repeated letters, not computed from the other fields, so decoding it successfully also
// shows that reading checks form and leaves digest verification to others.
MemoryProposalMetadata sample() {
  MemoryProposalMetadata metadata;
  metadata.proposalID = "p-1";
  metadata.targetSourceID = "local-personal";
  metadata.destinationDisplayName = "Local";
  metadata.namespaceName = "n";
  metadata.retention = MemoryRetentionDisclosure{"Kept."};
  metadata.originTurn = MemoryOriginTurn{"t", 1, std::nullopt};
  metadata.exactDigest = std::string(64, 'a');
  metadata.grantID = "g";
  metadata.expiresAt = Date{1.5};
  metadata.contentDisposition = MemoryProposalContentDisposition::retainedExact;
  return metadata;
}

// Parses what the encoder really wrote, so the edits below start from its own key names and value
// types.
nlohmann::json sampleJson() { return nlohmann::json::parse(sample().encode()); }

TEST(MemoryModel, EnumerationsReadOnlyTheirExactRawStrings) {
  EXPECT_EQ(fromRawValue<MemoryCardState>("reconciliation_required"), MemoryCardState::reconciliationRequired);
  // The enumerator's C++ spelling must not be read: stored text uses the underscore form, and
  // accepting both would give one state two spellings.
  EXPECT_EQ(fromRawValue<MemoryCardState>("reconciliationRequired"), std::nullopt);
  EXPECT_EQ(fromRawValue<MemorySensitivity>("company_internal"), MemorySensitivity::companyInternal);
  EXPECT_EQ(fromRawValue<MemorySensitivity>("companyInternal"), std::nullopt);
  EXPECT_EQ(fromRawValue<MemoryReceiptGrounding>("citationless_sink"), MemoryReceiptGrounding::citationlessSink);
  EXPECT_EQ(fromRawValue<MemoryRemoteEgress>("Remote_write"), std::nullopt);
  EXPECT_EQ(rawValue(MemoryProposalContentDisposition::scrubbedTerminal), "scrubbed_terminal");
  EXPECT_EQ(std::size(allMemoryScopes), 3U);
  // Pins the order of the list as well as its size.
  EXPECT_EQ(rawValue(allMemoryScopes[2]), "company");
}

TEST(MemoryModel, EqualityAndHashingFollowTheFieldsThatCount) {
  MemoryWriteGrant a;
  a.grantID = "g";
  MemoryWriteGrant b = a;
  // Now b differs from a only in its issuer callable, which equality must ignore; the generation
  // changed next must count.
  b.effectAuthorizationIssuer = [](const ContextSourceMutation&) { return nullptr; };
  EXPECT_EQ(a, b);
  b.revocationGeneration = 1;
  EXPECT_NE(a, b);

  MemoryDestinationCandidate first{{"s", "S", "n"}, MemoryScope::personal, MemoryRemoteEgress::none, "g", 1};
  MemoryDestinationCandidate second = first;
  second.grantGeneration = 2;
  // Three insertions leave two elements: the repeated first collapses, while second stays apart by
  // its grant generation alone, 2 against 1.
  EXPECT_EQ(std::unordered_set<MemoryDestinationCandidate>({first, second, first}).size(), 2U);

  const MemoryOriginTurn absent{"t", 1, std::nullopt};
  // A missing conversation and an empty one are different origins, so neither comparison nor a set
  // may merge them.
  const MemoryOriginTurn empty{"t", 1, std::string()};
  EXPECT_NE(absent, empty);
  EXPECT_EQ(std::unordered_set<MemoryOriginTurn>({absent, empty}).size(), 2U);
  EXPECT_EQ(MemoryRetentionDisclosure{"x"}, MemoryRetentionDisclosure{"x"});
}

// What reading accepts and what makes the whole metadata unreadable, one change to a valid document per row.
TEST(MemoryModel, MetadataReadingAcceptsOnlyWellTypedObjects) {
  struct Row {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    bool readable;
  };
  // Unknown keys and nulls for optional fields are tolerated; a missing or null required field, or
  // a wrong type, rejects the whole document. UINT64_MAX does not fit a signed 64-bit integer, so
  // that row also requires the generation to be read as unsigned.
  const std::vector<Row> rows = {
      {"as written", [](nlohmann::json&) {}, true},
      {"null target record", [](nlohmann::json& j) { j["targetRecordID"] = nullptr; }, true},
      {"unknown key", [](nlohmann::json& j) { j["extra"] = {1, 2}; }, true},
      {"null disposition", [](nlohmann::json& j) { j["contentDisposition"] = nullptr; }, true},
      {"largest grant generation", [](nlohmann::json& j) { j["grantGeneration"] = UINT64_MAX; }, true},
      {"camel-case state", [](nlohmann::json& j) { j["state"] = "reconciliationRequired"; }, false},
      {"missing grant id", [](nlohmann::json& j) { j.erase("grantID"); }, false},
      {"null namespace", [](nlohmann::json& j) { j["namespace"] = nullptr; }, false},
      {"negative generation", [](nlohmann::json& j) { j["originTurn"]["generation"] = -1; }, false},
      {"fractional version", [](nlohmann::json& j) { j["schemaVersion"] = 2.5; }, false},
      {"date as text", [](nlohmann::json& j) { j["expiresAt"] = "2024-01-01"; }, false},
      {"retention without enforcement", [](nlohmann::json& j) { j["retention"].erase("enforcement"); }, false},
      {"retention enforced", [](nlohmann::json& j) { j["retention"]["enforcement"] = "enforced"; }, false},
      {"empty receipt proposal",
       [](nlohmann::json& j) {
         // The sample carries no receipt, so this row has to build one in order to empty its
         // proposal identifier.
         j["receipt"] = {{"proposalID", ""},
                         {"grounding", "grounded"},
                         {"sourceReceipt",
                          {{"sourceID", "s"}, {"idempotencyKey", "p-1"}, {"recordID", "r"}, {"committedAt", 1}}}};
       },
       false},
  };
  for (const Row& row : rows) {
    // A fresh document for each row; otherwise the erased grant identifier, for one, would carry
    // over into the rows after it.
    nlohmann::json document = sampleJson();
    row.change(document);
    EXPECT_EQ(MemoryProposalMetadata::decode(document.dump()).has_value(), row.readable) << row.what;
  }
  // Covers text that is not JSON, JSON that is not an object, and an object lacking required
  // fields. Each must give an empty result; an exception would fail the test.
  for (const char* text : {"", "[]", "null", "\"x\"", "{", "{\"schemaVersion\":3}"}) {
    EXPECT_FALSE(MemoryProposalMetadata::decode(text).has_value()) << text;
  }
}

TEST(MemoryModel, AbsentOptionalsAreLeftOutAndNullsWrittenBackWithoutTheirKeys) {
  auto written = sampleJson();
  for (const char* key : {"receipt", "targetRecordID", "terminalBindingDigest"}) EXPECT_FALSE(written.contains(key));
  EXPECT_EQ(written["contentDisposition"], "retained_exact");
  EXPECT_FALSE(written["originTurn"].contains("conversationID"));
  // Both additions are readable but not kept: the reread value equals the sample and encodes to
  // identical text.
  written["targetRecordID"] = nullptr;
  written["extra"] = true;
  const auto reread = MemoryProposalMetadata::decode(written.dump());
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, sample());
  EXPECT_EQ(reread->encode(), sample().encode());

  MemoryProposalMetadata committed = sample();
  // The nullopt is the citation. Its key must be left out of the JSON, and the grounding derived
  // from such a receipt must be the citationless one.
  committed.receipt = MemoryCommitReceipt{MemoryProposalID("p-1"),
                                          ContextMutationReceipt{"s", "p-1", "r", std::nullopt, "2", Date{3}},
                                          MemoryReceiptGrounding::citationlessSink};
  const auto receipt = nlohmann::json::parse(committed.encode())["receipt"];
  EXPECT_FALSE(receipt["sourceReceipt"].contains("citation"));
  EXPECT_EQ(receipt["grounding"], "citationless_sink");
  EXPECT_EQ(MemoryCommitReceipt::groundingOf(committed.receipt->sourceReceipt), MemoryReceiptGrounding::citationlessSink);
}

// Digests identify dates by their exact bits, so every date must come back bit for bit through the text.
TEST(MemoryModel, DatesRoundTripBitExactly) {
  // Values that careless formatting would change: negative zero, the neighbour just above
  // 787654321, the smallest subnormal and the largest finite magnitudes. 9007199254740993 is 2^53
  // + 1, which a double cannot hold, so the literal is already rounded to 9007199254740992.
  std::vector<double> seconds = {0.0, -0.0, 1.5, 787654321.123456789, std::nextafter(787654321.0, 1e300),
                                 std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                                 -std::numeric_limits<double>::max(), 1e-5, 9007199254740993.0, 1e16, -978307200.0};
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(107);
  for (int i = 0; i < 2000; ++i) {
    // Random bits reach every exponent range, which a uniform draw over an interval would not. NaN
    // and infinities are dropped because JSON numbers cannot express them.
    const double value = std::bit_cast<double>(random());
    if (std::isfinite(value)) seconds.push_back(value);
  }
  for (const double value : seconds) {
    MemoryProposalMetadata metadata = sample();
    metadata.expiresAt = Date{value};
    // The negated value sends the opposite sign through the nested date, so 0.0 also tests -0.0
    // there.
    metadata.receipt = MemoryCommitReceipt{MemoryProposalID("p-1"),
                                           ContextMutationReceipt{"s", "p-1", "r", "c", "v", Date{-value}},
                                           MemoryReceiptGrounding::grounded};
    const auto reread = MemoryProposalMetadata::decode(metadata.encode());
    ASSERT_TRUE(reread.has_value()) << value;
    // Compared as integers because 0.0 == -0.0 holds for doubles and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(reread->expiresAt.sinceReference), std::bit_cast<std::uint64_t>(value));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(reread->receipt->sourceReceipt.committedAt.sinceReference),
              std::bit_cast<std::uint64_t>(-value));
  }
}

}  // namespace
}  // namespace roridud
