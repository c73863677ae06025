#include <gtest/gtest.h>

#include <string>

#include "AgentSessionOracle.hpp"
#include "agents/model/ProviderInteractionSchema.hpp"
#include "base/Json.hpp"
#include "foundation/PendingInteractionRecord.hpp"

namespace roridud {
namespace {

using testing::agentSessionOracle;

ProviderQuestionInteractionSchema yesNo(bool allowsOther) {
  return {.questionID = "q1",
          .header = "",
          .prompt = "Continue?",
          .options = {{"Yes", ""}, {"No", ""}},
          .allowsOther = allowsOther,
          .isSecret = true};
}

TEST(ProviderInteractionSchemaTest, ProposedAnswersAcceptedAndRefused) {
  const auto closed = yesNo(false);
  const auto open = yesNo(true);
  struct Case {
    std::string answer;
    bool closedAccepts;
    bool openAccepts;
  };
  const Case cases[] = {
      {"Yes", true, true},
      {"yes", false, true},
      {" Yes", false, false},
      {"Yes\u3000", false, false},  // ideographic space trims
      {"Maybe", false, true},
      {std::string(1200, 'x'), false, true},
      {std::string(1201, 'x'), false, false},
      {"", false, false},
      {"two\nlines", false, false},
      {"e\u0301", false, false},          // not NFC
      {"Y\u200Bes", false, false},        // zero-width space, a format character
      {"Yes\uFEFF", false, false},        // byte-order mark, a format character
      {"Ye\U0001F600", false, false},     // added after Unicode 3.2
      {"ls /usr/local/bin", false, true}, // no sensitive-shape test on answers
  };
  for (const auto& c : cases) {
    EXPECT_EQ(closed.permitsResponse(c.answer), c.closedAccepts) << c.answer;
    EXPECT_EQ(open.permitsResponse(c.answer), c.openAccepts) << c.answer;
  }
  // A secret question never answers inline but still takes a typed answer.
  EXPECT_FALSE(closed.permitsInlineAnswer());
}

// The schema text and digest that the pending interaction's identity is computed from, byte for byte as the
// oracle writes them: sorted keys, no whitespace, "/" as "\/", every other character as its UTF-8 bytes.
TEST(ProviderInteractionSchemaTest, CanonicalSchemaBytesAndDigestsMatchTheOracle) {
  const auto& fixtures = agentSessionOracle().at("schemas");
  ASSERT_EQ(fixtures.size(), 4u);
  for (const auto& fixture : fixtures) {
    const std::string name = fixture.at("name").get<std::string>();
    const ProviderInteractionSchema schema = ProviderInteractionSchema::fromJson(fixture.at("schema"));
    EXPECT_EQ(json::write(schema.toJson()), fixture.at("json").get<std::string>()) << name;
    const std::string material = PendingInteractionRecord::schemaText(schema);
    EXPECT_EQ(material, fixture.at("material").get<std::string>()) << name;
    EXPECT_EQ(PendingInteractionRecord::stableValue("schema", material), fixture.at("digest").get<std::string>())
        << name;
    EXPECT_EQ(ProviderInteractionSchema::fromJson(json::parse(fixture.at("json").get<std::string>())), schema);
  }
}

// A question or approval without a schema keeps its authority, under the digest of "provider-session-only", so
// that it still reaches the island; it is only never acted on inline.
TEST(ProviderInteractionSchemaTest, SchemaLessInteractionsKeepTheirAuthority) {
  for (const auto kind : {ProviderInteractionKind::question, ProviderInteractionKind::approval}) {
    const auto record = PendingInteractionRecord::minted({.ownerID = OwnerID("owner"),
                                                          .runID = AgentRunID("run"),
                                                          .bindingID = SessionBindingID("codex", "t", "d"),
                                                          .generation = 3,
                                                          .providerRequestID = "req/1",
                                                          .kind = kind,
                                                          .providerEventID = "evt",
                                                          .actionClass = "commandExecution",
                                                          .operationID = "op",
                                                          .interactionSchema = std::nullopt,
                                                          .prompt = "Run once: ls /var/log",
                                                          .state = ProviderInteractionState::acknowledged,
                                                          .expiresAt = Date{10},
                                                          .createdAt = Date{1},
                                                          .updatedAt = Date{1}});
    const auto authority = record.immutableAuthority();
    ASSERT_TRUE(authority.has_value());
    EXPECT_EQ(authority->schemaCanonicalDigest, agentSessionOracle().at("session_only_digest").get<std::string>());
    EXPECT_FALSE(record.permitsInlineAction());
  }
}

}  // namespace
}  // namespace roridud
