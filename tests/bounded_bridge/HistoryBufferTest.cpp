// The conversation history: whole exchanges, at most 16 entries and 65,536 bytes, the oldest dropped first.

#include <gtest/gtest.h>

#include "bounded/bridge/BoundedConversationHistoryBuffer.hpp"

namespace roridud {
namespace {

using Role = AgentLoopHistoryEntry::Role;

// The bounds are checked after each append as well as at the end, so the buffer may not exceed
// them even between exchanges.
TEST(ConversationHistory, KeepsWholeExchangesWithinBothBounds) {
  // One byte over 16 KiB, the longest text that is kept. A longer one is left out whole rather
  // than cut, and its partner in the exchange can still stay.
  const std::string tooLong(16'385, 'u');
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> exchanges;
    std::size_t entries;
    std::int64_t bytes;
    std::int64_t dropped;
  } rows[] = {
      {"new", {}, 0, 0, 0},
      {"nine pairs keep the last eight", std::vector<std::pair<std::string, std::string>>(9, {"q", "a"}), 16, 16, 1},
      {"a user text too long keeps the answer", {{tooLong, "short"}}, 1, 5, 0},
      {"two empty texts keep one empty user entry", {{"", ""}}, 1, 0, 0},
      {"nothing usable is dropped", {{tooLong, ""}}, 0, 0, 1},
      {"nothing usable, both too long", {{tooLong, tooLong}}, 0, 0, 1},
      {"byte bound keeps four of 16,000", std::vector<std::pair<std::string, std::string>>(6, {std::string(16'000, 'x'), ""}),
       4, 64'000, 2},
  };
  // Nine pairs would make 18 entries, so one exchange goes and 16 one-byte entries remain. Of six
  // texts of 16,000 bytes, four make 64,000 and a fifth would make 80,000, so two go. An exchange
  // that adds no entry also counts as dropped.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BoundedConversationHistoryBuffer buffer;
    for (const auto& [user, assistant] : row.exchanges) {
      buffer.appendExchange(user, assistant);
      EXPECT_LE(buffer.snapshot().utf8Bytes, 65'536);
      EXPECT_LE(buffer.snapshot().entries.size(), 16u);
    }
    const auto snapshot = buffer.snapshot();
    EXPECT_EQ(snapshot.entries.size(), row.entries);
    EXPECT_EQ(snapshot.utf8Bytes, row.bytes);
    EXPECT_EQ(snapshot.droppedExchangeCount, row.dropped);
  }
}

TEST(ConversationHistory, EntriesKeepTheirOrderAndRoles) {
  BoundedConversationHistoryBuffer buffer;
  // The user text is too long, so only the answer enters. A reader therefore cannot rely on the
  // history starting with a user entry or on roles alternating.
  buffer.appendExchange(std::string(16'385, 'u'), "only the answer");
  buffer.appendExchange(" hello ", "hi");
  const auto snapshot = buffer.snapshot();
  ASSERT_EQ(snapshot.entries.size(), 3u);
  EXPECT_EQ(snapshot.entries[0], (AgentLoopHistoryEntry{Role::assistant, "only the answer"}));
  EXPECT_EQ(snapshot.entries[1], (AgentLoopHistoryEntry{Role::user, " hello "})) << "texts are kept untrimmed";
  EXPECT_EQ(snapshot.entries[2], (AgentLoopHistoryEntry{Role::assistant, "hi"}));
}

}  // namespace
}  // namespace roridud
