/*
 * Checks how agent identifiers are derived, compared and stored. Binding identifiers are hashed
 * from provider, session and device and must equal the oracle's, while the plain identifiers wrap
 * a given string. The two differ on Unicode: hashing sees bytes, comparison sees text.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "AgentSessionOracle.hpp"
#include "agents/model/AgentIdentifier.hpp"
#include "base/Json.hpp"

namespace roridud {
namespace {

using testing::agentSessionOracle;

TEST(AgentIdentifierTest, BindingIdentifiersMatchTheOracleByteForByte) {
  const auto& rows = agentSessionOracle().at("bindings");
  // Without a minimum, an empty fixture list would pass the loop unnoticed.
  ASSERT_GE(rows.size(), 7u);
  for (const auto& row : rows) {
    const SessionBindingID id(row.at("provider").get<std::string>(), row.at("session").get<std::string>(),
                              row.at("device").get<std::string>());
    EXPECT_EQ(id.rawValue(), row.at("id").get<std::string>()) << row.dump();
    ASSERT_EQ(id.rawValue().size(), 40u);
    // The search starts at 8 to skip "binding_"; the 32 hex digits after it make up the 40.
    EXPECT_EQ(id.rawValue().find_first_not_of("0123456789abcdef", 8), std::string::npos);
  }
  EXPECT_EQ(SessionBindingID("a", "b", "c").rawValue(), "binding_a52dd81bfd5e4e66d96b9f598382f6cb");
  // Both sides read a|b|c|d once joined, so they share one identifier.
  EXPECT_EQ(SessionBindingID("a|b", "c", "d"), SessionBindingID("a", "b|c", "d"));
  // The bytes are hashed as given: two spellings of one session id are two bindings, while the identifiers
  // themselves compare as text.
  EXPECT_NE(SessionBindingID("codex", "thread-01J/\u00e9", "device-1"),
            SessionBindingID("codex", "thread-01J/e\u0301", "device-1"));
  EXPECT_EQ(AgentRunID("\u00e9"), AgentRunID("e\u0301"));
  // Equal identifiers must also hash alike, or this lookup would miss.
  const std::unordered_set<AgentRunID> runs{AgentRunID("\u00e9")};
  EXPECT_TRUE(runs.contains(AgentRunID("e\u0301")));
}

TEST(AgentIdentifierTest, IdentifiersAreBareStringsInJsonTheEmptyOneIncluded) {
  EXPECT_EQ(AgentOperationID::fromJson(json::parse(R"("")")), AgentOperationID(""));
  EXPECT_EQ(AgentTaskID::fromJson(json::parse(R"("task/1")")).description(), "task/1");
  EXPECT_EQ(SessionBindingID("binding_x").toJson(), json::Value("binding_x"));
  // Numbers and null are refused, not turned into text.
  EXPECT_THROW((void)AgentRunID::fromJson(json::parse("1")), json::JsonException);
  EXPECT_THROW((void)AgentRunID::fromJson(json::parse("null")), json::JsonException);
}

}  // namespace
}  // namespace roridud
